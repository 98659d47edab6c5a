// The first minute after a first start, against the real SDK: no product file stored yet, the
// site serves it. The purifier is tapped as soon as it is listed: the control screen opens and
// shows its report. While the site does not know the product yet, a tap is answered (never a
// silent return), the overlay ends by its request's time-out, a second tap is not swallowed
// and the screen shows no control that does nothing.
#include "support/IoTControlE2EKit.h"
#include "views/IoTAlertView.h"

namespace iot::test {
namespace {

using namespace control_e2e;  // with tev::ui, the chrono literals and json

class FirstMinuteE2ETest : public ControlE2EFixture {
protected:
    void SetUp() override {
        productFileStored_ = false;
        // Virtual time at twice real time: a login's own waits (10 s on the LAN) must not run
        // out while a loaded daemon thread sleeps in its select.
        tickStep_ = 10ms;
        ControlE2EFixture::SetUp();
    }
    std::shared_ptr<IoTMainController> controlScreen() { return std::dynamic_pointer_cast<IoTMainController>(top()); }
    // Product-site requests the cloud received.
    size_t siteRequests() {
        size_t n = 0;
        for (const auto& r : cloud_->requests()) n += r.path.rfind("/v2/datapoint", 0) == 0;
        return n;
    }
};

TEST_F(FirstMinuteE2ETest, APurifierTappedAtOnceOpensAndAnswers) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_NO_FATAL_FAILURE(signInUntilListed(fleet, &list));
    auto c = tapUntilControlScreen(*list, {0, 0}, [](IoTMainController& s) { return s.btnStandard->isSelected(); });
    ASSERT_TRUE(c) << alertMessage();
    EXPECT_EQ(c->titleLabel->textString(), "Oribel空净VX-1108");
    EXPECT_TRUE(c->bSwitch);
    EXPECT_GE(siteRequests(), 1u);
}

class ProductUnknownE2ETest : public FirstMinuteE2ETest {
protected:
    void SetUp() override {
        siteKnowsProduct_ = false;
        FirstMinuteE2ETest::SetUp();
    }
};

// The site does not know the product: each tap (a second one too) is answered, its overlay
// ends with the login, and whatever the user is left on says what happened; a control screen
// without data shows its controls as unusable.
TEST_F(ProductUnknownE2ETest, EachTapIsAnsweredAndItsOverlayEnds) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_NO_FATAL_FAILURE(signInUntilListed(fleet, &list));
    for (int tap = 0; tap < 2; ++tap) {
        SCOPED_TRACE(tap);
        // The list takes taps again once its reload answered, and shows the purifier.
        ASSERT_TRUE(waitReal([&] {
            return isUserInteractionEnabled(list->tableView) && !list->arrayList()[0].empty() &&
                   list->arrayList()[0][0]->did() == kDid;
        }));
        list->tableView->tapRow({0, 0});
        EXPECT_TRUE(waitReal([&] { return model_->isHUDShown() || controlScreen() || UIAlertView::topAlert() || topBox(); },
                             10s))
            << "the tap went unanswered";
        ASSERT_TRUE(waitReal([&] { return !model_->isHUDShown(); }));
        // The login's end leads to the control screen or to a message, a moment later.
        waitReal([&] { return controlScreen() || UIAlertView::topAlert() || topBox(); }, 10s);
        settle();
        if (auto c = controlScreen()) {
            if (!c->bSwitch) {
                EXPECT_FALSE(isUserInteractionEnabled(c->view()));
                for (QWidget* w : std::initializer_list<QWidget*>{c->btnStrong, c->btnAuto, c->btnShutdown})
                    EXPECT_NE(w->graphicsEffect(), nullptr) << "a control that looks usable and is not";
            }
            testkit::saveScreenshot(window(), "e2e-product-unknown-control");
            // Either the screen goes back to the list, or it stays, unusable, saying its
            // request failed or that it has no data of the purifier (its request answered
            // without the state a product file would decode).
            ASSERT_TRUE(waitReal([&] {
                return top() == list || (topBox() && topBox()->strMsg() == "连接失败") ||
                       (c->noDataLabel && c->noDataLabel->isVisible());
            }, 120s));
        }
        // Told why, with the screens' own texts.
        std::string told = UIAlertView::topAlert() ? alertMessage() : (topBox() ? topBox()->strMsg() : "");
        if (told.empty() && controlScreen() && controlScreen()->noDataLabel && controlScreen()->noDataLabel->isVisible())
            told = controlScreen()->noDataLabel->textString();
        EXPECT_TRUE(told == "登录失败" || told == "连接已断开" || told == "连接失败" || told == IoTMainController::kNoDataText)
            << "told: '" << told << "'";
        while (UIAlertView::topAlert()) testkit::pressAlertButton("确定");
        for (auto& box : IoTAlertView::visibleBoxes()) box->hide(false);
        settle();
        // The user goes back to the list for the next tap (the sign-in page is the root).
        if (top() != list) nav()->popToViewController(list, false);
        settle();
        ASSERT_EQ(top(), list);
    }
}

}  // namespace
}  // namespace iot::test
