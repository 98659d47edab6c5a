// The control screen against the real SDK for a purifier that is listed as connected but
// answers nothing (it has left its network while the list still shows it): the status query
// of the opening times out on the SDK's 20 s (on the moving virtual clock), and the screen
// must neither pretend the purifier is off nor cover the window with controls that do
// nothing. Its own process: the SDK's device objects live for the process.
#include "support/IoTControlE2EKit.h"

namespace iot::test {
namespace {

using namespace control_e2e;
using namespace tev::ui;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The virtual clock at the pace of real time: the daemon ends a silent LAN session 15 s after
// its last word, which the steps after the failed query must not outrun on a loaded machine.
class ControlNoDataE2ETest : public ControlE2EFixture {
protected:
    void SetUp() override {
        tickStep_ = std::chrono::milliseconds(5);
        ControlE2EFixture::SetUp();
    }
};

TEST_F(ControlNoDataE2ETest, APurifierThatNeverAnswersGetsNoOffOverlayAndTheWayBackStaysOpen) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_NO_FATAL_FAILURE(signInUntilListed(fleet, &list));
    // From now on the purifier keeps its session but answers no request.
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"noAnswer", json::array({0x90, 0x93})}});
    const size_t mark = receivedCount(fleet);
    list->tableView->tapRow({0, 0});
    std::shared_ptr<IoTMainController> c;
    ASSERT_TRUE(waitReal([&] { return (c = std::dynamic_pointer_cast<IoTMainController>(top())) != nullptr; }));
    ASSERT_TRUE(waitReal([&] {
        auto r = received(fleet, mark);
        return std::find(r.begin(), r.end(), kStatusQuery) != r.end();
    }));
    // The SDK gives up on the query: the screen says the connection failed.
    ASSERT_TRUE(waitReal([&] { return topBox() != nullptr; }, 90s));
    EXPECT_EQ(topBox()->strMsg(), "连接失败");
    EXPECT_FALSE(model_->isHUDShown());
    topBox()->onConfirm();
    settle();
    EXPECT_TRUE(c->noDataLabel && c->noDataLabel->isVisible());

    // A tap on the power icon: the purifier never said it is off, so no off overlay.
    ASSERT_TRUE(c->navigationItem().rightBarButtonItem());
    c->navigationItem().rightBarButtonItem()->trigger();
    settle();
    EXPECT_FALSE(c->shutdownStatusCtrl() && c->shutdownStatusCtrl()->isViewShow())
        << "净化器已关机 covers the window of a purifier that never reported";
    // The screen says it has no data.
    ASSERT_TRUE(waitUntil([&] { return topBox() != nullptr; }));
    EXPECT_EQ(topBox()->strMsg(), IoTMainController::kNoDataText);
    topBox()->onConfirm();
    settle();
    expectShows(screenshot("control-no-data-e2e"), {IoTMainController::kNoDataText});
    // And the way back is open: the menu button opens the menu.
    c->navigationItem().leftBarButtonItem()->trigger();
    settle();
    EXPECT_TRUE(nav()->isMenuOpen());
}

}  // namespace
}  // namespace iot::test
