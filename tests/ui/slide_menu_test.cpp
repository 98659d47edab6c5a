// The slide-menu root: opening, the 60 points of content left visible, closing before
// navigation and on a tap on the content.
#include "support/UITestSupport.h"

namespace tev::ui::test {
namespace {

using Lines = std::vector<std::string>;

class SlideMenuTest : public UITest {
protected:
    void SetUp() override {
        // The base SetUp comes first: it starts the application and the virtual clock that the
        // windows below run on.
        UITest::SetUp();
        root_ = std::make_shared<RecordingScreen>("Root", log_);
        menu_ = std::make_shared<RecordingScreen>("Menu", log_);
        nav_ = std::make_shared<SlideNavigationController>(root_);
        nav_->setLeftMenu(menu_);
        window_ = showInWindow(nav_);
        // Showing the window has already logged Root's load and appearance calls. Clearing them
        // lets a test compare the whole log with an exact list.
        log_->clear();
    }
    std::shared_ptr<RecordingScreen> root_, menu_;
    std::shared_ptr<SlideNavigationController> nav_;
    UIWindow* window_ = nullptr;
};

TEST_F(SlideMenuTest, OneInstanceAndTheMenuSlidesOutLeavingSixtyPoints) {
    EXPECT_EQ(SlideNavigationController::sharedInstance(), nav_);
    EXPECT_FALSE(nav_->isMenuOpen());
    nav_->toggleLeftMenu();
    settle();
    EXPECT_TRUE(nav_->isMenuOpen());
    EXPECT_TRUE(menu_->view()->isVisible());
    // The content moved right until 60 points of it are still on screen.
    QRect content = root_->view()->window() == window_ ? root_->view()->parentWidget()->geometry() : QRect();
    // In a window 320 points wide the content must stand at x = 260, since 320 - 260 = 60. Were
    // the root view not in this window, the empty rectangle would give x = 0 and fail the check.
    EXPECT_EQ(window_->width() - content.x(), 60);
    nav_->toggleLeftMenu();
    settle();
    EXPECT_FALSE(nav_->isMenuOpen());
    EXPECT_EQ(root_->view()->parentWidget()->x(), 0);
}

TEST_F(SlideMenuTest, MenuClosesBeforeAPushAndThePushWaitsForIt) {
    nav_->openLeftMenu();
    settle();
    ASSERT_TRUE(nav_->isMenuOpen());
    // Real durations: the close takes 0.3 s on the clock before the push starts.
    setAnimationsEnabled(true);
    auto page = std::make_shared<RecordingScreen>("Page", log_);
    nav_->pushViewController(page, true);
    // The flag turns false as soon as the close begins, while the content is still moving, so it
    // does not tell that the push may start.
    EXPECT_FALSE(nav_->isMenuOpen());
    settle();
    EXPECT_EQ(nav_->topViewController(), root_) << "pushed before the menu had closed";
    // settle() runs events without moving the virtual clock, so only this step ends the close. The
    // page is on top as soon as its push starts; the 400 ms after that let the transition finish
    // and viewDidAppear arrive.
    ASSERT_TRUE(testkit::advance(std::chrono::milliseconds(300)));
    EXPECT_EQ(nav_->topViewController(), page);
    testkit::advance(std::chrono::milliseconds(400));
    setAnimationsEnabled(false);
    // This is everything logged since SetUp, so opening and closing the menu must add no calls of
    // its own.
    EXPECT_EQ(*log_, (Lines{"Page.viewDidLoad", "Root.viewWillDisappear", "Page.viewWillAppear", "Root.viewDidDisappear",
                            "Page.viewDidAppear"}));
}

TEST_F(SlideMenuTest, MenuClosesBeforeEveryPop) {
    auto page = std::make_shared<RecordingScreen>("Page", log_);
    auto page2 = std::make_shared<RecordingScreen>("Page2", log_);
    nav_->pushViewController(page, false);
    nav_->pushViewController(page2, false);
    settle();
    // The cases share one stack and depend on their order: Root, Page, Page2 becomes Root, Page
    // after the pop, and only then does the pop to root have a page left to remove.
    struct Case {
        const char* what;
        std::function<void()> step;
        std::shared_ptr<UIViewController> top;
    };
    const Case cases[] = {
        {"pop", [&] { nav_->popViewControllerAnimated(true); }, page},
        {"pop to root", [&] { nav_->popToRootViewControllerAnimated(true); }, root_},
    };
    for (const auto& c : cases) {
        nav_->openLeftMenu();
        settle();
        ASSERT_TRUE(nav_->isMenuOpen()) << c.what;
        c.step();
        settle();
        EXPECT_FALSE(nav_->isMenuOpen()) << c.what;
        EXPECT_EQ(nav_->topViewController(), c.top) << c.what;
    }
}

TEST_F(SlideMenuTest, TapOnTheVisibleContentClosesTheMenu) {
    int rootTaps = 0;
    auto* b = new UIButton(root_->view());
    b->setObjectName("contentButton");
    // The button is as wide as the content, so it lies under the coming tap: window x = 290 is 30
    // points into the content, which starts at 260.
    b->setGeometry(0, 0, 320, 504);
    b->show();
    b->addTarget([&] { ++rootTaps; });
    nav_->openLeftMenu();
    settle();
    // The finger lands on the 60 points of content at the right edge.
    QWidget* hit = testkit::tapAt(window_, QPoint(window_->width() - 30, 300));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->objectName(), "slideMenuTapCatcher");
    settle();
    EXPECT_FALSE(nav_->isMenuOpen());
    EXPECT_EQ(rootTaps, 0) << "the tap that closes the menu must not reach the content";
    // Closed, the content takes taps again.
    EXPECT_TRUE(testkit::tap(b));
    EXPECT_EQ(rootTaps, 1);
}

TEST_F(SlideMenuTest, CloseWithCompletionRunsOnceClosedOrAtOnce) {
    int done = 0;
    nav_->closeMenuWithCompletion([&] { ++done; });
    EXPECT_EQ(done, 1);  // already closed
    nav_->openLeftMenu();
    settle();
    // Even with animations off the completion does not run inside this call when the menu was
    // open; it needs the event run below.
    nav_->closeMenuWithCompletion([&] { ++done; });
    EXPECT_EQ(done, 1);
    settle();
    EXPECT_EQ(done, 2);
}

TEST_F(SlideMenuTest, BarButtonTogglesTheMenu) {
    // The item belongs to the root screen, which the controller holds. A shared pointer captured
    // here would close a cycle and keep both alive.
    root_->navigationItem().setLeftBarButtonItem(UIBarButtonItem::withTitle("菜单", [nav = std::weak_ptr(nav_)] {
        if (auto n = nav.lock()) n->toggleLeftMenu();
    }));
    ASSERT_TRUE(testkit::tap(testkit::findWidget(window_, "leftBarButton")));
    settle();
    EXPECT_TRUE(nav_->isMenuOpen());
}

}  // namespace
}  // namespace tev::ui::test
