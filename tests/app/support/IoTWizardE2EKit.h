#pragma once
// The add-device wizard against the real SDK in the test's namespace: the fixture (real SDK,
// the demo network of tests/support/wifi-home.json, time moving by itself) and the one-step
// road driven to its end against a fake purifier in provisioning mode. One case a file: the
// SDK keeps process-wide state (settings, device cache) from one run to the next.
#include <fstream>

#include "support/IoTRealSDKTest.h"
#include "support/IoTWizardTestKit.h"
#include "support/fake_cloud.h"
#include "support/fake_purifier_client.h"
#include "wizard/IoTAddDevice.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTWaitForConfigure.h"

namespace iot::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tev::ui;
using json = nlohmann::json;

inline constexpr const char* kHomeKey = "tev-home-2026";  // tests/support/wifi-home.json

class WizardE2ETest : public RealSDKAppTest {
protected:
    WizardE2ETest() {
        // Twice as fast as real time: the countdown's minute stays long enough for a loaded
        // machine.
        tickStep_ = 10ms;
        wifiInfoFile_ = TEV_SOURCE_DIR "/tests/support/wifi-home.json";
    }
    void SetUp() override {
        RealSDKAppTest::SetUp();
        registerTestScreens();
        IoTWizardRegisterScreens();
    }
    std::shared_ptr<IoTStepFrame> frame() const { return std::dynamic_pointer_cast<IoTStepFrame>(top()); }
    std::shared_ptr<UIViewController> page() const {
        auto f = frame();
        return f && f->navCtrl() ? f->navCtrl()->topViewController() : nullptr;
    }
    // Every file under the data folder but the secure store's, as one text.
    std::string dataFiles() const {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dataDir_)) {
            if (!e.is_regular_file() || e.path().string().find("Keychain") != std::string::npos) continue;
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    void onboard(const std::string& code, const std::string& mac);
};

// The module understands `code`; the wizard runs one-step configuration to its end.
inline void WizardE2ETest::onboard(const std::string& code, const std::string& mac) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", mac}, {"did", "did-" + mac}, {"productKey", kProductKey},
               {"passcode", "PASS0301"}});
    fleet.cmd({{"op", "provision"}, {"mac", mac}, {"codes", json::array({code})}});
    launchAndWaitForTheSDK();
    // The list as it opens after a sign-in, here without a cloud account.
    app_->IoTProcessModelDidLogin(0);
    settle();
    auto list = std::dynamic_pointer_cast<IoTDeviceList>(top());
    ASSERT_NE(list, nullptr);
    list->onAddItem();
    settle();
    ASSERT_NE(std::dynamic_pointer_cast<IoTScanResult>(page()), nullptr);
    testkit::tapNamed(page()->view(), "btnConfigure");
    settle();
    auto add = std::dynamic_pointer_cast<IoTAddDevice>(page());
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->ssid, "TevHome");
    testkit::type(add->textPass, kHomeKey);
    testkit::tapNamed(add->view(), "btnNext");
    settle();
    ASSERT_NE(std::dynamic_pointer_cast<IoTConfigure>(page()), nullptr);
    testkit::tapNamed(page()->view(), "btnStartConfigure");
    settle();
    // A quick module may have joined already, and the wizard left its countdown page.
    if (std::dynamic_pointer_cast<IoTWaitForConfigure>(page())) testkit::saveScreenshot(window(), "e2e-wizard-countdown");

    // The purifier decodes a code, joins, announces itself: the wizard ends on the list
    // with no message, and the purifier is in it (new, not bound).
    ASSERT_TRUE(waitReal([&] { return top() == list; }, 90s)) << fleet.stats(mac).dump();
    EXPECT_EQ(topBox(), nullptr);
    auto provisioned = fleet.cmd({{"op", "provisioned"}, {"mac", mac}})["provisioned"];
    ASSERT_TRUE(provisioned.is_object()) << provisioned.dump();
    EXPECT_EQ(provisioned["ssid"], "TevHome");
    EXPECT_EQ(provisioned["code"], code);
    EXPECT_EQ(fleet.count(mac, "provisionRejected"), 0);
    ASSERT_TRUE(waitReal([&] {
        for (const auto& d : list->arrayList()[1])
            if (d->macAddress() == mac) return true;
        return false;
    }));
    EXPECT_TRUE(model_->stepFrames().empty());
    // The list's reload has had its answer: the activity mark is off again.
    EXPECT_TRUE(waitReal([] { return !UIApplication::sharedApplication().isNetworkActivityIndicatorVisible(); }, 30s));
    testkit::saveScreenshot(window(), "e2e-wizard-onboarded");
    // The Wi-Fi key reached no log and no file but the secure store.
    EXPECT_EQ(dataFiles().find(kHomeKey), std::string::npos);
}

}  // namespace iot::test
