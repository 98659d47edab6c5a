#pragma once
// The table of purifier modules heard on the local network, and its ties to the rest of the
// daemon. Daemon thread only.
#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "coreData/daemonState.h"
#include "coreData/deviceInfo.h"

struct threadShareBuf_t;

constexpr uint32_t kLocalDeviceInlineBuf = 4096;
// Largest session frame a module may announce. Data-point payloads are a few hundred bytes;
// a session announcing more is closed rather than allocated as given.
constexpr uint32_t kLocalDeviceMaxFrame = 65536;
// Bytes a session may send outside any frame within one window before it is closed: a
// module that lost its place resynchronises with a few stray bytes, a stream of junk is no
// module worth keeping.
constexpr uint32_t kLocalDeviceJunkLimit = 16384;
constexpr time_t kLocalDeviceJunkWindow = 60;
constexpr time_t kLocalAddressHeard = kLanHeardSeconds;

struct localDeviceNode_t {
    deviceInfo_t deviceInfo;
    int32_t fd;  // TCP session, 0 when none
    uint32_t subscriberCount;
    char ip[128 + 1];
    time_t lastUDPTime;
    time_t lastRecvTime;
    time_t lastKeepAliveTime;
    time_t lastLoginAttempt;
    // Frame reader of the session.
    uint32_t readLen;
    uint32_t frameLen;
    uint32_t readState;
    // kLocalDeviceInlineBuf bytes, held only while a session is open: most modules of a
    // large table never have one, and a record without it fits in a fraction of a page.
    unsigned char* buf;
    unsigned char* heapBuf;
    // Stray bytes dropped in the current window, and when the window began.
    uint32_t junkBytes;
    time_t junkWindowStart;
    // Order of insertion (the list is newest first), and whether the record waits in the
    // upkeep queue.
    uint64_t seq;
    uint8_t upkeepPending;
    // A datagram came after the one that made the record: a full table keeps it from
    // newcomers nobody holds.
    uint8_t heardAgain;
    // The line on a login held back (the MAC contested, or its address in doubt) was written.
    uint8_t heldLogged;
    // Bytes unread on a session held back for its client, at the last look.
    uint32_t heldUnread;
    // The session's product key is the module's own answer or the cloud's binding; else it
    // was only named in datagrams. The hardware question asked again in session while not:
    // how often, and when last (local seconds).
    uint8_t productConfirmed;
    uint8_t hardwareAsks;
    time_t lastHardwareAsk;
    // The product key and held state this record is counted under (TevDaemonState's
    // productKeyUse): 0 not counted yet, 1 counted, 2 out of the table.
    uint8_t keyUseState;
    uint8_t keyUseHeld;
    char keyUseKey[32 + 1];
    localDeviceNode_t* prev;
    localDeviceNode_t* next;
};

// What the local-device module needs from the rest of the daemon (clients, events, routes,
// product files, cloud records, data points). The daemon installs the real ones; tests put
// fakes in their place. An empty member does nothing and answers "no".
struct localDeviceLinks_t {
    // Clients and network state.
    std::function<bool()> isAnyClientForeground;
    std::function<bool()> isLanDisabled;     // systemInfo disableLan
    std::function<bool()> isNetDisabled;     // systemInfo netDisable
    std::function<bool()> isNetFree;         // systemInfo netFree
    std::function<uint32_t(const char* mac, const char* did)> countSubscribers;
    // Gives each client's first subscription of mac with an empty did this did.
    std::function<void(const char* mac, const char* did)> fillSubscriptionDid;
    // A push to every client subscribing mac+did (token: only the clients of that token).
    std::function<void(const char* mac, const char* did, const char* token, const char* json)> sendToSubscribers;
    // Push 2001 to every client (token: to the clients of that token).
    std::function<void(const char* token)> pushDeviceList;
    // The same for a change of a device's status (empty: pushDeviceList).
    std::function<void(const char* token)> pushDeviceListOfStatus;
    std::function<int(int clientFd, const char* json)> sendToClient;
    // Holder of the loop's discovery socket (module-log answers go out through it).
    std::function<int*()> discoverFdHolder;
    // The running onboarding's client, when there is one and its deadline has not passed.
    std::function<bool(int* clientFd)> getConfigDeviceClient;
    std::function<void()> clearConfigDeviceClient;
    // Events of the "device" kind.
    std::function<void(int code, const char* source)> recordDeviceEvent;
    std::function<void()> reportEvents;
    std::function<void(const char* source)> dropDeviceEvents;
    // Product files, cloud records, routes and data points.
    std::function<void(const char* productKey)> insertProductFileNode;
    // The product key's use changed: a record came, went, or gained or lost what makes it held.
    std::function<void(const char* productKey)> productKeyUseChanged;
    std::function<bool(const char* productKey)> definedDataPoint;
    // The bound user's passcode of the cloud device with this MAC and did.
    std::function<bool(const char* mac, const char* did, char passcode[33])> getRemoteDevicePasscode;
    // The did belongs to a cloud device record (some user bound it) and that record names
    // this MAC (letter case aside): the module itself, not another one announcing its did,
    // which anyone on the network can read from its announcements.
    std::function<bool(const char* mac, const char* did)> isBoundDevice;
    // The cloud's record of the bound device of this MAC and did (product key and type are
    // the cloud's, not a datagram's); false when none.
    std::function<bool(const char* mac, const char* did, deviceInfo_t* cloud)> getBoundDevice;
    // The broker reaches the bound device of this MAC and did now (its connection is up).
    std::function<bool(const char* mac, const char* did)> brokerReaches;
    // Set by a test that drives logins itself: it gets each login job (its input filled, its
    // output empty) instead of a worker thread, and hands it back with TevWifiSDKThreadHandBack
    // once it filled the output (see processLocalDevice.h).
    std::function<void(threadShareBuf_t* buf)> startLoginWorker;
    std::function<void(const char* mac, const char* did)> updateRemoteDeviceSupportSNFlagByDid;
    std::function<uint32_t()> nextDaemonSN;  // serial numbers of status probes
    std::function<uint32_t(int clientFd, int clientSn, int cmd)> insertSNNode;  // 0 on failure
    std::function<bool(uint32_t daemonSN, int* clientFd, int* clientSn)> getSNRoute;
    std::function<void(uint32_t daemonSN)> deleteSNNode;
    // Data-point frames of a session (0x0091, 0x0093, 0x0094).
    std::function<void(localDeviceNode_t*, const unsigned char* payload, uint32_t len)> recvBusiness;
    std::function<void(localDeviceNode_t*, const unsigned char* payload, uint32_t len)> transBusinessReq;
    std::function<void(localDeviceNode_t*, const unsigned char* payload, uint32_t len)> transBusinessResp;
    // True while a client has more of the device's transparent data waiting than it may:
    // its session is not read until that drains.
    std::function<bool(const char* mac)> isDeviceDataHeld;
    // Sends the device's status report held for the end of the loop's batch (if any) now.
    std::function<void(const char* mac)> flushHeldReport;
};

// The links in use: the daemon's own unless a test replaced them.
localDeviceLinks_t& TevWifiSDKLocalDeviceLinks(void);
// The daemon's own links (clients, system flags, events of this daemon run). Their
// pushDeviceList only notes the push; the loop sends the noted ones at the end of its pass.
localDeviceLinks_t TevWifiSDKDefaultLocalDeviceLinks(void);
// Sends the device-list pushes noted so far, one per client at most. They wait for a later
// pass while udpBusy (datagrams came just now: the table is still changing; a second at
// most) or while the last push was so costly that the loop owes other work its time.
void TevWifiSDKFlushDeviceListPushes(int udpBusy);
// -1 when no push is noted, else the microseconds until the noted ones may go (0: now).
std::int64_t TevWifiSDKDeviceListPushDueInMicros(void);
// Puts the daemon's own links back, with those of the device-request routing (routes,
// product files, session frames); tests that replaced them call this when done.
void TevWifiSDKResetLocalDeviceLinks(void);

// Time of the table's rules (whole seconds of the monotonic clock, so a phone-clock change
// neither removes nor keeps a device by mistake).
time_t TevWifiSDKLocalNow(void);

localDeviceNode_t* TevWifiSDKGetLocalDeviceList(void);
localDeviceNode_t* TevWifiSDKGetLocalDeviceByMAC(const char* mac);
localDeviceNode_t* TevWifiSDKGetLocalDeviceByDid(const char* did);
// The record a bind without a passcode asks: the one carrying the did that had a session under
// it in this run (the newest such), else the only one carrying it; null while two or more do
// and none had (anyone may put a did on made-up MACs).
localDeviceNode_t* TevWifiSDKGetLocalDeviceToBind(const char* did);
localDeviceNode_t* TevWifiSDKGetLocalDeviceByMACAndDid(const char* mac, const char* did);
size_t TevWifiSDKCountLocalDevices(void);

// 1 when the module was added or something the clients see changed, else 0.
int TevWifiSDKInsertLocalDevice(const deviceInfo_t* deviceInfo, const char* deviceIP);
// Push 2003 for the record; token null for local devices.
void TevWifiSDKNotifyDeviceStatusChanged(const deviceInfo_t* deviceInfo, const char* token);
// Ends the session; with remove set the record leaves the table (offline), else it stays online.
void TevWifiSDKProcessLocalDeviceStatusChanged(localDeviceNode_t* node, int remove);
// Takes the record out of the list; it is freed by TevWifiSDKReleaseDeletedLocalDevices.
void TevWifiSDKDeleteLocalDevice(localDeviceNode_t* node);
// Frees records taken out of the list (called where no walk over the list is running).
void TevWifiSDKReleaseDeletedLocalDevices(void);
// Opens (fd >= 1) or forgets (0) the record's session; every change of a session socket
// goes through here so the loop watches exactly the open sessions. Opening gives the record
// its frame buffer: -1 (nothing changed, the caller keeps the socket) when that fails, else 0.
int TevWifiSDKSetLocalDeviceSession(localDeviceNode_t* node, int fd);
// The records with an open session, in table order.
void TevWifiSDKForEachLocalSession(const std::function<void(localDeviceNode_t*)>& fn);
// Queues the record for the next pass's upkeep: something its rules read (subscribers,
// session, status, did, passcode, product key) changed. The upkeep also visits every record
// once a second. Whoever changes one of them calls this (or a setter here that does).
void TevWifiSDKMarkLocalDeviceUpkeep(localDeviceNode_t* node);
// The table's records naming the product key, and those the user holds (in session,
// subscribed or logged in to before): a lookup.
std::uint32_t TevWifiSDKCountLocalDevicesOfProduct(const char* productKey);
std::uint32_t TevWifiSDKCountHeldLocalDevicesOfProduct(const char* productKey);
// The record's IPv4 address text as an address (network order), 0 when it is none.
uint32_t TevWifiSDKLocalAddress(const char* ip);
// The address text (IPv4 in network order), "" for 0.
std::string TevWifiSDKLocalAddressText(uint32_t addr);
// The run's memory of the MACs heard. Who a record is and where its login goes is its decision.
LanIdentityBook& TevWifiSDKLanIdentity(void);
// Brings the book's clock to now (listening while a client is in the foreground): once a pass
// of the loop, before the pass reads its sockets.
void TevWifiSDKTickLanIdentity(void);
// The passcode the daemon holds for mac under did: the bound user's (the cloud's binding of
// that MAC and did), else the one a session of this run gave; "" when none. A login goes only
// to a module that first gives it when asked, and a session whose peer gave another ends.
// fromCloud, when given: whether it is the cloud's. A learned one whose session's address has
// been unheard too long is forgotten here.
std::string TevWifiSDKHeldPasscode(const char* mac, const char* did, bool* fromCloud = nullptr);
// Whether the record counts as local for its cloud device: controlled, in session.
bool TevWifiSDKLocalDeviceIsLocal(const localDeviceNode_t* node);
// Whether a cloud device with this LAN record is listed as found on the LAN: in session, or
// heard from one address only, which has not failed to give the held passcode lately. Writes
// still go through the broker until the session is up (TevWifiSDKLocalDeviceIsLocal).
bool TevWifiSDKLocalDeviceIsListedLocal(const localDeviceNode_t* node);
// Sets the subscriber count of the record of mac to the clients' subscriptions matching it.
void TevWifiSDKRecountLocalSubscribers(const char* mac);
// Raises (delta 1) or lowers (delta -1, never below 0) the subscriber count of mac+did.
void TevWifiSDKChangeLocalSubscriberCount(const char* mac, const char* did, int delta);
// Drops every device: an open session ends with the "device" event 8047 (reported at once)
// and push 2003 (offline); then the record is freed. 1 when the table held devices, else 0.
int deleteAllLocalDeviceNode(void);
// The first device whose "%s+%s" of MAC and did equals the event source; MAC (33 bytes) and
// did (23 bytes) are copied out.
bool TevWifiSDKFindLocalDeviceOfEvent(const char* source, char* mac, char* did);

