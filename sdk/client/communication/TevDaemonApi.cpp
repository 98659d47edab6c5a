#include "communication/TevDaemonApi.h"

#include <mutex>

namespace {
std::mutex gMu;
TevDaemonApi* gApi = nullptr;
}  // namespace

#ifndef TEV_CLIENT_HAS_DAEMON_ENTRY
// Until the daemon's entry is part of the build there is no daemon to start: the entry
// returns at once and nothing ever listens.
int mainEntry(int, char*[]) { return -1; }
void daemonStop(void) {}
void TevWifiSDKUpdateBackgroundToDaemon(int) {}
const char* TevWifiSDKGetDaemonVersion(void) { return "02.16080311"; }
std::string TevWifiSDKGetChannelKey(void) { return {}; }
bool TevWifiSDKWaitListenerReady(int) { return false; }
#endif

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
    if (gApi) return *gApi;
    return tevRealDaemonApi();
}

void tevSetDaemonApi(const TevDaemonApi* api) {
    std::lock_guard<std::mutex> lk(gMu);
    delete gApi;
    gApi = api ? new TevDaemonApi(*api) : nullptr;
}
