#pragma once
// Client settings: log level (1003), application and network state (1005), local network
// switch (1007), cloud services (1101, 1103), and the network flags' reactions.
#include <cjson/cJSON.h>

#include "coreData/daemonState.h"

// netFree, disableLan, netDisable, internetReachable: 0 or 1, -1 keeps the flag. Each change
// has its reaction (forced discovery, local devices dropped, cloud connections closed,
// bound-device lists fetched again).
void TevWifiSDKSetNetworkState(int netFree, int disableLan, int netDisable, int internetReachable);

// A port below 1 and a null text keep the stored value. A new OpenAPI host signs the user of
// the record out on the daemon side.
void TevWifiSDKSetCloudService(int fd, int sitePort, int openAPIPort, int openAPISSLPort, int pushPort,
                               const char* siteDomain, const char* openAPIDomain, const char* pushDomain);

// What the network reactions do, one entry per reaction, so the rules can be checked on
// their own. The defaults are the daemon's real operations.
struct TevNetworkStateActions {
    void (*forceDiscover)();
    int (*deleteAllLocalDevices)();  // 1 when devices were removed
    void (*closeAllCloudConnections)();
    void (*pushDeviceListToAllClients)();
    void (*fetchBoundDeviceLists)();  // every record with token, uid and application id
    void (*clearDnsCache)();
};
TevNetworkStateActions& TevWifiSDKNetworkStateActions();
void TevWifiSDKResetNetworkStateActions();

// Request handlers: each returns the code of a plain reply, or TEV_REQUEST_ANSWERED when it
// answered itself. root is the parsed body (nullptr when it is not JSON).
int TevWifiSDKProcessSetLogLevelReq(clientNode_t* client, int sn, const cJSON* root);
int TevWifiSDKProcessSetAppStatusReq(clientNode_t* client, int sn, const cJSON* root);
int TevWifiSDKProcessDisableLanReq(clientNode_t* client, int sn, const cJSON* root);
int TevWifiSDKProcessSwitchCloudServicesReq(clientNode_t* client, int sn, const cJSON* root);
int TevWifiSDKProcessGetCurrentCloudServiceReq(clientNode_t* client, int sn, const cJSON* root);
