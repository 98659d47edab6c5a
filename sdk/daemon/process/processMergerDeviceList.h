#pragma once
// The one device list a client sees: the local-network devices whose product belongs to the
// client's product site merged with the cloud devices of its token, one entry per did; and
// the device-list messages built from it (push 2001, the immediate reply 1016). Lists are
// built afresh for every send and freed right after it. Daemon thread only.
#include <cjson/cJSON.h>

#include <cstdint>

#include "coreData/daemonState.h"
#include "coreData/deviceInfo.h"

struct mergerDeviceNode_t {
    uint8_t isLocal;
    uint8_t isBind;
    uint8_t isDisabled;
    uint8_t isProductDefined;
    uint8_t isCloud;          // made from a cloud record (equal to isBind)
    uint8_t noUDP;            // local device not heard on UDP for more than 59 s
    uint8_t noData;           // local device without session data for more than 13 s
    uint8_t isSubscribed;     // subscriber count above 0
    uint8_t cloudOnline;      // cloud status online or controlled
    uint8_t cloudConnected;   // the cloud record's connection is up
    uint8_t cloudControlled;  // cloud status controlled
    uint8_t statusDetail;     // the "netStatusDetail" bits
    uint8_t loggedIn;         // local device with an open session, or logged in since it joined the table
    char address[128 + 1];    // local IP, or the M2M host of a cloud-only entry
    deviceInfo_t deviceInfo;
    mergerDeviceNode_t* next;
};

// Holder of one merged list; new entries go to the head.
struct mergerDeviceList_t {
    mergerDeviceNode_t* head;
};

// "netStatusDetail" of an entry from its own marks.
uint8_t TevWifiSDKMergerStatusDetail(const mergerDeviceNode_t* node);

mergerDeviceList_t* TevWifiSDKMergerLocalAndRemoteDevice(const char* siteDomain, const char* token);
void TevWifiSDKFreeMergerDeviceList(mergerDeviceList_t* list);
// The site of the product's file record, or nullptr when there is no record.
const char* TevWifiSDKGetProductSiteDomain(const char* productKey);
void mergerDeviceListToJsonArray(const mergerDeviceList_t* list, cJSON* array);
// Appends the list's device objects to `devices`, an empty array inside `root`, so that root's
// compact text fits one channel frame. When not all of them fit, the bound devices go in first,
// then the subscribed and logged-in ones, then the others while there is room; the array keeps
// list order and what was left out is logged once until a list of the same client record fits
// again (never without a record). Returns how many were left out, or -1 when the bound
// devices alone do not fit (the array then holds every device).
int mergerDeviceListToJsonArrayWithinFrame(const mergerDeviceList_t* list, cJSON* root, cJSON* devices,
                                           clientNode_t* client = nullptr);
// {"cmd": 2001, "devices": [...]} as compact text (cJSON_free by the caller), or nullptr; the
// devices as mergerDeviceListToJsonArrayWithinFrame puts them for the client record.
char* TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(const mergerDeviceList_t* list,
                                                          clientNode_t* client = nullptr);

// The immediate reply {"cmd": reply, "sn", "errorCode", "devices"} to one client.
void TevWifiSDKGetLocalAndRemoteDeviceListsToClient(clientNode_t* client, int clientSn, int reply, int errorCode,
                                                     const char* token);
// Writes a device-list reply (1016, the immediate form or the one after the cloud's list).
// One too long for a channel frame goes out at once as its head ("cmd", "sn") with
// "errorCode" 8100 and no "devices"; the client keeps the list it shows. 0 or -1.
int TevWifiSDKWriteDeviceListReply(clientNode_t* client, const cJSON* reply);
// Push 2001 to the clients of a token, to the client of a socket, to every client.
void TevWifiSDKPushDeviceListChangedToClient(const char* token);
void TevWifiSDKPushDeviceListChangedToClientFd(int fd);
void TevWifiSDKPushDeviceListChangedToAllClients(void);
