#pragma once
// The application's handle to one device. Made only by the device cache from the daemon's
// device-list entries, updated in place by later entries and device events, and kept for the
// life of the process. Requests become channel messages; every result comes back through the
// device's weak delegate on the main queue, the newer form first, then the older one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TevValue.h"
#include "interfaces/TevDeviceSupport.h"
#include "interfaces/TevWifiDeviceData.h"

namespace tev::dispatch {
class Semaphore;
}

enum TevWifiDeviceNetStatus : std::int64_t {
    TevDeviceOffline = 0,
    TevDeviceOnline = 1,
    TevDeviceControlled = 2,
    TevDeviceUnavailable = 3,
};

enum TevWifiDeviceType : std::int64_t {
    TevDeviceNormal = 0,
    TevDeviceCenterControl = 1,
};

class TevWifiDevice;
using TevWifiDeviceRef = std::shared_ptr<TevWifiDevice>;

// Every method is optional; all calls arrive on the main queue.
class TevWifiDeviceDelegate {
public:
    virtual ~TevWifiDeviceDelegate() = default;
    virtual void didSetSubscribe(const TevWifiDeviceRef& device, const TevError& error, bool isSubscribed) {
        (void)device, (void)error, (void)isSubscribed;
    }
    virtual void didReceiveData(const TevWifiDeviceRef& device, const TevError& error, const tev::Value& data,
                                std::int64_t sn) {
        (void)device, (void)error, (void)data, (void)sn;
    }
    virtual void legacyDidReceiveData(const TevWifiDeviceRef& device, const tev::Value& data, int result) {
        (void)device, (void)data, (void)result;
    }
    virtual void didSetCustomInfo(const TevWifiDeviceRef& device, const TevError& error) { (void)device, (void)error; }
    virtual void didGetHardwareInfo(const TevWifiDeviceRef& device, const TevError& error,
                                    const tev::Value& hardwareInfo) {
        (void)device, (void)error, (void)hardwareInfo;
    }
    virtual void didQueryHardwareInfo(const TevWifiDeviceRef& device, const tev::Value& hardwareInfo) {
        (void)device, (void)hardwareInfo;
    }
    virtual void ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef& device, int result) { (void)device, (void)result; }
    virtual void didLogin(const TevWifiDeviceRef& device, int result) { (void)device, (void)result; }
    virtual void didDeviceIsOnline(const TevWifiDeviceRef& device, bool isOnline) { (void)device, (void)isOnline; }
    virtual void didUpdateNetStatus(const TevWifiDeviceRef& device, TevWifiDeviceNetStatus netStatus) {
        (void)device, (void)netStatus;
    }
    virtual void didExitProductionTesting(const TevWifiDeviceRef& device, const TevError& error) {
        (void)device, (void)error;
    }
};

class TevWifiDevice : public std::enable_shared_from_this<TevWifiDevice> {
public:
    // A device from a device-list entry; nothing for an entry without "mac".
    static TevWifiDeviceRef initWithDict(const tev::Value& entry);
    virtual ~TevWifiDevice();
    TevWifiDevice(const TevWifiDevice&) = delete;
    TevWifiDevice& operator=(const TevWifiDevice&) = delete;

    virtual std::string description() const;
    // Takes in a device-list entry or a device event (reply, push, unavailable mark).
    virtual void applyEvents(const tev::Value& event);

    std::string macAddress() const { return text(macAddress_); }
    std::string did() const { return text(did_); }
    std::string ipAddress() const { return text(ipAddress_); }
    std::string productKey() const { return text(productKey_); }
    std::string productName() const { return text(productName_); }
    std::string remark() const { return text(remark_); }
    std::string alias() const { return text(alias_); }
    std::string passcode() const { return {}; }
    bool isLAN() const { return isLAN_.load(); }
    bool isBind() const { return isBind_.load(); }
    bool isBind(const std::string& uid) const;
    bool isDisabled() const { return isDisabled_.load(); }
    bool isProductDefined() const { return isProductDefined_.load(); }
    TevWifiDeviceType productType() const { return static_cast<TevWifiDeviceType>(productType_.load()); }
    TevWifiDeviceType type() const { return productType(); }
    TevWifiDeviceNetStatus netStatus() const { return static_cast<TevWifiDeviceNetStatus>(netStatus_.load()); }
    bool isOnline() const;
    // A device the user released reads as given up at once, not when the daemon's list says so.
    bool isConnected() const { return netStatus() == TevDeviceControlled && !releasedByUser_; }
    bool isSubscribed() const { return isSubscribed_.load(); }
    bool isLogining() const;
    std::optional<std::string> productFilePath() const;
    std::optional<std::string> productUI() const;

    std::shared_ptr<TevWifiDeviceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TevWifiDeviceDelegate> delegate);

    // Requests.
    void setSubscribe(bool subscribe);
    void getHardwareInfo();
    virtual void getDeviceStatus();
    void exitProductionTesting();
    virtual void write(const tev::Value& data, std::int64_t sn);
    void setCustomInfo(const std::optional<std::string>& remark, const std::optional<std::string>& alias);
    // The older write dictionary ("cmd" and "entity0").
    virtual void write(const tev::Value& legacyData);
    void disconnect();
    void login(const std::string& uid, const std::string& token);

    // Adds the sub-device id to a request (sub-devices only).
    virtual void mergeMessageWithSubDevice(tev::Value& message) const { (void)message; }
    virtual bool isSubDevice() const { return false; }

    // Result entry points (each moves the delegate call to the main queue).
    void onDidUpdateNetStatus(TevWifiDeviceNetStatus status);
    void onDidUpdateOnlineStatus(bool isOnline);
    void onDidSubscribed(long result);
    void onDidLogin(long result);
    void onDidUnSubscribed(long result);
    void onDidDisconnected(long result);
    void onDidRecvData(long result, std::int64_t sn, tev::Value decoded, bool isStatusReport);
    void onDidQueryHardwareInfo(long result, const tev::Value& hardwareInfo);
    void onDidExitProductionTesting(long result);
    void onDidSetCustomInfo(long result, const std::optional<std::string>& errorMessage);

    // The net status of a "netStatus" text.
    static TevWifiDeviceNetStatus netStatusFromText(const std::string& text);
    // The compatibility login's waits (10 s on the local network, 30 s otherwise).
    static constexpr int kLanLoginWait = 10;
    static constexpr int kRemoteLoginWait = 30;

protected:
    TevWifiDevice() = default;
    // Fields of a new object, then the entry applied as an event.
    virtual void initFields(const tev::Value& entry);
    virtual const char* className() const { return "TevWifiDevice"; }
    // The device event itself (the steps shared by every kind of device).
    void applyDeviceEvents(const tev::Value& event);

private:
    struct Text {
        mutable std::mutex mu;
        std::string value;
    };
    static std::string text(const Text& t);
    static void setText(Text& t, std::string v);

    void sendSubscribeMessage(bool subscribe);
    // A release of the user's is on its way to the daemon or its answer on the way back.
    bool releaseInFlight() const;
    void subscribeWithCompatibleMode(bool compatible);
    void unsubscribeWithCompatibleMode(bool compatible);
    bool sendIfReady(tev::Value message, std::optional<double> timeout);
    tev::Value deviceMessage(long cmd) const;
    double dataTimeout() const { return isLAN() ? 4 : 20; }
    // Ends the waiting login of generation `gen` (any when 0); false when none waits.
    bool finishLogin(std::uint64_t gen, long result);
    void loginWaitEnded(std::uint64_t gen);
    void reportLogin(long result);
    template <class F>
    void toMain(F&& call);
    void readProductFile();
    struct PendingState;
    std::shared_ptr<PendingState> waitingState();  // under mainMu_
    void postState(std::shared_ptr<PendingState> state);
    void deliverReport(tev::Value decoded);
    void deliverStatus(bool disconnected, bool changed, TevWifiDeviceNetStatus status, bool online);
    void deliverData(long result, std::int64_t sn, tev::Value decoded, bool isStatusReport);

    Text macAddress_, did_, ipAddress_, productKey_, productName_, remark_, alias_;
    std::atomic<bool> isLAN_{false}, isBind_{false}, isDisabled_{true}, isProductDefined_{false};
    std::atomic<std::int64_t> productType_{0};
    std::atomic<std::int64_t> netStatus_{TevDeviceUnavailable};
    std::atomic<bool> isSubscribed_{false};
    // A device list took control away before the status change that tells it was handled
    // (the change waited behind the list, or came after it): that change is the disconnect.
    std::atomic<bool> controlTakenUntold_{false};
    // The user gave up control (1031): the list that follows took nothing untold.
    std::atomic<bool> releasedByUser_{false};
    // Releases sent and not yet answered (each gets one 1032: answer, time-out or error), and
    // when the last was sent: a status change that comes before the daemon took the release
    // was sent before it and tells nothing of after it.
    std::atomic<int> releasesUnanswered_{0};
    std::atomic<std::int64_t> lastReleaseMs_{0};

    mutable std::mutex productMu_;
    std::optional<std::string> productFilePath_;
    std::shared_ptr<const std::string> productUI_;  // the file's text, shared with the file cache

    // The compatibility login: the generation tells a login's own wait from a later login's.
    mutable std::mutex loginMu_;
    bool isLogining_ = false;
    std::uint64_t loginGeneration_ = 0;
    std::shared_ptr<tev::dispatch::Semaphore> loginSemaphore_;

    mutable std::mutex delegateMu_;
    std::weak_ptr<TevWifiDeviceDelegate> delegate_;

    // The hand-off to the main queue: how many blocks this device posted, and its state
    // (report, status change) whose block still waits there (a newer one takes its place
    // while no other block of this device was posted after it).
    std::mutex mainMu_;
    std::uint64_t mainPosted_ = 0;
    std::uint64_t pendingSeq_ = 0;
    std::shared_ptr<PendingState> pendingState_;
};
