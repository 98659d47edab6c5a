// Settings requests and the reactions to the phone's network state.
#include "process/processClientSettings.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "coreData/clientNode.h"
#include "entry/mainEntry.h"
#include "process/pendingHandlers.h"
#include "process/processClientRequest.h"
#include "process/requestCheck.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

namespace {

// Keeps the network flags shared by the whole daemon and the cloud service settings held per
// client record, and answers the requests that change or read them. Request handlers check the
// keys first, then call one of two setters. TevWifiSDKSetNetworkState stores the flags and runs
// the matching reactions through a replaceable table of function pointers.
// TevWifiSDKSetCloudService stores ports and hosts, and drops the user's session data when the
// OpenAPI host differs. Both setters also accept "keep" values, so a handler can change part of
// the state without knowing the rest.
constexpr int CmdSwitchCloudServicesAck = 1102;
constexpr int CmdGetCurrentCloudServiceAck = 1104;
// Host names are kept in 128-byte fields.
constexpr std::size_t kHostMax = 128;

// Passes the address of the daemon-wide descriptor, so the callee can replace the value held in
// the daemon state.
void realForceDiscover() { TevWifiSDKAutoDiscoverDevice(&TevWifiSDKGetDaemonState().discoverFd, 1); }

void realFetchBoundDeviceLists() {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        // A record lacking one of the three texts is skipped, for example an application that has
        // connected while no user is signed in.
        if (c->token[0] == '\0' || c->uid[0] == '\0' || c->appID[0] == '\0') continue;
        // Uses the record's own cloud service, so clients set to different clouds ask different
        // hosts. The result is not looked at, so a failure for one record does not stop the loop.
        TevWifiSDKGetBoundDeviceList(&c->cloudServiceInfo, c->token, c->uid, c->appID);
    }
}

// The initialisers are matched by position with TevNetworkStateActions. Five of the six entries
// share the type void (*)(), so two entries in the wrong order would still compile; keep both
// lists in step.
TevNetworkStateActions defaultActions() {
    return TevNetworkStateActions{realForceDiscover,
                                  deleteAllLocalDeviceNode,
                                  TevWifiSDKSetAllControlledRemoteDeviceToOnline,
                                  TevWifiSDKPushDeviceListChangedToAllClients,
                                  realFetchBoundDeviceLists,
                                  TevWifiSDKClearDomainCache};
}

// The network rules call their effects through this table, so replacing an entry changes the
// reaction without touching the rules.
TevNetworkStateActions gActions = defaultActions();

// Filters the arguments of TevWifiSDKSetNetworkState: -1, or another value such as 2, fails the
// test and leaves the stored flag as it is.
bool isFlag(int v) { return v == 0 || v == 1; }

// Drops the local devices; the list is pushed when there were any.
void dropLocalDevices(bool closeCloud) {
    // The result is kept until after the cloud connections are closed, so clients get one push
    // that follows both steps.
    int removed = gActions.deleteAllLocalDevices();
    if (closeCloud) gActions.closeAllCloudConnections();
    if (removed) gActions.pushDeviceListToAllClients();
}

}  // namespace

// Gives access to the live table: an assignment through the reference takes effect at the next
// network change and lasts until the reset below.
TevNetworkStateActions& TevWifiSDKNetworkStateActions() { return gActions; }
void TevWifiSDKResetNetworkStateActions() { gActions = defaultActions(); }

// Works in two phases: store the flags and note which ones changed, then run one reaction branch,
// with netDisable before netFree before internetReachable. Example: from netFree 0, disableLan 0,
// netDisable 1, internetReachable 0, the call (1, -1, 0, 1) changes three flags. The netDisable
// branch wins, so discovery is forced and the lists are fetched once, while the netFree branch
// with its closing of cloud connections is skipped.
void TevWifiSDKSetNetworkState(int netFree, int disableLan, int netDisable, int internetReachable) {
    systemInfo_t* info = TevWifiSDKGetSystemInfo();
    bool netFreeChanged = false;
    bool netDisableChanged = false;
    bool reachableChanged = false;
    if (isFlag(netFree) && info->netFree != netFree) {
        info->netFree = static_cast<std::uint8_t>(netFree);
        netFreeChanged = true;
    }
    // Unlike the other flags this one has no comparison with the stored value: repeating 1 drops
    // local devices again, and repeating 0 while netFree is 1 forces discovery again. It stands
    // after the netFree step because it depends on the new netFree.
    if (isFlag(disableLan)) {
        info->disableLan = static_cast<std::uint8_t>(disableLan);
        if (disableLan == 1) {
            if (gActions.deleteAllLocalDevices()) gActions.pushDeviceListToAllClients();
        } else if (info->netFree == 1) {
            gActions.forceDiscover();
        }
    }
    if (isFlag(netDisable) && info->netDisable != netDisable) {
        // Without a network the other two flags cannot hold, so they are zeroed here. A later
        // report of 1 then differs from the stored 0 and counts as a change.
        if (netDisable == 1) {
            info->netFree = 0;
            info->internetReachable = 0;
        }
        info->netDisable = static_cast<std::uint8_t>(netDisable);
        netDisableChanged = true;
    }
    if (isFlag(internetReachable) && info->internetReachable != internetReachable) {
        info->internetReachable = static_cast<std::uint8_t>(internetReachable);
        reachableChanged = true;
    }
    TEV_LOG_DEBUG("network state netFree:%d,disableLan:%d,netDisable:%d,internetReachable:%d", info->netFree,
                  info->disableLan, info->netDisable, info->internetReachable);

    if (netDisableChanged && info->netDisable == 1) {
        gActions.clearDnsCache();
        dropLocalDevices(true);
    } else if (netDisableChanged) {
        // The network is back: discovery needs both a free network and a permitted LAN, while the
        // bound-device lists depend on internet access alone.
        if (info->netFree == 1 && info->disableLan == 0) gActions.forceDiscover();
        if (info->internetReachable == 1) gActions.fetchBoundDeviceLists();
    } else if (netFreeChanged) {
        int removed = 0;
        if (info->netFree == 1) {
            if (info->disableLan == 0) gActions.forceDiscover();
        } else {
            removed = gActions.deleteAllLocalDevices();
        }
        // Cloud connections are closed whichever way netFree changed. The push waits for this so
        // that it follows both the removal and the closing.
        gActions.closeAllCloudConnections();
        if (removed) gActions.pushDeviceListToAllClients();
        if (info->internetReachable == 1) gActions.fetchBoundDeviceLists();
    } else if (reachableChanged && info->internetReachable == 1) {
        gActions.fetchBoundDeviceLists();
    }
}

// Ports and the site and push hosts are stored before the OpenAPI host is compared, so they can
// change without touching the user. Example: a new sitePort with the same openAPIDomain is kept,
// and the function returns before the sign-out steps.
void TevWifiSDKSetCloudService(int fd, int sitePort, int openAPIPort, int openAPISSLPort, int pushPort,
                               const char* siteDomain, const char* openAPIDomain, const char* pushDomain) {
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    if (c == nullptr) return;
    cloudServiceInfo_t& info = c->cloudServiceInfo;
    if (sitePort >= 1) info.sitePort = static_cast<std::uint32_t>(sitePort);
    if (openAPIPort >= 1) info.openAPIPort = static_cast<std::uint32_t>(openAPIPort);
    if (openAPISSLPort >= 1) info.openAPISSLPort = static_cast<std::uint32_t>(openAPISSLPort);
    if (pushPort >= 1) info.pushPort = static_cast<std::uint32_t>(pushPort);
    if (siteDomain != nullptr) TEV_COPY_FIELD(info.siteDomain, siteDomain);
    if (pushDomain != nullptr) TEV_COPY_FIELD(info.pushDomain, pushDomain);
    if (openAPIDomain == nullptr || std::strncmp(info.openAPIDomain, openAPIDomain, sizeof(info.openAPIDomain)) == 0) {
        return;
    }
    TEV_COPY_FIELD(info.openAPIDomain, openAPIDomain);
    TEV_LOG_DEBUG("openAPIDomain changed to %s, so sign the user out", info.openAPIDomain);
    TevWifiSDKInitLog(TevWifiSDKGetSystemInfo()->fileCachePath, TevSDKLogGetPrintLevel());
    TevWifiSDKClearDomainCache();
    TevWifiSDKUnSubscribeAllDevices(fd);
    // The token is copied out of the record, so the removal and the push below work with the same
    // text whatever happens to the record meanwhile.
    char token[sizeof(c->token)];
    TEV_COPY_FIELD(token, c->token);
    if (token[0] != '\0' && TevWifiSDKDeleteAllRemoteDeviceByToken(token) > 0) {
        TevWifiSDKPushDeviceListChangedToClient(token);
    }
    // Has to come last: the steps above still need the user data of the record.
    TevWifiSDKUpdateClientNode(fd, -1, nullptr, nullptr, nullptr, "", "");
}

int TevWifiSDKProcessSetLogLevelReq(clientNode_t* client, int sn, const cJSON* root) {
    (void)client;
    (void)sn;
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    double level = 0;
    if (int r = TevWifiSDKCheckNumber(root, "logPrintLevel", TevKeyRequired, &level)) return r;
    // Accepts the whole numbers 0 to 3. JSON numbers arrive as double, so 2 passes, 2.5 fails the
    // floor comparison and 4 fails the range.
    if (level < 0 || level >= 4 || level != std::floor(level)) return TEV_SDK_PARAM_INVALID;
    int result = TevWifiSDKInitLog(TevWifiSDKGetSystemInfo()->fileCachePath, static_cast<int>(level));
    switch (result) {
        case 0:
            TEV_LOG_DEBUG("TevWifiSDKDaemon version: %s, current process ID is %d", TEV_DAEMON_VERSION,
                          static_cast<int>(getpid()));
            // The print level is set after the log has started with it; a failed start leaves the
            // print level alone.
            TevWifiSDKSetLogPrintLevel(static_cast<int>(level));
            return TEV_SDK_SUCCESS;
        case 9: return TEV_SDK_LOG_PATH_INVALID;
        case 10: return TEV_SDK_LOG_LEVEL_INVALID;
        case 11: return TEV_SDK_THREAD_CREATE_FAILED;
        default: return TEV_SDK_PARAM_INVALID;
    }
}

int TevWifiSDKProcessSetAppStatusReq(clientNode_t* client, int sn, const cJSON* root) {
    (void)sn;
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    bool background = false;
    bool netDisable = false;
    bool netFree = false;
    bool reachable = false;
    if (int r = TevWifiSDKCheckBool(root, "background", TevKeyRequired, &background)) return r;
    if (int r = TevWifiSDKCheckBool(root, "netDisable", TevKeyRequired, &netDisable)) return r;
    // With netDisable true the other two network keys are neither required nor read.
    if (!netDisable) {
        if (int r = TevWifiSDKCheckBool(root, "netFree", TevKeyRequired, &netFree)) return r;
        if (int r = TevWifiSDKCheckBool(root, "internetReachable", TevKeyRequired, &reachable)) return r;
    }
    // Example: netDisable false, netFree true and internetReachable false give (1, -1, 0, 0). With
    // netDisable true the call is (-1, -1, 1, -1), and the setter zeroes the two dependent flags
    // itself. disableLan is left to its own request.
    TevWifiSDKSetNetworkState(netDisable ? -1 : (netFree ? 1 : 0), -1, netDisable ? 1 : 0,
                              netDisable ? -1 : (reachable ? 1 : 0));
    // The background state belongs to this client's record, whereas the network flags above apply
    // to the whole daemon.
    TevWifiSDKUpdateClientNode(client->fd, background ? 1 : 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    return TEV_SDK_SUCCESS;
}

int TevWifiSDKProcessDisableLanReq(clientNode_t* client, int sn, const cJSON* root) {
    (void)client;
    (void)sn;
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    bool disable = false;
    if (int r = TevWifiSDKCheckBool(root, "disableLan", TevKeyRequired, &disable)) return r;
    TevWifiSDKSetNetworkState(-1, disable ? 1 : 0, -1, -1);
    return TEV_SDK_SUCCESS;
}

namespace {

// Host keys of 1101: missing or not a text 8001, empty or too long 8006.
int checkHost(const cJSON* root, const char* key, TevKeyPresence presence, const char** out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (item == nullptr && presence == TevKeyRequired) return TEV_SDK_PARAM_FORM_INVALID;
    return TevWifiSDKCheckString(root, key, presence, kHostMax, out, false, true);
}

// Port keys of 1101: missing or not a number 8001, outside 1..65535 8006.
int checkPort(const cJSON* root, const char* key, TevKeyPresence presence, int* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (item == nullptr && presence == TevKeyRequired) return TEV_SDK_PARAM_FORM_INVALID;
    return TevWifiSDKCheckPort(root, key, presence, out);
}

// Builds the reply from the record rather than from the request, so a switch is answered with the
// values really stored. An allocation failure returns a code for a plain reply instead.
int replyCloudService(clientNode_t* client, int cmd, int sn) {
    const cloudServiceInfo_t& info = client->cloudServiceInfo;
    cJSON* reply = cJSON_CreateObject();
    if (reply == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    addCmdSnErrorCodeToJson(reply, cmd, sn, TEV_SDK_SUCCESS);
    cJSON_AddItemToObject(reply, "openAPIDomain", cJSON_CreateString(info.openAPIDomain));
    cJSON_AddItemToObject(reply, "openAPIPort", cJSON_CreateNumber(info.openAPIPort));
    cJSON_AddItemToObject(reply, "siteDomain", cJSON_CreateString(info.siteDomain));
    cJSON_AddItemToObject(reply, "sitePort", cJSON_CreateNumber(info.sitePort));
    TevWifiSDKWriteToClient(client, reply);
    // The reply object still belongs to this function after the write and is freed here.
    cJSON_Delete(reply);
    return TEV_REQUEST_ANSWERED;
}

}  // namespace

// Checks the keys completely before the setter runs, so a refused request leaves the stored
// service unchanged.
int TevWifiSDKProcessSwitchCloudServicesReq(clientNode_t* client, int sn, const cJSON* root) {
    if (root == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    const char* openAPIDomain = nullptr;
    const char* siteDomain = nullptr;
    const char* pushDomain = nullptr;
    int openAPIPort = 0;
    int sitePort = 0;
    int pushPort = 0;
    if (int r = checkHost(root, "openAPIDomain", TevKeyRequired, &openAPIDomain)) return r;
    if (int r = checkPort(root, "openAPIPort", TevKeyRequired, &openAPIPort)) return r;
    if (int r = checkHost(root, "siteDomain", TevKeyRequired, &siteDomain)) return r;
    // The site host names the folder of its product files.
    if (!TevWifiSDKIsPlainName(siteDomain, kHostMax)) return TEV_SDK_PARAM_INVALID;
    if (int r = checkPort(root, "sitePort", TevKeyRequired, &sitePort)) return r;
    if (int r = checkHost(root, "pushDomain", TevKeyOptional, &pushDomain)) return r;
    if (int r = checkPort(root, "pushPort", TevKeyOptional, &pushPort)) return r;
    // Missing optional keys arrive as pushPort 0 and pushDomain null, which the setter treats as
    // "keep". The -1 does the same for the SSL port, which this request does not carry.
    TevWifiSDKSetCloudService(client->fd, sitePort, openAPIPort, -1, pushPort, siteDomain, openAPIDomain, pushDomain);
    return replyCloudService(client, CmdSwitchCloudServicesAck, sn);
}

int TevWifiSDKProcessGetCurrentCloudServiceReq(clientNode_t* client, int sn, const cJSON* root) {
    (void)root;
    // Needs no body, so a request whose body is not JSON is answered too.
    return replyCloudService(client, CmdGetCurrentCloudServiceAck, sn);
}
