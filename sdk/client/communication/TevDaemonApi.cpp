/*
 * Gives callers a table of daemon calls: a copy of the installed table, or else a new one that
 * forwards to the daemon's functions. One lock guards both reading and replacing it.
 */
#include "communication/TevDaemonApi.h"

#include <mutex>

namespace {
std::mutex gMu;
TevDaemonApi* gApi = nullptr;
}  // namespace

TevDaemonApi tevRealDaemonApi() {
    TevDaemonApi api;
    api.mainEntry = [](int argc, char* argv[]) { return ::mainEntry(argc, argv); };
    api.daemonStop = [] { ::daemonStop(); };
    api.updateBackground = [](int bg) { ::TevWifiSDKUpdateBackgroundToDaemon(bg); };
    api.daemonVersion = [] {
        const char* v = ::TevWifiSDKGetDaemonVersion();
        return std::string(v ? v : "");
    };
    api.channelKey = [] { return ::TevWifiSDKGetChannelKey(); };
    api.waitListenerReady = [](int ms) { return ::TevWifiSDKWaitListenerReady(ms); };
    return api;
}

TevDaemonApi tevDaemonApi() {
    std::lock_guard<std::mutex> lk(gMu);
    // Returned by value, so a caller's copy stays usable after tevSetDaemonApi deletes the
    // original.
    if (gApi) return *gApi;
    return tevRealDaemonApi();
}

void tevSetDaemonApi(const TevDaemonApi* api) {
    std::lock_guard<std::mutex> lk(gMu);
    delete gApi;
    // A null pointer brings the real calls back.
    gApi = api ? new TevDaemonApi(*api) : nullptr;
}
