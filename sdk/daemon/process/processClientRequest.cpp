// The request table and the handlers of the onboarding, access-point list, bound-device,
// product-file and device requests.
#include "process/processClientRequest.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/snRoute.h"
#include "process/pendingHandlers.h"
#include "process/processDeviceRouting.h"
#include "process/processClientSettings.h"
#include "process/requestCheck.h"
#include "provisioning/provisioningWorkers.h"
#include "tool/TevSDKLog.h"
#include "tool/TevTlsTransport.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

namespace {

// Maps command numbers to handlers, checks the request fields and starts the worker threads for
// slow jobs. A handler returns an error code for the dispatcher to send, or TEV_REQUEST_ANSWERED
// when the reply has gone out or comes later. A client's job copies its input into a shared buffer
// and gets an sn route, by which a later answer finds its client; jobs the daemon starts for
// itself have no route. The worker runs the job and hands the buffer back, and a finished
// onboarding job is answered from it. The onboarding record in the daemon state lets one
// onboarding run at a time, until it is cleared or its deadline passes.
constexpr int CmdConfigDeviceAck = 1012;
constexpr int kMinConfigSeconds = 30;
constexpr std::size_t kMacMax = 32;
constexpr std::size_t kDidMax = 22;
constexpr std::size_t kTextMax = 128;
constexpr std::size_t kIdMax = 32;

TevDaemonState& st() { return TevWifiSDKGetDaemonState(); }

// ------------------------------------------------------------------ onboarding (1011)

struct configRequest_t {
    // The pointers below lead into the parsed request, which the dispatcher deletes when the
    // handler returns; startConfigDeviceWorker copies the texts into the job's own buffer for that
    // reason.
    int seconds = 0;
    const char* configMode = nullptr;
    const char* nuvantType = nullptr;
    const char* ssid = nullptr;
    const char* password = nullptr;
    // True when a worker of the daemon sends the network name and password to the device. When
    // false the client sends them itself, and ssid and password stay null.
    bool daemonSends = false;
    bool multicast = false;
};

// Fills r as it goes and returns the first error, so r is usable only after a 0. Name and password
// are required only in the modes where the daemon sends them.
int checkConfigDevice(const cJSON* root, configRequest_t* r) {
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    double timeout = 0;
    if (int c = TevWifiSDKCheckNumber(root, "timeout", TevKeyOptional, &timeout)) return c;
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined behaviour.
    if (timeout < 0 || timeout > 2147483647.0) return TEV_SDK_PARAM_INVALID;
    // Fractions are cut and short times raised to the minimum: 10 gives 30, 30.5 gives 30 and 45.9
    // gives 45.
    r->seconds = static_cast<int>(timeout) > kMinConfigSeconds ? static_cast<int>(timeout) : kMinConfigSeconds;
    if (int c = TevWifiSDKCheckString(root, "configMode", TevKeyRequired, kTextMax, &r->configMode)) return c;
    if (int c = TevWifiSDKCheckString(root, "nuvantType", TevKeyOptional, 64, &r->nuvantType)) return c;
    bool softap = std::strcmp(r->configMode, "softap") == 0;
    // Of the smartlink requests only this one type is sent by the daemon; with another type, or
    // none, the request is merely acknowledged.
    r->multicast = std::strcmp(r->configMode, "smartlink") == 0 && r->nuvantType != nullptr &&
                   std::strcmp(r->nuvantType, "MXChip") == 0;
    r->daemonSends = softap || r->multicast;
    if (!r->daemonSends) return 0;
    if (int c = TevWifiSDKCheckString(root, "ssid", TevKeyRequired, kTextMax, &r->ssid)) return c;
    if (std::strlen(r->ssid) < 2) return TEV_SDK_PARAM_INVALID;
    if (int c = TevWifiSDKCheckString(root, "password", TevKeyRequired, kTextMax, &r->password, true)) return c;
    // The multicast-address code carries 32 bytes of each: longer values would be cut.
    if (r->multicast && (std::strlen(r->ssid) > kSkyjoinFieldMax || std::strlen(r->password) > kSkyjoinFieldMax)) {
        return TEV_SDK_PARAM_INVALID;
    }
    return 0;
}

// Owns the buffer until processCreatePthread is called, which frees it itself on failure. That is
// why the failed route below frees the buffer and the failed thread does not; freeing it there too
// would be a double free.
int startConfigDeviceWorker(clientNode_t* client, int sn, const configRequest_t& r) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeConfigDevice, sizeof(configDeviceIn_t));
    if (buf == nullptr) return TEV_SDK_MEMORY_MALLOC_FAILED;  // logged by the allocator
    // Copied by value, so the job keeps the service the client had when it started, even if the
    // client switches while the thread runs.
    buf->cloudServiceInfo = client->cloudServiceInfo;
    auto* in = static_cast<configDeviceIn_t*>(buf->inBuf);
    TEV_COPY_FIELD(in->ssid, r.ssid);
    TEV_COPY_FIELD(in->key, r.password);
    TEV_COPY_FIELD(in->configMode, r.configMode);
    if (r.nuvantType != nullptr) TEV_COPY_FIELD(in->nuvantType, r.nuvantType);
    in->timeout = static_cast<uint32_t>(r.seconds);
    // The route has to exist before the thread starts: its number travels in the job's input, and
    // the result is matched to the client by it. 0 means that no route could be made.
    in->daemonSN = TevWifiSDKInsertSNNode(client->fd, static_cast<uint32_t>(sn), CmdConfigDeviceReq);
    if (in->daemonSN == 0) {
        TevWifiSDKFreeThreadShareBuf(buf);
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    if (processCreatePthread(buf) != 0) {
        TEV_LOG_ERROR("processCreatePthread failed");
        return TEV_SDK_THREAD_CREATE_FAILED;
    }
    return 0;
}

// Returns success when the client sends the data itself, so the dispatcher acknowledges it, and
// TEV_REQUEST_ANSWERED when a worker was started.
int processConfigDevice(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    (void)cmd;
    // The record is shared by all clients, so an onboarding opened by one of them also refuses the
    // others. A window past its deadline no longer counts.
    if (TevWifiSDKGetConfigDeviceClient(nullptr)) {
        TEV_LOG_DEBUG("config device is running");
        return TEV_SDK_DEVICE_CONFIG_IS_RUNNING;
    }
    configRequest_t r;
    // Only a request that passes its checks opens the window: a refused one must not block
    // the client's corrected retry for half a minute.
    if (int c = checkConfigDevice(root, &r)) return c;
    TevWifiSDKSetConfigDeviceClient(client, r.seconds);
    TEV_LOG_DEBUG("isDaemonSendConfigData: %d", r.daemonSends ? 1 : 0);
    if (!r.daemonSends) {
        TEV_LOG_DEBUG("client send config device data, daemon only back ACK to client");
        return TEV_SDK_SUCCESS;
    }
    // Acknowledged right away because threadConfigDeivce replies for softap only; without this
    // line a multicast request that starts well would never be answered. A softap client waits for
    // the result instead.
    if (r.multicast) ackToClient(client->fd, sn, CmdConfigDeviceAck, TEV_SDK_SUCCESS);
    int code = startConfigDeviceWorker(client, sn, r);
    if (code != 0) {
        // Without this a worker that failed to start would keep the window open, and the client's
        // retry would be refused until the deadline, at least 30 seconds away.
        TevWifiSDKClearConfigDeviceClient();
        return code;
    }
    return TEV_REQUEST_ANSWERED;
}

// ------------------------------------------------------------------ 1013, 1015, 1017

int processGetAPList(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    (void)cmd;
    (void)root;
    int code = TevWifiSDKProcessGetAPList(client->fd, sn);
    // A plain 0 would make the dispatcher send an acknowledgement 1014 of its own, ahead of the
    // real answer.
    return code == 0 ? TEV_REQUEST_ANSWERED : code;
}

// Returns TEV_REQUEST_ANSWERED once the thread runs. After a failed start the buffer has already
// been freed by processCreatePthread, so nothing is left to clean up here.
int startBoundDeviceListWorker(clientNode_t* client, int sn) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeGetBoundDeviceList, sizeof(boundDeviceListIn_t));
    if (buf == nullptr) return TEV_SDK_MEMORY_MALLOC_FAILED;  // logged by the allocator
    buf->cloudServiceInfo = client->cloudServiceInfo;
    auto* in = static_cast<boundDeviceListIn_t*>(buf->inBuf);
    TEV_COPY_FIELD(in->appID, client->appID);
    // The user comes from the client record and not from the request: if the record already held a
    // uid, that user's list is fetched even when the request names another.
    TEV_COPY_FIELD(in->token, client->token);
    TEV_COPY_FIELD(in->uid, client->uid);
    // Marks the job as a client's, with a route to answer on; TevWifiSDKGetBoundDeviceList sets 1
    // and makes no route.
    in->isDaemon = 0;
    in->daemonSN = TevWifiSDKInsertSNNode(client->fd, static_cast<uint32_t>(sn), CmdGetBoundDeviceListReq);
    if (in->daemonSN == 0) {
        TevWifiSDKFreeThreadShareBuf(buf);
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    return processCreatePthread(buf) == 0 ? TEV_REQUEST_ANSWERED : TEV_SDK_THREAD_CREATE_FAILED;
}

int processGetBoundDeviceList(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    (void)cmd;
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    const char* uid = nullptr;
    const char* token = nullptr;
    if (int c = TevWifiSDKCheckString(root, "uid", TevKeyOptional, kIdMax, &uid)) return c;
    if (int c = TevWifiSDKCheckString(root, "token", TevKeyOptional, kIdMax, &token)) return c;
    if (uid != nullptr && token != nullptr && uid[0] != '\0' && token[0] != '\0') {
        // Fills only a record that has no uid yet, and must happen before the worker is started,
        // because its input is copied from the record.
        if (client->uid[0] == '\0') {
            TevWifiSDKUpdateClientNode(client->fd, -1, nullptr, nullptr, nullptr, uid, token);
        }
        return startBoundDeviceListWorker(client, sn);
    }
    // Without both a uid and a token no worker is started: the client is answered at once with the
    // device lists the daemon holds, under number 1016.
    TevWifiSDKGetLocalAndRemoteDeviceListsToClient(client, sn, CmdGetBoundDeviceListReq + 1, 0, nullptr);
    return TEV_REQUEST_ANSWERED;
}

// Goes from the product key to the stored JSON, and from that to its UI text. Each stage that
// fails has its own code, so the client can tell a file not yet downloaded from one that could not
// be parsed.
int processGetDeviceConfigFile(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    (void)cmd;
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    const char* productKey = nullptr;
    if (int c = TevWifiSDKCheckString(root, "productKey", TevKeyRequired, kIdMax, &productKey)) return c;
    // The product key names a file.
    if (!TevWifiSDKIsPlainName(productKey, kIdMax)) return TEV_SDK_PARAM_INVALID;
    TEV_LOG_DEBUG("productKey: %s", productKey);
    char* jsonStr = TevWifiSDKGetProductJsonStr(productKey);
    if (jsonStr == nullptr) return TEV_SDK_DATAPOINT_NOT_DOWNLOAD;
    // The words are looked for anywhere in the text, before any parsing, so a stored error answer
    // is reported as a product without data points and not as a parse failure.
    if (std::strstr(jsonStr, "error_code") != nullptr) {
        std::free(jsonStr);
        return TEV_SITE_DATAPOINTS_NOT_DEFINED;
    }
    char* ui = TevWifiSDKGetProductUI(jsonStr);
    // Released before ui is tested, so the returns below have at most ui to free.
    std::free(jsonStr);
    if (ui == nullptr) return TEV_SDK_DATAPOINT_PARSE_FAILED;
    // Starts as an empty string, so the reply holds a valid text even if the lookup writes
    // nothing.
    char productName[129] = "";
    TevWifiSDKGetProductName(productKey, productName);
    TEV_LOG_DEBUG("productName: %s", productName);
    cJSON* reply = cJSON_CreateObject();
    if (reply == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        std::free(ui);
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    addCmdSnErrorCodeToJson(reply, CmdGetDeviceConfigFileReq + 1, sn, TEV_SDK_SUCCESS);
    cJSON_AddItemToObject(reply, "productKey", cJSON_CreateString(productKey));
    cJSON_AddItemToObject(reply, "productName", cJSON_CreateString(productName));
    // cJSON_CreateString makes its own copy, which is why ui can be freed before the reply is
    // written. The UI travels as one string, so the client has to parse it a second time.
    cJSON_AddItemToObject(reply, "productUI", cJSON_CreateString(ui));
    std::free(ui);
    TevWifiSDKWriteToClient(client, reply);
    cJSON_Delete(reply);
    return TEV_REQUEST_ANSWERED;
}

// ------------------------------------------------------------------ device requests

struct deviceKeys_t {
    // These point into the request tree and are valid only during the handler call. did and subdid
    // start as null because requests may leave them out.
    const char* mac = nullptr;
    const char* did = nullptr;
    const char* subdid = nullptr;
};

int checkMac(const cJSON* root, deviceKeys_t* k) {
    return TevWifiSDKCheckString(root, "mac", TevKeyRequired, kMacMax, &k->mac);
}
int checkDid(const cJSON* root, deviceKeys_t* k) {
    return TevWifiSDKCheckString(root, "did", TevKeyOptional, kDidMax, &k->did);
}
int checkOptionalSubdid(const cJSON* root, deviceKeys_t* k) {
    return TevWifiSDKCheckString(root, "subdid", TevKeyOptional, kTextMax, &k->subdid, false, true);
}

// Routing's result: 0 means it answers later.
int routed(int code) { return code == 0 ? TEV_REQUEST_ANSWERED : code; }

// One handler for seven commands, which differ in the keys they need and the routing call they end
// in. Keys are checked in the order written, and the first bad one decides the error the client
// sees.
int processDeviceRequest(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    deviceKeys_t k;
    int fd = client->fd;
    switch (cmd) {
        case 1019:
        case 1021:
            if (int c = checkMac(root, &k)) return c;
            if (int c = checkDid(root, &k)) return c;
            return routed(cmd == 1019 ? TevWifiSDKProcessGetSubdeviceList(fd, sn, k.mac, k.did)
                                      : TevWifiSDKProcessEnterAddSubdeviceMode(fd, sn, k.mac, k.did));
        case 1023:
            if (int c = checkMac(root, &k)) return c;
            // Required here, unlike in 1033 and 1035, and checked before did: a request with both
            // of them wrong reports the subdid.
            if (int c = TevWifiSDKCheckString(root, "subdid", TevKeyRequired, kTextMax, &k.subdid)) return c;
            if (int c = checkDid(root, &k)) return c;
            return routed(TevWifiSDKProcessDeleteSubdevice(fd, sn, k.mac, k.did, k.subdid));
        case 1033:
            if (int c = checkMac(root, &k)) return c;
            if (int c = checkDid(root, &k)) return c;
            if (int c = checkOptionalSubdid(root, &k)) return c;
            // A subdid asks for the state of a subdevice; without one the same command asks for
            // the device itself.
            return routed(k.subdid ? TevWifiSDKProcessGetSubdevieStatusReq(fd, sn, k.mac, k.did, k.subdid)
                                   : TevWifiSDKProcessGetDevieStatusReq(fd, sn, k.mac, k.did));
        case 1035: {
            if (int c = checkMac(root, &k)) return c;
            if (int c = checkDid(root, &k)) return c;
            if (int c = checkOptionalSubdid(root, &k)) return c;
            // Matched with exact letter case, so "Data" counts as missing. A missing data or an
            // empty object is an invalid parameter, while an array or a number is a form error.
            // The child test keeps a write that would change nothing from being routed.
            const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
            if (data == nullptr) return TEV_SDK_PARAM_INVALID;
            if (!cJSON_IsObject(data)) return TEV_SDK_PARAM_FORM_INVALID;
            if (data->child == nullptr) return TEV_SDK_PARAM_INVALID;
            return routed(TevWifiSDKProcessTransBusinessReqToDevData(fd, sn, k.mac, k.did, k.subdid, data));
        }
        case 1037:
            // The mere presence of the key refuses the request, whatever its value, so even an
            // empty or null subdid is an error here.
            if (cJSON_GetObjectItemCaseSensitive(root, "subdid") != nullptr) return TEV_SDK_PARAM_INVALID;
            if (int c = checkMac(root, &k)) return c;
            return routed(TevWifiSDKProcessGetDeviceHardwareInfo(fd, sn, k.mac));
        case 1039:
            if (int c = checkMac(root, &k)) return c;
            return routed(TevWifiSDKProcessExitProductTestMode(fd, sn, k.mac));
        default:
            // Reached only if the table sends a command here that has no case above. It would then
            // get no answer at all, so a new device command needs a case as well as a table row.
            return TEV_REQUEST_ANSWERED;
    }
}

// ------------------------------------------------------------------ table

int settingsLogLevel(clientNode_t* c, int, int sn, const cJSON* r) { return TevWifiSDKProcessSetLogLevelReq(c, sn, r); }
// Like its neighbours, an adapter to the table's handler type: it drops the command number, which
// the settings functions do not take.
int settingsAppStatus(clientNode_t* c, int, int sn, const cJSON* r) { return TevWifiSDKProcessSetAppStatusReq(c, sn, r); }
int settingsDisableLan(clientNode_t* c, int, int sn, const cJSON* r) { return TevWifiSDKProcessDisableLanReq(c, sn, r); }
int settingsSwitchCloud(clientNode_t* c, int, int sn, const cJSON* r) {
    return TevWifiSDKProcessSwitchCloudServicesReq(c, sn, r);
}
int settingsGetCloud(clientNode_t* c, int, int sn, const cJSON* r) {
    return TevWifiSDKProcessGetCurrentCloudServiceReq(c, sn, r);
}

// The numbers are odd because each acknowledgement takes the even number after its request. A null
// handler marks a command the dispatcher serves before it would call the handler; another row with
// null would need a branch there too, or the call would crash.
const TevClientRequest kRequests[] = {
    {1001, "CmdHandShakeReq", nullptr},
    {1003, "CmdSetLogLevelReq", settingsLogLevel},
    {1005, "CmdSetAppStatusReq", settingsAppStatus},
    {1007, "CmdDisableLanReq", settingsDisableLan},
    {1011, "CmdConfigDeviceReq", processConfigDevice},
    {1013, "CmdGetAPListReq", processGetAPList},
    {1015, "CmdGetBoundDeviceListReq", processGetBoundDeviceList},
    {1017, "CmdGetDeviceConfigFileReq", processGetDeviceConfigFile},
    {1019, "CmdGetSubDeviceListReq", processDeviceRequest},
    {1021, "CmdAddSubDeviceReq", processDeviceRequest},
    {1023, "CmdDeleteSubDeviceReq", processDeviceRequest},
    {1025, "CmdBindDeviceReq", TevWifiSDKProcessCloudRequest},
    {1027, "CmdUnbindDeviceReq", TevWifiSDKProcessCloudRequest},
    {1029, "CmdSubscribeDeviceReq", nullptr},
    {1031, "CmdUnsubscribeDeviceReq", nullptr},
    {1033, "CmdGetDeviceStatusReq", processDeviceRequest},
    {1035, "CmdControlDeviceReq", processDeviceRequest},
    {1037, "CmdGetDeviceHardwareInfoReq", processDeviceRequest},
    {1039, "CmdExitProductTestModeReq", processDeviceRequest},
    {1041, "CmdUpdateDeviceInfoReq", TevWifiSDKProcessCloudRequest},
    {1043, "CmdRemoteBindDeviceByMACReq", TevWifiSDKProcessCloudRequest},
    {1045, "CmdBindDeviceByQRContentReq", TevWifiSDKProcessCloudRequest},
    {1051, "CmdUserLoginReq", TevWifiSDKProcessCloudRequest},
    {1053, "CmdUserRegisterReq", TevWifiSDKProcessCloudRequest},
    {1055, "CmdResetPasswordReq", TevWifiSDKProcessCloudRequest},
    {1057, "CmdChangeUserPasswordReq", TevWifiSDKProcessCloudRequest},
    {1059, "CmdChangeUserInfoReq", TevWifiSDKProcessCloudRequest},
    {1061, "CmdTransAnonymousUserReq", TevWifiSDKProcessCloudRequest},
    {1063, "CmdGetImageVerifyCodeReq", TevWifiSDKProcessCloudRequest},
    {1065, "CmdRequestSMSCodeReq", TevWifiSDKProcessCloudRequest},
    {1067, "CmdVerifySMSCodeReq", TevWifiSDKProcessCloudRequest},
    {1069, "CmdGetUserInfoReq", TevWifiSDKProcessCloudRequest},
    {1071, "CmdRequestSMSCodeByAppSecretReq", TevWifiSDKProcessCloudRequest},
    {1073, "CmdBindChannelIDReq", TevWifiSDKProcessCloudRequest},
    {1075, "CmdUnbindChannelIDReq", TevWifiSDKProcessCloudRequest},
    {1101, "CmdSwitchCloudServicesReq", settingsSwitchCloud},
    {1103, "CmdGetCurrentCloudServiceReq", settingsGetCloud},
};

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. Null means the command is unknown.
const TevClientRequest* TevWifiSDKFindClientRequest(int cmd) {
    for (const TevClientRequest& r : kRequests) {
        if (r.cmd == cmd) return &r;
    }
    return nullptr;
}

// ------------------------------------------------------------------ onboarding record

bool TevWifiSDKGetConfigDeviceClient(int* clientFd) {
    const configDeviceClient_t& c = st().configDeviceClient;
    // The deadline itself is still inside the window: with a deadline of 130 the record holds at
    // 130 and has lapsed at 131. A lapsed record is not cleared here, only ignored. The clock is
    // monotonic, so setting the system time does not move the window.
    if (!c.isSet || tev::clock::monoSeconds() > c.deadline) return false;
    if (clientFd != nullptr) {
        // Found by connection generation, so a newcomer that reuses the old descriptor is not
        // taken for the owner. If the owner has gone the descriptor is 0, but the result is still
        // true: the onboarding goes on without it.
        clientNode_t* node = TevWifiSDKGetClientNodeByConnGen(c.connGen);
        *clientFd = node ? node->fd : 0;
    }
    return true;
}

// Overwrites a window that is already open, so a caller that must not do that asks
// TevWifiSDKGetConfigDeviceClient first, as processConfigDevice does. A null client opens a window
// without an owner.
void TevWifiSDKSetConfigDeviceClient(const clientNode_t* client, int seconds) {
    configDeviceClient_t& c = st().configDeviceClient;
    c.fd = client ? client->fd : 0;
    c.connGen = client ? client->connGen : 0;
    c.deadline = tev::clock::monoSeconds() + seconds;
    c.isSet = 1;
}

void TevWifiSDKClearConfigDeviceClient() { st().configDeviceClient = configDeviceClient_t{}; }

// ------------------------------------------------------------------ workers

void TevWifiSDKTransThreadTypeToThreadTypeStr(int threadType, char* threadTypeStr) {
    // Indexed by the thread type's number. Entry 0 is null since types start at 1, so a new name
    // belongs at the index of its number, and the upper bound tested below has to rise with it.
    static const char* const kNames[] = {
        nullptr,
        "ThreadTypeConfigDevice",
        "ThreadTypeGetAPList",
        "ThreadTypeGetBoundDeviceList",
        "ThreadTypeUpdateConfigFile",
        "ThreadTypeBindDevice",
        "ThreadTypeUnBindDevice",
        "ThreadTypeGetDeviceHardwareInfo",
        "ThreadTypeExitProductTestMode",
        "ThreadTypeLoginDevice",
        "ThreadTypeLoginRealNameUser",
        "ThreadTypeLoginAnonymousUser",
        "ThreadTypeLoginThirdAccountUser",
        "ThreadTypeRegisterEmailUser",
        "ThreadTypeRegisterUserName",
        "ThreadTypeRegisterPhoneUser",
        "ThreadTypeResetPhonePassword",
        "ThreadTypeResetEmailPassword",
        "ThreadTypeChangeUserPassword",
        "ThreadTypeChangeUserPhone",
        "ThreadTypeChangeUserEmail",
        "ThreadTypeTransAnonymousUserToUserName",
        "ThreadTypeTransAnonymousUserToPhone",
        "ThreadTypeTransAnonymousUserToEmail",
        "ThreadTypeConnetM2M",
        "ThreadTypeRequestImgaeVerifyCode",
        "ThreadTypeRequestSMSCode",
        "ThreadTypeVerifySMSCode",
        "ThreadTypeGetUserInfo",
        "ThreadTypeUpdateUserAdditionalInfo",
        "ThreadTypeRequestSMSCodeByAPPSecret",
        "ThreadTypeBindDeviceByMAC",
        "ThreadTypeBindDeviceByQR",
        "ThreadTypeAPPNotificationBind",
        "ThreadTypeAPPNotificationUnbind",
    };
    if (threadTypeStr == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, threadTypeStr %s", "(null)");
        return;
    }
    if (threadType >= 1 && threadType <= 34) {
        // Writes up to 64 bytes including the NUL, so the caller's array must have at least that
        // size; longer names would be cut.
        std::snprintf(threadTypeStr, 64, "%s", kNames[threadType]);
    } else {
        std::snprintf(threadTypeStr, 64, "Unknow threadType %d", threadType);
    }
}

// Body of every worker started by processCreatePthread. It runs the job to its end on this thread
// and passes the buffer back whether the job succeeded or not; failures are logged and do not
// change the return value.
void* threadProcessClientData(void* arg) {
    // A write to a socket closed by the peer then fails with EPIPE instead of ending the whole
    // daemon. The setting applies to the process, not just to this thread, so repeating it in each
    // worker is harmless.
    signal(SIGPIPE, SIG_IGN);
    auto* buf = static_cast<threadShareBuf_t*>(arg);
    if (buf == nullptr) return nullptr;
    TevWifiSDKGetTimeOfDay(&buf->startTime);
    char name[64];
    TevWifiSDKTransThreadTypeToThreadTypeStr(buf->threadType, name);
    TEV_LOG_DEBUG("start thread success, %s", name);
    if (buf->threadType == ThreadTypeConfigDevice && buf->inBuf != nullptr) {
        auto* in = static_cast<configDeviceIn_t*>(buf->inBuf);
        if (std::strcmp(in->configMode, "softap") == 0) {
            if (TevWifiSDKSetSoftAPConfig(buf) != 0) TEV_LOG_ERROR("TevWifiSDKSetSoftAPConfig failed");
        } else if (std::strcmp(in->configMode, "smartlink") == 0 && std::strcmp(in->nuvantType, "MXChip") == 0) {
            if (TevWifiSDKSetSkyjoinMode(buf) != 0) TEV_LOG_ERROR("TevWifiSDKSetSkyjoinMode failed");
        } else {
            // The request check admits only these two; a job made otherwise ends without output.
            TEV_LOG_ERROR("configMode type error mode: %s", in->configMode);
        }
    } else {
        TevWifiSDKProcessCloudWorker(buf);
    }
    TEV_LOG_DEBUG("exit thread success, %s", name);
    // The buffer changes hands here and is not touched afterwards. The log line above uses the
    // local copy of the name.
    TevWifiSDKThreadHandBack(buf);
    tev::net::releaseThreadState();
    return nullptr;
}

// Takes over the buffer: on success the running thread has it, on failure it is freed here. The
// caller must not use or free it after either result.
int processCreatePthread(threadShareBuf_t* shared) {
    if (shared == nullptr) return -1;
    if (TevWifiSDKCreateWorkerThread(threadProcessClientData, shared) != 0) {
        TEV_LOG_ERROR("TevWifiSDKCreateThread threadProcessClientData failed errno %d: %s", errno, strerror(errno));
        TevWifiSDKFreeThreadShareBuf(shared);
        return -1;
    }
    // Done only once the thread exists, so a failed start leaves no entry behind for a freed
    // buffer.
    TevWifiSDKInsertThreadNode(shared);
    return 0;
}

namespace {
bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// cloud must not be null, as it is read without a test; the callers check it first. A null result
// therefore means that the allocation failed.
threadShareBuf_t* newJob(int32_t type, std::size_t inSize, const cloudServiceInfo_t* cloud) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(type, inSize);
    if (buf == nullptr) return nullptr;  // logged by the allocator
    buf->cloudServiceInfo = *cloud;
    return buf;
}
}  // namespace

// Starts the daemon's own fetch of a user's bound devices, with no client waiting for it. Only a
// bad argument gives -1; when the buffer or the thread cannot be had the result is still 0, so 0
// does not prove that a job is running.
int TevWifiSDKGetBoundDeviceList(const cloudServiceInfo_t* cloudServiceInfo, const char* token, const char* uid,
                                 const char* appID) {
    if (cloudServiceInfo == nullptr || empty(token) || empty(uid) || empty(appID)) {
        TEV_LOG_ERROR("Invalid parameter");
        return -1;
    }
    threadShareBuf_t* buf = newJob(ThreadTypeGetBoundDeviceList, sizeof(boundDeviceListIn_t), cloudServiceInfo);
    if (buf == nullptr) return 0;
    auto* in = static_cast<boundDeviceListIn_t*>(buf->inBuf);
    TEV_COPY_FIELD(in->appID, appID);
    TEV_COPY_FIELD(in->token, token);
    TEV_COPY_FIELD(in->uid, uid);
    in->isDaemon = 1;
    if (processCreatePthread(buf) != 0) TEV_LOG_ERROR("TevWifiSDKGetBoundDeviceList processCreatePthread failed");
    return 0;
}

bool TevWifiSDKAutoBindArgumentsGiven(const char* appID, const char* token, const char* uid, const char* did,
                                      const char* passcode) {
    return !empty(appID) && !empty(token) && !empty(uid) && !empty(did) && !empty(passcode);
}

// Gives -1 for bad arguments and also when the buffer or the thread cannot be had, so 0 means the
// worker was started. It does not tell whether the binding succeeded, which is known only after
// the thread has run.
int TevWifiSDKAutoBindDevice(const cloudServiceInfo_t* cloudServiceInfo, const char* appID, const char* token,
                             const char* uid, const char* did, const char* passcode) {
    if (cloudServiceInfo == nullptr || !TevWifiSDKAutoBindArgumentsGiven(appID, token, uid, did, passcode)) {
        // did may be the very argument that is missing, so a null is replaced by an empty text
        // before it goes to the log.
        TEV_LOG_ERROR_FROM(did != nullptr ? did : "", "Invalid parameter");
        return -1;
    }
    threadShareBuf_t* buf = newJob(ThreadTypeBindDevice, sizeof(bindDeviceIn_t), cloudServiceInfo);
    if (buf == nullptr) return -1;
    auto* in = static_cast<bindDeviceIn_t*>(buf->inBuf);
    in->isAuto = 1;
    TEV_COPY_FIELD(in->appID, appID);
    TEV_COPY_FIELD(in->token, token);
    TEV_COPY_FIELD(in->uid, uid);
    TEV_COPY_FIELD(in->did, did);
    TEV_COPY_FIELD(in->passcode, passcode);
    if (processCreatePthread(buf) != 0) {
        TEV_LOG_ERROR("processCreatePthread failed");
        return -1;
    }
    return 0;
}

int TevWifiSDKUpdateDeviceConfigFileEvent(const cloudServiceInfo_t* cloudServiceInfo, const char* productKey,
                                          const char* eTag) {
    if (cloudServiceInfo == nullptr || empty(productKey)) {
        TEV_LOG_ERROR("Invalid parameter productKey: %p", static_cast<const void*>(productKey));
        return -1;
    }
    threadShareBuf_t* buf =
        newJob(ThreadTypeUpdateConfigFile, sizeof(updateDeviceConfigFileIn_t), cloudServiceInfo);
    if (buf == nullptr) return -1;
    auto* in = static_cast<updateDeviceConfigFileIn_t*>(buf->inBuf);
    TEV_COPY_FIELD(in->productKey, productKey);
    // The tag is optional: without one the job is still started, and its field is simply not
    // written.
    if (!empty(eTag)) TEV_COPY_FIELD(in->ETag, eTag);
    if (processCreatePthread(buf) != 0) {
        TEV_LOG_ERROR("processCreatePthread failed");
        return -1;
    }
    return 0;
}

// Finishes an onboarding job from the output its worker left. A softap request gets its one answer
// here, with the worker's error code; a smartlink request was acknowledged at the start, so only
// its route is removed.
void threadConfigDeivce(threadShareBuf_t* threadShareBuf) {
    auto* in = static_cast<configDeviceIn_t*>(threadShareBuf->inBuf);
    auto* out = static_cast<configDeviceOut_t*>(threadShareBuf->outBuf);
    if (in == nullptr || out == nullptr) {
        TEV_LOG_ERROR("threadShareBuf->outBuf is NULL");
        return;
    }
    if (std::strcmp(in->configMode, "softap") == 0) {
        snNode_t* route = TevWifiSDKGetSNRouteNodeByDaemonSN(out->daemonSN);
        if (route == nullptr) {
            TEV_LOG_ERROR("get snTemp by sn: %u failed", out->daemonSN);
        } else {
            // Null when the client has disconnected since it asked; the result is then dropped
            // without a reply, and the route is still removed below.
            clientNode_t* client = TevWifiSDKGetClientNodeByConnGen(route->clientConnGen);
            cJSON* reply = cJSON_CreateObject();
            if (reply != nullptr && client != nullptr) {
                addCmdSnErrorCodeToJson(reply, CmdConfigDeviceAck, static_cast<int>(route->clientSn), out->errorCode);
                TevWifiSDKWriteToClient(client, reply);
            }
            // Stands outside the test because the reply may exist while the client does not.
            // cJSON_Delete accepts null, which covers a failed creation.
            cJSON_Delete(reply);
        }
    }
    // Comes after the reply, which reads the client's sn from the route. It runs for both modes,
    // and 0 means the job had no route.
    if (out->daemonSN != 0) TevWifiSDKDeleteSNNode(out->daemonSN);
    struct timeval now;
    TevWifiSDKGetTimeOfDay(&now);
    TEV_LOG_DEBUG("config Device elapsed %.6fs, configMode: %s",
                  TevWifiSDKElapsedSeconds(threadShareBuf->startTime.tv_sec, threadShareBuf->startTime.tv_usec,
                                           now.tv_sec, now.tv_usec),
                  in->configMode);
}
