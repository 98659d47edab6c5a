#pragma once
// The add-device wizard's test kit: a Wi-Fi provider the test moves between networks, and a
// fixture signed in on the device list with the wizard's screens registered.
#include <memory>
#include <string>

#include "devicelist/IoTDeviceList.h"
#include "net/wifi.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"
#include "wizard/IoTScanResult.h"
#include "wizard/IoTStepFrame.h"
#include "wizard/IoTWizardScreens.h"

namespace iot::test {

// One Wi-Fi interface "en0" joined to `ssid` (no network when empty).
class TestWifi : public tev::net::WifiInfoProvider {
public:
    std::string ssid = "TevHome";
    std::vector<std::string> supportedInterfaces() override { return {"en0"}; }
    tev::net::NetworkInfo currentNetworkInfo(const std::string&) override {
        if (ssid.empty()) return {};
        return {{"SSID", ssid}, {"BSSID", "02:00:00:00:77:01"}};
    }
};

class WizardTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        tev::ui::UIScreen::setBounds(QSize(320, height_));
        registerTestScreens();
        IoTWizardRegisterScreens();
        wifi_ = std::make_shared<TestWifi>();
        tev::net::setWifiInfoProvider(wifi_);
        saveAccount();
        launch();
        model_->product1108 = kProductKey;
        FakeWifiSDK::answerLogin(0, "", "uid-1", "token-1");
        ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) != nullptr; }));
        list_ = std::dynamic_pointer_cast<IoTDeviceList>(top());
        settle();
    }
    void TearDown() override {
        AppTest::TearDown();
        tev::net::setWifiInfoProvider(nullptr);
    }
    // Opens the wizard from the list's add button, with `fresh` as the list's new devices.
    std::shared_ptr<IoTStepFrame> openWizard(const TevWifiDeviceList& fresh = {}) {
        FakeWifiSDK::answerDevices(0, fresh);
        settle();
        list_->onAddItem();
        settle();
        return frame();
    }
    std::shared_ptr<IoTStepFrame> frame() const { return std::dynamic_pointer_cast<IoTStepFrame>(top()); }
    // The top page of the front wizard.
    std::shared_ptr<tev::ui::UIViewController> page() const {
        auto f = frame();
        return f && f->navCtrl() ? f->navCtrl()->topViewController() : nullptr;
    }
    template <class T>
    std::shared_ptr<T> pageAs() const {
        return std::dynamic_pointer_cast<T>(page());
    }
    void push(const std::shared_ptr<tev::ui::UIViewController>& p) {
        frame()->navCtrl()->pushViewController(p, true);
        settle();
    }
    std::string header() const {
        auto f = frame();
        return f && f->textStep ? f->textStep->textString() : std::string();
    }
    int height_ = 568;  // the window's height in points
    std::shared_ptr<TestWifi> wifi_;
    std::shared_ptr<IoTDeviceList> list_;
};

}  // namespace iot::test
