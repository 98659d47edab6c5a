#pragma once
// What the message center and the channel hand their results to: the facade's result
// methods and the device cache. Both are built elsewhere; they plug in here through these
// two interfaces (the facade derives from TevMessageCenterForTevWifiSDK, the cache from
// TevMessageCenterForDeviceCache). Until they do, the pending defaults in
// pendingTargets.cpp stand in for them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TevValue.h"

class TevWifiDevice;
class TevWifiSSID;
class TevUserInfo;
using TevWifiDeviceList = std::vector<std::shared_ptr<TevWifiDevice>>;
using TevWifiSSIDList = std::vector<std::shared_ptr<TevWifiSSID>>;

// The facade's result entry points (each moves its work to the main queue itself).
class TevMessageCenterForTevWifiSDK {
public:
    virtual ~TevMessageCenterForTevWifiSDK() = default;
    virtual void onDidSetDeviceOnboarding(long, const std::optional<std::string>&, const std::shared_ptr<TevWifiDevice>&,
                                          const tev::Value&) {}
    virtual void onDidGetSSIDList(long, const TevWifiSSIDList&) {}
    virtual void onDidDiscovered(long, const std::optional<std::string>&, const TevWifiDeviceList&) {}
    virtual void onDidUpdateProduct(long, const std::string&, const std::string&) {}
    virtual void onDidBindDevice(long, const std::optional<std::string>&, const std::optional<std::string>&) {}
    virtual void onDidUnbindDevice(long, const std::optional<std::string>&, const std::optional<std::string>&) {}
    virtual void onDidGetCaptchaCode(long, const std::optional<std::string>&, const std::string&, const std::string&,
                                     const std::string&) {}
    virtual void onDidVerifyPhoneSMSCode(long, const std::optional<std::string>&) {}
    virtual void onDidRequestSendPhoneSMSCode(long, const std::optional<std::string>&, const std::string&) {}
    virtual void onDidRegisteredUser(long, const std::optional<std::string>&, const std::string&, const std::string&,
                                     const tev::Value&) {}
    virtual void onDidUserLogin(long, const std::optional<std::string>&, const std::string&, const std::string&,
                                const tev::Value&) {}
    virtual void onDidChangeUserPassword(long, const std::optional<std::string>&) {}
    virtual void onDidChangeUserInfo(long, const std::optional<std::string>&, const std::string&) {}
    virtual void onDidGetUserInfo(long, const std::optional<std::string>&, const std::shared_ptr<TevUserInfo>&) {}
    virtual void onDidTransAnonymousUser(long, const std::optional<std::string>&) {}
    virtual void onDidNotifyEvent(const std::string&, const std::string&, long) {}
    virtual void onDidGetCurrentCloudService(long, const tev::Value&) {}
    virtual void onDidChannelIDBind(long) {}
    virtual void onDidChannelIDUnbind(long) {}
    virtual void onDidDisableLan(long) {}
};

// The device cache as the message center and the channel use it.
class TevMessageCenterForDeviceCache {
public:
    virtual ~TevMessageCenterForDeviceCache() = default;
    virtual void addDevices(const tev::Value& devices) { (void)devices; }
    // Every known device (unavailable ones included).
    virtual TevWifiDeviceList devices() { return {}; }
    virtual void updateUI(const std::string& productKey, const std::string& ui) { (void)productKey, (void)ui; }
    virtual void pushEvents(const tev::Value& key, const tev::Value& event) { (void)key, (void)event; }
    virtual void pushProductEvents(const std::string& productKey, const tev::Value& event) {
        (void)productKey, (void)event;
    }
    virtual void pushDeviceEvents(const std::shared_ptr<TevWifiDevice>& device, const tev::Value& event) {
        (void)device, (void)event;
    }
    virtual std::shared_ptr<TevWifiDevice> getDeviceFromDict(const tev::Value& key) {
        (void)key;
        return nullptr;
    }
    virtual std::shared_ptr<TevWifiDevice> addDeviceWithoutCache(const tev::Value& message) {
        (void)message;
        return nullptr;
    }
    // {"mac", "did"} of the subscribed devices; nothing when there are none.
    virtual std::optional<tev::Value> subscribedDevices() { return std::nullopt; }
    // Fields of a device object the routing rules read.
    virtual long deviceNetStatus(const std::shared_ptr<TevWifiDevice>&) { return 0; }
    virtual std::string deviceIpAddress(const std::shared_ptr<TevWifiDevice>&) { return {}; }
    virtual bool deviceIsLAN(const std::shared_ptr<TevWifiDevice>&) { return false; }
};

// Pending targets: replaced by the facade, the device records and the device cache.
// A Wi-Fi network record from a 1014 entry (nothing when the entry gives none).
std::shared_ptr<TevWifiSSID> tevWifiSSIDWithDictionary(const tev::Value& entry);
// The user record of a successful 1070 reply.
std::shared_ptr<TevUserInfo> tevUserInfoWithReply(const tev::Value& message);
// The facade's log-level setter (it sends 1003 with the level).
void tevWifiSDKSetLogLevel(long level);
// The facade's status report 1005 after a successful handshake.
void tevWifiSDKOnUpdateStatus();
// The client log started again after a change of cloud endpoint.
void tevClientLogRestart();
// The facade's phone id and the documents folder, for the daemon's options.
std::string tevChannelPhoneId();
std::string tevChannelDocumentsDirectory();

// The device cache in force: the one set here, else the pending default.
std::shared_ptr<TevMessageCenterForDeviceCache> tevDeviceCacheTarget();
void tevSetDeviceCacheTarget(std::shared_ptr<TevMessageCenterForDeviceCache> cache);
