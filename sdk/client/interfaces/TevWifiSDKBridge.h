#pragma once
// What the facade needs from the rest of the client (shared settings, channel, status
// detection, message center, device objects and cache), gathered in one replaceable table.
// The defaults call the real classes; start-up tests install a table of their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TevValue.h"

class TevWifiDevice;
class TevWifiSDK;

struct TevDeviceBrief {
    std::string mac, did, productKey;
    long netStatus = 0;
};

struct TevWifiSDKEnvironment {
    // Shared settings.
    std::function<bool()> isAppBackground;
    std::function<std::string()> appId;
    std::function<void(const std::string&)> setAppId;
    std::function<long()> netStatus;
    std::function<long()> logLevel;
    std::function<void(long)> setLogLevel;
    std::function<void(const std::string& uid, const std::string& token)> storeUser;
    std::function<std::string()> openAPIHost;
    std::function<int()> openAPIPort;
    // Channel.
    std::function<bool()> isDaemonStarted;
    std::function<void(const std::string& appId)> sendWithAppID;
    // Creates the channel when none exists; the completion runs once with the handshake's
    // outcome, or never when a channel object already exists.
    std::function<void(long netStatus, const std::string& appId, std::function<void(bool)> completion)> initChannel;
    std::function<void(int cmd, int sn, int code)> processErrorHandler;
    std::function<bool()> isInited;
    std::function<std::optional<std::string>()> daemonVersion;
    std::function<void(const tev::Value& request)> send;
    // With a time-out of its own (seconds, none: the default) and a custom info the reply
    // brings back.
    std::function<void(const tev::Value& request, std::optional<double> timeout, const tev::Value& customInfo)>
        sendWithTimeout;
    // Status detection and message center.
    std::function<void(TevWifiSDK*)> restartStatusDetection;  // nullptr: stop only
    // Stored network status (TevCommonData) and the status detection's Internet view.
    std::function<void(long)> setNetStatus;
    std::function<void(bool)> setAppBackground;
    std::function<bool()> isWANReachable;
    std::function<void(const std::shared_ptr<TevWifiSDK>&)> setMessageCenterDelegate;
    // Devices.
    std::function<TevDeviceBrief(const std::shared_ptr<TevWifiDevice>&)> deviceBrief;
    std::function<std::shared_ptr<TevWifiDevice>(const std::string& mac, const std::string& did)> findDevice;
};

// The table in force (the real one unless a test installed another).
TevWifiSDKEnvironment& tevWifiSDKEnvironment();
// Replaces the table (tests); an empty optional restores the real one.
void tevSetWifiSDKEnvironment(std::optional<TevWifiSDKEnvironment> env);
TevWifiSDKEnvironment tevDefaultWifiSDKEnvironment();

inline TevDeviceBrief tevBridgeDeviceBrief(const std::shared_ptr<TevWifiDevice>& device) {
    return tevWifiSDKEnvironment().deviceBrief(device);
}
inline std::shared_ptr<TevWifiDevice> tevBridgeFindDevice(const std::string& mac, const std::string& did) {
    return tevWifiSDKEnvironment().findDevice(mac, did);
}
inline void tevBridgeStoreUser(const std::string& uid, const std::string& token) {
    tevWifiSDKEnvironment().storeUser(uid, token);
}
inline std::string tevBridgeAppId() { return tevWifiSDKEnvironment().appId(); }
