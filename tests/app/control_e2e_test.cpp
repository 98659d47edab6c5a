// The control screen against the real SDK (daemon thread, command channel, client) in the
// test's namespace, with the fake cloud holding the account that the purifier is bound to
// and a fake purifier on the local network: open it from the list, change the wind level,
// switch it off with the question and on again from the overlay. The purifier's record of
// what it received is checked byte for byte.
#include "support/IoTControlE2EKit.h"

namespace iot::test {
namespace {

using namespace control_e2e;  // with tev::ui, the chrono literals and json

class ControlE2ETest : public ControlE2EFixture {};

TEST_F(ControlE2ETest, OpenSleepPowerOffAndOn) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_NO_FATAL_FAILURE(signInUntilListed(fleet, &list));

    // Tap it: the SDK logs in to the purifier and the control screen shows its first report.
    auto c = tapUntilControlScreen(*list, {0, 0}, [](IoTMainController& s) { return s.btnStandard->isSelected(); });
    ASSERT_TRUE(c);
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
