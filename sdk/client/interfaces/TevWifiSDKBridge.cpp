/*
 * Builds the table of callables through which the facade reaches settings, channel, message center
 * and devices, and keeps track of the table in force. The default table forwards each call to the
 * real classes when it is made, so it holds no copy of their state. A lookup creates that table on
 * first use, and an installation puts another in its place; both work under one mutex.
 */
#include "interfaces/TevWifiSDKBridge.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "communication/TevMessageCenter.h"
#include "communication/TevMessageTargets.h"
#include "communication/TevTCP.h"
#include "interfaces/TevWifiSDK.h"
#include "plugins/TevCommonData.h"

#include "interfaces/TevWifiDevice.h"

namespace {

// Guards gEnv and the list in allEnvs(), which has no lock of its own and must be called with this
// mutex held. It does not cover calls made through a table.
std::mutex gEnvMutex;
TevWifiSDKEnvironment* gEnv = nullptr;
// Every table ever installed stays alive: a block on another thread may still use an old one.
std::vector<std::unique_ptr<TevWifiSDKEnvironment>>& allEnvs() {
    // Allocated with new and never deleted, so the tables also outlive static destruction, when
    // other threads may still be calling through them.
    static auto* v = new std::vector<std::unique_ptr<TevWifiSDKEnvironment>>();
    return *v;
}

TevCommonData& common() { return *TevCommonData::sharedInstance(); }

}  // namespace

TevWifiSDKEnvironment tevDefaultWifiSDKEnvironment() {
    TevWifiSDKEnvironment e;
    e.isAppBackground = [] { return common().isAppBackground(); };
    e.appId = [] { return common().appId().value_or(""); };
    e.setAppId = [](const std::string& id) { common().setAppId(id); };
    e.netStatus = [] { return common().netStatus(); };
    e.logLevel = [] { return common().logLevel(); };
    e.setLogLevel = [](long level) { common().setLogLevel(level); };
    e.storeUser = [](const std::string& uid, const std::string& token) {
        common().setUid(uid);
        common().setToken(token);
    };
    // The domain falls back to the built-in default only when none is stored; a stored empty text
    // would be used as it is.
    e.openAPIHost = [] { return common().openAPIDomain().value_or(TevCommonData::defaultOpenAPIDomain()); };
    e.openAPIPort = [] { return static_cast<int>(common().openAPIPort()); };
    e.isDaemonStarted = [] { return TevTCP::isDaemonStarted(); };
    e.sendWithAppID = [](const std::string& id) { TevTCP::sendWithAppID(id); };
    e.initChannel = [](long net, const std::string& id, std::function<void(bool)> done) {
        TevTCP::initWithNetStatus(net, id, std::move(done));
    };
    e.processErrorHandler = [](int cmd, int sn, int code) {
        TevTCP::processErrorHandler(cmd, static_cast<std::uint64_t>(sn), code);
    };
    e.isInited = [] { return TevTCP::isInited(); };
    e.daemonVersion = [] { return TevTCP::getDaemonVersion(); };
    e.send = [](const tev::Value& request) { TevTCP::send(request); };
    // Network-status detection is not part of this build yet; the start runs without it.
    e.restartStatusDetection = [](TevWifiSDK*) {};
    e.setMessageCenterDelegate = [](const std::shared_ptr<TevWifiSDK>& sdk) {
        TevMessageCenter::sharedInstance();
        TevMessageCenter::setTevWifiSDKDelegate(sdk);
    };
    e.deviceBrief = [](const std::shared_ptr<TevWifiDevice>& device) {
        // A null device gives a brief with empty texts and network status 0, so callers need no
        // null test of their own.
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
        return tevDeviceCacheTarget()->getDeviceFromDict(tev::Value{{"mac", mac}, {"did", did}});
    };
    return e;
}

// The reference stays usable after the lock is released because tables are never freed. It does
// not follow a later replacement, so code that should see a new table must call this again instead
// of keeping the reference.
TevWifiSDKEnvironment& tevWifiSDKEnvironment() {
    std::lock_guard<std::mutex> lk(gEnvMutex);
    if (gEnv == nullptr) {
        allEnvs().push_back(std::make_unique<TevWifiSDKEnvironment>(tevDefaultWifiSDKEnvironment()));
        gEnv = allEnvs().back().get();
    }
    return *gEnv;
}

// Appends and then repoints, leaving the earlier table untouched. Each call adds an entry that is
// never removed, even when nullopt restores the defaults.
void tevSetWifiSDKEnvironment(std::optional<TevWifiSDKEnvironment> env) {
    std::lock_guard<std::mutex> lk(gEnvMutex);
    allEnvs().push_back(
        std::make_unique<TevWifiSDKEnvironment>(env ? std::move(*env) : tevDefaultWifiSDKEnvironment()));
    gEnv = allEnvs().back().get();
}
