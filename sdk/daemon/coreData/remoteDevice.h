#pragma once
// Cloud device records: the devices the cloud lists as bound to a user, one connection
// record per pair of user token and M2M host, each holding its devices. Created and
// refreshed only from a bound-device list or a binding by MAC; gone when a later list leaves
// them out, when no client holds their token any more, or when the token's client moves to
// another OpenAPI host. Daemon thread only; nothing here is locked.
#include <cstdint>
#include <ctime>

#include "coreData/deviceInfo.h"
#include "tool/mqttCodec.h"

struct localDeviceNode_t;

// Holder of a cloud connection's socket (the MQTT session sends through it).
struct remoteFd_t {
    int fd;
};

// The MQTT session of one cloud connection (mqttSession_t) is the codec's.

constexpr uint32_t kRemoteInlineBuf = 4096;

struct remoteDeviceNode_t {
    deviceInfo_t deviceInfo;
    uint8_t isUnbind;          // set before a bound list is applied, cleared for each listed device
    uint8_t isDisabled;        // the list's "is_disabled" when the device was inserted
    uint8_t isMQTTSubscribed;  // its topics are subscribed on the connection
    int32_t subscriberCount;   // subscription entries matching MAC and did
    time_t lastStatusPollTime;
    remoteDeviceNode_t* prev;
    remoteDeviceNode_t* next;
};

struct remoteDeviceListNode_t {
    char uid[32 + 1];
    char token[32 + 1];  // with m2mDomain, the key of the record
    char appID[32 + 1];
    char clientID[32 + 1];   // the MQTT session's client id, used in topics
    remoteFd_t* pRemoteFd;   // present exactly while connected
    int32_t m2mPort;
    uint32_t attemptCount;
    mqttSession_t mqtt;
    char m2mIP[128 + 1];
    char m2mDomain[128 + 1];
    time_t lastPingTime;
    time_t lastRecvTime;
    time_t lastConnectTime;
    // MQTT packet reader.
    int32_t readLen;
    int32_t frameLen;
    uint32_t readState;
    unsigned char buf[kRemoteInlineBuf];
    unsigned char* heapBuf;
    mqttReadAhead_t readAhead;
    remoteDeviceNode_t* deviceList;  // newest first
    remoteDeviceListNode_t* prev;
    remoteDeviceListNode_t* next;
};

// --- lookups (a missing argument gives nullptr) ---
remoteDeviceListNode_t* TevWifiSDKGetRemoteDeviceList(void);
remoteDeviceListNode_t* TevWifiSDKGetRemoteListNode(const char* token, const char* host);
remoteDeviceNode_t* TevWifiSDKGetRemoteDeviceInList(const char* did, remoteDeviceListNode_t* record);
// The first device of that did among the records of the token.
remoteDeviceNode_t* TevWifiSDKGetRemoteDeviceByTokenAndDid(const char* token, const char* did);
// The record that holds the device, or nullptr.
remoteDeviceListNode_t* TevWifiSDKGetRemoteListNodeOfDevice(const remoteDeviceNode_t* device);
// True when a cloud device of any token has the product key.
bool TevWifiSDKIsProductKeyOfRemoteDevice(const char* productKey);
// fn(record) for each record of the token (fn may not remove records).
void TevWifiSDKForEachRemoteListOfToken(const char* token, void (*fn)(remoteDeviceListNode_t*, void*), void* arg);

// --- one device on the LAN and in the cloud ---
// True when MAC (letter case aside) and did both name one device. A did alone proves nothing:
// anyone on the LAN reads it from a module's announcements and may put it on a made-up MAC.
// No MAC or no did on either side: not the same device.
bool TevWifiSDKIsSameDevice(const char* macA, const char* didA, const char* macB, const char* didB);
// The LAN record that is this cloud device (TevWifiSDKIsSameDevice), or nullptr.
localDeviceNode_t* TevWifiSDKGetLocalDeviceOfRemote(const deviceInfo_t* cloud);

// --- bound lists ---
// 1 when the device was added or one of its listed fields changed, else 0.
int TevWifiSDKInsertRemoteDevice(const deviceInfo_t* deviceInfo, uint8_t isDisabled, const char* uid, const char* token,
                                 const char* appID, const char* m2mHost, int m2mPort);
void TevWifiSDKSetAllRemoteDeviceUnbindByToken(const char* token);
// 1 when any device was removed.
int TevWifiSDKDeleteAllUnbindRemoteDeviceByToken(const char* token);
void TevWifiSDKUnsubscribeDeviceForClientsByToken(const char* token, const char* mac, const char* did);

// --- removal ---
// Every record of the token (a client moved to another OpenAPI host); 1 when any went.
int TevWifiSDKDeleteAllRemoteDeviceByToken(const char* token);
// Records whose token no client holds any more; once a pass.
void TevWifiSDKDeleteUnusedRemoteDeviceList(void);
// Daemon stop: every record, a connected one after its event 8047.
void TevWifiSDKDeleteAllRemoteDeviceLists(void);

// --- connections and tokens ---
// Closes the record's connection (event 8047, DISCONNECT, socket closed); controlled devices
// go back to online with 2003. Records and devices stay.
void TevWifiSDKSetControlledRemoteDeviceToOnline(remoteDeviceListNode_t* record);
// A client's token renewed under the same uid: the old token's records are closed and move
// to the new token.
void TevWifiSDKChangeRemoteDeviceListToken(const char* oldToken, const char* newToken);
// Raises (delta 1) or lowers (delta -1, never below 0) the subscriber counts of the cloud
// devices of token+mac+did (an empty did matches every did of the MAC) and of the local
// device of mac+did.
void TevWifiSDKChangeSubscriberCounts(const char* token, const char* mac, const char* did, int delta);

// --- per-device helpers of other modules ---
// Passcode of the bound device of that MAC and did (the last connection walked that holds it
// wins); passcode is left unchanged when none matches.
void TevWifiSDKGetRemoteDevicePasscode(const char* mac, const char* did, char passcode[33]);
// The first record of that did in every token's list gets serial-number support, when it is
// the device of that MAC.
void TevWifiSDKUpdateRemoteDeviceSupportSNFlagByDid(const char* mac, const char* did);

// Sends the MQTT DISCONNECT of a record's session before its socket closes. Set by the MQTT
// session module; unset, the socket is only closed.
using TevRemoteDisconnectFn = void (*)(remoteDeviceListNode_t* record);
void TevWifiSDKSetRemoteDisconnectFn(TevRemoteDisconnectFn fn);
