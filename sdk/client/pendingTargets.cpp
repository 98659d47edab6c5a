// Pending targets of the message center and the channel: minimal stand-ins for the facade
// and the records built elsewhere, which replace these.
#include <cstdlib>
#include <mutex>

#include "communication/TevMessageTargets.h"
#include "communication/TevTCP.h"
#include "interfaces/TevUserInfo.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSSID.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevSDKClientLog.h"

#if __has_include("store/NSUserDefaults.h")
#include "store/NSUserDefaults.h"
#define TEV_PENDING_HAS_STORE 1
#endif
#if __has_include("plugins/TevKeychainRecorder.h")
#include "plugins/TevKeychainRecorder.h"
#define TEV_PENDING_HAS_PHONE_ID 1
#endif

std::shared_ptr<TevWifiSSID> tevWifiSSIDWithDictionary(const tev::Value& entry) {
    return TevWifiSSID::initWithDictionary(entry);
}

std::shared_ptr<TevUserInfo> tevUserInfoWithReply(const tev::Value& message) { return TevUserInfo::fromReply(message); }

void tevWifiSDKSetLogLevel(long level) { TevWifiSDK::setLogLevel(level); }

void tevWifiSDKOnUpdateStatus() { TevWifiSDK::sharedInstance().onUpdateStatus(); }

void tevClientLogRestart() { tevClientLogReinit(); }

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
