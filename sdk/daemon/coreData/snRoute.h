#pragma once
// Request routes (which client request waits for which device answer) and the table of
// gateway sub-devices. Daemon thread only.
#include <cstdint>
#include <ctime>

struct snNode_t {
    time_t createTime;
    uint8_t isDaemon;  // 1 for the daemon's own probes: their answers go to no client
    int32_t clientFd;
    uint32_t clientSn;
    uint32_t cmd;
    uint32_t daemonSN;
    // The client connection the route answers; a reused descriptor number must not receive
    // another connection's answer.
    uint64_t clientConnGen;
    snNode_t* next;
};

struct subDeviceNode_t {
    uint32_t subdid;
    uint8_t isOnline;
    char mac[32 + 1];
    char did[22 + 1];
    char subProductKey[32 + 1];
    subDeviceNode_t* next;
};

// Routes. Both inserts return the new daemon sn, 0 when no record could be had.
uint32_t TevWifiSDKInsertSNNode(int clientFd, uint32_t clientSn, uint32_t cmd);
uint32_t TevWifiSDKInsertDaemonSNNode(void);
snNode_t* TevWifiSDKGetSNRouteNodeByDaemonSN(uint32_t daemonSN);
void TevWifiSDKDeleteSNNode(uint32_t daemonSN);
void TevWifiSDKDeleteTimeoutSNNodes(int seconds);
void TevWifiSDKDeleteAllSNNodes(void);
snNode_t* TevWifiSDKGetSNNodeList(void);
// The next daemon serial number (1 to 2147483647, then 1 again), for packets without a route.
uint32_t TevWifiSDKNextDaemonSN(void);
// Sets the counter (tests of the wrap; a new daemon run starts at 0).
void TevWifiSDKSetDaemonSNCounter(uint32_t value);
// How a new route learns the connection generation of its client fd (set by the loop).
void TevWifiSDKSetSNRouteConnGenLookup(uint64_t (*lookup)(int clientFd));

// Sub-devices.
// Replaces every record of the gateway by the entries of the JSON array text
// [{"subdid", "subProductKey", "netStatus"}, ...]; each subProductKey gets a product-file record.
void TevWifiSDKUpdateSubDeviceList(const char* mac, const char* did, const char* jsonArrayStr);
// The sub-device's product key, or nullptr.
const char* TevWifiSDKGetSubDeviceProductKey(const char* mac, uint32_t subdid);
subDeviceNode_t* TevWifiSDKGetSubDeviceList(void);
// The sub-devices of every gateway naming the product key: a lookup.
uint32_t TevWifiSDKCountSubDevicesOfProduct(const char* productKey);
void TevWifiSDKDeleteAllSubDevices(void);
// "subdid" text to its u32 (the text's integer value).
uint32_t TevWifiSDKSubdidFromText(const char* subdid);
