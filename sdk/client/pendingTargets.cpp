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

#include "plugins/TevKeychainRecorder.h"
#include "store/NSUserDefaults.h"

// Yields null for an entry the class refuses, so the result needs a check before use.
std::shared_ptr<TevWifiSSID> tevWifiSSIDWithDictionary(const tev::Value& entry) {
    return TevWifiSSID::initWithDictionary(entry);
}

std::shared_ptr<TevUserInfo> tevUserInfoWithReply(const tev::Value& message) { return TevUserInfo::fromReply(message); }

void tevWifiSDKSetLogLevel(long level) { TevWifiSDK::setLogLevel(level); }

// Derives the report from the stored status alone, without looking at the network name or probing
// the Internet. Status 2 gives netFree and internetReachable both true; status 1 gives
// internetReachable true but netFree false.
void tevWifiSDKOnUpdateStatus() {
    auto* common = TevCommonData::sharedInstance();
    // Read once, so the three flags derived from it agree even if another thread changes the
    // status meanwhile; the background flag is a separate read.
    long status = common->netStatus();
    tev::Value req = {{"cmd", 1005}, {"sn", 0}};
    req["netDisable"] = status == -1;
    req["background"] = common->isAppBackground();
    req["netFree"] = status == 2;
    req["internetReachable"] = status == 1 || status == 2;
    TevTCP::send(req);
}

void tevClientLogRestart() { tevClientLogReinit(); }

std::string tevChannelPhoneId() {
    return tevGetPhoneId();
}

std::string tevChannelDocumentsDirectory() {
    return tev::store::documentsDirectory().string();
}
