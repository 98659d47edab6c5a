#pragma once
// How the screens reach the device SDK. Requests go through this port; answers come back
// through the real TevWifiSDK facade and TevWifiDevice objects (their delegates, both
// callback forms, on the main queue). The application installs the real port, which calls
// the SDK; the test kit installs a fake that records requests and answers through the same
// facade entry points the SDK's own dispatcher uses, so screens see one delivery path.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TevValue.h"
#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDK.h"

class IoTWifiSDKPort {
public:
    virtual ~IoTWifiSDKPort() = default;

    // The port in force: the real one unless a test installed another (nullptr restores it).
    static IoTWifiSDKPort& shared();
    static std::shared_ptr<IoTWifiSDKPort> sharedPort();  // for other threads
    static void install(std::shared_ptr<IoTWifiSDKPort> port);

    // The facade whose delegate slot and callbacks the screens use.
    static TevWifiSDK& sdk() { return TevWifiSDK::sharedInstance(); }
    static void setDelegate(const std::shared_ptr<TevWifiSDKDelegate>& d) { sdk().setDelegate(d); }
    static std::shared_ptr<TevWifiSDKDelegate> delegate() { return sdk().delegate(); }

    // Start: blocks at most 0.5 s; false when the SDK did not come up (refused or no answer).
    virtual bool startWithAppID(const std::string& appID) = 0;
    // Whether the handshake has succeeded (a slow one may succeed after the start returned).
    virtual bool isStarted() = 0;
    // Whether the shared SDK object exists (the flow model's check 1 s after the start).
    virtual bool sdkAvailable() { return true; }
    // The application ends: the SDK's channel goes and its daemon stops; returns once the
    // daemon's thread has ended (or a bounded wait for it has passed).
    virtual void terminate() {}

    virtual void userLogin(const std::string& username, const std::string& password) = 0;
    virtual void userLoginWithUserName(const std::string& username, const std::string& password) = 0;
    virtual void userLogout(const std::string& uid) = 0;
    virtual void changeUserPassword(const std::string& token, const std::string& oldPassword,
                                    const std::string& newPassword) = 0;
    // Registration and password reset (results: the newer callback forms carry the code).
    virtual void requestSendPhoneSMSCode(const std::string& appSecret, const std::string& phone) = 0;
    virtual void registerUserByPhoneAndCode(const std::string& phone, const std::string& password,
                                            const std::string& code) = 0;
    virtual void registerUserByEmail(const std::string& email, const std::string& password) = 0;
    virtual void changeUserPasswordByCode(const std::string& phone, const std::string& code,
                                          const std::string& newPassword) = 0;
    virtual void changeUserPasswordByEmail(const std::string& email) = 0;
    // Absent uid and token: the devices seen on the local network.
    virtual void getBoundDevices(const std::optional<std::string>& uid, const std::optional<std::string>& token,
                                 const std::vector<std::string>& specialProductKeys) = 0;
    virtual void unbindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                                     const std::string& passCode) = 0;
    virtual void bindRemoteDevice(const std::string& uid, const std::string& token, const std::string& mac,
                                  const std::string& productKey, const std::string& productSecret) = 0;
    // Add-device wizard: binding by did (no passcode: the SDK asks the purifier) and onboarding
    // (SDK configure mode and module type numbers; no prefix means the SDK's default).
    virtual void bindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                                   const std::optional<std::string>& passCode,
                                   const std::optional<std::string>& remark) = 0;
    virtual void setDeviceOnboarding(const std::string& ssid, const std::string& key, std::int64_t configMode,
                                     const std::optional<std::string>& softAPSSIDPrefix, int timeout,
                                     const std::vector<int>& wifiNuvantType) = 0;

    // Device requests (the older forms the screens use).
    virtual void login(const TevWifiDeviceRef& device, const std::string& uid, const std::string& token) = 0;
    virtual void disconnect(const TevWifiDeviceRef& device) = 0;
    virtual void setCustomInfo(const TevWifiDeviceRef& device, const std::optional<std::string>& remark,
                               const std::optional<std::string>& alias) = 0;
    virtual void getHardwareInfo(const TevWifiDeviceRef& device) = 0;
    virtual void write(const TevWifiDeviceRef& device, const tev::Value& legacyData) = 0;
};

// The port that calls the SDK.
class IoTRealWifiSDKPort : public IoTWifiSDKPort {
public:
    bool startWithAppID(const std::string& appID) override;
    bool isStarted() override { return TevWifiSDK::sharedInstance().initStatus() == 1; }
    void terminate() override;
    void userLogin(const std::string& username, const std::string& password) override;
    void userLoginWithUserName(const std::string& username, const std::string& password) override;
    void userLogout(const std::string& uid) override;
    void changeUserPassword(const std::string& token, const std::string& oldPassword,
                            const std::string& newPassword) override;
    void requestSendPhoneSMSCode(const std::string& appSecret, const std::string& phone) override;
    void registerUserByPhoneAndCode(const std::string& phone, const std::string& password,
                                    const std::string& code) override;
    void registerUserByEmail(const std::string& email, const std::string& password) override;
    void changeUserPasswordByCode(const std::string& phone, const std::string& code,
                                  const std::string& newPassword) override;
    void changeUserPasswordByEmail(const std::string& email) override;
    void getBoundDevices(const std::optional<std::string>& uid, const std::optional<std::string>& token,
                         const std::vector<std::string>& specialProductKeys) override;
    void unbindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                             const std::string& passCode) override;
    void bindRemoteDevice(const std::string& uid, const std::string& token, const std::string& mac,
                          const std::string& productKey, const std::string& productSecret) override;
    void bindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                           const std::optional<std::string>& passCode, const std::optional<std::string>& remark) override;
    void setDeviceOnboarding(const std::string& ssid, const std::string& key, std::int64_t configMode,
                             const std::optional<std::string>& softAPSSIDPrefix, int timeout,
                             const std::vector<int>& wifiNuvantType) override;
    void login(const TevWifiDeviceRef& device, const std::string& uid, const std::string& token) override;
    void disconnect(const TevWifiDeviceRef& device) override;
    void setCustomInfo(const TevWifiDeviceRef& device, const std::optional<std::string>& remark,
                       const std::optional<std::string>& alias) override;
    void getHardwareInfo(const TevWifiDeviceRef& device) override;
    void write(const TevWifiDeviceRef& device, const tev::Value& legacyData) override;
};
