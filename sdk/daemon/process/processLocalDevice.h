#pragma once
// Local-network work of the daemon loop: discovery, the datagrams of the two UDP sockets,
// device sessions (login, keep-alive, frames) and the one-shot information queries.
// Everything but the worker bodies runs on the daemon thread.
#include <cstdint>
#include <functional>
#include <string>

#include "coreData/lanIdentity.h"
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
    // Only the passcode question: the answer is compared with the held passcode and the
    // connection closed, nothing more sent (several addresses name the MAC).
    uint8_t askOnly;
};
struct threadLoginDeviceOut_t {
    uint32_t errorCode;
    int32_t fd;
    char passcode[32 + 1];
    // The product key the module gave over TCP (its hardware information), "" when it did not.
    char productKey[32 + 1];
    // A passcode was held (the input's) and the module gave another one, or none: it is not
    // the purifier, and nothing was sent to it.
    uint8_t refused;
    // The hardware address the neighbour table named for the address after the connection
    // (as the book keys MACs), "" when it told nothing.
    char linkAddress[32 + 1];
    // askOnly: the peer gave the held passcode.
    uint8_t gave;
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
// The decisions on who a purifier is can be driven from a test on virtual time, no thread:
// the table's insert (TevWifiSDKInsertLocalDevice(record, ip), as a datagram does); the
// upkeep (TevWifiSDKAutoLoginLocalDevice(), with localDeviceLinks_t::startLoginWorker set, it
// hands each login job over instead of starting a thread: in->ip is where the login goes,
// in->passcode the passcode held, "" none; in->askOnly a job that only asks the passcode
// question (the test sets out->gave when the host gave in->passcode, out->refused when it gave
// another, neither when it did not answer; out->linkAddress what the neighbour table names, ""
// nothing); the job stays listed, so no second login of the
// MAC starts, until the test fills buf->outBuf and calls TevWifiSDKThreadHandBack(buf), after
// which TevWifiSDKApplyFinishedWorkers applies it); the login's passcode step
// (TevWifiSDKLoginWithProof, with the host's answers); the login's result
// (TevWifiSDKProcessLoginDeviceThreadResult: out->fd a socket of the test's own on success,
// out->passcode what the host gave, out->refused when it failed the proof); routing
// (TevWifiSDKLocalDeviceIsLocal for the LAN, else the broker).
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
// Whether a session socket's receive buffer is full enough that its peer waits to send.
bool TevWifiSDKReceiveBufferFull(int fd);
// Where a login of the record may go now, by the rule its logins follow (with a held passcode
// the proof and the address rule together, else the address rule): "" while nowhere. What else
// asks a record's module for its passcode asks there.
std::string TevWifiSDKLoginAddressOf(const localDeviceNode_t* node);
// Applies a login worker's result (buf: its threadLoginDeviceIn_t input and, once it has run,
// its threadLoginDeviceOut_t output; out->fd a connected socket on success). Daemon thread;
// needs no worker thread, so a test may hand it an output it made itself.
void TevWifiSDKProcessLoginDeviceThreadResult(threadShareBuf_t* buf);
// The product a new session works with. The module's own answer to the hardware question
// (moduleKey, "" when it gave none) first, then the cloud record binding the MAC and did
// (cloud, null when none); both confirm it. Else what the session's address named in its
// datagrams (named, null when nothing), but only while that address named one product:
// one that named two in this run (namedTwo) tells nothing, and the record's product
// (recordKey, recordType) is held, unconfirmed.
struct lanSessionProduct_t {
    char productKey[32 + 1];
    int32_t type;
    bool confirmed;
};
lanSessionProduct_t TevWifiSDKChooseSessionProduct(const char* moduleKey, const deviceInfo_t* cloud,
                                                   const lanIdentity_t* named, bool namedTwo, const char* recordKey,
                                                   int32_t recordType);
// Whether a write may be encoded with the session's product now: confirmed, or named by its
// address alone (the record then takes the one product that address names). 0, or the error
// a write is refused with (its line written) while the address names two and nothing confirms.
int TevWifiSDKSessionProductForWrite(localDeviceNode_t* node);
// The hardware question asked again in session while its product is unconfirmed: at most
// this many times, this many seconds apart.
constexpr int kLocalHardwareAsks = 5;
constexpr int kLocalHardwareAskSpacing = 6;

// The passcode step of a login, on whatever carries it (the worker's socket; a fake in tests).
// Every module is asked first (ask: 0x0006, fills answer, returns an error code). With a held
// passcode (non-empty `held`) the login (login: 0x0007 with the passcode, returns its error
// code) goes only when the answer is that passcode: a module giving another one is sent
// nothing more and *refused is set; one that gives no answer (a failed or silent connection) is
// sent nothing more either, but has refused nothing. Without one the answer is what the login
// carries.
// Returns the step's error code; `used` holds the passcode sent ("" when none was).
int TevWifiSDKLoginWithProof(const char* held, const std::function<int(char answer[33])>& ask,
                             const std::function<int(const char* passcode)>& login, char used[33], bool* refused);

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
// Seam of the workers' socket steps (the connect to a module, the wait for its answer): a test
// that drives the daemon's own decisions on virtual time puts fake hosts behind it. connect
// gives a connected socket or -1 with the error code set; waitReadable 1 once the socket is
// readable, 0 when timeoutMs passed. No seam (null), or a null member, uses the system.
struct lanWorkerSockets_t {
    int (*connect)(const char* ip, int* errorCode);
    int (*waitReadable)(int fd, int timeoutMs);
    // The hardware address the kernel's neighbour table holds for ip after our own connection, as the book keys MACs; 1 when known, 0 when the table tells nothing (loopback, routed peer).
    int (*linkAddress)(const char* ip, char mac[32 + 1]);
};
// The system's reading of the neighbour table (the seam's linkAddress when none is set).
int TevWifiSDKLinkAddressOf(const char* ip, char mac[32 + 1]);
void TevWifiSDKSetLanWorkerSockets(const lanWorkerSockets_t* sockets);
