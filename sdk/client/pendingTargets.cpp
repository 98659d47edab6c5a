// Pending targets of the message center and the channel: minimal stand-ins for the facade,
// the device records and the device cache, which are built elsewhere and replace these.
#include <cstdlib>
#include <mutex>

#include "communication/TevMessageTargets.h"
#include "communication/TevTCP.h"
#include "plugins/TevCommonData.h"

#if __has_include("store/NSUserDefaults.h")
#include "store/NSUserDefaults.h"
#define TEV_PENDING_HAS_STORE 1
#endif
#if __has_include("plugins/TevKeychainRecorder.h")
#include "plugins/TevKeychainRecorder.h"
#define TEV_PENDING_HAS_PHONE_ID 1
#endif

namespace {
std::mutex gCacheMu;
std::shared_ptr<TevMessageCenterForDeviceCache> gCache;
}  // namespace

std::shared_ptr<TevMessageCenterForDeviceCache> tevDeviceCacheTarget() {
    std::lock_guard<std::mutex> lk(gCacheMu);
    if (!gCache) gCache = std::make_shared<TevMessageCenterForDeviceCache>();
    return gCache;
}

void tevSetDeviceCacheTarget(std::shared_ptr<TevMessageCenterForDeviceCache> cache) {
    std::lock_guard<std::mutex> lk(gCacheMu);
    gCache = std::move(cache);
}

std::shared_ptr<TevWifiSSID> tevWifiSSIDWithDictionary(const tev::Value&) { return nullptr; }

std::shared_ptr<TevUserInfo> tevUserInfoWithReply(const tev::Value&) { return nullptr; }

void tevWifiSDKSetLogLevel(long level) {
    TevTCP::send(tev::Value{{"cmd", 1003}, {"sn", 0}, {"logPrintLevel", level}});
}

void tevWifiSDKOnUpdateStatus() {
    auto* common = TevCommonData::sharedInstance();
    long status = common->netStatus();
    tev::Value req = {{"cmd", 1005}, {"sn", 0}};
    req["netDisable"] = status == -1;
    req["background"] = common->isAppBackground();
    req["netFree"] = status == 2;
    req["internetReachable"] = status == 1 || status == 2;
    TevTCP::send(req);
}

void tevClientLogRestart() {}

std::string tevChannelPhoneId() {
#ifdef TEV_PENDING_HAS_PHONE_ID
    return tevGetPhoneId();
#else
    return {};
#endif
}

std::string tevChannelDocumentsDirectory() {
#ifdef TEV_PENDING_HAS_STORE
    return tev::store::documentsDirectory().string();
#else
    if (const char* d = std::getenv("TEV_DATA_DIR"); d && *d) return std::string(d) + "/Documents";
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/TevPurifier/Documents";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/TevPurifier/Documents";
    return {};
#endif
}
