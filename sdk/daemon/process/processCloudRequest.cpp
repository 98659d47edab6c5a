// Binding, account and push-channel requests (1025, 1027, 1041, 1043, 1045, 1051 to 1075):
// key checks, then one worker job each whose result answers the client later.
//
// A value longer than the field it goes to is refused with 8006 rather than cut: a cut
// token, uid or did would act on another value.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "coreData/threadShare.h"
#include "process/processCloudRequest.h"
#include "process/processClientRequest.h"
#include "process/processLocalDevice.h"
#include "process/requestCheck.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"

namespace {

// The longest text a field of this size holds.
#define TEV_FIELD_MAX(type, field) (sizeof(static_cast<type*>(nullptr)->field) - 1)
// dst must be an array member: sizeof on a pointer would give the pointer's size as the limit.
#define TEV_COPY(dst, src) TevWifiSDKCopyText((dst), sizeof(dst), (src))

// Longest accepted lengths in characters, without the terminator. Example: with kDidMax 22 a did
// of 22 characters passes and one of 23 is refused.
constexpr std::size_t kTokenMax = 32;
constexpr std::size_t kUidMax = 32;
constexpr std::size_t kDidMax = 22;
constexpr std::size_t kLangMax = 16;
constexpr std::size_t kPushTypeMax = 32;

bool isEmpty(const char* s) { return s == nullptr || s[0] == '\0'; }
// A null first argument compares as unequal, so an optional key that was not sent can be tested
// directly. The second argument must not be null.
bool is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Returns 0 for an accepted value, otherwise the code for the reply. Handlers use this as "if (int
// c = required(...)) return c;", so the first failing key decides the answer.
int required(const cJSON* root, const char* key, std::size_t maxLen, const char** out) {
    return TevWifiSDKCheckString(root, key, TevKeyRequired, maxLen, out);
}
// Callers start their pointer at null and rely on it staying null when the key is missing; that is
// how they tell "not sent" from "sent".
int optional(const cJSON* root, const char* key, std::size_t maxLen, const char** out) {
    return TevWifiSDKCheckString(root, key, TevKeyOptional, maxLen, out);
}

// Allocates the job and its input, lets fill() write the input, registers the request's
// route and starts the worker. The result: TEV_REQUEST_ANSWERED once started, else the code
// of a plain reply (8101, 8102).
template <typename In, typename Fill>
int startWorker(clientNode_t* client, int cmd, int sn, int threadType, Fill fill) {
    // In and threadType must belong together: the input block is allocated with the size of In,
    // and the worker knows it by the thread type alone. In also needs a daemonSN member.
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(threadType, sizeof(In));
    if (buf == nullptr) return TEV_SDK_MEMORY_MALLOC_FAILED;  // logged by the allocator
    // The job gets its own copy of the service settings, so a later cloud switch by the client
    // does not alter a job already started.
    buf->cloudServiceInfo = client->cloudServiceInfo;
    auto* in = static_cast<In*>(buf->inBuf);
    // fill() runs here, before the thread exists. The handlers' lambdas may therefore capture
    // locals and request texts by reference, because those have been copied into the input by the
    // time the worker starts.
    fill(*in);
    // The route ties the daemon's own number to the client's socket, sn and cmd, so that the later
    // result can be matched to this request. It must exist before the thread starts, or a quick
    // worker could finish without one. 0 means that no route was made.
    in->daemonSN = TevWifiSDKInsertSNNode(client->fd, static_cast<uint32_t>(sn), static_cast<uint32_t>(cmd));
    if (in->daemonSN == 0) {
        // The job has not been handed over yet, so it is freed here. After processCreatePthread
        // has been called it must not be freed in this function, not even on failure.
        TevWifiSDKFreeThreadShareBuf(buf);
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    // A failed start frees the job; the route stays until it expires.
    if (processCreatePthread(buf) != 0) {
        TEV_LOG_ERROR("processCreatePthread type %d failed", threadType);
        return TEV_SDK_THREAD_CREATE_FAILED;
    }
    // Tells the caller to send no plain reply: the worker's result is the answer.
    return TEV_REQUEST_ANSWERED;
}

// ------------------------------------------------------------------ binding and devices

struct bindKeys_t {
    // These point to texts owned by others; they are not freed here and must be copied before the
    // request body goes away.
    const char* token = nullptr;
    const char* uid = nullptr;
    const char* did = nullptr;
};

// Shared by bind and unbind. The order token, uid, did decides which code is returned when several
// keys are wrong.
int checkBindKeys(const cJSON* root, bindKeys_t* k) {
    if (int c = required(root, "token", kTokenMax, &k->token)) return c;
    if (int c = required(root, "uid", kUidMax, &k->uid)) return c;
    return required(root, "did", kDidMax, &k->did);
}

// A record that already has a user keeps it; one without takes the request's.
void applyUidRule(clientNode_t* client, const bindKeys_t& k) {
    // The request goes on even when its uid differs from the record's; it then acts for the user
    // already in the record.
    if (!isEmpty(client->uid)) {
        TEV_LOG_ERROR("did %s: the client already has uid %s, its uid and token are used", k.did, client->uid);
        return;
    }
    // Stores uid and token together, so the record does not end up with the uid of one user and
    // the token of another. The handlers afterwards read both from the record, not from the
    // request.
    TevWifiSDKUpdateClientRecord(client, -1, nullptr, nullptr, nullptr, k.uid, k.token);
}

// Binds in one of two ways. With a passcode in the request, that passcode goes to the worker.
// Without one, the device must be known locally, and the worker gets its MAC and address instead.
// The record takes over the user after the key checks, so a malformed request does not change it.
int processBindDevice(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    bindKeys_t k;
    if (int c = checkBindKeys(root, &k)) return c;
    const char* passcode = nullptr;
    const char* remark = nullptr;
    if (int c = optional(root, "passcode", TEV_FIELD_MAX(bindDeviceIn_t, passcode), &passcode)) return c;
    if (int c = optional(root, "remark", TEV_FIELD_MAX(bindDeviceIn_t, remark), &remark)) return c;
    applyUidRule(client, k);
    // Both are filled when no passcode was sent, and the lambda below reads them in that case
    // alone.
    const localDeviceNode_t* local = nullptr;
    std::string askAt;
    // An empty passcode counts as missing, so it leads to the local lookup as well.
    if (isEmpty(passcode)) {
        local = TevWifiSDKGetLocalDeviceToBind(k.did);
        if (local == nullptr) return TEV_SDK_DEVICE_DID_INVALID;
        // The passcode question goes only where a login of the record may go.
        askAt = TevWifiSDKLoginAddressOf(local);
        if (askAt.empty()) {
            TEV_LOG_ERROR("did %s: device<MAC:%s> is not where a login may go now, bind refused", k.did,
                          local->deviceInfo.mac);
            return TEV_SDK_DEVICE_DID_INVALID;
        }
    }
    TEV_LOG_DEBUG("bind device did %s", k.did);
    return startWorker<bindDeviceIn_t>(client, cmd, sn, ThreadTypeBindDevice, [&](bindDeviceIn_t& in) {
        in.isAuto = 0;
        // Application, token and uid come from the record, as settled by applyUidRule; the did is
        // the request's.
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, client->token);
        TEV_COPY(in.uid, client->uid);
        TEV_COPY(in.did, k.did);
        if (!isEmpty(passcode)) {
            TEV_COPY(in.passcode, passcode);
        } else {
            // local is not null here: an empty passcode with no matching local device has already
            // returned above.
            TEV_COPY(in.mac, local->deviceInfo.mac);
            TEV_COPY(in.ip, askAt.c_str());
        }
        // The flag follows the presence of the key, so the worker can tell a remark that was sent
        // from one that was not.
        if (remark != nullptr) {
            in.isRemark = 1;
            TEV_COPY(in.remark, remark);
        }
    });
}

// Applies the same user rule as binding, then hands the worker the record's uid and token. Whether
// the device is bound is not checked here before the job starts.
int processUnbindDevice(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    bindKeys_t k;
    if (int c = checkBindKeys(root, &k)) return c;
    applyUidRule(client, k);
    return startWorker<unBindDeviceIn_t>(client, cmd, sn, ThreadTypeUnBindDevice, [&](unBindDeviceIn_t& in) {
        in.isDaemon = 0;
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, client->token);
        TEV_COPY(in.uid, client->uid);
        TEV_COPY(in.did, k.did);
    });
}

// Carries no token of its own: the record's token both selects the device and goes into the job.
// The device lookup comes last, after the cheaper key checks.
int processUpdateDeviceInfo(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    const char* did = nullptr;
    const char* remark = nullptr;
    const char* alias = nullptr;
    if (int c = required(root, "did", kDidMax, &did)) return c;
    if (int c = optional(root, "remark", TEV_FIELD_MAX(updateDeviceInfoIn_t, remark), &remark)) return c;
    if (int c = optional(root, "alias", TEV_FIELD_MAX(updateDeviceInfoIn_t, alias), &alias)) return c;
    // A request with neither text has nothing to change and is refused before the lookup.
    if (remark == nullptr && alias == nullptr) return TEV_SDK_PARAM_INVALID;
    if (TevWifiSDKGetRemoteDeviceByTokenAndDid(client->token, did) == nullptr) return TEV_SDK_DEVICE_NOT_BIND;
    return startWorker<updateDeviceInfoIn_t>(client, cmd, sn, ThreadTypeUpdateDeviceInfo,
                                             [&](updateDeviceInfoIn_t& in) {
                                                 // Separate flags let the worker change one text and
                                                 // leave the other alone. Example: alias alone gives
                                                 // isRemark 0 and isAlias 1.
                                                 in.isRemark = remark != nullptr;
                                                 in.isAlias = alias != nullptr;
                                                 TEV_COPY(in.appID, client->appID);
                                                 TEV_COPY(in.token, client->token);
                                                 TEV_COPY(in.did, did);
                                                 if (remark) TEV_COPY(in.remark, remark);
                                                 if (alias) TEV_COPY(in.alias, alias);
                                             });
}

// Unlike processBindDevice this takes uid and token straight from the request and leaves the
// client's record unchanged. The device is named by MAC together with its product key and secret,
// so no did is needed.
int processBindByMAC(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    const char *uid = nullptr, *token = nullptr, *mac = nullptr, *productKey = nullptr, *productSecret = nullptr;
    if (int c = required(root, "uid", kUidMax, &uid)) return c;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    if (int c = required(root, "mac", TEV_FIELD_MAX(remoteBindDeviceIn_t, mac), &mac)) return c;
    if (int c = required(root, "productKey", TEV_FIELD_MAX(remoteBindDeviceIn_t, productKey), &productKey)) return c;
    if (int c = required(root, "productSecret", TEV_FIELD_MAX(remoteBindDeviceIn_t, productSecret), &productSecret)) {
        return c;
    }
    return startWorker<remoteBindDeviceIn_t>(client, cmd, sn, ThreadTypeBindDeviceByMAC,
                                             [&](remoteBindDeviceIn_t& in) {
                                                 TEV_COPY(in.appID, client->appID);
                                                 TEV_COPY(in.token, token);
                                                 TEV_COPY(in.uid, uid);
                                                 TEV_COPY(in.mac, mac);
                                                 TEV_COPY(in.productKey, productKey);
                                                 TEV_COPY(in.productSecret, productSecret);
                                             });
}

// Passes the scanned text on as it is; its content is not parsed here, just its length is checked.
// The uid and token are the request's, and the record keeps its own.
int processBindByQR(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    const char *token = nullptr, *uid = nullptr, *qr = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    if (int c = required(root, "uid", kUidMax, &uid)) return c;
    if (int c = required(root, "qrContent", TEV_FIELD_MAX(bindDeviceByQRContentIn_t, QRContent), &qr)) return c;
    return startWorker<bindDeviceByQRContentIn_t>(client, cmd, sn, ThreadTypeBindDeviceByQR,
                                                  [&](bindDeviceByQRContentIn_t& in) {
                                                      TEV_COPY(in.appID, client->appID);
                                                      TEV_COPY(in.uid, uid);
                                                      TEV_COPY(in.token, token);
                                                      TEV_COPY(in.QRContent, qr);
                                                  });
}

// ------------------------------------------------------------------ sign-in and registration

int processUserLogin(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    // userType selects the input structure and the thread type, and the same JSON keys land in
    // different fields for each. The length limits are therefore taken from the fields of the
    // chosen structure, which is why username and password are read inside the branches.
    const char *lang = nullptr, *userType = nullptr, *username = nullptr, *password = nullptr;
    if (int c = required(root, "lang", kLangMax, &lang)) return c;
    // userType is compared with fixed words here and not copied into the job, so no field size
    // limits it and 0 is passed as the length.
    if (int c = required(root, "userType", 0, &userType)) return c;
    if (is(userType, "username")) {
        if (int c = required(root, "username", TEV_FIELD_MAX(realNameUserLoginIn_t, username), &username)) return c;
        if (int c = required(root, "password", TEV_FIELD_MAX(realNameUserLoginIn_t, password), &password)) return c;
        return startWorker<realNameUserLoginIn_t>(client, cmd, sn, ThreadTypeLoginRealNameUser,
                                                  [&](realNameUserLoginIn_t& in) {
                                                      TEV_COPY(in.appID, client->appID);
                                                      TEV_COPY(in.username, username);
                                                      TEV_COPY(in.password, password);
                                                      TEV_COPY(in.lang, lang);
                                                  });
    }
    if (is(userType, "anonymous")) {
        // For an anonymous user the "username" key carries the phone identifier, and no password
        // is asked for.
        if (int c = required(root, "username", TEV_FIELD_MAX(anonymousUserLoginIn_t, phoneID), &username)) return c;
        return startWorker<anonymousUserLoginIn_t>(client, cmd, sn, ThreadTypeLoginAnonymousUser,
                                                   [&](anonymousUserLoginIn_t& in) {
                                                       TEV_COPY(in.appID, client->appID);
                                                       TEV_COPY(in.phoneID, username);
                                                       TEV_COPY(in.lang, lang);
                                                   });
    }
    if (is(userType, "thirdAccount")) {
        const char* type = nullptr;
        using In = thirdAccountUserLoginIn_t;
        if (int c = required(root, "thirdAccountType", TEV_FIELD_MAX(In, thirdAccountType), &type)) return c;
        // The third-party account reuses the ordinary keys: "username" holds the account's uid and
        // "password" its token.
        if (int c = required(root, "username", TEV_FIELD_MAX(In, thirdAccountUid), &username)) return c;
        if (int c = required(root, "password", TEV_FIELD_MAX(In, thirdAccountToken), &password)) return c;
        return startWorker<In>(client, cmd, sn, ThreadTypeLoginThirdAccountUser, [&](In& in) {
            TEV_COPY(in.appID, client->appID);
            TEV_COPY(in.thirdAccountType, type);
            TEV_COPY(in.thirdAccountUid, username);
            TEV_COPY(in.thirdAccountToken, password);
            TEV_COPY(in.lang, lang);
        });
    }
    // A userType that matches none of the words ends here, before a job is allocated.
    return TEV_SDK_PARAM_INVALID;
}

// Chooses the job by userType as the sign-in does, with other accepted words: "username", "email"
// and "phone". Registering starts a job and does not itself write a user into the client's record.
int processUserRegister(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    const char *lang = nullptr, *userType = nullptr, *username = nullptr, *password = nullptr, *code = nullptr;
    if (int c = required(root, "lang", kLangMax, &lang)) return c;
    if (int c = required(root, "userType", 0, &userType)) return c;
    if (is(userType, "username") || is(userType, "email")) {
        using In = normalUserRegisterIn_t;
        if (int c = required(root, "username", TEV_FIELD_MAX(In, username), &username)) return c;
        if (int c = required(root, "password", TEV_FIELD_MAX(In, password), &password)) return c;
        // Both kinds have the same input layout, so the thread type alone tells the worker whether
        // the name is an email address.
        int type = is(userType, "email") ? ThreadTypeRegisterEmailUser : ThreadTypeRegisterUserName;
        return startWorker<In>(client, cmd, sn, type, [&](In& in) {
            TEV_COPY(in.appID, client->appID);
            TEV_COPY(in.username, username);
            TEV_COPY(in.password, password);
            TEV_COPY(in.lang, lang);
        });
    }
    if (is(userType, "phone")) {
        using In = phoneUserRegisterIn_t;
        if (int c = required(root, "username", TEV_FIELD_MAX(In, phone), &username)) return c;
        if (int c = required(root, "password", TEV_FIELD_MAX(In, password), &password)) return c;
        // Registration by phone needs the verification code in addition to the password; the other
        // two kinds do not ask for one.
        if (int c = required(root, "verifyCode", TEV_FIELD_MAX(In, code), &code)) return c;
        return startWorker<In>(client, cmd, sn, ThreadTypeRegisterPhoneUser, [&](In& in) {
            TEV_COPY(in.appID, client->appID);
            TEV_COPY(in.phone, username);
            TEV_COPY(in.password, password);
            TEV_COPY(in.code, code);
            TEV_COPY(in.lang, lang);
        });
    }
    return TEV_SDK_PARAM_INVALID;
}

// ------------------------------------------------------------------ passwords and user information

int processResetPassword(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    // The two kinds of reset need different data. By email the address is enough and no new
    // password is sent, whereas by phone the new password and the verification code travel in the
    // same request.
    const char *userType = nullptr, *username = nullptr, *newPassword = nullptr, *code = nullptr;
    if (int c = required(root, "userType", 0, &userType)) return c;
    if (is(userType, "email")) {
        using In = emailPasswordResetIn_t;
        // The address arrives under "username" and is limited by the size of the email field it
        // goes to.
        if (int c = required(root, "username", TEV_FIELD_MAX(In, email), &username)) return c;
        return startWorker<In>(client, cmd, sn, ThreadTypeResetEmailPassword, [&](In& in) {
            TEV_COPY(in.appID, client->appID);
            TEV_COPY(in.email, username);
        });
    }
    if (is(userType, "phone")) {
        using In = phonePasswordResetIn_t;
        if (int c = required(root, "username", TEV_FIELD_MAX(In, phone), &username)) return c;
        if (int c = required(root, "newPassword", TEV_FIELD_MAX(In, newPassword), &newPassword)) return c;
        if (int c = required(root, "verifyCode", TEV_FIELD_MAX(In, code), &code)) return c;
        return startWorker<In>(client, cmd, sn, ThreadTypeResetPhonePassword, [&](In& in) {
            TEV_COPY(in.appID, client->appID);
            TEV_COPY(in.phone, username);
            TEV_COPY(in.newPassword, newPassword);
            TEV_COPY(in.code, code);
        });
    }
    return TEV_SDK_PARAM_INVALID;
}

// Acts on the token in the request, not on the one in the record, and leaves it to the cloud job
// to judge the old password.
int processChangePassword(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = changeUserPasswordIn_t;
    const char *token = nullptr, *oldPassword = nullptr, *newPassword = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    if (int c = required(root, "oldPassword", TEV_FIELD_MAX(In, oldPassword), &oldPassword)) return c;
    if (int c = required(root, "newPassword", TEV_FIELD_MAX(In, newPassword), &newPassword)) return c;
    return startWorker<In>(client, cmd, sn, ThreadTypeChangeUserPassword, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, token);
        TEV_COPY(in.oldPassword, oldPassword);
        TEV_COPY(in.newPassword, newPassword);
    });
}

// Turns the anonymous account named by the token into a named one. The token must come with the
// request, and the choice by userType follows the registration: a shared input for "username" and
// "email", another one with a code for "phone".
int processTransAnonymousUser(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    const char *token = nullptr, *userType = nullptr, *username = nullptr, *password = nullptr, *code = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    // Here userType is copied into the job, so it is limited by its field, unlike in the sign-in
    // and registration handlers.
    if (int c = required(root, "userType", TEV_FIELD_MAX(anonymousUsersTransToUserNameIn_t, userType), &userType)) {
        return c;
    }
    if (is(userType, "username") || is(userType, "email")) {
        using In = anonymousUsersTransToUserNameIn_t;
        if (int c = required(root, "username", TEV_FIELD_MAX(In, username), &username)) return c;
        if (int c = required(root, "password", TEV_FIELD_MAX(In, password), &password)) return c;
        // The worker learns the kind twice, from this thread type and from the userType text
        // copied below; both come from the same value and agree.
        int type = is(userType, "email") ? ThreadTypeTransAnonymousUserToEmail : ThreadTypeTransAnonymousUserToUserName;
        return startWorker<In>(client, cmd, sn, type, [&](In& in) {
            TEV_COPY(in.appID, client->appID);
            TEV_COPY(in.token, token);
            TEV_COPY(in.userType, userType);
            TEV_COPY(in.username, username);
            TEV_COPY(in.password, password);
        });
    }
    if (is(userType, "phone")) {
        using In = anonymousUsersTransToPhoneIn_t;
        if (int c = required(root, "username", TEV_FIELD_MAX(In, phone), &username)) return c;
        if (int c = required(root, "password", TEV_FIELD_MAX(In, password), &password)) return c;
        if (int c = required(root, "verifyCode", TEV_FIELD_MAX(In, code), &code)) return c;
        return startWorker<In>(client, cmd, sn, ThreadTypeTransAnonymousUserToPhone, [&](In& in) {
            TEV_COPY(in.appID, client->appID);
            TEV_COPY(in.token, token);
            TEV_COPY(in.userType, userType);
            TEV_COPY(in.phone, username);
            TEV_COPY(in.password, password);
            TEV_COPY(in.code, code);
        });
    }
    return TEV_SDK_PARAM_INVALID;
}

// Works without a user: the application identifies itself with its secret instead of a token.
int processImageVerifyCode(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = getImageVerifyCodeIn_t;
    const char* appSecret = nullptr;
    if (int c = required(root, "appSecret", TEV_FIELD_MAX(In, appSecret), &appSecret)) return c;
    return startWorker<In>(client, cmd, sn, ThreadTypeRequestImgaeVerifyCode, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.appSecret, appSecret);
    });
}

// Asks for a text message on behalf of a signed-in user. The captcha id and the typed captcha code
// must be sent along; they are passed on to the worker and not compared here.
int processRequestSMSCode(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = getPhoneVerifyCodeInfoIn_t;
    const char *token = nullptr, *captchaId = nullptr, *captchaCode = nullptr, *phone = nullptr, *lang = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    if (int c = required(root, "captchaId", TEV_FIELD_MAX(In, captchaId), &captchaId)) return c;
    if (int c = required(root, "captchaCode", TEV_FIELD_MAX(In, captchaCode), &captchaCode)) return c;
    if (int c = required(root, "phone", TEV_FIELD_MAX(In, phone), &phone)) return c;
    // lang is limited by the field of this input, not by the kLangMax used for sign-in and
    // registration.
    if (int c = required(root, "lang", TEV_FIELD_MAX(In, lang), &lang)) return c;
    return startWorker<In>(client, cmd, sn, ThreadTypeRequestSMSCode, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, token);
        TEV_COPY(in.captchaId, captchaId);
        TEV_COPY(in.captchaCode, captchaCode);
        TEV_COPY(in.phone, phone);
        TEV_COPY(in.lang, lang);
    });
}

// Checks the form of the code and the phone number here; whether they match is left to the
// worker's cloud request.
int processVerifySMSCode(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = verifySMSCodeIn_t;
    const char *token = nullptr, *code = nullptr, *phone = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    if (int c = required(root, "verifyCode", TEV_FIELD_MAX(In, code), &code)) return c;
    if (int c = required(root, "phone", TEV_FIELD_MAX(In, phone), &phone)) return c;
    return startWorker<In>(client, cmd, sn, ThreadTypeVerifySMSCode, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, token);
        TEV_COPY(in.phone, phone);
        TEV_COPY(in.code, code);
    });
}

// The token comes from the request, so the information asked for may belong to another user than
// the one in the record.
int processGetUserInfo(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = getUserInfoIn_t;
    const char* token = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    return startWorker<In>(client, cmd, sn, ThreadTypeGetUserInfo, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, token);
    });
}

// The counterpart of processRequestSMSCode for use without a token: the application secret takes
// the place of token and captcha.
int processSMSCodeByAppSecret(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = getPhoneCodeByAppSecretIn_t;
    const char *appSecret = nullptr, *phone = nullptr;
    if (int c = required(root, "appSecret", TEV_FIELD_MAX(In, appSecret), &appSecret)) return c;
    if (int c = required(root, "phone", TEV_FIELD_MAX(In, phone), &phone)) return c;
    return startWorker<In>(client, cmd, sn, ThreadTypeRequestSMSCodeByAPPSecret, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.appSecret, appSecret);
        TEV_COPY(in.phone, phone);
    });
}

// ------------------------------------------------------------------ 1059: user information change

// A refusal of 1059: {"cmd": 1060, "sn", member: {"errorCode"}} and no top-level code.
void replyChangeUserInfoRefused(int fd, int sn, const char* member, int code) {
    cJSON* reply = cJSON_CreateObject();
    // Without memory for the object there is nothing to send, so the failure is logged and the
    // client gets no reply.
    if (reply == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    cJSON_AddNumberToObject(reply, "cmd", CmdChangeUserInfoReq + 1);
    cJSON_AddNumberToObject(reply, "sn", sn);
    cJSON* inner = cJSON_CreateObject();
    // When the inner object cannot be made, the reply still goes out with cmd and sn, so the
    // client can match it to its request although the code is missing.
    if (inner == nullptr) {
        if (std::strcmp(member, "additionalInfo") == 0) TEV_LOG_ERROR("itemAddInfo cJSON_CreateObject failed");
        else TEV_LOG_ERROR("itemUserName cJSON_CreateObject failed");
    } else {
        cJSON_AddNumberToObject(inner, "errorCode", code);
        // The inner object belongs to reply from here on; deleting reply at the end frees both.
        cJSON_AddItemToObject(reply, member, inner);
    }
    if (TevWifiSDKAckDataWriteToClient(fd, reply) != 0) TEV_LOG_ERROR("TevWifiSDKAckDataWriteToClient failed");
    cJSON_Delete(reply);
}

// The compact text of "additionalInfo" when it holds one of the known members; "" when it
// holds none; a refusal code when it is not an object or a member is not a string.
int checkAdditionalInfo(const cJSON* root, char (&text)[512 + 1]) {
    // Set first, so that each early return leaves an empty text behind for the caller.
    text[0] = '\0';
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "additionalInfo");
    if (info == nullptr) return 0;
    if (!cJSON_IsObject(info)) return TEV_SDK_PARAM_FORM_INVALID;
    // Other members are neither refused nor counted. Example: {"x":1} gives no text at all, while
    // {"name":"A","x":1} is printed whole, x included, because the complete object is passed on.
    static const char* const kMembers[] = {"name", "gender", "birthday", "address", "lang", "remark"};
    bool any = false;
    for (const char* m : kMembers) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(info, m);
        if (v == nullptr) continue;
        // The string rule covers the known members alone; a number under "name" refuses the whole
        // request.
        if (!cJSON_IsString(v)) return TEV_SDK_PARAM_FORM_INVALID;
        any = true;
    }
    if (!any) return 0;
    // Allocated by cJSON and so released with cJSON_free. Both outcomes of the length check run
    // through that one release.
    char* printed = cJSON_PrintUnformatted(info);
    if (printed == nullptr) return TEV_SDK_MEMORY_MALLOC_FAILED;
    // Cut JSON would be sent as a broken document: refuse what does not fit.
    int code = std::strlen(printed) > 512 ? TEV_SDK_PARAM_INVALID : 0;
    // text is a reference to the array, not a pointer, so sizeof inside the macro sees the full
    // 513 bytes.
    if (code == 0) TEV_COPY(text, printed);
    cJSON_free(printed);
    return code;
}

// Runs its checks inside a block that is left with break, so that refusals meet at one place below
// and are sent in the special form. Two results are kept apart: code holds a refused key, and
// started holds what startWorker returned. The job is chosen by userType, or by the presence of
// additional information when userType names neither phone nor email.
int processChangeUserInfo(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    int fd = client->fd;
    // Names the reply member that carries the refusal. It stays "username" for a bad body, token,
    // userType or verification code, and changes when additionalInfo itself is refused.
    const char* member = "username";
    int code = 0;
    const char *token = nullptr, *userType = nullptr, *username = nullptr, *code16 = nullptr;
    char additional[512 + 1] = "";
    int started = TEV_REQUEST_ANSWERED;
    do {
        // This handler has to check for a missing body itself, because the dispatcher calls it
        // before its own check.
        if (root == nullptr) {
            code = TEV_SDK_PARAM_FORM_INVALID;
            break;
        }
        if ((code = required(root, "token", kTokenMax, &token))) break;
        if ((code = checkAdditionalInfo(root, additional))) {
            member = "additionalInfo";
            break;
        }
        // Optional, because a request may change the additional information alone.
        if ((code = TevWifiSDKCheckString(root, "userType", TevKeyOptional,
                                          TEV_FIELD_MAX(changeUserPhoneInfoIn_t, userType), &userType, false,
                                          true))) {
            break;
        }
        // checkAdditionalInfo returns 0 both for "nothing given" and for an accepted object; the
        // text tells the two apart.
        bool hasAdditional = additional[0] != '\0';
        if (is(userType, "phone")) {
            using In = changeUserPhoneInfoIn_t;
            if ((code = required(root, "username", TEV_FIELD_MAX(In, phone), &username))) break;
            if ((code = required(root, "verifyCode", TEV_FIELD_MAX(In, code), &code16))) break;
            started = startWorker<In>(client, cmd, sn, ThreadTypeChangeUserPhone, [&](In& in) {
                TEV_COPY(in.appID, client->appID);
                TEV_COPY(in.token, token);
                TEV_COPY(in.userType, userType);
                TEV_COPY(in.phone, username);
                TEV_COPY(in.code, code16);
                // A phone change may carry additional information in the same job; the flag tells
                // the worker whether the text counts.
                in.isAdditionalInfo = hasAdditional;
                TEV_COPY(in.additionalInfo, additional);
            });
        } else if (is(userType, "email")) {
            using In = changeUserEmailInfoIn_t;
            if ((code = required(root, "username", TEV_FIELD_MAX(In, email), &username))) break;
            // Changing the email needs no verification code in the request, unlike changing the
            // phone.
            started = startWorker<In>(client, cmd, sn, ThreadTypeChangeUserEmail, [&](In& in) {
                TEV_COPY(in.appID, client->appID);
                TEV_COPY(in.token, token);
                TEV_COPY(in.userType, userType);
                TEV_COPY(in.email, username);
                in.isAdditionalInfo = hasAdditional;
                TEV_COPY(in.additionalInfo, additional);
            });
        } else if (hasAdditional) {
            using In = updateUserAdditionalInfoIn_t;
            started = startWorker<In>(client, cmd, sn, ThreadTypeUpdateUserAdditionalInfo, [&](In& in) {
                TEV_COPY(in.appID, client->appID);
                TEV_COPY(in.token, token);
                // This branch is entered with a non-empty text alone, so the flag is constant
                // here.
                in.isAdditionalInfo = 1;
                TEV_COPY(in.additionalInfo, additional);
            });
        } else {
            // Neither a phone, nor an email, nor additional information: there is nothing to
            // change.
            code = TEV_SDK_PARAM_INVALID;
        }
    } while (false);
    // Refused keys are answered here with the nested error code, and the return value then keeps
    // the caller from sending a second, plain reply.
    if (code != 0) {
        replyChangeUserInfoRefused(fd, sn, member, code);
        return TEV_REQUEST_ANSWERED;
    }
    // A failed allocation or start is a plain reply.
    return started;
}

// ------------------------------------------------------------------ push channels

int processBindChannelID(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = clientAppBindChannelldIn_t;
    // The required keys depend on the push service. One service accepts a channel, an alias or
    // both, the other insists on the channel. For other push types neither key is read, and the
    // job carries the type with application and token alone.
    const char *token = nullptr, *pushType = nullptr, *channelID = nullptr, *alias = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    if (int c = required(root, "pushType", kPushTypeMax, &pushType)) return c;
    if (is(pushType, "jiguang")) {
        if (int c = optional(root, "channelID", TEV_FIELD_MAX(In, channelID), &channelID)) return c;
        if (int c = optional(root, "alias", TEV_FIELD_MAX(In, alias), &alias)) return c;
        // Either of the two is enough to address the phone, so the request is refused when both
        // are missing.
        if (channelID == nullptr && alias == nullptr) return TEV_SDK_PARAM_INVALID;
    } else if (is(pushType, "baidu")) {
        if (int c = required(root, "channelID", TEV_FIELD_MAX(In, channelID), &channelID)) return c;
    }
    return startWorker<In>(client, cmd, sn, ThreadTypeAPPNotificationBind, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, token);
        if (channelID) TEV_COPY(in.channelID, channelID);
        if (alias) TEV_COPY(in.alias, alias);
        // The type is sent with a platform suffix, for example "baidu" becomes "baidu-ios".
        // snprintf limits the result to the field and terminates it.
        std::snprintf(in.pushType, sizeof(in.pushType), "%s-ios", pushType);
    });
}

// Needs the channel for whatever service it belongs to, because the request carries no push type
// to decide by.
int processUnbindChannelID(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    using In = clientAppUnBindChannelldIn_t;
    const char *token = nullptr, *channelID = nullptr;
    if (int c = required(root, "token", kTokenMax, &token)) return c;
    if (int c = required(root, "channelID", TEV_FIELD_MAX(In, channelID), &channelID)) return c;
    return startWorker<In>(client, cmd, sn, ThreadTypeAPPNotificationUnbind, [&](In& in) {
        TEV_COPY(in.appID, client->appID);
        TEV_COPY(in.token, token);
        TEV_COPY(in.channelID, channelID);
    });
}

}  // namespace

// Entry point for these requests. The number selects a handler, the handler checks its keys and
// fills a job through startWorker, and the worker's result reaches the client later through the
// registered route. The return value is either a code the caller sends as a plain reply, or
// TEV_REQUEST_ANSWERED when no plain reply may follow.
int TevWifiSDKProcessCloudRequest(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    // Without a record there is nobody to reply to, so the request is reported as done.
    if (client == nullptr) return TEV_REQUEST_ANSWERED;
    // Has to stand before the check for a missing body: this request reports even that failure in
    // its own reply form, which a plain code from here would bypass.
    if (cmd == CmdChangeUserInfoReq) return processChangeUserInfo(client, cmd, sn, root);
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    // From here on root is not null, which the handlers below rely on without checking it
    // themselves.
    switch (cmd) {
        case 1025: return processBindDevice(client, cmd, sn, root);
        case 1027: return processUnbindDevice(client, cmd, sn, root);
        case 1041: return processUpdateDeviceInfo(client, cmd, sn, root);
        case 1043: return processBindByMAC(client, cmd, sn, root);
        case 1045: return processBindByQR(client, cmd, sn, root);
        case 1051: return processUserLogin(client, cmd, sn, root);
        case 1053: return processUserRegister(client, cmd, sn, root);
        case 1055: return processResetPassword(client, cmd, sn, root);
        case 1057: return processChangePassword(client, cmd, sn, root);
        case 1061: return processTransAnonymousUser(client, cmd, sn, root);
        case 1063: return processImageVerifyCode(client, cmd, sn, root);
        case 1065: return processRequestSMSCode(client, cmd, sn, root);
        case 1067: return processVerifySMSCode(client, cmd, sn, root);
        case 1069: return processGetUserInfo(client, cmd, sn, root);
        case 1071: return processSMSCodeByAppSecret(client, cmd, sn, root);
        case 1073: return processBindChannelID(client, cmd, sn, root);
        case 1075: return processUnbindChannelID(client, cmd, sn, root);
        default:
            // An unknown number is logged and gets no reply, since the returned value suppresses
            // the plain one. A new request needs its case here as well as its handler.
            TEV_LOG_ERROR("Invalid client cmd: %d ", cmd);
            return TEV_REQUEST_ANSWERED;
    }
}
