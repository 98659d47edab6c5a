// Results of the cloud workers: each finished job is applied to the daemon's tables (client
// record, cloud device records, product files), answered to the client that asked, and
// followed by the work it calls for (a fresh bound-device list, a device-list push).
//
// Every reply begins with "cmd", "sn" and "errorCode"; the members of each type follow.
// A result whose route expired answers nobody and changes nothing, except a bound-device
// list, whose records are applied whatever happens to its reply.
#include <cjson/cJSON.h>

#include <cstring>
#include <optional>

#include "coreData/clientNode.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "process/processCloudRequest.h"
#include "process/processEvent.h"
#include "process/processMergerDeviceList.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

namespace {

// Seconds from the job's startTime to this call. The handlers call it in their closing log line,
// so the figure also includes the time spent on the reply and its follow-up work.
double elapsed(const threadShareBuf_t* buf) {
    struct timeval now;
    TevWifiSDKGetTimeOfDay(&now);
    return TevWifiSDKElapsedSeconds(buf->startTime.tv_sec, buf->startTime.tv_usec, now.tv_sec, now.tv_usec);
}

// A result carries only the daemon's own sequence number, and the route leads from it to the
// client's number and connection. On nullptr, callers skip the reply together with whatever
// depends on it. A returned route may be used only until sendReply, which deletes it.
snNode_t* routeOf(uint32_t daemonSN) {
    snNode_t* route = TevWifiSDKGetSNRouteNodeByDaemonSN(daemonSN);
    if (route == nullptr) TEV_LOG_ERROR("get snTemp by sn: %d failed", static_cast<int>(daemonSN));
    return route;
}

// The reply head; nullptr (logged) when the object cannot be had.
cJSON* newReply(int cmd, const snNode_t* route, int code) {
    cJSON* reply = cJSON_CreateObject();
    if (reply == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return nullptr;
    }
    // The number sent is the client's own, so that it can match the reply to its request: a client
    // that asked with sn 7 gets 7 back, whatever daemonSN the job ran under.
    addCmdSnErrorCodeToJson(reply, cmd, static_cast<int>(route->clientSn), code);
    return reply;
}

// A null text is written as "", so the member is still present. Passed on as it is, a null would
// make cJSON fail to create the string and the key would be missing from the reply.
void addText(cJSON* obj, const char* key, const char* text) { cJSON_AddStringToObject(obj, key, text ? text : ""); }

// Success leaves "errorMessage" out altogether instead of sending it empty, so its presence marks
// a failure.
void addMessageOnError(cJSON* obj, int code, const char* message) {
    if (code != 0) addText(obj, "errorMessage", message);
}

// Writes the reply to the connection the route answers and releases the route.
void sendReply(snNode_t* route, cJSON* reply) {
    // Taken before the write, so the deletion at the end goes by number and doesn't have to read
    // the route again.
    uint32_t daemonSN = route->daemonSN;
    if (reply != nullptr) {
        // The lookup goes by connection generation, not by descriptor, because the system hands
        // out descriptor numbers again after a close. When the asking connection is gone, the
        // reply is dropped with an error line and isn't tried again.
        clientNode_t* client = TevWifiSDKGetClientNodeByConnGen(route->clientConnGen);
        if (client == nullptr || TevWifiSDKWriteToClient(client, reply) != 0) {
            TEV_LOG_ERROR("TevWifiSDKAckDataWriteToClient failed");
        }
        cJSON_Delete(reply);
    }
    // Reached with a null reply too, so a reply that couldn't be built doesn't leave its route
    // behind. After this call the caller must touch neither the route nor the reply object, which
    // was deleted above.
    TevWifiSDKDeleteSNNode(daemonSN);
}

// A reply that is the head, and "errorMessage" when the code is not 0.
template <typename Out>
void replyCodeAndMessage(threadShareBuf_t* buf, int cmd, const char* what) {
    // Out can be any result type with the members daemonSN, errorCode and errorMessage. The
    // dispatcher must name the type that the worker really stored in outBuf, since the cast checks
    // nothing.
    auto* out = static_cast<Out*>(buf->outBuf);
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(cmd, route, out->errorCode);
        if (reply != nullptr) addMessageOnError(reply, out->errorCode, out->errorMessage);
        sendReply(route, reply);
    }
    TEV_LOG_DEBUG("%s elapsed %.6fs", what, elapsed(buf));
}

// Uses the cloud service stored with the finished job, so the list comes from the same place as
// the result and no client record is needed, even if that client has since disconnected.
void fetchBoundDevices(const threadShareBuf_t* buf, const char* token, const char* uid, const char* appID) {
    TevWifiSDKGetBoundDeviceList(&buf->cloudServiceInfo, token, uid, appID);
}

// Changes its argument: the MAC in the cloud record itself is put in upper case before it is
// copied. The host, port and disabled flag aren't carried over, so callers pass those to the
// insertion separately.
deviceInfo_t deviceInfoOf(boundDeviceInfo_t* b) {
    for (char* p = b->mac; *p != '\0'; ++p) {
        // Only the letters a to z are shifted, so digits and separators stay as they are: "a0:1b"
        // becomes "A0:1B".
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    // Value-initialised, so members that are not filled below are zero and not leftover stack
    // contents.
    deviceInfo_t info{};
    info.type = b->type;
    info.status = b->is_online;
    TEV_COPY_FIELD(info.mac, b->mac);
    TEV_COPY_FIELD(info.did, b->did);
    TEV_COPY_FIELD(info.alias, b->dev_alias);
    TEV_COPY_FIELD(info.remark, b->remark);
    TEV_COPY_FIELD(info.passcode, b->passcode);
    TEV_COPY_FIELD(info.productKey, b->product_key);
    TEV_COPY_FIELD(info.wifiSoftwareVersion, b->wifi_soft_version);
    return info;
}

// ------------------------------------------------------------------ bindings

void threadBindDeviceResultDeal(threadShareBuf_t* buf) {
    auto* in = static_cast<bindDeviceIn_t*>(buf->inBuf);
    auto* out = static_cast<bindDeviceOut_t*>(buf->outBuf);
    if (in == nullptr) {
        TEV_LOG_ERROR("bindDeviceIn is NULL");
        return;
    }
    // Declared outside the branch because it has to live until the function returns: the closing
    // debug line is then charged to the same payer as the lines before it. For a client's own
    // request it stays empty.
    std::optional<tev::log::ChargeTo> run;
    if (in->isAuto) {
        // Called for failures as well as for success, since a later failure is compared with the
        // outcome recorded before it. An automatic binding has no client waiting, so no route is
        // looked up and no reply is built.
        run.emplace(TevWifiSDKAutoBindOutcome(in->token, in->did, out->errorCode));
        if (out->errorCode == 0) {
            TEV_LOG_DEBUG("bind success get bind devices lists start");
            fetchBoundDevices(buf, in->token, in->uid, in->appID);
        }
    } else if (snNode_t* route = routeOf(out->daemonSN)) {
        // The same job type serves two requests, and isUpdate decides which one is answered: 1041
        // + 1 = 1042 for an update, 1025 + 1 = 1026 for a binding.
        cJSON* reply = newReply(in->isUpdate ? CmdUpdateDeviceInfoReq + 1 : CmdBindDeviceReq + 1, route, out->errorCode);
        if (reply != nullptr) {
            addMessageOnError(reply, out->errorCode, out->errorMessage);
            addText(reply, "did", out->did);
        }
        sendReply(route, reply);
        // The pointer is only tested here to see whether a reply had been built; sendReply has
        // already deleted the object. The fetch is started after the reply, and only for code 0.
        if (reply != nullptr && out->errorCode == 0) fetchBoundDevices(buf, in->token, in->uid, in->appID);
    }
    TEV_LOG_DEBUG("bind device<MAC:%s,did:%s> elapsed %.6fs, errorCode %d, errorMessage %s", in->mac, in->did,
                  elapsed(buf), out->errorCode, out->errorMessage);
}

void threadUnBindDeviceResultDeal(threadShareBuf_t* buf) {
    auto* in = static_cast<unBindDeviceIn_t*>(buf->inBuf);
    auto* out = static_cast<unBindDeviceOut_t*>(buf->outBuf);
    if (in == nullptr) {
        TEV_LOG_ERROR("unBindDeviceIn is NULL");
        return;
    }
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(CmdUnbindDeviceReq + 1, route, out->errorCode);
        if (reply != nullptr) {
            addMessageOnError(reply, out->errorCode, out->errorMessage);
            addText(reply, "did", out->did);
        }
        sendReply(route, reply);
        // As with a binding, the records aren't edited here. The device disappears from them when
        // the fresh list arrives without it.
        if (reply != nullptr && out->errorCode == 0) {
            TEV_LOG_DEBUG("bind sucess get unBind devices lists start");
            fetchBoundDevices(buf, in->token, in->uid, in->appID);
        }
    }
    TEV_LOG_DEBUG("unbind device<did:%s> elapsed %.6fs, errorCode %d, errorMessage %s", in->did, elapsed(buf),
                  out->errorCode, out->errorMessage);
}

// Unlike the other bindings, this result brings the bound device with it, so the record is
// inserted directly and no new list is fetched.
void resultRemoteBindDevice(threadShareBuf_t* buf) {
    auto* out = static_cast<remoteBindDeviceOut_t*>(buf->outBuf);
    if (buf->inBuf == nullptr) {
        TEV_LOG_ERROR("bindDeviceIn is NULL");
        return;
    }
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(CmdRemoteBindDeviceByMACReq + 1, route, out->errorCode);
        // Stays 0 on failure or when no device came back, and then no push follows.
        int changed = 0;
        if (reply != nullptr) {
            addMessageOnError(reply, out->errorCode, out->errorMessage);
            // A success without a device is still answered with code 0, but the reply then has no
            // "did" and the table is left alone.
            if (out->errorCode == 0 && out->device != nullptr) {
                TEV_LOG_DEBUG("bind sucess push bind devices to client");
                boundDeviceInfo_t* d = out->device;
                addText(reply, "did", d->did);
                deviceInfo_t info = deviceInfoOf(d);
                changed = TevWifiSDKInsertRemoteDevice(&info, d->is_disabled, out->uid, out->token, out->appID,
                                                       d->host, d->port);
            }
        }
        sendReply(route, reply);
        // The push waits until the reply has been written, so the asking client gets 1044 before
        // any list change that this binding causes. It is sent only when the insertion reported a
        // change.
        if (changed) TevWifiSDKPushDeviceListChangedToClient(out->token);
    }
    TEV_LOG_DEBUG("remote bind device elapsed %.6fs, errorCode %d", elapsed(buf), out->errorCode);
}

void resultBindDeviceByQRContent(threadShareBuf_t* buf) {
    auto* in = static_cast<bindDeviceByQRContentIn_t*>(buf->inBuf);
    auto* out = static_cast<openAPIResultOut_t*>(buf->outBuf);
    if (snNode_t* route = routeOf(out->daemonSN)) {
        // The cloud's code is passed on unchanged, so the client sees errorCode 201, not 0, when
        // this binding succeeds.
        cJSON* reply = newReply(CmdBindDeviceByQRContentReq + 1, route, out->errorCode);
        // The cloud reports this binding's success as 201.
        if (reply != nullptr && out->errorCode != 201) addMessageOnError(reply, out->errorCode, out->errorMessage);
        sendReply(route, reply);
        // Only 201 leads to a new list. A missing input doesn't prevent the reply, because the
        // input is needed only for the token, uid and appID of the fetch.
        if (reply != nullptr && out->errorCode == 201 && in != nullptr) {
            TEV_LOG_DEBUG("bind by qrContent sucess get devices lists start");
            fetchBoundDevices(buf, in->token, in->uid, in->appID);
        }
    }
    TEV_LOG_DEBUG("bind by qrContent elapsed %.6fs", elapsed(buf));
}

void resultUpdateDeviceInfo(threadShareBuf_t* buf) {
    auto* out = static_cast<updateDeviceInfoOut_t*>(buf->outBuf);
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(CmdUpdateDeviceInfoReq + 1, route, out->errorCode);
        if (reply != nullptr) addMessageOnError(reply, out->errorCode, out->errorMessage);
        sendReply(route, reply);
        // The record may have been removed while the job ran, so it is looked up again by token
        // and did. If it is missing, the client still has its reply and only the local update is
        // skipped.
        remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(out->token, out->did);
        if (reply != nullptr && out->errorCode == 0 && d != nullptr) {
            // The accepted remark and alias are written straight into the daemon's record, which
            // saves fetching the list again. The push must come after both copies, or clients
            // could be told of a change before the record holds it.
            TEV_COPY_FIELD(d->deviceInfo.remark, out->remark);
            TEV_COPY_FIELD(d->deviceInfo.alias, out->alias);
            TevWifiSDKPushDeviceListChangedToClient(out->token);
        }
    }
    TEV_LOG_DEBUG("updateDeviceInfo elapsed %.6fs", elapsed(buf));
}

// ------------------------------------------------------------------ sign-in and registration

void threadUserRegisterAndLoginResultDeal(threadShareBuf_t* buf, int kind) {
    auto* out = static_cast<userRegisterAndLoginOut_t*>(buf->outBuf);
    // Kind 1 is a sign-in, answered as 1051 + 1 = 1052; any other kind is a registration, answered
    // as 1053 + 1 = 1054.
    int cmd = kind == 1 ? CmdUserLoginReq + 1 : CmdUserRegisterReq + 1;
    snNode_t* route = routeOf(out->daemonSN);
    if (route != nullptr) {
        cJSON* reply = newReply(cmd, route, out->errorCode);
        if (reply != nullptr && out->errorCode != 0) {
            addText(reply, "errorMessage", out->errorMessage);
        } else if (reply != nullptr) {
            addText(reply, "uid", out->uid);
            addText(reply, "token", out->token);
            // The client may have disconnected since it asked. In that case the record isn't
            // updated, but the list for the new token is still fetched below.
            clientNode_t* client = TevWifiSDKGetClientNodeByConnGen(route->clientConnGen);
            if (client != nullptr) {
                // Has to come before the record update: client->token is still the previous token
                // here, and once it is overwritten the events of that token could no longer be
                // found through the client.
                TevWifiSDKDeleteEventOfToken(client->token);
                // Only the client at the head of the list supplies the log's account details;
                // sign-ins of the others leave them alone.
                if (client == TevWifiSDKGetClientList()) {
                    TevSDKLogProvision(client->cloudServiceInfo.openAPIDomain,
                                       static_cast<int>(client->cloudServiceInfo.openAPIPort), out->appID, out->uid,
                                       out->token);
                }
                TevWifiSDKUpdateClientRecord(client, -1, nullptr, nullptr, nullptr, out->uid, out->token);
            }
        }
        // The reply goes before the fetch's list can change anything, so 1052 or 1054 always
        // precedes the 2001 it may cause.
        sendReply(route, reply);
        if (reply != nullptr && out->errorCode == 0) fetchBoundDevices(buf, out->token, out->uid, out->appID);
    }
    TEV_LOG_DEBUG("userRegister or Login elapsed %.6fs", elapsed(buf));
}

// ------------------------------------------------------------------ user information

void threadUpdateUserInfoResultDeal(threadShareBuf_t* buf) {
    auto* out = static_cast<changeUserInfoOut_t*>(buf->outBuf);
    // One job can cover two separate changes, each with its own outcome. This reply therefore has
    // no errorCode at the top level; each nested object holds its own, and one part can fail while
    // the other succeeds.
    bool additionalOnly = buf->threadType == ThreadTypeUpdateUserAdditionalInfo;
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = cJSON_CreateObject();
        if (reply == nullptr) {
            TEV_LOG_ERROR("cJSON_CreateObject failed");
        } else {
            cJSON_AddNumberToObject(reply, "cmd", CmdChangeUserInfoReq + 1);
            cJSON_AddNumberToObject(reply, "sn", route->clientSn);
            if (!additionalOnly) {
                if (cJSON* user = cJSON_AddObjectToObject(reply, "username")) {
                    cJSON_AddNumberToObject(user, "errorCode", out->errorCode);
                    addMessageOnError(user, out->errorCode, out->errorMessage);
                    addText(user, "userType", out->userType);
                }
            }
            // A phone or email change gives "username", plus "additionalInfo" when
            // isAdditionalInfo is set. A job for additional information alone gives just
            // "additionalInfo", whatever that flag says.
            if (additionalOnly || out->isAdditionalInfo) {
                if (cJSON* info = cJSON_AddObjectToObject(reply, "additionalInfo")) {
                    cJSON_AddNumberToObject(info, "errorCode", out->additionalInfoErrorCode);
                    addMessageOnError(info, out->additionalInfoErrorCode, out->additionalInfoErrorMessage);
                }
            }
        }
        sendReply(route, reply);
    }
    TEV_LOG_DEBUG("updateUserInfo elapsed %.6fs", elapsed(buf));
}

void threadTransAnonymousUser(threadShareBuf_t* buf) {
    auto* out = static_cast<anonymousUsersTransOut_t*>(buf->outBuf);
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(1062, route, out->errorCode);
        if (reply != nullptr) {
            // Sent on failure as well as on success, so the client can tell which kind of
            // conversion the code belongs to.
            addText(reply, "userType", out->userType);
            addMessageOnError(reply, out->errorCode, out->errorMessage);
        }
        sendReply(route, reply);
    }
    TEV_LOG_DEBUG("transAnonymousUser elapsed %.6fs", elapsed(buf));
}

void threadGetImageVerifyCode(threadShareBuf_t* buf) {
    auto* out = static_cast<getImageVerifyCodeOut_t*>(buf->outBuf);
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(1064, route, out->errorCode);
        // The reply holds either the captcha members or "errorMessage", never both.
        if (reply != nullptr && out->errorCode == 0) {
            addText(reply, "token", out->token);
            addText(reply, "captchaId", out->captchaId);
            addText(reply, "captchaUrl", out->captchaUrl);
        } else if (reply != nullptr) {
            addText(reply, "errorMessage", out->errorMessage);
        }
        sendReply(route, reply);
    }
    TEV_LOG_DEBUG("getImageVerifyCode elapsed %.6fs", elapsed(buf));
}

void resultGetUserInfo(threadShareBuf_t* buf) {
    auto* out = static_cast<getUserInfoOut_t*>(buf->outBuf);
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(1070, route, out->errorCode);
        if (reply != nullptr && out->errorCode == 0) {
            addText(reply, "uid", out->uid);
            addText(reply, "username", out->username);
            addText(reply, "email", out->email);
            addText(reply, "phone", out->phone);
            // Exactly 1 counts as anonymous; any other value is sent as false.
            cJSON_AddBoolToObject(reply, "is_anonymous", out->is_anonymous == 1);
            addText(reply, "name", out->name);
            addText(reply, "gender", out->gender);
            addText(reply, "birthday", out->birthday);
            addText(reply, "address", out->address);
            addText(reply, "lang", out->lang);
            addText(reply, "remark", out->remark);
        } else if (reply != nullptr) {
            addText(reply, "errorMessage", out->errorMessage);
        }
        sendReply(route, reply);
    }
    TEV_LOG_DEBUG("getUserInfo elapsed %.6fs", elapsed(buf));
}

void resultGetPhoneSMSCodeByAppSecret(threadShareBuf_t* buf) {
    auto* out = static_cast<getPhoneCodeByAppSecretOut_t*>(buf->outBuf);
    if (snNode_t* route = routeOf(out->daemonSN)) {
        cJSON* reply = newReply(1072, route, out->errorCode);
        // The token is sent only with code 0; otherwise its place is taken by the message.
        if (reply != nullptr && out->errorCode == 0) addText(reply, "token", out->token);
        else if (reply != nullptr) addText(reply, "errorMessage", out->errorMessage);
        sendReply(route, reply);
    }
    TEV_LOG_DEBUG("getPhoneSMSCodeByAppSecret elapsed %.6fs", elapsed(buf));
}

// ------------------------------------------------------------------ product files

void threadUpdateDeviceConfigFile(threadShareBuf_t* buf) {
    auto* out = static_cast<updateDeviceConfigFileOut_t*>(buf->outBuf);
    const cloudServiceInfo_t& site = buf->cloudServiceInfo;
    // A null text and an empty one are treated alike: neither is ever saved, so an empty answer
    // can't replace a stored file.
    bool hasText = out->jsonStr != nullptr && out->jsonStr[0] != '\0';
    bool save = false;
    // What is saved depends on the HTTP status. A 200 needs both a text and an ETag. A 304 means
    // the stored file is still current, and 0 is no status at all, so neither saves anything. A
    // 404 with a body is saved even when its ETag is empty.
    if (out->result == 200) {
        save = hasText && out->ETag[0] != '\0';
    } else if (out->result != 0 && out->result != 304) {
        // The site's error document is kept: it tells the codec and 1017 the product is unknown.
        save = hasText;
    }
    if (save) {
        TevWifiSDKSaveProductFile(out->productKey, out->jsonStr, out->ETag, site.siteDomain,
                                  static_cast<int>(site.sitePort));
    }
    TEV_LOG_DEBUG("updateDeviceConfigFile from %s elapsed %.6fs, productKey %s, errorCode %d, errorMessage %s",
                  site.siteDomain, elapsed(buf), out->productKey, out->result, out->errorMessage);
}

}  // namespace

// ------------------------------------------------------------------ bound-device list

int getBoundDeviceListsACKToClient(const boundDeviceListIn_t* in, const boundDeviceListOut_t* out) {
    snNode_t* route = TevWifiSDKGetSNRouteNodeByDaemonSN(out->daemonSN);
    if (route == nullptr) {
        TEV_LOG_ERROR("TevWifiSDKGetSNRouteNodeByDaemonSN failed, sn %d", static_cast<int>(out->daemonSN));
        return -1;
    }
    // The token must still belong to the connection that asked. If the client has signed in with
    // another token, or the token is now held by another connection, the list would reach the
    // wrong reader, so the request is dropped without a reply.
    clientNode_t* client = TevWifiSDKGetClientNodeByToken(in->token);
    if (client == nullptr || client->connGen != route->clientConnGen) {
        TEV_LOG_ERROR("client info is %p, or old fd %d is different with the new fd %d, so quit the get bound device "
                      "result",
                      static_cast<void*>(client), route->clientFd, client ? client->fd : 0);
        // This function doesn't use sendReply, so each exit after the route was found has to
        // delete the route itself.
        TevWifiSDKDeleteSNNode(out->daemonSN);
        return -1;
    }
    cJSON* reply = newReply(CmdGetBoundDeviceListReq + 1, route, out->errorCode);
    if (reply == nullptr) {
        TevWifiSDKDeleteSNNode(out->daemonSN);
        return -1;
    }
    addMessageOnError(reply, out->errorCode, out->errorMessage);
    if (cJSON* devices = cJSON_CreateArray()) {
        // Attached before it is filled, so the reply owns the array and the single cJSON_Delete
        // below frees both.
        cJSON_AddItemToObject(reply, "devices", devices);
        // The devices come from the daemon's local and remote records, not from out->deviceList. A
        // failed fetch is therefore answered with its error code and the devices already known,
        // and the records must be up to date before this function is called.
        mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice(client->cloudServiceInfo.siteDomain, in->token);
        if (list == nullptr) {
            // The reply still goes out, with "devices" as an empty array.
            TEV_LOG_ERROR("TevWifiSDKMergerLocalAndRemoteDevice failed");
        } else {
            mergerDeviceListToJsonArrayWithinFrame(list, reply, devices, client);
            TevWifiSDKFreeMergerDeviceList(list);
        }
    } else {
        TEV_LOG_ERROR("cJSON_CreateArray failed");
    }
    int result = TevWifiSDKWriteDeviceListReply(client, reply);
    cJSON_Delete(reply);
    TevWifiSDKDeleteSNNode(out->daemonSN);
    return result == 0 ? 0 : -1;
}

void threadBoundDeviceListResultData(threadShareBuf_t* buf, int noReply) {
    auto* in = static_cast<boundDeviceListIn_t*>(buf->inBuf);
    auto* out = static_cast<boundDeviceListOut_t*>(buf->outBuf);
    if (in == nullptr) {
        TEV_LOG_ERROR("boundDeviceListIn is NULL");
        return;
    }
    bool changed = false;
    bool removed = false;
    // A failed list (any code) leaves the records as they are.
    if (out->errorCode == 0) {
        // The list is applied in three steps whose order matters: mark the token's records as
        // unbound, insert each listed device, then delete those still marked. With records A and B
        // and a new list of B and C, B is kept, C is added and A is deleted.
        TevWifiSDKSetAllRemoteDeviceUnbindByToken(in->token);
        for (boundDeviceInfo_t* d = out->deviceList; d != nullptr; d = d->next) {
            deviceInfo_t info = deviceInfoOf(d);
            // The flag is only ever set, so one changed device is enough, wherever it stands in
            // the list.
            if (TevWifiSDKInsertRemoteDevice(&info, d->is_disabled, in->uid, in->token, in->appID, d->host, d->port)) {
                changed = true;
            }
        }
        removed = TevWifiSDKDeleteAllUnbindRemoteDeviceByToken(in->token) != 0;
    }
    // A client that asked gets the merged list in its reply, so no push is made for it. For the
    // daemon's own refresh the push is the only notice, and it is left out when nothing was added,
    // altered or removed.
    if (!noReply) {
        if (getBoundDeviceListsACKToClient(in, out) != 0) TEV_LOG_ERROR("getBoundDeviceListsACKToClient failed");
    } else if (changed || removed) {
        TevWifiSDKPushDeviceListChangedToClient(in->token);
    }
    TevWifiSDKFreeBoundDeviceList(out->deviceList);
    // Cleared because buf still points to this result after the return; a later cleanup must not
    // find the freed list.
    out->deviceList = nullptr;
    TEV_LOG_DEBUG("getBoundDeviceList elapsed %.6fs", elapsed(buf));
}

// ------------------------------------------------------------------ dispatch

void TevWifiSDKProcessCloudThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr) {
        TEV_LOG_ERROR("threadShareBuf is NULL");
        return;
    }
    // Checked once for all types, which is why the handlers read their result without a test of
    // their own. inBuf isn't checked here, so a handler that needs it must do that itself.
    if (buf->outBuf == nullptr) {
        TEV_LOG_ERROR("threadShareBuf->outBuf is NULL");
        return;
    }
    // The thread type is the only thing that tells which structure lies behind the untyped
    // buffers. A new type must be paired with the handler that casts to what its worker stored.
    switch (buf->threadType) {
        case ThreadTypeGetBoundDeviceList:
            // isDaemon marks a refresh started by the daemon, for which no reply is written.
            threadBoundDeviceListResultData(buf, static_cast<boundDeviceListOut_t*>(buf->outBuf)->isDaemon != 0);
            break;
        case ThreadTypeUpdateConfigFile: threadUpdateDeviceConfigFile(buf); break;
        case ThreadTypeBindDevice: threadBindDeviceResultDeal(buf); break;
        case ThreadTypeUnBindDevice: threadUnBindDeviceResultDeal(buf); break;
        case ThreadTypeLoginRealNameUser:
        case ThreadTypeLoginAnonymousUser:
        case ThreadTypeLoginThirdAccountUser: threadUserRegisterAndLoginResultDeal(buf, 1); break;
        case ThreadTypeRegisterEmailUser:
        case ThreadTypeRegisterUserName:
        case ThreadTypeRegisterPhoneUser: threadUserRegisterAndLoginResultDeal(buf, 2); break;
        case ThreadTypeResetPhonePassword:
        case ThreadTypeResetEmailPassword: replyCodeAndMessage<openAPIResultOut_t>(buf, 1056, "resetPassword"); break;
        case ThreadTypeChangeUserPassword:
            replyCodeAndMessage<changeUserPasswordOut_t>(buf, 1058, "changeUserPassword");
            break;
        case ThreadTypeChangeUserPhone:
        case ThreadTypeChangeUserEmail:
        case ThreadTypeUpdateUserAdditionalInfo: threadUpdateUserInfoResultDeal(buf); break;
        case ThreadTypeTransAnonymousUserToUserName:
        case ThreadTypeTransAnonymousUserToPhone:
        case ThreadTypeTransAnonymousUserToEmail: threadTransAnonymousUser(buf); break;
        case ThreadTypeRequestImgaeVerifyCode: threadGetImageVerifyCode(buf); break;
        case ThreadTypeRequestSMSCode: replyCodeAndMessage<openAPIResultOut_t>(buf, 1066, "requestSMSCode"); break;
        case ThreadTypeVerifySMSCode: replyCodeAndMessage<openAPIResultOut_t>(buf, 1068, "verifySMSCode"); break;
        case ThreadTypeGetUserInfo: resultGetUserInfo(buf); break;
        case ThreadTypeRequestSMSCodeByAPPSecret: resultGetPhoneSMSCodeByAppSecret(buf); break;
        case ThreadTypeBindDeviceByMAC: resultRemoteBindDevice(buf); break;
        case ThreadTypeBindDeviceByQR: resultBindDeviceByQRContent(buf); break;
        case ThreadTypeAPPNotificationBind:
            replyCodeAndMessage<openAPIResultOut_t>(buf, 1074, "clientAppBindChannelld");
            break;
        case ThreadTypeAPPNotificationUnbind:
            replyCodeAndMessage<openAPIResultOut_t>(buf, 1076, "clientAppUnBindChannelld");
            break;
        case ThreadTypeUpdateDeviceInfo: resultUpdateDeviceInfo(buf); break;
        default: TEV_LOG_ERROR("Invalid thread type: %d", buf->threadType); break;
    }
}
