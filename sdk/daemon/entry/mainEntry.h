#pragma once
// The daemon's entry and the calls the SDK client makes on it directly (not over the channel).
//
// Start: run mainEntry (or daemonMain) on a thread of its own, e.g. with TevWifiSDKCreateThread,
// which detaches it; mainEntry itself does not detach the calling thread, so a test may run it
// on a std::thread and join it. It returns after daemonStop (0), a failed select (0) or
// unusable options (-1). Options: "-fileCachePath DIR" (required), "-phoneOS", "-phoneOSVersion",
// "-phoneID", "-phoneModel", "-netDisable", "-netFree", "-internetReachable" ("true" or other),
// and "-channelKey KEY".
//
// Channel key: only a connection whose handshake 1001 carries "channelKey" equal to the
// process's key is served; any other frame on it is answered with 8002 and the connection is
// closed. The key is per process: set it before the start with TevWifiSDKSetChannelKey or the
// "-channelKey" option, or let the daemon generate a random one and read it with
// TevWifiSDKGetChannelKey (in-process only; it is never logged). Connect after
// TevWifiSDKWaitListenerReady says the listener on 127.0.0.1:20017 is bound.
#include <functional>
#include <string>
#include <string_view>

int mainEntry(int argc, char* argv[]);
int daemonMain(int argc, char* argv[]);
// Stops the loop after its current pass. Any thread.
void daemonStop(void);
// 1 background, 0 foreground; applied by the daemon thread at the start of its next pass.
void TevWifiSDKUpdateBackgroundToDaemon(int isBackground);
const char* TevWifiSDKGetDaemonVersion(void);
// Stores a level of 0 to 3; ignores any other value.
void TevWifiSDKSetLogPrintLevel(int level);
// (Re)initialises the daemon log for the cache folder; the log's result code.
int TevWifiSDKInitLog(const char* fileCachePath, int printLevel);
// The discovery socket's holder (daemon thread only).
int* TevWifiSDKGetDiscoverFd(void);

void TevWifiSDKSetChannelKey(const std::string& key);
// The key, generated (32 hex digits from the system's secure random source) on first use.
std::string TevWifiSDKGetChannelKey(void);
// Constant-time comparison with the process's key; a missing or empty key never matches.
bool TevWifiSDKCheckChannelKey(std::string_view key);
// True once the client listener is bound and listening (waits up to timeoutMs, real time).
bool TevWifiSDKWaitListenerReady(int timeoutMs);
// True while mainEntry runs its loop.
bool TevWifiSDKIsDaemonRunning(void);

// Test and diagnostics seam: called on the daemon thread at the end of every pass (before the
// stop is checked). Set it while the daemon is not running.
void TevWifiSDKSetLoopPassHook(std::function<void()> hook);
