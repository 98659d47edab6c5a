// The control screen against the real SDK (daemon thread, command channel, client) in the
// test's namespace, with the fake cloud holding the account that the purifier is bound to
// and a fake purifier on the local network: open it from the list, change the wind level,
// switch it off with the question and on again from the overlay. The purifier's record of
// what it received is checked byte for byte.
#include "support/IoTControlE2EKit.h"

namespace iot::test {
namespace {

using namespace control_e2e;
using namespace tev::ui;
using namespace std::chrono_literals;
using json = nlohmann::json;

class ControlE2ETest : public ControlE2EFixture {};

TEST_F(ControlE2ETest, OpenSleepPowerOffAndOn) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", kDid}, {"productKey", kProductKey},
               {"passcode", kPasscode}, {"status", kOnStandard}});
    launch();
    ASSERT_TRUE(waitReal([] { return TevWifiSDK::sharedInstance().initStatus() == 1; }));
    while (UIAlertView::topAlert()) testkit::pressAlertButton("确定");
    // The SDK's plain-HTTP cloud ports point at the fake cloud too (TLS: TEV_OPENAPI_TLS_PORT).
    const std::string http = std::to_string(cloud_->httpPort());
    TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", http},
                                           {"siteDomain", "site.tev.test"}, {"sitePort", http},
                                           {"pushDomain", "push.tev.test"}, {"pushPort", http}});

    // Sign in; the list shows the purifier bound and on the local network.
    testkit::typeNamed(window(), "textUser", kPhone);
    testkit::typeNamed(window(), "textPass", kPassword);
    testkit::tapNamed(window(), "loginButton");
    ASSERT_TRUE(waitReal([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) != nullptr; }))
        << alertMessage();
    auto list = std::dynamic_pointer_cast<IoTDeviceList>(top());
    auto lastReload = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitReal([&] {
        // The list follows the SDK's pushes; a reload now and then covers a missed one.
        if (std::chrono::steady_clock::now() - lastReload > 5s) {
            lastReload = std::chrono::steady_clock::now();
            list->onReload();
        }
        return !list->arrayList()[0].empty() && list->arrayList()[0][0]->did() == kDid;
    }, 120s));

    // Tap it: the SDK logs in to the purifier and the control screen shows its first report.
    list->tableView->tapRow({0, 0});
    std::shared_ptr<IoTMainController> c;
    ASSERT_TRUE(waitReal([&] {
        c = std::dynamic_pointer_cast<IoTMainController>(top());
        return c && c->btnStandard->isSelected();
    }));
    EXPECT_EQ(c->titleLabel->textString(), "Oribel空净VX-1108");
    EXPECT_TRUE(c->bSwitch);
    EXPECT_TRUE(waitReal([&] { return !model_->isHUDShown(); }));
    testkit::saveScreenshot(window(), "e2e-control-screen");

    // Sleep: the purifier receives Wind_Velocity 2; its report selects the sleep button.
    size_t mark = receivedCount(fleet);
    testkit::tap(c->btnSleep);
    ASSERT_TRUE(waitReal([&] { return !received(fleet, mark).empty(); }));
    EXPECT_EQ(received(fleet, mark), std::vector<std::string>{kWindSleep});
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"status", kOnSleep}});
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    ASSERT_TRUE(waitReal([&] { return c->btnSleep->isSelected() && !c->btnStandard->isSelected(); }));

    // Power off with the question: Switch 0, CountDown_Off_min 0, a status query.
    mark = receivedCount(fleet);
    c->navigationItem().rightBarButtonItem()->trigger();
    settle();
    ASSERT_EQ(alertMessage(), "是否确定关机？");
    testkit::pressAlertButton("确定");
    ASSERT_TRUE(waitReal([&] { return received(fleet, mark).size() >= 3; }));
    EXPECT_EQ(received(fleet, mark), (std::vector<std::string>{kSwitchOff, kOffMinutes0, kStatusQuery}));
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"status", kOffSleep}});
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    ASSERT_TRUE(waitReal([&] { return c->shutdownStatusCtrl() && c->shutdownStatusCtrl()->isViewShow(); }));
    EXPECT_FALSE(isUserInteractionEnabled(c->view()));
    testkit::saveScreenshot(window(), "e2e-control-off");

    // Power on from the overlay: Switch 1, CountDown_On_min 0, a status query.
    mark = receivedCount(fleet);
    testkit::tap(c->shutdownStatusCtrl()->btnPowerOn);
    ASSERT_TRUE(waitReal([&] { return received(fleet, mark).size() >= 3; }));
    EXPECT_EQ(received(fleet, mark), (std::vector<std::string>{kSwitchOn, kOnMinutes0, kStatusQuery}));
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"status", kOnSleep}});
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    EXPECT_TRUE(waitReal([&] { return !c->shutdownStatusCtrl()->isViewShow() && c->bSwitch; }));
}

}  // namespace
}  // namespace iot::test
