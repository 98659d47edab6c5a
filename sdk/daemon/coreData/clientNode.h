#pragma once
// The client table (at most one record: the application's SDK client), its subscriptions,
// and the channel's frame reader and writer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coreData/daemonState.h"

struct cJSON;

// --- lookups ---
clientNode_t* TevWifiSDKGetClientList();
// The record whose current connection is fd (fd 1 or more), or nullptr.
clientNode_t* TevWifiSDKGetClientNodeByFd(int fd);
// First record whose token equals the text (33 bytes compared), or nullptr.
clientNode_t* TevWifiSDKGetClientNodeByToken(const char* token);
// The record whose current connection carries this generation number, or nullptr when that
// connection has since closed or been replaced. Use this to answer later.
clientNode_t* TevWifiSDKGetClientNodeByConnGen(std::uint64_t connGen);
// True when there is no record or some record is in the foreground.
bool TevWifiSDKIsAnyClientForeground();
// True when the record has handshaken and its current connection proved the channel key:
// only such a connection may be served or sent pushes.
bool TevWifiSDKIsClientAuthorized(const clientNode_t* client);

// --- connections waiting for their handshake ---
// A connection must show the channel key within this time or it is closed.
constexpr int TEV_PENDING_KEY_TIMEOUT_MS = 5000;
// At most this many wait at once; a new one pushes out the oldest.
constexpr int TEV_PENDING_MAX = 32;
void TevWifiSDKInsertPendingClient(int fd);
clientNode_t* TevWifiSDKGetPendingClientList();
// Closes and frees one pending connection.
void TevWifiSDKDropPendingClient(clientNode_t* pending);
// Closes those that waited longer than TEV_PENDING_KEY_TIMEOUT_MS.
void TevWifiSDKExpirePendingClients();
// The pending connection passed the keyed handshake: its socket becomes the client's
// connection (replacing the current one) and the pending record is freed. Returns the client.
clientNode_t* TevWifiSDKPromotePendingClient(clientNode_t* pending);

// --- records ---
void TevWifiSDKInsertClientNodeByFd(int fd);
// background -1 and null texts keep the stored values.
void TevWifiSDKUpdateClientNode(int fd, int background, const char* clientVersion, const char* daemonVersion,
                                const char* appID, const char* uid, const char* token);
// The same on a record, connected or not: the foreground mark must reach a record whose
// connection is closed, or the listener would never reopen for its reconnect.
void TevWifiSDKUpdateClientRecord(clientNode_t* client, int background, const char* clientVersion,
                                  const char* daemonVersion, const char* appID, const char* uid, const char* token);
// Closes the record's connection (after one last try to flush its output); the record stays.
void TevWifiSDKCloseClientConnection(clientNode_t* client);
void TevWifiSDKDeleteClientNode(clientNode_t* client);
// Frees every table of the daemon run (the stop, and the end after a failed select).
void deleteAllClientNode();

// --- subscriptions ---
int TevWifiSDKSubscribeDevice(int fd, const char* mac, const char* did);
int TevWifiSDKUnSubscribeDevice(int fd, const char* mac, const char* did);
void TevWifiSDKUnSubscribeAllDevices(int fd);
bool TevWifiSDKIsClientSubscribedDevice(int fd, const char* mac, const char* did);
void notifyDeviceSubscribeChangedToClient(int fd, const char* mac, const char* did, bool subscribed);

// --- frames ---
// Reads what the socket has now; returns the read state (TEV_READ_*).
int TevWifiSDKReadFromNonblockClient(clientNode_t* client);
// The complete frame's buffer: 4 header bytes, then the NUL-terminated body.
const unsigned char* TevWifiSDKClientFrame(const clientNode_t* client);

// A connection's output not yet sent, frame by frame. A push that only tells the newest state
// of something still waiting is replaced by its newer one: a device's status report (2006, not
// its transparent data), its online state (2003), a gateway's sub-device list (2002) and the
// device list (2001). So a device or gateway reporting or flipping faster than the client
// reads costs one frame of each, not a growing queue. A newer report or status is queued
// last, a newer list takes its waiting one's place; a replaced report's raised alerts and
// faults that the newer one does not raise are kept in the newer one.
// Transparent data is an event and never replaced: what waits of it is counted per device,
// and a device with more than TEV_TRANSPARENT_WAIT_LIMIT waiting is held back at its source
// (its session is not read, or its oldest broker frames are dropped, see the writers). It
// does not count towards the connection's output limit, so it never closes the channel.
struct clientOutput_t {
    struct frame_t {
        std::string bytes;  // 4-byte length, then the body
        std::string key;    // a replaceable push's TevWifiSDKReplaceableKey; else empty
        std::string transparentOf;  // the device's MAC for its transparent data; else empty
        std::vector<std::string> raised;  // a status report's raised alert and fault points
    };
    struct transparentWait_t {
        std::size_t bytes = 0;
        std::size_t frames = 0;
        std::uint64_t dropped = 0;  // frames dropped since its data last drained
    };
    std::deque<frame_t> frames;
    std::size_t headSent = 0;  // bytes of frames.front() already sent
    std::unordered_map<std::string, transparentWait_t> transparent;  // by device MAC
    std::size_t transparentBytes = 0;  // of outLen
};
// The head of a replaceable push's text that names what it replaces ("cmd" and the device's
// "mac", "did", "subdid" of a status report; "cmd", "mac" and "did" of a status change; for a
// sub-device list "cmd" and "centralDevice"; "cmd" alone for the device list), or empty for
// any other message.
std::string_view TevWifiSDKReplaceableKey(const char* text, std::size_t len);

// Writers. A frame is queued whole or not at all: what the socket does not take now stays in
// the record's output buffer and the loop sends it when the socket is writable, so a frame is
// never cut. A body over 65534 bytes is refused. A client whose unsent output would pass
// TEV_CLIENT_OUTPUT_LIMIT is closed (after replaceable pushes were replaced, see clientOutput_t).
// 0 when the frame is sent or queued, else -1.
// Without logSuccess only failures are logged (for callers that log the text themselves).
int TevWifiSDKWriteTextToClient(clientNode_t* client, const char* text, std::size_t len, bool logSuccess = true);
int TevWifiSDKWriteToClient(clientNode_t* client, const cJSON* object);

// What of one device's transparent data may wait in a client's output before the device is
// held back: about two hundred reports of a kilobyte, far more than a reading client lets wait.
constexpr std::size_t TEV_TRANSPARENT_WAIT_LIMIT = 256u * 1024u;
// Where a device's data came from, which decides how the device is held back.
enum class TevDeviceDataSource {
    Session,  // its LAN session: the session waits (TevWifiSDKIsDeviceDataHeld), nothing is dropped
    Broker,   // the broker link, shared by every device: its oldest waiting transparent frames go
};
// A device's push (2006 and the like) for the device `mac`: as TevWifiSDKWriteTextToClient,
// plus the transparent-data rules above. `raised`: a status report's raised alert and fault
// point names (as the decoder gives them), kept when a newer report replaces this one.
int TevWifiSDKWriteDeviceDataToClient(clientNode_t* client, const char* text, std::size_t len, const char* mac,
                                      TevDeviceDataSource source, const std::vector<std::string>* raised = nullptr);
// A batch of what devices sent, read in one go: their pushes wait in the outputs and go out
// together when the outermost batch ends (a loud device then costs a send a batch, not one a
// push). Any other frame written meanwhile goes at once, with what waits before it. Batches nest.
void TevWifiSDKBeginDeviceDataBatch();
void TevWifiSDKEndDeviceDataBatch();
// True when some client has more of the device's transparent data waiting than the bound:
// its session is not read until that drains.
bool TevWifiSDKIsDeviceDataHeld(const char* mac);
// True when the text is a report of transparent data (2006 whose "attrStatus" is {"binary": ...}).
bool TevWifiSDKIsTransparentReport(const char* text, std::size_t len);
// The same for the record whose current socket is fd. The caller keeps and frees the object.
int TevWifiSDKAckDataWriteToClient(int fd, const cJSON* object);
// Sends buffered output; 0 while the connection is usable, -1 when it was closed.
int TevWifiSDKFlushClientOutput(clientNode_t* client);
void ackToClient(int fd, int sn, int cmd, int errorCode);
void addCmdSnErrorCodeToJson(cJSON* object, int cmd, int sn, int errorCode);
