#pragma once
// The daemon calls the channel makes directly (not over the channel), and one seam through
// which it makes them, so that tests can run a scripted daemon in its place.
#include <functional>
#include <string>

#include "entry/mainEntry.h"

struct TevDaemonApi {
    std::function<int(int argc, char* argv[])> mainEntry;
    std::function<void()> daemonStop;
    std::function<void(int isBackground)> updateBackground;
    std::function<std::string()> daemonVersion;
    // The per-process key the handshake must carry; obtained in-process only.
    std::function<std::string()> channelKey;
    // True once the daemon's listener on 127.0.0.1:20017 is bound (waits up to timeoutMs).
    std::function<bool(int timeoutMs)> waitListenerReady;
};

// The daemon in force: the real one unless a test installed another.
TevDaemonApi tevDaemonApi();
TevDaemonApi tevRealDaemonApi();
// Tests: replace the daemon; an empty table restores the real one.
void tevSetDaemonApi(const TevDaemonApi* api);
