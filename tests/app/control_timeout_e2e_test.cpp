// The control screen against the real SDK when the purifier stops answering: the status
// query of a new appearance times out, and the screen stays usable (its own process: the
// SDK's device objects live for the process).
#include "support/IoTControlE2EKit.h"

namespace iot::test {
namespace {

using namespace control_e2e;  // with tev::ui, the chrono literals and json

class ControlTimeoutE2ETest : public ControlE2EFixture {};

TEST_F(ControlTimeoutE2ETest, AStatusQueryThatTimesOutLeavesTheScreenUsable) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_NO_FATAL_FAILURE(signInUntilListed(fleet, &list));
    auto c = tapUntilControlScreen(*list, {0, 0}, [&](IoTMainController& s) { return s.bSwitch && !model_->isHUDShown(); });
    ASSERT_TRUE(c);

    // From now on the purifier keeps its session but answers no request.
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"noAnswer", json::array({0x90, 0x93})}});
    // The screen appears again (back from another page): it starts over, power counted as
    // off until a report, and asks for the status, which no report answers.
    nav()->pushViewController(std::make_shared<UIViewController>(), false);
    settle();
    const size_t mark = receivedCount(fleet);
    nav()->popViewControllerAnimated(false);
    ASSERT_EQ(top(), c);
    ASSERT_EQ(c->device()->delegate().get(), static_cast<TevWifiDeviceDelegate*>(c.get()));
    struct Watch : TevWifiDeviceDelegate {
        std::weak_ptr<IoTMainController> screen;
        std::vector<int> results;
        void legacyDidReceiveData(const TevWifiDeviceRef& d, const tev::Value& data, int result) override {
            results.push_back(result);
            if (auto s = screen.lock()) s->legacyDidReceiveData(d, data, result);
        }
    };
    auto watch = std::make_shared<Watch>();
    watch->screen = c;
    c->device()->setDelegate(watch);
    ASSERT_TRUE(waitReal([&] {
        auto r = received(fleet, mark);
        return std::find(r.begin(), r.end(), kStatusQuery) != r.end();
    }));
    // The SDK gives up and reports the failure with empty data.
    ASSERT_TRUE(waitReal([&] { return !watch->results.empty(); }, 60s));
    EXPECT_NE(watch->results[0], 0);
    settle();
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_FALSE(c->shutdownStatusCtrl() && c->shutdownStatusCtrl()->isViewShow());
    EXPECT_EQ(top(), c);
    // The menu button still opens the menu.
    c->navigationItem().leftBarButtonItem()->trigger();
    settle();
    EXPECT_TRUE(nav()->isMenuOpen());
}

}  // namespace
}  // namespace iot::test
