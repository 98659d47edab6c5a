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

class TevUserInfo;

// Account kinds of registration, password reset, user information and conversion.
enum TevUserAccountType : std::int64_t {
    TevUserNormal = 0,  // "username"
    TevUserPhone = 1,   // "phone" (needs an SMS code)
    TevUserEmail = 2,   // "email"
};

// Accounts of other services a user may sign in with.
enum TevThirdAccountType : std::int64_t {
    TevThirdBAIDU = 0,   // "baidu"
    TevThirdSINA = 1,    // "sina"
    TevThirdQQ = 2,      // "qq"
    TevThirdWeChat = 3,  // "wechat"
};

// How onboarding hands the home network to a new module; any value but 0 is one-step.
enum TevWifiConfigureMode : std::int64_t {
    TevWifiSoftAP = 0,
    TevWifiSkyjoin = 1,
};

// Module type numbers of one-step onboarding.
enum TevWifiNuvantType : std::int64_t {
    TevNuvantMXCHIP = 0,
    TevNuvantHF = 1,
    TevNuvantRTK = 2,
    TevNuvantWM = 3,
    TevNuvantESP = 4,
    TevNuvantQCA = 5,
    TevNuvantTI = 6,
    TevNuvantFSK = 7,
    TevNuvantMXCHIP3 = 8,
    TevNuvantBL = 9,
};

// Push services the phone may register with.
enum TevPushType : std::int64_t {
    TevPushBaidu = 0,    // "baidu"
    TevPushJiguang = 1,  // "jiguang"
};

// The life-cycle notices status detection passes on.
enum TevApplicationStatus : long {
    TevApplicationWillEnterForeground = 1,
    TevApplicationWillResignActive = 2,
    TevApplicationDidEnterBackground = 3,
    TevApplicationDidBecomeActive = 4,
};

// What the facade receives from network-status detection.
class TevStatusDetectionDelegate {
public:
    virtual ~TevStatusDetectionDelegate() = default;
    virtual void applicationStatusChanged(long status) = 0;
    virtual void networkStatusChanged(long status, bool isNetworkSwitch) = 0;
};

// Texts that may be absent: std::nullopt is absent; "" is given but empty. Both count as
// empty for the argument checks; only a given text is sent.
using TevText = std::optional<std::string>;

class TevWifiSDK : public TevMessageCenterForTevWifiSDK, public TevStatusDetectionDelegate {
public:
    static constexpr const char* kClientVersion = "02.16080518";

    static TevWifiSDK& sharedInstance();
    static void startWithAppID(const std::optional<std::string>& appID);
    static std::string getVersion();
    static void setLogLevel(std::int64_t level);
    // What stops the one-step provisioning engines on every onboarding result; installed by
    // the provisioning library (the client library does not link it).
    static void setOnboardingStopHandler(std::function<void()> handler);
    // What starts the one-step provisioning dispatcher (module types: an array of numbers,
    // sorted and unique; SSID, key, time-out in seconds, custom info); answers 0 when
    // provisioning runs, else the code to report. Installed by the provisioning library
    // (the dispatcher's startWithTypes has this form); without one, one-step onboarding is
    // refused with 8307.
    using OnboardingStartHandler = std::function<long(const tev::Value& types, const std::string& ssid,
                                                      const std::string& key, int timeout, const tev::Value& customInfo)>;
    static void setOnboardingStartHandler(OnboardingStartHandler handler);

    // ---- accounts (results: the didUserLogin / didRegisterUser / ... callbacks) ----
    void getCaptchaCode(const TevText& appSecret);
    void requestSendPhoneSMSCode(const TevText& token, const TevText& captchaId, const TevText& captchaCode,
                                 const TevText& phone);
    void requestSendPhoneSMSCode(const TevText& appSecret, const TevText& phone);
    void verifyPhoneSMSCode(const TevText& token, const TevText& verifyCode, const TevText& phone);
    void registerUser(const TevText& username, const TevText& password, const TevText& verifyCode,
                      std::int64_t accountType);
    void userLoginAnonymous();
    void userLogin(const TevText& username, const TevText& password);
    void userLoginWithThirdAccount(std::int64_t thirdAccountType, const TevText& uid, const TevText& token);
    void userLogout(const TevText& uid);
    void changeUserPassword(const TevText& token, const TevText& oldPassword, const TevText& newPassword);
    void resetPassword(const TevText& username, const TevText& verifyCode, const TevText& newPassword,
                       std::int64_t accountType);
    void changeUserInfo(const TevText& token, const TevText& username, const TevText& SMSVerifyCode,
                        std::int64_t accountType, const std::shared_ptr<TevUserInfo>& additionalInfo);
    void getUserInfo(const TevText& token);
    void transAnonymousUser(const TevText& token, const TevText& username, const TevText& password,
                            const TevText& verifyCode, std::int64_t accountType);

    // Older account forms.
    void registerUser(const TevText& username, const TevText& password);
    void registerUserByEmail(const TevText& email, const TevText& password);
    void registerUserByPhoneAndCode(const TevText& phone, const TevText& password, const TevText& code);
    void userLoginWithUserName(const TevText& username, const TevText& password);
    void userLoginWithThirdAccountType(std::int64_t thirdAccountType, const TevText& uid, const TevText& token);
    void changeUserPasswordByCode(const TevText& phone, const TevText& code, const TevText& newPassword);
    void changeUserPasswordByEmail(const TevText& email);
    // changeUserInfo:username:verifyCode:accountType:additionalInfo: (same argument types as
    // the newer selector, hence the prefix).
    void legacyChangeUserInfo(const TevText& token, const TevText& username, const TevText& verifyCode,
                              std::int64_t accountType, const std::shared_ptr<TevUserInfo>& additionalInfo);
    void transAnonymousUserToNormalUser(const TevText& token, const TevText& userName, const TevText& password);
    void transAnonymousUserToPhoneUser(const TevText& token, const TevText& phone, const TevText& password,
                                       const TevText& code);

    // ---- onboarding, devices and binding ----
    // `wifiNuvantType`: an array of module type numbers (other entries are dropped; null or
    // empty means [TevNuvantESP]).
    void setDeviceOnboarding(const TevText& ssid, const TevText& key, std::int64_t configMode,
                             const TevText& softAPSSIDPrefix, int timeout, const tev::Value& wifiNuvantType);
    // Older form: mode 1 is access point, every other older mode one-step.
    void setDeviceWifi(const TevText& ssid, const TevText& key, std::int64_t mode, const TevText& softAPSSIDPrefix,
                       int timeout, const tev::Value& wifiNuvantType);

    // The networks a device in access-point mode sees (request 1013); the answer arrives as
    // didGetSSIDList, then legacyDidGetSSIDList.
    void getSSIDList();

    void bindDevice(const TevText& uid, const TevText& token, const TevText& did, const TevText& passCode,
                    const TevText& remark);
    void bindDeviceWithUid(const TevText& uid, const TevText& token, const TevText& did, const TevText& passCode,
                           const TevText& remark);
    // Stores the keys as the filter of every later device list first. uid and token both
    // absent: the devices seen on the local network, at once.
    void getBoundDevices(const TevText& uid, const TevText& token,
                         const std::optional<std::vector<std::string>>& specialProductKeys);
    void bindRemoteDevice(const TevText& uid, const TevText& token, const TevText& mac, const TevText& productKey,
                          const TevText& productSecret);
    void bindDeviceByQRCode(const TevText& uid, const TevText& token, const TevText& QRContent);
    void unbindDevice(const TevText& uid, const TevText& token, const TevText& did);
    void unbindDeviceWithUid(const TevText& uid, const TevText& token, const TevText& did, const TevText& passCode);

    // ---- local groups (results: didGetGroups, legacyDidGetGroups) ----
    void getGroups(const TevText& uid, const TevText& token,
                   const std::optional<std::vector<std::string>>& specialProductKeys);
    // `specialDevices`: an array of {"did", "sdid"} dictionaries (null: none).
    void addGroup(const TevText& uid, const TevText& token, const TevText& productKey, const TevText& groupName,
                  const tev::Value& specialDevices);
    void removeGroup(const TevText& uid, const TevText& token, const TevText& gid);
    void editGroup(const TevText& uid, const TevText& token, const TevText& gid, const TevText& groupName,
                   const tev::Value& specialDevices);

    // ---- cloud service, push channels, LAN, product files ----
    // {"openAPIDomain", "openAPIPort", "siteDomain", "sitePort", "pushDomain", "pushPort"},
    // every value a text.
    static void setCloudService(const tev::Value& cloudServiceInfo);
    static void setCloudService(const TevText& openAPIDomain, int openAPIPort, const TevText& siteDomain,
                                int sitePort);
    static void getCurrentCloudService();
    void channelIDBind(const TevText& token, const TevText& channelID, const TevText& alias, std::int64_t pushType);
    void channelIDUnBind(const TevText& token, const TevText& channelID);
    static void disableLAN(bool disableLan);
    static void updateDeviceFromServer(const TevText& productKey);

    // ---- network status (from status detection) ----
    // Sends the application and network status (1005) built from the shared settings.
    void onUpdateStatus();
    void applicationStatusChanged(long status) override;
    void networkStatusChanged(long status, bool isNetworkSwitch) override;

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
    // The answer without an account: the devices of the local network as the cache holds
    // them when the answer is delivered.
    void onDidDiscoveredLocal();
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
    void reportGroupChange(long code, const std::string& uid);

    TevWifiSDK(const TevWifiSDK&) = delete;
    TevWifiSDK& operator=(const TevWifiSDK&) = delete;

private:
    TevWifiSDK();
    friend struct TevWifiSDKMaker;

    // Writes the trace lines around one delegate call; skips a released delegate.
    template <class Call>
    void callDelegate(Call&& call);
    void traceReady();
    // On the main queue: stores the list and hands it to the delegate.
    void deliverDiscovered(long code, const std::optional<std::string>& errorMessage, const TevWifiDeviceList& list);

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

// "zh-cn" when the phone's first preferred language is exactly "zh-Hans-CN", else "en".
std::string tevGetLanguage();
// Numbers only, one of each, ascending (absent counts as empty).
tev::Value tevSortedUniqueNumbers(const tev::Value& array);
// The entries in order without repeats of an equal dictionary (absent: empty).
tev::Value tevUniqueDictionaries(const tev::Value& array);
// Every entry names, by "did" and "sdid", a known sub-device of that product key (absent
// or empty: true).
bool tevSubDevicesMatchProductKey(const tev::Value& devices, const std::string& productKey);
// The record name of a module type number ("TevNuvantESP" for 4 and every unknown number).
std::string tevNuvantTypeName(std::int64_t type);

// The status report 1005 of the shared settings (what onUpdateStatus sends).
void tevWifiSDKSendStatusReport();

// Runs once, right after the shared facade object is made (SIGPIPE, message center, client
// log, group store).
void tevWifiSDKCreated(const std::shared_ptr<TevWifiSDK>& sdk);
// The phone id worked out by the first start ("" before it).
std::string tevWifiSDKPhoneId();
