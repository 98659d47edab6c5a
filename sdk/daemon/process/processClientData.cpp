// Dispatch of client requests. Only a connection that handshook with the channel key is
// served; anything else it sends is answered 8002 and the connection is closed, so a local
// process without the key can neither use nor inherit the signed-in session.
#include "process/processClientData.h"

#include <cjson/cJSON.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <string>

#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "entry/mainEntry.h"
#include "process/pendingHandlers.h"
#include "process/processClientRequest.h"
#include "process/requestCheck.h"
#include "coreData/snRoute.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"

namespace {

// Turns frames read from client connections into requests and sees that they are answered. A
// connection starts on the pending list, and a handshake with the right key and acceptable fields
// promotes it; a copy of that frame then goes through the normal handshake path, which records the
// client, subscribes its devices and replies. Later frames are dispatched by command number:
// handshakes and subscriptions are served here, other commands by the handler in the request
// table. An acknowledgement carries the request's number plus one and the client's own sn. A
// handler either returns the code to send or says that no acknowledgement is wanted from the
// dispatcher.
constexpr int CmdHandShakeReq = 1001;
constexpr int CmdHandShakeAck = 1002;
constexpr int CmdSubscribeDeviceReq = 1029;
constexpr int CmdUnsubscribeDeviceReq = 1031;

// The "channelKey" string of a handshake text, whole; empty when there is none. cJSON ends a
// string at its first NUL, so a key followed by "\u0000" and anything would look like the
// key itself; the value is read here with its full length.
std::string channelKeyOf(const char* body) {
    // The last argument turns exceptions off: broken JSON comes back as a discarded value, which
    // ends as an empty key instead of a throw through the loop.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    auto it = j.find("channelKey");
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The channel key's value in a request text replaced by "******"; works on broken JSON too.
std::string maskChannelKey(const std::string& text) {
    // Kept in lower case because each byte of the text is lowered before it is compared, so
    // "channelKey" and "CHANNELKEY" are both found. The quotes are part of the match, which keeps
    // longer names out.
    static const char kName[] = "\"channelkey\"";
    const std::size_t nameLen = sizeof(kName) - 1;
    std::string out = text;
    std::size_t pos = 0;
    while (pos + nameLen <= out.size()) {
        bool match = true;
        for (std::size_t i = 0; i < nameLen && match; ++i) {
            match = std::tolower(static_cast<unsigned char>(out[pos + i])) == kName[i];
        }
        if (!match) {
            ++pos;
            continue;
        }
        std::size_t p = pos + nameLen;
        while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p]))) ++p;
        // Without a colon the match was a string value and not a member name, so the scan goes on
        // behind it.
        if (p >= out.size() || out[p] != ':') {
            pos += nameLen;
            continue;
        }
        ++p;
        while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p]))) ++p;
        // A value that is not a string stays as it is. The scan resumes at the value and not
        // behind it, so a key nested in an object there is still masked.
        if (p >= out.size() || out[p] != '"') {
            pos = p;
            continue;
        }
        std::size_t end = p + 1;
        while (end < out.size() && out[end] != '"') end += (out[end] == '\\') ? 2 : 1;
        // A backslash as the last byte makes the two-byte step overshoot: in a text of 20 bytes
        // with the backslash at 19, end becomes 21 and is brought back to 20.
        if (end > out.size()) end = out.size();
        out.replace(p + 1, end - p - 1, "******");
        // With the opening quote at p, the six stars fill p+1 to p+6 and the closing quote sits at
        // p+7, so the scan resumes at p+8 whatever the length of the old value.
        pos = p + 8;
    }
    return out;
}

// The log form of a request: secret values masked, the channel key included.
std::string redacted(const char* body) { return tevLogRedactJson(maskChannelKey(body)); }

// 0, 8006 (missing or empty) or 8001 (not a string).
int requiredString(const cJSON* root, const char* key, const char** out) {
    // cJSON_GetObjectItem ignores letter case, so "AppID" passes for "appid". The result is
    // written on success only and points into root, so it must not outlive the tree.
    const cJSON* item = cJSON_GetObjectItem(root, key);
    if (item == nullptr) return TEV_SDK_PARAM_INVALID;
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    if (item->valuestring[0] == '\0') return TEV_SDK_PARAM_INVALID;
    *out = item->valuestring;
    return 0;
}

// Refuses a request on a connection that has not handshaken with the key, and ends it.
bool refuseUnauthorized(clientNode_t* client, int cmd, int sn) {
    // True means the refusal was sent and the connection closed, so the caller has to return at
    // once without using client again.
    if (TevWifiSDKIsClientAuthorized(client)) return false;
    TEV_LOG_ERROR("client fd %d has not completed the handshake, cmd %d refused, so close it", client->fd, cmd);
    ackToClient(client->fd, sn, cmd + 1, TEV_SDK_CLIENT_NOT_AUTHEN);
    TevWifiSDKCloseClientConnection(client);
    return true;
}

// Made (and, with the cache folder, checked as the daemon's own) before the client is told.
std::string productFilePath() {
    TevWifiSDKCreateProductFileFolder();
    return TevWifiSDKGetProductFileFolder();
}

// Returns the first failure in a fixed order, so a request with several bad fields reports the
// earliest one. A null root is allowed and counts as a form error, which lets callers pass the
// parser's result unchecked. The three results point into root.
int checkHandshake(const cJSON* root, const char** daemonVersion, const char** appID, const char** clientVersion) {
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    if (int r = requiredString(root, "daemonVersion", daemonVersion)) return r;
    if (int r = requiredString(root, "appid", appID)) return r;
    if (std::strlen(*appID) != 32) return TEV_SDK_APPID_LENGTH_ERROR;
    if (int r = requiredString(root, "clientVersion", clientVersion)) return r;
    if (checkVersionString(*clientVersion) != 0 || checkVersionString(*daemonVersion) != 0) {
        return TEV_SDK_CLIENT_VERSION_INVALID;
    }
    // uid and token may be missing, but a present one must be a string: processHandShake reads
    // valuestring of both without testing the type again.
    const cJSON* uid = cJSON_GetObjectItem(root, "uid");
    if (uid != nullptr && !cJSON_IsString(uid)) return TEV_SDK_PARAM_FORM_INVALID;
    const cJSON* token = cJSON_GetObjectItem(root, "token");
    if (token != nullptr && !cJSON_IsString(token)) return TEV_SDK_PARAM_FORM_INVALID;
    return 0;
}

// Serves a freshly promoted connection as well as a repeated handshake on an established one. The
// key is checked before the fields: a wrong key closes the connection, while a bad field is only
// answered, so the client can try again on the same connection.
void processHandShake(clientNode_t* client, int sn, const char* body) {
    int fd = client->fd;
    cJSON* root = cJSON_Parse(body);
    if (!TevWifiSDKCheckChannelKey(channelKeyOf(body))) {
        TEV_LOG_ERROR("handshake of client fd %d without the right channel key, so close it", fd);
        cJSON_Delete(root);
        ackToClient(fd, sn, CmdHandShakeAck, TEV_SDK_CLIENT_NOT_AUTHEN);
        TevWifiSDKCloseClientConnection(client);
        return;
    }
    const char* daemonVersion = nullptr;
    const char* appID = nullptr;
    const char* clientVersion = nullptr;
    if (int code = checkHandshake(root, &daemonVersion, &appID, &clientVersion)) {
        TEV_LOG_ERROR("handshake of client fd %d refused, errorCode %d", fd, code);
        cJSON_Delete(root);
        ackToClient(fd, sn, CmdHandShakeAck, code);
        return;
    }
    // Reached only when key and fields have both passed; a refused handshake returns earlier and
    // leaves the flag as it was.
    client->keyVerified = 1;
    TevWifiSDKUpdateClientRecord(client, -1, clientVersion, daemonVersion, appID, nullptr, nullptr);

    const cJSON* uid = cJSON_GetObjectItem(root, "uid");
    const cJSON* token = cJSON_GetObjectItem(root, "token");
    if (uid != nullptr && token != nullptr && uid->valuestring[0] != '\0' && token->valuestring[0] != '\0') {
        // A record that already holds a user keeps it.
        if (client->uid[0] == '\0' || client->token[0] == '\0') {
            TevWifiSDKUpdateClientRecord(client, -1, nullptr, nullptr, nullptr, uid->valuestring, token->valuestring);
        }
    }
    const cJSON* devices = cJSON_GetObjectItem(root, "devices");
    if (cJSON_IsArray(devices)) {
        // An entry without a string mac and did is skipped, and the result of each subscription is
        // ignored, so one bad device does not fail the handshake.
        for (const cJSON* d = devices->child; d != nullptr; d = d->next) {
            const cJSON* mac = cJSON_GetObjectItem(d, "mac");
            const cJSON* did = cJSON_GetObjectItem(d, "did");
            if (cJSON_IsString(mac) && cJSON_IsString(did)) {
                TevWifiSDKSubscribeDevice(fd, mac->valuestring, did->valuestring);
            }
        }
    }
    // The version, appid, user and device strings all belong to this tree, so it can go only after
    // the last of them has been used.
    cJSON_Delete(root);

    cJSON* reply = cJSON_CreateObject();
    if (reply == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        ackToClient(fd, sn, CmdHandShakeAck, TEV_SDK_MEMORY_MALLOC_FAILED);
        return;
    }
    addCmdSnErrorCodeToJson(reply, CmdHandShakeAck, sn, TEV_SDK_SUCCESS);
    cJSON_AddItemToObject(reply, "daemonVersion", cJSON_CreateString(TevWifiSDKGetDaemonVersion()));
    cJSON_AddItemToObject(reply, "productFilePath", cJSON_CreateString(productFilePath().c_str()));
    TevWifiSDKWriteToClient(client, reply);
    cJSON_Delete(reply);
    TevWifiSDKPushDeviceListChangedToClientFd(fd);
}

// A device the daemon controls already (another client's subscription, or a release of this
// client's that a new subscription followed before the session was closed) sends no status
// change: the subscriber is told the status it now shares, or its login would wait out.
void tellHeldControl(clientNode_t* client, const char* mac, const char* did) {
    const deviceInfo_t* held = nullptr;
    localDeviceNode_t* local = TevWifiSDKGetLocalDeviceByMAC(mac);
    if (local != nullptr && local->fd > 0 && local->deviceInfo.status == DeviceStatusControlled &&
        (did[0] == '\0' || std::strncmp(local->deviceInfo.did, did, sizeof(local->deviceInfo.did)) == 0)) {
        held = &local->deviceInfo;
    } else if (did[0] != '\0') {
        // The remote lookup needs a did, so a subscription by mac alone can match only a local
        // device. The mac is compared as well, since the lookup itself uses just token and did.
        remoteDeviceNode_t* remote = TevWifiSDKGetRemoteDeviceByTokenAndDid(client->token, did);
        if (remote != nullptr && remote->deviceInfo.status == DeviceStatusControlled &&
            TevWifiSDKIsSameDevice(remote->deviceInfo.mac, remote->deviceInfo.did, mac, did)) {
            held = &remote->deviceInfo;
        }
    }
    if (held == nullptr) return;
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) return;
    cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(2003));
    cJSON_AddItemToObject(obj, "mac", cJSON_CreateString(held->mac));
    cJSON_AddItemToObject(obj, "did", cJSON_CreateString(held->did));
    cJSON_AddItemToObject(obj, "netStatus", cJSON_CreateString("controlled"));
    char* json = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (json == nullptr) return;
    TevWifiSDKWriteTextToClient(client, json, std::strlen(json));
    cJSON_free(json);
}

void processSubscription(clientNode_t* client, int cmd, int sn, const char* body) {
    if (refuseUnauthorized(client, cmd, sn)) return;
    int fd = client->fd;
    cJSON* root = cJSON_Parse(body);
    int code = 0;
    const char* mac = nullptr;
    // A missing did is passed on as an empty string, not as null; tellHeldControl reads its first
    // character without a null test.
    const char* did = "";
    if (root == nullptr) {
        TEV_LOG_ERROR("cJSON_Parse failed, clientJsonStr %s", redacted(body).c_str());
        code = cmd == CmdUnsubscribeDeviceReq ? TEV_SDK_PARAM_INVALID : TEV_SDK_PARAM_FORM_INVALID;
    } else {
        const cJSON* didItem = cJSON_GetObjectItem(root, "did");
        if (didItem != nullptr && !cJSON_IsString(didItem)) {
            code = TEV_SDK_PARAM_FORM_INVALID;
        } else {
            if (didItem != nullptr) did = didItem->valuestring;
            code = requiredString(root, "mac", &mac);
        }
    }
    if (code == 0) {
        code = cmd == CmdSubscribeDeviceReq ? TevWifiSDKSubscribeDevice(fd, mac, did)
                                            : TevWifiSDKUnSubscribeDevice(fd, mac, did);
    }
    ackToClient(fd, sn, cmd + 1, code);
    // Sent after the acknowledgement, so the client learns that its subscription was accepted
    // before it gets the status. mac and did still point into root, which is therefore deleted
    // last.
    if (code == 0 && cmd == CmdSubscribeDeviceReq) tellHeldControl(client, mac, did);
    cJSON_Delete(root);
}

// A body that does not parse leaves cmd and sn at 0. On a pending connection that is refused with
// number 1, as it is no handshake; on an authorized one no table entry matches, so it is logged
// and not answered.
void parseHead(const char* body, int* cmd, int* sn) {
    *cmd = 0;
    *sn = 0;
    cJSON* root = cJSON_Parse(body);
    if (root == nullptr) {
        TEV_LOG_ERROR("cJSON_Parse failed, clientJsonStr %s", redacted(body).c_str());
        return;
    }
    TevWifiSDKParseRequestHead(root, cmd, sn);
    cJSON_Delete(root);
}

// Answers a pending connection and closes it.
void refusePending(clientNode_t* pending, int cmd, int sn) {
    cJSON* obj = cJSON_CreateObject();
    if (obj != nullptr) {
        addCmdSnErrorCodeToJson(obj, cmd + 1, sn, TEV_SDK_CLIENT_NOT_AUTHEN);
        TevWifiSDKWriteToClient(pending, obj);
        cJSON_Delete(obj);
    }
    // Runs even when there was no memory for the answer, so a refused connection never stays on
    // the pending list.
    TevWifiSDKDropPendingClient(pending);
}

// One frame of a connection that has not shown the key yet. Only a handshake with the key
// and acceptable fields makes it the client's connection; until then the client's current
// connection is untouched, so a local process cannot push it out by connecting.
void processPendingFrame(clientNode_t* pending, const unsigned char* frame) {
    const char* body = reinterpret_cast<const char*>(frame + 4);
    if (body[0] == '\0') return;
    int cmd = 0;
    int sn = 0;
    parseHead(body, &cmd, &sn);
    TEV_LOG_DEBUG_FROM(pending->fd, "process data from new client fd: %d cmd: %d sn: %d clientData: %s", pending->fd,
                       cmd, sn, redacted(body).c_str());
    if (cmd != CmdHandShakeReq) {
        TEV_LOG_ERROR("client fd %d has not completed the handshake, cmd %d refused, so close it", pending->fd, cmd);
        refusePending(pending, cmd, sn);
        return;
    }
    cJSON* root = cJSON_Parse(body);
    if (!TevWifiSDKCheckChannelKey(channelKeyOf(body))) {
        cJSON_Delete(root);
        TEV_LOG_ERROR("handshake of client fd %d without the right channel key, so close it", pending->fd);
        refusePending(pending, cmd, sn);
        return;
    }
    const char* daemonVersion = nullptr;
    const char* appID = nullptr;
    const char* clientVersion = nullptr;
    int code = checkHandshake(root, &daemonVersion, &appID, &clientVersion);
    // The three pointers dangle from here on. They were needed for the check only:
    // processHandShake parses the copied frame again and takes its own.
    cJSON_Delete(root);
    if (code != 0) {
        TEV_LOG_ERROR("handshake of client fd %d refused, errorCode %d", pending->fd, code);
        cJSON* obj = cJSON_CreateObject();
        if (obj != nullptr) {
            addCmdSnErrorCodeToJson(obj, CmdHandShakeAck, sn, code);
            TevWifiSDKWriteToClient(pending, obj);
            cJSON_Delete(obj);
        }
        // The key was right, so the connection stays pending and the client may send a corrected
        // handshake on it.
        return;
    }
    // The frame lives in the pending record, which the promotion frees.
    std::string copy(reinterpret_cast<const char*>(frame), 4 + std::strlen(body) + 1);
    // pending and frame must not be used after this call. The copy holds the 4 header bytes, the
    // body and its NUL, 15 bytes for a body of 10, so the body can be read at offset 4 as before.
    clientNode_t* client = TevWifiSDKPromotePendingClient(pending);
    if (client != nullptr) processHandShake(client, sn, copy.data() + 4);
}

// The system reuses descriptor numbers, so a late answer for descriptor 7 could reach whoever
// holds 7 next; the generation tells the two connections apart. 0 means no client has the
// descriptor.
std::uint64_t connGenOfFd(int fd) {
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    return c ? c->connGen : 0;
}

}  // namespace

int checkVersionString(const char* text) {
    if (text == nullptr) return -1;
    // "2.12345678" gives n 10 and i 1, which leaves 8 digits and passes. A text cut at 16 still
    // fails, because two digits and a dot leave at least 13 characters.
    std::size_t n = strnlen(text, 16);
    std::size_t i = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i < 1 || i > 2 || i >= n || text[i] != '.') return -1;
    std::size_t digits = n - i - 1;
    if (digits != 8) return -1;
    for (std::size_t j = i + 1; j < n; ++j) {
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return -1;
    }
    return 0;
}

void TevWifiSDKProcessClientData(clientNode_t* client, const unsigned char* frame) {
    if (frame == nullptr || client == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, clientData %p", static_cast<const void*>(frame));
        return;
    }
    const char* body = reinterpret_cast<const char*>(frame + 4);
    if (body[0] == '\0') return;  // an empty frame carries no request
    int cmd = 0;
    int sn = 0;
    parseHead(body, &cmd, &sn);
    TEV_LOG_DEBUG_FROM(client->fd, "process data from client fd: %d cmd: %d sn: %d clientData: %s", client->fd, cmd, sn,
                       redacted(body).c_str());
    // Has to come before the authorization check, since the handshake is what a connection needs
    // to pass it.
    if (cmd == CmdHandShakeReq) {
        processHandShake(client, sn, body);
        return;
    }
    if (refuseUnauthorized(client, cmd, sn)) return;
    const TevClientRequest* request = TevWifiSDKFindClientRequest(cmd);
    if (request == nullptr) {
        TEV_LOG_ERROR("Invalid client cmd: %d ", cmd);
        return;
    }
    // These commands have a null handler in the table, so they must be taken out before the
    // handler is called below.
    if (cmd == CmdSubscribeDeviceReq || cmd == CmdUnsubscribeDeviceReq) {
        processSubscription(client, cmd, sn, body);
        return;
    }
    // Routes keep the connection they answer, not its descriptor.
    TevWifiSDKSetSNRouteConnGenLookup(connGenOfFd);
    cJSON* requestRoot = cJSON_Parse(body);
    if (requestRoot == nullptr) TEV_LOG_ERROR("cJSON_Parse failed, clientJsonStr %s", redacted(body).c_str());
    int fd = client->fd;
    // Called even when the body did not parse: the handler gets a null root and chooses the error
    // code itself.
    int code = request->handler(client, cmd, sn, requestRoot);
    cJSON_Delete(requestRoot);
    if (code != TEV_REQUEST_ANSWERED) ackToClient(fd, sn, cmd + 1, code);
}

void TevWifiSDKProcessPendingClients(const TevFdReadiness* ready) {
    clientNode_t* next = nullptr;
    for (clientNode_t* p = TevWifiSDKGetPendingClientList(); p != nullptr; p = next) {
        // Taken before the frame is processed, because promotion or dropping ends this record and
        // its link with it.
        next = p->next;
        if (ready == nullptr || !ready->readable(p->fd)) continue;
        // No standing before the channel key is shown.
        tev::log::ChargeTo charge(tev::log::poolPayer());
        int state = TevWifiSDKReadFromNonblockClient(p);
        if (state == TEV_READ_COMPLETE) {
            processPendingFrame(p, TevWifiSDKClientFrame(p));
        } else if (state == TEV_READ_CLOSED || state == TEV_READ_ERROR || state == TEV_READ_BAD_ARGUMENT) {
            TevWifiSDKDropPendingClient(p);
        }
    }
}

void TevWifiSDKProcessClient(const TevFdReadiness* ready) {
    // The pass ends after one message or one closed connection, since either may have removed c
    // and its next link could no longer be followed. A read that completes no message lets the
    // walk go on to the next client.
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (ready == nullptr || !ready->readable(c->fd)) continue;
        tev::log::ChargeTo charge(tev::log::clientPayer(c->fd));
        int state = TevWifiSDKReadFromNonblockClient(c);
        if (state == TEV_READ_COMPLETE) {
            TevWifiSDKProcessClientData(c, TevWifiSDKClientFrame(c));
            return;
        }
        if (state == TEV_READ_CLOSED || state == TEV_READ_ERROR || state == TEV_READ_BAD_ARGUMENT) {
            TEV_LOG_ERROR("client fd %d error, so close it", c->fd);
            TevWifiSDKCloseClientConnection(c);
            return;
        }
    }
}
