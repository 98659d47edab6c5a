#pragma once
// The application's test kit: a fake SDK behind the screens' SDK port, devices made from
// daemon-style entries, and a fixture that runs the application in a private data folder
// on virtual time with the real resources, settings of the test's own, and the widget
// driver of UITestKit.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "devicelist/IoTDeviceList.h"
#include "clock/clock.h"
#include "model/IoTAppSettings.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "ui/UIKit.h"
#include "ui/UITestKit.h"
#include "views/IoTAlertView.h"

namespace iot::test {

// One request a screen made: its name and its arguments.
struct Request {
    std::string name;
    tev::Value args;
};

// Records every request; answers go through the real facade's and devices' result entry
// points, so delegates receive both callback forms on the main queue as from the SDK.
class FakeWifiSDK : public IoTWifiSDKPort {
public:
    bool startResult = true;
    bool available = true;

    bool startWithAppID(const std::string& appID) override;
    bool sdkAvailable() override { return available; }
    bool isStarted() override { return startResult; }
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

    const std::vector<Request>& requests() const { return requests_; }
    std::vector<Request> requestsNamed(const std::string& name) const;
    size_t count(const std::string& name) const { return requestsNamed(name).size(); }
    void clear() { requests_.clear(); }

    // Answers (each delivered on the main queue; run events or wait to see them).
    // code is the SDK's error code (0, 8002, 8308, a cloud code 9xxx ...).
    static void answerLogin(long code, const std::string& message, const std::string& uid, const std::string& token);
    static void answerLogout(long code);
    static void answerDevices(long code, const TevWifiDeviceList& devices);
    static void answerBind(long code, const std::string& message, const std::string& did);
    static void answerChangePassword(long code, const std::string& message);
    static void answerSMSCode(long code, const std::string& message = "", const std::string& token = "");
    static void answerRegister(long code, const std::string& message = "", const std::string& uid = "",
                               const std::string& token = "");
    static void answerUnbind(long code, const std::string& message, const std::string& did);
    static void answerCustomInfo(const TevWifiDeviceRef& device, long code);
    // A hardware answer in the daemon's keys ("wifiHardVersion", ...); code != 0: failed.
    static void answerHardwareInfo(const TevWifiDeviceRef& device, long code, const tev::Value& info);
    // Onboarding outcome (the SDK's code; 0 with the configured module's keys).
    static void answerOnboarding(long code, const TevWifiDeviceRef& device = nullptr);
    static void answerDeviceLogin(const TevWifiDeviceRef& device, long code);
    static void answerDisconnected(const TevWifiDeviceRef& device, long code);

private:
    void record(std::string name, tev::Value args) { requests_.push_back({std::move(name), std::move(args)}); }
    std::vector<Request> requests_;
};

// A device as the daemon lists it. netStatus: "offline", "online", "controlled".
struct DeviceSpec {
    std::string mac{};
    std::string did{};
    std::string productKey{};
    bool isLocal = false;
    bool isBind = true;
    std::string netStatus = "online";
    std::string remark{};
    std::string productName = "空气净化器";
    bool isDisabled = false;
};
TevWifiDeviceRef makeDevice(const DeviceSpec& spec);

// The product key and ids the fixture's settings use.
inline const std::string kAppId = "0123456789abcdef0123456789abcdef";
inline const std::string kProductKey = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
inline const std::string kProductSecret = "planted-product-secret-5c1e";

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The launch as the program runs it (AppDelegate on the shared application).
    void launch();
    // A saved, signed-in account in the account store.
    void saveAccount(const std::string& user = "13800000000", const std::string& password = "secret-pass-1",
                     const std::string& uid = "uid-1", const std::string& token = "token-1");
    // The launch with the saved account (saveAccount's defaults) whose sign-in succeeds: the
    // device list it opens (nullptr when none came).
    std::shared_ptr<IoTDeviceList> launchToTheDeviceList();

    static void settle() { tev::ui::testkit::processEvents(); }
    static bool waitUntil(const std::function<bool()>& c) { return tev::ui::testkit::waitUntil(c); }
    tev::ui::UIWindow* window() const { return app_ ? app_->window() : nullptr; }
    std::shared_ptr<tev::ui::SlideNavigationController> nav() const { return app_ ? app_->navCtrl : nullptr; }
    std::shared_ptr<tev::ui::UIViewController> top() const { return nav() ? nav()->topViewController() : nullptr; }
    // The front system alert's title and message ("" when none).
    static std::string alertTitle();
    static std::string alertMessage();
    // The front IoTAlertView, or nullptr.
    static std::shared_ptr<IoTAlertView> topBox();
    // Saves the window's picture as `name` (testkit::saveScreenshot) and reads it back.
    QImage screenshot(const std::string& name) const;
    // Checks that the picture of the window shows each text: a shown widget of the window
    // carries it, is the front widget at its centre, and its part of the picture is drawn
    // (light and dark pixels, not one flat colour).
    void expectShows(const QImage& picture, const std::vector<std::string>& texts) const;
    // Whether some pixel of w's part of the picture has the colour (each channel within 40).
    bool drawsColour(const QImage& picture, const QWidget* w, QColor colour) const;

    std::filesystem::path dataDir_;
    std::shared_ptr<FakeWifiSDK> sdk_;
    std::shared_ptr<AppDelegate> app_;
    std::unique_ptr<tev::clock::ScopedVirtualClock> clock_;
    std::shared_ptr<IoTProcessModel> model_;
};

}  // namespace iot::test
