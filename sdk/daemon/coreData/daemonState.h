#pragma once
// The daemon's records and the one state object that owns every table of a daemon run.
// Only the daemon thread touches TevDaemonState; a new mainEntry run resets it, so a run
// never sees what an earlier one left behind. Later modules add their tables here.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "coreData/lanIdentity.h"

#define TEV_DAEMON_VERSION "02.16080311"

constexpr int ClientTCPListenPort = 20017;
constexpr int DeviceUDPListenPort = 2415;

// Frame reader states, shared by the client, device and MQTT readers.
enum {
    TEV_READ_NONE = 0,
    TEV_READ_READING = 1,
    TEV_READ_COMPLETE = 2,
    TEV_READ_CLOSED = 3,
    TEV_READ_ERROR = 4,
    TEV_READ_BAD_ARGUMENT = 5,
};

constexpr std::uint32_t TEV_FRAME_MAX_BODY = 65534;
constexpr std::uint32_t TEV_FRAME_INLINE_SIZE = 4096;
// A client that does not read its replies may not grow the daemon without bound.
constexpr std::size_t TEV_CLIENT_OUTPUT_LIMIT = 4u * 1024u * 1024u;

struct systemInfo_t {
    std::uint8_t netFree;
    std::uint8_t disableLan;
    std::uint8_t netDisable;
    std::uint8_t internetReachable;
    char phoneOS[33];
    char phoneOSVersion[9];
    char phoneID[65];
    char phoneModel[33];
    char fileCachePath[257];
};

struct cloudServiceInfo_t {
    std::uint32_t sitePort;
    std::uint32_t pushPort;
    std::uint32_t openAPIPort;
    std::uint32_t openAPISSLPort;
    char siteDomain[129];
    char pushDomain[129];
    char openAPIDomain[129];
};

struct subscribeInfoNode_t {
    char mac[33];
    char did[23];
    std::time_t lastAutoBindTime;  // last automatic-binding attempt (whole seconds), 0 at first
    // What the last automatic binding ended in: 0 nothing failed, else the job's error code or
    // a refused start (processAutoBind.cpp); an attempt failing alike is not logged again.
    std::int32_t autoBindFailure;
    subscribeInfoNode_t* next;
};

struct clientOutput_t;

struct clientNode_t {
    std::uint8_t isHandShake;
    std::uint8_t isBackground;
    char clientVersion[17];
    char daemonVersion[17];
    int fd;
    char appID[33];
    char uid[33];
    char token[33];
    cloudServiceInfo_t cloudServiceInfo;
    // Frame reader.
    std::uint32_t readLen;
    std::uint32_t frameLen;
    std::uint32_t readState;
    std::uint32_t skipLeft;  // body bytes still to discard of an over-long frame
    unsigned char buf[TEV_FRAME_INLINE_SIZE];
    unsigned char* heapBuf;
    // Connection identity: a new number for every attached socket. Anything that answers
    // later (routes, workers) keeps this number, never the descriptor, which the system may
    // hand to another socket in between.
    std::uint64_t connGen;
    // 1 once this connection has handshaken with the channel key.
    std::uint8_t keyVerified;
    // Frames the socket did not take at once (clientNode.h), flushed when it becomes
    // writable; outLen counts their bytes not yet sent.
    clientOutput_t* out;
    std::size_t outLen;
    // Device-list lines written once until this record's list fits again: kept per record, so
    // a record whose list fits does not make another's be logged anew on every push.
    std::uint8_t listTrimmedLogged;    // a list that left devices out
    std::uint8_t listOverLimitLogged;  // a push too long even with the bound devices alone
    subscribeInfoNode_t* subscribeList;
    // Pending connections only: when it was accepted (monotonic milliseconds).
    std::int64_t acceptedAtMs;
    clientNode_t* next;
};

struct eventNode_t {
    std::int32_t eventID;
    std::time_t createTime;
    std::time_t lastReportTime;
    char eventType[17];
    char eventSource[129];
    eventNode_t* next;
};

// The running onboarding (1011): the client connection it answers and its deadline in
// seconds of the monotonic clock. Busy while the deadline has not passed.
struct configDeviceClient_t {
    int fd;
    std::uint64_t connGen;
    double deadline;
    std::uint8_t isSet;
};
struct localDeviceNode_t;
struct threadNode_t;
struct remoteDeviceListNode_t;

struct TevDaemonState {
    // Loop sockets: 1 or more open, 0 closed, negative when the last creation failed.
    int clientListenFd;
    int deviceUDPListenFd;
    int discoverFd;
    clientNode_t* clientList;
    // Connections that have not yet shown the channel key, newest first. Not clients: they
    // are served only their handshake, and one takes the client's place once it passes.
    clientNode_t* pendingClientList;
    eventNode_t* eventList;
    std::uint64_t nextConnGen;
    std::uint32_t daemonSN;  // serial numbers of request routes
    std::time_t lastSystemInfoTime;
    std::uint64_t passCount;
    configDeviceClient_t configDeviceClient;
    // Local network: the device table (newest first), records taken out of it that a walk
    // may still stand on, and the discovery cadence (sends since the last forced start).
    localDeviceNode_t* localDeviceList;
    localDeviceNode_t* localDeviceTail;  // the oldest record
    localDeviceNode_t* deletedLocalDevices;
    // The table's records by MAC (the list stays for walks in order), and the announcements
    // of new modules dropped (or let in in place of a record heard once) while the table was
    // full, logged once an interval.
    std::unordered_map<std::string, localDeviceNode_t*> localDeviceByMAC;
    // ... by did (a did may repeat: the newest record answers, as a walk from the head
    // would), the open sessions in table order (newest first), and the records queued for
    // the next upkeep (by MAC, so a record freed meanwhile is simply not found).
    std::unordered_map<std::string, std::vector<localDeviceNode_t*>> localDeviceByDid;
    std::map<std::uint64_t, localDeviceNode_t*, std::greater<std::uint64_t>> localSessions;
    std::vector<std::string> localUpkeepQueue;
    std::uint64_t localDeviceSeq;
    // What this run learned of each MAC heard on the LAN; outlives the table's records.
    LanIdentityBook lanIdentity;
    std::uint8_t lanIdentityHeldCheck;  // the book was told which MACs the daemon holds
    // The upkeep's last visit of the whole table: its second and the flags it ran under.
    std::time_t lastUpkeepWalk;
    int lastUpkeepFlags;
    std::uint8_t upkeepWalked;
    // Device-list pushes asked for (all clients, or the clients of these tokens); the loop
    // sends them at the end of a pass, at most once a pass.
    std::uint8_t deviceListPushAll;
    std::set<std::string> deviceListPushTokens;
    // Steady-clock microseconds: before this no further push goes out, and when the first of
    // the pending ones was noted (see the flush).
    std::int64_t nextDeviceListPushUs;
    std::int64_t deviceListPushNotedUs;
    // Someone but unknown senders and devices' status changes asked for the pending pushes
    // (see the flush).
    std::uint8_t deviceListPushAskedByKnown;
    // A device's status change asked for them: the first such device since the last push.
    std::uint8_t deviceListPushAskedByDevice;
    std::uint64_t deviceListPushDevice;
    // When the last list only unknown senders or devices' status changes asked for went out
    // (monotonic ms; see the flush).
    std::int64_t strangersListSentMs;
    std::uint8_t strangersListSent;
    std::uint32_t droppedNewDevices;
    std::uint32_t replacingNewDevices;
    std::time_t lastTableFullLog;
    std::uint32_t discoverSendCount;
    std::time_t lastDiscoverTime;
    std::uint8_t discoverSent;
    // Worker jobs, newest first.
    threadNode_t* threadList;
    // Cloud connection records (one per token and M2M host), newest first.
    remoteDeviceListNode_t* remoteDeviceList;
};

// The state of the current (or last) daemon run. Daemon thread only.
TevDaemonState& TevWifiSDKGetDaemonState();
// Zeroes the tables for a new run; the caller has freed them (deleteAllClientNode).
void TevWifiSDKResetDaemonState();

systemInfo_t* TevWifiSDKGetSystemInfo();
// Copies each text that is given (non-null) and keeps the others; fileCachePath loses a trailing "/".
void TevWifiSDKSetPhoneInfo(const char* phoneOS, const char* phoneOSVersion, const char* phoneID,
                            const char* phoneModel, const char* fileCachePath);

// The cloud endpoints a new client record starts with: ports 80/80/80/443 and the hosts of
// the settings TEV_SITE_DOMAIN, TEV_PUSH_DOMAIN and TEV_OPENAPI_DOMAIN (environment), with
// the product's defaults when unset.
cloudServiceInfo_t TevWifiSDKDefaultCloudServiceInfo();

// Copies src into a field of `size` bytes, always terminated.
void TevWifiSDKCopyText(char* dst, std::size_t size, const char* src);
#define TEV_COPY_FIELD(field, src) TevWifiSDKCopyText((field), sizeof(field), (src))
