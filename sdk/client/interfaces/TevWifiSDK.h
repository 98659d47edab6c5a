#pragma once
// The facade through which the application uses the device SDK. Every method returns at
// once; outcomes reach the delegate on the main queue (startWithAppID alone blocks, for the
// channel start and at most 0.5 s for the handshake).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TevValue.h"
#include "communication/TevMessageTargets.h"
#include "interfaces/TevWifiSDKDelegate.h"

class TevWifiSDK : public TevMessageCenterForTevWifiSDK {
public:
    static constexpr const char* kClientVersion = "02.16080518";

    static TevWifiSDK& sharedInstance();
    static void startWithAppID(const std::optional<std::string>& appID);
    static std::string getVersion();
    static void setLogLevel(std::int64_t level);
    // What stops the one-step provisioning engines on every onboarding result; installed by
    // the provisioning library (the client library does not link it).
    static void setOnboardingStopHandler(std::function<void()> handler);

    // The networks a device in access-point mode sees (request 1013); the answer arrives as
    // didGetSSIDList, then legacyDidGetSSIDList.
    void getSSIDList();

    std::shared_ptr<TevWifiSDKDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<TevWifiSDKDelegate>& delegate);
    std::string description() const;

    // The last delivered list without unavailable devices, filtered by specialProductKeys.
    TevWifiDeviceList deviceList() const;
    TevWifiDeviceList deviceListCache() const;
    void setSpecialProductKeys(std::optional<std::vector<std::string>> keys);
    std::optional<std::vector<std::string>> specialProductKeys() const;
    void setGroupSpecialProductKeys(std::optional<std::vector<std::string>> keys);
    std::optional<std::vector<std::string>> groupSpecialProductKeys() const;
    void setStartDate(std::optional<std::chrono::steady_clock::time_point> date);
    // 0 start running or never made, 1 handshake succeeded, 2 failed or not answered in time.
    int initStatus() const { return initStatus_.load(); }
    void setInitStatus(int status) { initStatus_.store(status); }
    // 0 becomes 2; a handshake outcome already stored stays.
    void markStartTimedOut() {
        int expected = 0;
        initStatus_.compare_exchange_strong(expected, 2);
    }

    // Result entry points: called from any thread; each hands one block to the main queue,
    // where the delegate (read again before every call) gets the newer form, then the older.
    void onDidSetDeviceOnboarding(long code, const std::optional<std::string>& ssid,
                                  const std::shared_ptr<TevWifiDevice>& device, const tev::Value& customInfo) override;
    void onDidGetSSIDList(long code, const TevWifiSSIDList& ssidList) override;
    void onDidDiscovered(long code, const std::optional<std::string>& errorMessage, const TevWifiDeviceList& deviceList) override;
    void onDidUpdateProduct(long code, const std::string& productKey, const std::string& updateUI) override;
    void onDidBindDevice(long code, const std::optional<std::string>& errorMessage,
                         const std::optional<std::string>& did) override;
    void onDidUnbindDevice(long code, const std::optional<std::string>& errorMessage,
                           const std::optional<std::string>& did) override;
    void onDidGetCaptchaCode(long code, const std::optional<std::string>& errorMessage, const std::string& token,
                             const std::string& captchaId, const std::string& captchaURL) override;
    void onDidVerifyPhoneSMSCode(long code, const std::optional<std::string>& errorMessage) override;
    void onDidRequestSendPhoneSMSCode(long code, const std::optional<std::string>& errorMessage,
                                      const std::string& token) override;
    void onDidRegisteredUser(long code, const std::optional<std::string>& errorMessage, const std::string& uid,
                             const std::string& token, const tev::Value& customInfo) override;
    void onDidUserLogin(long code, const std::optional<std::string>& errorMessage, const std::string& uid,
                        const std::string& token, const tev::Value& customInfo) override;
    void onDidChangeUserPassword(long code, const std::optional<std::string>& errorMessage) override;
    void onDidChangeUserInfo(long code, const std::optional<std::string>& errorMessage, const std::string& accountType) override;
    void onDidGetUserInfo(long code, const std::optional<std::string>& errorMessage,
                          const std::shared_ptr<TevUserInfo>& userInfo) override;
    void onDidTransAnonymousUser(long code, const std::optional<std::string>& errorMessage) override;
    void onDidNotifyEvent(const std::string& eventType, const std::string& eventSource, long eventID) override;
    void onDidGetCurrentCloudService(long code, const tev::Value& cloudServiceInfo) override;
    void onDidChannelIDBind(long code) override;
    void onDidChannelIDUnbind(long code) override;
    void onDidDisableLan(long code) override;
    void onDidUserLogout(long code, const std::string& errorMessage);
    void onDidGetGroups(long code, const TevWifiGroupList& groupList);

    TevWifiSDK(const TevWifiSDK&) = delete;
    TevWifiSDK& operator=(const TevWifiSDK&) = delete;

private:
    TevWifiSDK();
    friend struct TevWifiSDKMaker;

    // Writes the trace lines around one delegate call; skips a released delegate.
    template <class Call>
    void callDelegate(Call&& call);
    void traceReady();

    mutable std::mutex mutex_;
    std::weak_ptr<TevWifiSDKDelegate> delegate_;
    TevWifiDeviceList deviceListCache_;
    std::optional<std::vector<std::string>> specialProductKeys_;
    std::optional<std::vector<std::string>> groupSpecialProductKeys_;
    std::optional<std::chrono::steady_clock::time_point> startDate_;
    std::atomic<int> initStatus_{0};
};

// Keeps, in order, the devices that are not unavailable and, with a non-empty key list,
// whose product key is one of the keys.
TevWifiDeviceList tevFilterDevicesByProductKeys(const TevWifiDeviceList& list,
                                                const std::optional<std::vector<std::string>>& keys);

// Runs once, right after the shared facade object is made (SIGPIPE, message center, client
// log, group store).
void tevWifiSDKCreated(const std::shared_ptr<TevWifiSDK>& sdk);
// The phone id worked out by the first start ("" before it).
std::string tevWifiSDKPhoneId();
