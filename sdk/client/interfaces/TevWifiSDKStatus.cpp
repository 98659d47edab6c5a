// What the facade does with the results of network-status detection: it keeps them in the
// shared settings and tells the daemon with the status report 1005.
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiUtility.h"

void TevWifiSDK::onUpdateStatus() {
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    const long status = env.netStatus();
    const bool background = env.isAppBackground();
    tev::Value req = {{"cmd", 1005}, {"sn", 0}};
    if (status == TevNetworkReachabilityStatusUnknown || status == TevNetworkReachabilityStatusNotReachable) {
        req["netDisable"] = true;
        req["background"] = background;
        req["netFree"] = false;
        req["internetReachable"] = false;
    } else {
        const bool wifi = status == TevNetworkReachabilityStatusReachableViaWiFi;
        bool free = false;
        if (wifi) {
            std::optional<std::string> ssid = tevGetCurrentSSID();
            free = !tevIsCarrierSSID(ssid ? ssid->c_str() : nullptr);
        } else {
            TEV_CLIENT_LOG_DEBUG("network is mobile data");
        }
        req["netDisable"] = false;
        req["background"] = background;
        req["netFree"] = free;
        req["internetReachable"] = wifi ? env.isWANReachable() : status == TevNetworkReachabilityStatusReachableViaWWAN;
    }
    env.send(req);
}

void TevWifiSDK::applicationStatusChanged(long status) {
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    if (status == TevApplicationDidEnterBackground) {
        if (!env.isAppBackground()) {
            env.setAppBackground(true);
            onUpdateStatus();
        }
        return;
    }
    if (status != TevApplicationWillEnterForeground) return;
    env.restartStatusDetection(this);
    // Creates the channel only when it is gone; its completion alone sets the outcome.
    env.initChannel(env.netStatus(), env.appId(),
                    [](bool ok) { TevWifiSDK::sharedInstance().setInitStatus(ok ? 1 : 2); });
    if (env.isAppBackground()) {
        env.setAppBackground(false);
        onUpdateStatus();
    }
}

void TevWifiSDK::networkStatusChanged(long status, bool isNetworkSwitch) {
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    // The status is kept even before the handshake, so the report that follows a successful
    // handshake carries the current network; only the reports wait for the channel.
    if (isNetworkSwitch) {
        env.setNetStatus(TevNetworkReachabilityStatusUnknown);
        if (env.isInited()) onUpdateStatus();
    }
    env.setNetStatus(status);
    if (env.isInited()) onUpdateStatus();
}
