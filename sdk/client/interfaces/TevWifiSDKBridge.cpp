#include "interfaces/TevWifiSDKBridge.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#if __has_include("interfaces/TevWifiDevice.h") && __has_include("plugins/TevDeviceCache.h")
#include "interfaces/TevWifiDevice.h"
#include "plugins/TevDeviceCache.h"
#define TEV_BRIDGE_HAS_DEVICES 1
#endif

namespace {

std::mutex gEnvMutex;
TevWifiSDKEnvironment* gEnv = nullptr;
// Every table ever installed stays alive: a block on another thread may still use an old one.
std::vector<std::unique_ptr<TevWifiSDKEnvironment>>& allEnvs() {
    static auto* v = new std::vector<std::unique_ptr<TevWifiSDKEnvironment>>();
    return *v;
}

// Shared values kept here until the shared settings object is part of the build.
struct LocalSettings {
    std::mutex mu;
    std::atomic<bool> background{false};
    std::string appId, uid, token;
    std::atomic<long> logLevel{3};
};
LocalSettings& local() {
    static LocalSettings* s = new LocalSettings();
    return *s;
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

TevWifiSDKEnvironment tevDefaultWifiSDKEnvironment() {
    TevWifiSDKEnvironment e;
    e.isAppBackground = [] { return local().background.load(); };
    e.appId = [] {
        std::lock_guard<std::mutex> lk(local().mu);
        return local().appId;
    };
    e.setAppId = [](const std::string& id) {
        std::lock_guard<std::mutex> lk(local().mu);
        local().appId = id;
    };
    e.netStatus = [] { return 2L; };
    e.logLevel = [] { return local().logLevel.load(); };
    e.setLogLevel = [](long level) { local().logLevel = level; };
    e.storeUser = [](const std::string& uid, const std::string& token) {
        std::lock_guard<std::mutex> lk(local().mu);
        local().uid = uid;
        local().token = token;
    };
    e.openAPIHost = [] { return envOr("TEV_OPENAPI_HOST", "openapi.tevlora.com"); };
    e.openAPIPort = [] { return 80; };
    e.isDaemonStarted = [] { return false; };
    e.sendWithAppID = [](const std::string&) {};
    e.initChannel = [](long, const std::string&, std::function<void(bool)>) {};
    e.processErrorHandler = [](int, int, int) {};
    e.isInited = [] { return false; };
    e.daemonVersion = [] { return std::optional<std::string>(); };
    e.send = [](const tev::Value&) {};
    e.restartStatusDetection = [](TevWifiSDK*) {};
    e.setMessageCenterDelegate = [](TevWifiSDK&) {};
#ifdef TEV_BRIDGE_HAS_DEVICES
    e.deviceBrief = [](const std::shared_ptr<TevWifiDevice>& device) {
        TevDeviceBrief brief;
        if (device) {
            brief.mac = device->macAddress();
            brief.did = device->did();
            brief.productKey = device->productKey();
            brief.netStatus = static_cast<long>(device->netStatus());
        }
        return brief;
    };
    e.findDevice = [](const std::string& mac, const std::string& did) {
        return TevDeviceCache::getDeviceFromDict(tev::Value{{"mac", mac}, {"did", did}});
    };
#else
    // Without the device classes in the build no device object can exist.
    e.deviceBrief = [](const std::shared_ptr<TevWifiDevice>&) { return TevDeviceBrief(); };
    e.findDevice = [](const std::string&, const std::string&) { return std::shared_ptr<TevWifiDevice>(); };
#endif
    return e;
}

TevWifiSDKEnvironment& tevWifiSDKEnvironment() {
    std::lock_guard<std::mutex> lk(gEnvMutex);
    if (gEnv == nullptr) {
        allEnvs().push_back(std::make_unique<TevWifiSDKEnvironment>(tevDefaultWifiSDKEnvironment()));
        gEnv = allEnvs().back().get();
    }
    return *gEnv;
}

void tevSetWifiSDKEnvironment(std::optional<TevWifiSDKEnvironment> env) {
    std::lock_guard<std::mutex> lk(gEnvMutex);
    allEnvs().push_back(
        std::make_unique<TevWifiSDKEnvironment>(env ? std::move(*env) : tevDefaultWifiSDKEnvironment()));
    gEnv = allEnvs().back().get();
}
