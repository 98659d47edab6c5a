// Alert views never block, stack, and report the button index and their tag.
#include "support/UITestSupport.h"

namespace tev::ui::test {
namespace {

// The tests show UIAlertViews in a window, press their buttons through testkit and compare what
// reached the delegate, or what is on screen, with what is expected. The recording delegate turns
// each callback into an Answer, so one vector comparison checks order, repeats and missing calls
// together. The fixture makes one window and one delegate per test, and alerts that share the
// delegate are told apart by their tag.
struct Answer {
    std::string call;
    int tag;
    int index;
    bool operator==(const Answer&) const = default;
};

// GoogleTest prints a failed comparison through this, for example clicked(tag 7, 1). It has to
// stand in the namespace of Answer to be found.
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.call << "(tag " << a.tag << ", " << a.index << ")"; }

// The tag is copied out of the alert during the callback, so the answers stay readable after the
// alert is destroyed.
class RecordingAlertDelegate : public UIAlertViewDelegate {
public:
    void clickedButtonAtIndex(UIAlertView& a, int i) override { answers.push_back({"clicked", a.tag(), i}); }
    void willDismissWithButtonIndex(UIAlertView& a, int i) override { answers.push_back({"willDismiss", a.tag(), i}); }
    void didDismissWithButtonIndex(UIAlertView& a, int i) override { answers.push_back({"didDismiss", a.tag(), i}); }
    std::vector<Answer> answers;
};

class AlertTest : public UITest {
protected:
    void SetUp() override {
        UITest::SetUp();
        window_ = showInWindow(std::make_shared<UIViewController>());
    }
    UIWindow* window_ = nullptr;
    // This reference lasts the whole test, so the test about a released delegate makes one of its
    // own.
    std::shared_ptr<RecordingAlertDelegate> delegate_ = std::make_shared<RecordingAlertDelegate>();
};

TEST_F(AlertTest, ShowReturnsAtOnceAndTheAnswerComesLater) {
    // 确定 takes the cancel place here, so 取消 is the first of the other buttons and reports index 1
    // despite its text.
    auto alert = UIAlertView::create("提示", "是否确定注销？", delegate_, "确定", {"取消"});
    alert->setTag(7);
    alert->show();  // no nested event loop: we are back here with the alert on screen
    EXPECT_TRUE(alert->isVisible());
    EXPECT_TRUE(delegate_->answers.empty());
    ASSERT_NE(alert->widget(), nullptr);
    EXPECT_TRUE(alert->widget()->isVisible());
    EXPECT_EQ(alert->widget()->parentWidget(), window_);
    EXPECT_NE(testkit::findText(alert->widget(), QString::fromUtf8("是否确定注销？")), nullptr);

    ASSERT_TRUE(testkit::pressAlertButton("取消"));
    // There is no settle() before this: all three callbacks must have arrived when the press
    // returns.
    EXPECT_EQ(delegate_->answers, (std::vector<Answer>{{"clicked", 7, 1}, {"willDismiss", 7, 1}, {"didDismiss", 7, 1}}));
    EXPECT_FALSE(alert->isVisible());
    EXPECT_EQ(testkit::topAlert(), nullptr);
}

TEST_F(AlertTest, ButtonIndexesPutTheCancelButtonFirst) {
    struct Case {
        // Without a value the alert has no cancel button, and the other buttons count from 0
        // instead of 1.
        std::optional<std::string> cancel;
        std::vector<std::string> others;
        std::string pressed;
        int index;
    };
    // With a cancel button the other at position k reports k + 1: 二 in {一, 二} is at 1 and gives 2.
    // Without one it reports k: 三 is at 2 and gives 2.
    const Case cases[] = {
        {"取消", {"设置"}, "取消", 0},
        {"取消", {"设置"}, "设置", 1},
        {"确定", {}, "确定", 0},
        {std::nullopt, {"一", "二", "三"}, "三", 2},
        {"取消", {"一", "二"}, "二", 2},
    };
    for (const auto& c : cases) {
        // The cases share one delegate, so without this front() would still be the first case's
        // answer.
        delegate_->answers.clear();
        auto alert = UIAlertView::create("提示", "", delegate_, c.cancel, c.others);
        alert->setTag(100);
        alert->show();
        ASSERT_TRUE(testkit::pressAlertButton(c.pressed)) << c.pressed;
        ASSERT_FALSE(delegate_->answers.empty());
        EXPECT_EQ(delegate_->answers.front(), (Answer{"clicked", 100, c.index})) << c.pressed;
        EXPECT_EQ(alert->cancelButtonIndex(), c.cancel ? 0 : -1);
    }
}

TEST_F(AlertTest, TwoAlertsStackAndEachReportsItsOwnTag) {
    auto first = UIAlertView::create("提示", "手机或邮箱不能为空", delegate_, "确定");
    first->setTag(1);
    auto second = UIAlertView::create("提示", "密码不能为空", delegate_, "确定", {"重试"});
    second->setTag(2);
    first->show();
    second->show();
    // The count includes the covered alert, although its widget is hidden.
    EXPECT_EQ(UIAlertView::visibleAlerts().size(), 2u);
    EXPECT_EQ(testkit::topAlert(), second);
    EXPECT_FALSE(first->widget()->isVisible());  // covered by the newer one
    EXPECT_TRUE(second->widget()->isVisible());

    // A press by index goes to the top alert: 1 is 重试 on the second one. The next press, 0, then
    // reaches the first alert's only button.
    ASSERT_TRUE(testkit::pressAlertButton(1));
    EXPECT_EQ(testkit::topAlert(), first);
    EXPECT_TRUE(first->widget()->isVisible());  // back in front
    ASSERT_TRUE(testkit::pressAlertButton(0));
    EXPECT_EQ(delegate_->answers,
              (std::vector<Answer>{{"clicked", 2, 1}, {"willDismiss", 2, 1}, {"didDismiss", 2, 1},
                                   {"clicked", 1, 0}, {"willDismiss", 1, 0}, {"didDismiss", 1, 0}}));
}

TEST_F(AlertTest, DismissFromCodeSkipsClickedAndKeepsTheOtherAlert) {
    auto resultAlert = UIAlertView::create("绑定失败", "云端错误", delegate_, "确定");
    resultAlert->setTag(5);
    auto other = UIAlertView::create("提示", "连接已断开", delegate_, "确定");
    other->setTag(6);
    // The other alert is shown first so that the one dismissed from code lies on top of it.
    other->show();
    resultAlert->show();
    resultAlert->dismissWithClickedButtonIndex(0, false);
    settle();
    EXPECT_EQ(delegate_->answers, (std::vector<Answer>{{"willDismiss", 5, 0}, {"didDismiss", 5, 0}}));
    EXPECT_EQ(testkit::topAlert(), other);
    // Dismissing an alert that is not shown does nothing.
    resultAlert->dismissWithClickedButtonIndex(0, false);
    settle();
    // Still the two answers of the first dismissal, so the repeated one called nothing.
    EXPECT_EQ(delegate_->answers.size(), 2u);
}

TEST_F(AlertTest, AlertKeepsItselfAliveAndAReleasedDelegateGetsNothing) {
    std::weak_ptr<UIAlertView> weak;
    {
        auto d = std::make_shared<RecordingAlertDelegate>();
        auto alert = UIAlertView::create("提示", "手机GPS定位未开启", d, "取消", {"设置"});
        // Only a weak reference leaves the block, so from there on the test itself keeps neither
        // the alert nor its delegate alive.
        weak = alert;
        alert->show();
    }  // the delegate is gone; the alert stays on screen
    ASSERT_FALSE(weak.expired());
    EXPECT_TRUE(testkit::pressAlertButton("设置"));
    settle();
    // Once the dismissal has settled, nothing may hold the alert any longer.
    EXPECT_TRUE(weak.expired());
}

TEST_F(AlertTest, AnAddressInTheMessageIsNeverBrokenAcrossLines) {
    for (const std::string url : {"http://site.tev.test/help", "https://shop.tev.test/purifier/vx-1105?from=app",
                                  "https://shop.tev.test/purifier/vx-1105/filters/replacement?from=app&page=2"}) {
        SCOPED_TRACE(url);
        const std::string message = "没有可以打开此链接的程序：" + url;
        auto alert = UIAlertView::create("提示", message, nullptr, "确定");
        alert->show();
        settle();
        // However the label wraps the text, message() must return the string exactly as given.
        EXPECT_EQ(alert->message(), message);
        auto* label = alert->widget()->findChild<QLabel*>("alertMessage");
        ASSERT_NE(label, nullptr);
        // The address starts a line; a short one is that whole line, a long one breaks only
        // between its path's parts, its scheme and host together on the first of its lines.
        const auto lines = testkit::wrappedLines(label);
        ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "没有可以打开此链接的程序：");
        // Joining the address lines again shows any character lost or added at a break.
        std::string address;
        for (size_t i = 1; i < lines.size(); ++i) {
            address += lines[i];
            EXPECT_LE(label->fontMetrics().horizontalAdvance(QString::fromStdString(lines[i])), label->width()) << lines[i];
            if (i > 1) {
                EXPECT_TRUE(lines[i][0] == '/' || lines[i][0] == '?' || lines[i][0] == '&') << lines[i];
            }
        }
        EXPECT_EQ(address, url);
        EXPECT_EQ(lines[1].rfind(url.substr(0, url.find('/', url.find("//") + 2)), 0), 0u) << lines[1];
        // The three addresses differ in length (25, 47 and 74), which gives each screenshot its
        // own name.
        testkit::saveScreenshot(window_, "alert-address-" + std::to_string(url.size()));
        // Taken down before the next round, so alerts do not pile up in the window.
        alert->dismissWithClickedButtonIndex(0, false);
        settle();
    }
}

TEST_F(AlertTest, AlertCoversTheScreenAgainstTaps) {
    auto root = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(root);
    auto* button = new UIButton(root->view());
    button->setGeometry(10, 300, 100, 40);
    button->show();
    int taps = 0;
    button->addTarget([&] { ++taps; });
    auto alert = UIAlertView::create("提示", "", nullptr, "确定");
    alert->show();
    EXPECT_FALSE(testkit::tap(button));
    EXPECT_EQ(taps, 0);
    testkit::pressAlertButton(0);
    // The same tap now gets through, which shows that it was the alert that blocked the first one.
    EXPECT_TRUE(testkit::tap(button));
    EXPECT_EQ(taps, 1);
    (void)w;
}

}  // namespace
}  // namespace tev::ui::test
