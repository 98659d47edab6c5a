#pragma once
// Local-network work of the daemon loop: discovery, the datagrams of the two UDP sockets,
// device sessions (login, keep-alive, frames) and the one-shot information queries.
// Everything but the worker bodies runs on the daemon thread.
#include <cstdint>

#include "coreData/localDevice.h"
#include "coreData/threadShare.h"
#include "tool/TevFdReadiness.h"

// Seconds of the session rules.
constexpr int kLocalKeepAliveInterval = 4;
constexpr int kLocalSessionSilence = 14;
// Frames one session may give in one pass of the loop.
constexpr int kLocalFramesPerPass = 64;
constexpr int kLocalUDPSilence = 60;
constexpr int kLocalConnectTimeout = 5;
// Receive buffer the loop asks for its UDP sockets when it makes them, so a burst of answers
// waits there instead of being dropped.
constexpr int kLocalDiscoverRecvBuffer = 1 << 20;

struct threadLoginDeviceIn_t {
    uint32_t type;
    char ip[128 + 1];
    char mac[32 + 1];
    char did[22 + 1];
    char productKey[32 + 1];  // the one the module was discovered with
    char passcode[32 + 1];
};
struct threadLoginDeviceOut_t {
    uint32_t errorCode;
    int32_t fd;
    char passcode[32 + 1];
    // The product key the module gave over TCP (its hardware information), "" when it did not.
    char productKey[32 + 1];
};
struct threadGetDeviceHardwareInfoIn_t {
    uint32_t daemonSN;
    char ip[128 + 1];
    char mac[32 + 1];
};
struct threadGetDeviceHardwareInfoOut_t {
    uint32_t errorCode;
    char wifiHardVersion[8 + 1];
    char wifiSoftVersion[8 + 1];
    char mcuHardVersion[8 + 1];
    char mcuSoftVersion[8 + 1];
    char businessProtocolVersion[8 + 1];
    char wifiFirmwareId[8 + 1];
    char wifiFirmwareVer[36 + 1];
    char productKey[32 + 1];
};
struct threadExitProductTestModeIn_t {
    uint32_t daemonSN;
    char ip[128 + 1];
    char mac[32 + 1];
};
struct threadExitProductTestModeOut_t {
    uint32_t errorCode;
};

// --- discovery and datagrams (loop) ---
void TevWifiSDKAutoDiscoverDevice(int* discoverFd, int force);
// Reads and handles one datagram; on a failed receive closes the socket and zeroes *fd.
void TevWifiSDKProcessDataFromDeviceUDPFd(int* fd);
// Datagrams the loop takes from each UDP socket in one pass. All modules answer a broadcast
// within a few milliseconds; at one datagram a pass the loop falls behind the burst and the
// socket drops answers. A bound keeps a pass short for the clients and sessions.
constexpr int kLocalUDPDatagramsPerPass = 64;
// Reads and handles up to maxDatagrams datagrams of a socket select found readable, stopping
// early once it is empty; the first failed receive closes it as above. The count handled.
int TevWifiSDKDrainDeviceUDPFd(int* fd, int maxDatagrams);
void setConfigThreadSuccess(const deviceInfo_t* deviceInfo, const char* ip);
void notifyConfigDeviceSuccess(const deviceInfo_t* deviceInfo);

// --- sessions (loop) ---
// Per-pass upkeep: logins, keep-alive, serial-number probe, silence and removal rules.
void TevWifiSDKAutoLoginLocalDevice(void);
// The loop's session step: reads every session the pass's wait found readable; a bounded
// batch of frames of each a pass.
void TevWifiSDKProcessLocalDevice(const TevFdReadiness* ready);
// Every session the loop reads (all but those held back for their client) is watched.
void TevWifiSDKAddLocalDeviceFdsToSet(TevFdReadiness* ready);
// Read state (0 to 5) of the session's frame reader. A bounded amount of work a call: stray
// bytes before a version field are dropped in bulk (one log line with their count), and a
// session sending more than kLocalDeviceJunkLimit of them in a window ends with state 4.
int TevWifiSDKReadFromNonblockDevice(localDeviceNode_t* node);
// Drops a partly read frame (buffers freed, counters cleared).
void TevWifiSDKResetDeviceReader(localDeviceNode_t* node);
void TevWifiSDKProcessDataFromDevice(localDeviceNode_t* node, uint32_t len, const unsigned char* frame);
bool TevWifiSDKIsLoginThreadRunning(const char* mac);
void TevWifiSDKProcessLoginDeviceThreadResult(threadShareBuf_t* buf);

// --- information queries (loop) ---
int TevWifiSDKProcessGetDeviceHardwareInfo(int clientFd, int clientSn, const char* mac);
int TevWifiSDKProcessExitProductTestMode(int clientFd, int clientSn, const char* mac);
void TevWifiSDKProcessGetDeviceHardwareInfoThreadResult(threadShareBuf_t* buf);
void TevWifiSDKProcessExitProductTestModeThreadResult(threadShareBuf_t* buf);

// --- workers (detached threads; they touch only their own job) ---
void* threadProcessLoginLocalDevice(void* arg);
void* threadProcessGetHardwareFromLocalDevice(void* arg);
void* threadProcessExitProductTestMode(void* arg);
// Connects, asks the passcode, closes. Returns 0 or the error code (also in *errorCode).
int TevWifiSDKGetPasscodeFromLocalDevice(const char* ip, char* passcode, int* errorCode);
