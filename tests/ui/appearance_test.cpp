// Appearance-call sequences of navigation, nesting and modal presentation, checked
// against UIKit's order.
#include "support/UITestSupport.h"

namespace tev::ui::test {
namespace {

using Lines = std::vector<std::string>;

// A screen that holds a navigation controller of its own in its content area, the way a
// wizard frame does: the inner controller is a child, its view is put in place when the
// frame is about to appear.
class FrameScreen : public RecordingScreen {
public:
    // The inner controller exists from construction on, so a test can reach it through inner()
    // before the frame has loaded its view.
    FrameScreen(std::string name, Log log, std::shared_ptr<UIViewController> innerRoot)
        : RecordingScreen(std::move(name), std::move(log)), inner_(std::make_shared<UINavigationController>(innerRoot)) {}
    // content_ is a Qt child of the view and is deleted with it. Nothing is recorded here, so
    // loadView has no entry in the expected lists.
    void loadView() override {
        auto* v = new QWidget;
        content_ = new QWidget(v);
        content_->setObjectName("stepContentView");
        setView(v);
    }
    // Adding the child and hiding its bar must not load the inner root's view: the nested test
    // expects P.viewDidLoad only after F.viewWillAppear.
    void viewDidLoad() override {
        RecordingScreen::viewDidLoad();
        addChildViewController(inner_);
        inner_->setNavigationBarHidden(true);
    }
    // The base call goes first so that F.viewWillAppear is logged before inner_->view() causes
    // P.viewDidLoad. This runs at each appearance of the frame, also when it comes back from under
    // another screen.
    void viewWillAppear(bool animated) override {
        RecordingScreen::viewWillAppear(animated);
        QWidget* iv = inner_->view();
        iv->setParent(content_);
        iv->setGeometry(content_->rect());
        // Qt hides a widget when it is moved to a new parent, so it has to be shown again after
        // setParent.
        iv->show();
    }
    std::shared_ptr<UINavigationController> inner() const { return inner_; }

private:
    std::shared_ptr<UINavigationController> inner_;
    // Null until loadView has run; viewWillAppear relies on that order.
    QWidget* content_ = nullptr;
};

class AppearanceTest : public UITest {
protected:
    // The screens write to one shared log, so the order of calls between different screens can be
    // checked, not just the order within one.
    std::shared_ptr<RecordingScreen> screen(const std::string& name) { return std::make_shared<RecordingScreen>(name, log_); }
    // Runs `step`, lets the transition finish, returns what was recorded and clears it.
    template <class F>
    Lines during(F step) {
        // Drops what earlier steps left, so a list starts with the first call this step causes.
        log_->clear();
        step();
        settle();
        // A copy, because the log itself is emptied before returning.
        Lines out = *log_;
        log_->clear();
        return out;
    }
};

TEST_F(AppearanceTest, NavigationStackFollowsUIKitOrder) {
    auto a = screen("A"), b = screen("B"), c = screen("C");
    auto nav = std::make_shared<UINavigationController>(a);
    // The window is shown inside during(), since showing it is what loads the root and makes it
    // appear.
    Lines launch = during([&] { showInWindow(nav); });
    EXPECT_EQ(launch, (Lines{"A.viewDidLoad", "A.viewWillAppear", "A.viewDidAppear"}));

    struct Case {
        const char* what;
        std::function<void()> step;
        Lines expected;
    };
    // The cases build on each other and cannot be reordered. The stack goes from A to A B, A B C,
    // A B, A B C, then A, and the last case leaves it at A. B and C log viewDidLoad just once, at
    // their first push.
    const Case cases[] = {
        {"push B over A", [&] { nav->pushViewController(b, true); },
         {"B.viewDidLoad", "A.viewWillDisappear", "B.viewWillAppear", "A.viewDidDisappear", "B.viewDidAppear"}},
        {"push C unanimated", [&] { nav->pushViewController(c, false); },
         {"C.viewDidLoad", "B.viewWillDisappear", "C.viewWillAppear", "B.viewDidDisappear", "C.viewDidAppear"}},
        {"pop C to B", [&] { nav->popViewControllerAnimated(true); },
         {"C.viewWillDisappear", "B.viewWillAppear", "C.viewDidDisappear", "B.viewDidAppear"}},
        {"push C again (view already loaded)", [&] { nav->pushViewController(c, true); },
         {"B.viewWillDisappear", "C.viewWillAppear", "B.viewDidDisappear", "C.viewDidAppear"}},
        {"pop to root skips B", [&] { nav->popToRootViewControllerAnimated(true); },
         {"C.viewWillDisappear", "A.viewWillAppear", "C.viewDidDisappear", "A.viewDidAppear"}},
        {"pop at the root does nothing", [&] { EXPECT_EQ(nav->popViewControllerAnimated(true), nullptr); }, {}},
    };
    for (const auto& tc : cases) EXPECT_EQ(during(tc.step), tc.expected) << tc.what;
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(AppearanceTest, DidCallsComeAfterTheTransitionNotInsidePush) {
    auto a = screen("A"), b = screen("B");
    auto nav = std::make_shared<UINavigationController>(a);
    showInWindow(nav);
    log_->clear();
    nav->pushViewController(b, false);
    // Even without animation, push returns after the will calls; the did calls need settle().
    EXPECT_EQ(*log_, (Lines{"B.viewDidLoad", "A.viewWillDisappear", "B.viewWillAppear"}));
    settle();
    EXPECT_EQ(log_->back(), "B.viewDidAppear");
}

TEST_F(AppearanceTest, PoppedScreenStillSeesItsNavigationControllerWhileDisappearing) {
    // A screen tells "popped" from "covered" in viewWillDisappear by its controller's stack.
    struct Probe : RecordingScreen {
        using RecordingScreen::RecordingScreen;
        // The base is not called, so this disappearance is not logged. A failed ASSERT leaves only
        // this method, not the test.
        void viewWillDisappear(bool) override {
            auto nav = navigationController();
            ASSERT_NE(nav, nullptr);
            auto& vcs = nav->viewControllers();
            inStack = std::find(vcs.begin(), vcs.end(), shared_from_this()) != vcs.end();
        }
        // Starts true, so the false expected at the end can only have been set by
        // viewWillDisappear.
        bool inStack = true;
    };
    auto a = screen("A");
    auto p = std::make_shared<Probe>("P", log_);
    auto nav = std::make_shared<UINavigationController>(a);
    showInWindow(nav);
    nav->pushViewController(p, false);
    settle();
    nav->pushViewController(screen("C"), false);
    settle();
    EXPECT_TRUE(p->inStack);  // covered
    // Takes C and P off together, so that P can be pushed again and then popped from the top.
    nav->popToRootViewControllerAnimated(false);
    settle();
    nav->pushViewController(p, false);
    settle();
    nav->popViewControllerAnimated(false);
    settle();
    EXPECT_FALSE(p->inStack);  // popped
    // The link to the controller is gone once the pop has settled, though it still had to be there
    // in viewWillDisappear.
    EXPECT_EQ(p->navigationController(), nullptr);
}

TEST_F(AppearanceTest, NestedNavigationControllerForwardsAppearance) {
    auto a = screen("A"), p = screen("P"), q = screen("Q");
    // P is the root of the controller inside the frame, not a screen on the outer stack.
    auto frame = std::make_shared<FrameScreen>("F", log_, p);
    auto outer = std::make_shared<UINavigationController>(a);
    showInWindow(outer);

    struct Case {
        const char* what;
        std::function<void()> step;
        Lines expected;
    };
    // These run in order on two stacks. Q stays on top of the inner one while B covers the frame,
    // so covering and returning report Q and not P. In each pair the frame's call comes before
    // that of its inner screen.
    const Case cases[] = {
        {"push the frame", [&] { outer->pushViewController(frame, true); },
         {"F.viewDidLoad", "A.viewWillDisappear", "F.viewWillAppear", "P.viewDidLoad", "P.viewWillAppear",
          "A.viewDidDisappear", "F.viewDidAppear", "P.viewDidAppear"}},
        {"push inside the frame", [&] { frame->inner()->pushViewController(q, true); },
         {"Q.viewDidLoad", "P.viewWillDisappear", "Q.viewWillAppear", "P.viewDidDisappear", "Q.viewDidAppear"}},
        {"push over the frame", [&] { outer->pushViewController(screen("B"), true); },
         {"B.viewDidLoad", "F.viewWillDisappear", "Q.viewWillDisappear", "B.viewWillAppear", "F.viewDidDisappear",
          "Q.viewDidDisappear", "B.viewDidAppear"}},
        {"back to the frame", [&] { outer->popViewControllerAnimated(true); },
         {"B.viewWillDisappear", "F.viewWillAppear", "Q.viewWillAppear", "B.viewDidDisappear", "F.viewDidAppear",
          "Q.viewDidAppear"}},
        {"pop inside the frame", [&] { frame->inner()->popViewControllerAnimated(true); },
         {"Q.viewWillDisappear", "P.viewWillAppear", "Q.viewDidDisappear", "P.viewDidAppear"}},
        {"pop the frame", [&] { outer->popViewControllerAnimated(true); },
         {"F.viewWillDisappear", "P.viewWillDisappear", "A.viewWillAppear", "F.viewDidDisappear", "P.viewDidDisappear",
          "A.viewDidAppear"}},
    };
    for (const auto& tc : cases) EXPECT_EQ(during(tc.step), tc.expected) << tc.what;
    // The inner screens find the inner controller, the frame the outer one.
    EXPECT_EQ(p->navigationController(), frame->inner());
}

TEST_F(AppearanceTest, ModalPresentAndDismissFollowUIKitOrder) {
    auto a = screen("A"), m = screen("M");
    auto nav = std::make_shared<UINavigationController>(a);
    showInWindow(nav);
    bool presented = false, dismissed = false;
    // Unlike a push, the new screen's viewDidAppear comes before the old one's viewDidDisappear.
    // The completion has run when during() returns, as it settles first.
    EXPECT_EQ(during([&] { a->presentViewController(m, true, [&] { presented = true; }); }),
              (Lines{"M.viewDidLoad", "A.viewWillDisappear", "M.viewWillAppear", "M.viewDidAppear", "A.viewDidDisappear"}));
    EXPECT_TRUE(presented);
    EXPECT_EQ(m->presentingViewController(), nav);  // the outermost container presents
    EXPECT_EQ(nav->visibleViewController(), m);
    EXPECT_TRUE(m->view()->isVisible());

    // Pushing under a modal screen does not make anything appear.
    EXPECT_EQ(during([&] { nav->pushViewController(screen("B"), false); }), (Lines{"B.viewDidLoad"}));

    // B was pushed while covered, so it is B that appears now and A stays silent.
    EXPECT_EQ(during([&] { m->dismissViewController(true, [&] { dismissed = true; }); }),
              (Lines{"M.viewWillDisappear", "B.viewWillAppear", "B.viewDidAppear", "M.viewDidDisappear"}));
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(nav->presentedViewController(), nullptr);
    EXPECT_FALSE(m->view()->isVisible());
}

TEST_F(AppearanceTest, ModalNavigationControllerForwardsToItsTop) {
    auto a = screen("A"), r = screen("R");
    auto nav = std::make_shared<UINavigationController>(a);
    showInWindow(nav);
    // A plain navigation controller records nothing itself; the entries come from its root R.
    auto modalNav = std::make_shared<UINavigationController>(r);
    EXPECT_EQ(during([&] { a->presentViewController(modalNav, false); }),
              (Lines{"R.viewDidLoad", "A.viewWillDisappear", "R.viewWillAppear", "R.viewDidAppear", "A.viewDidDisappear"}));
    // Called on R, which was not presented itself, this has to take down the whole modal
    // controller around it.
    EXPECT_EQ(during([&] { r->dismissViewController(false); }),
              (Lines{"R.viewWillDisappear", "A.viewWillAppear", "A.viewDidAppear", "R.viewDidDisappear"}));
}

TEST_F(AppearanceTest, NavigationBarShowsTitleItemsAndBackButton) {
    auto a = screen("设备列表"), b = screen("高级功能");
    bool added = false;
    a->navigationItem().setRightBarButtonItem(
        UIBarButtonItem::withSystemItem(UIBarButtonItem::SystemItem::Add, [&] { added = true; }));
    a->navigationItem().setHidesBackButton(true);
    auto nav = std::make_shared<UINavigationController>(a);
    UIWindow* w = showInWindow(nav);
    // The label is looked up once and read again after the push and the title change, so the bar
    // has to update this same widget.
    auto* title = testkit::find<QLabel>(w, "navigationTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QString::fromUtf8("设备列表"));
    EXPECT_TRUE(testkit::tap(testkit::findWidget(w, "rightBarButton")));
    EXPECT_TRUE(added);

    nav->pushViewController(b, true);
    settle();
    EXPECT_EQ(title->text(), QString::fromUtf8("高级功能"));
    QWidget* back = testkit::findWidget(w, "backButton");
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isVisible());
    EXPECT_TRUE(testkit::tap(back));
    // There is no settle() in between: the stack must be changed as soon as the tap returns,
    // before the transition ends.
    EXPECT_EQ(nav->topViewController(), a);

    // Items changed while shown update the bar; a hidden bar gives the screen the whole view.
    a->navigationItem().setTitle(std::string("新标题"));
    EXPECT_EQ(title->text(), QString::fromUtf8("新标题"));
    nav->setNavigationBarHidden(true);
    EXPECT_FALSE(nav->navigationBar()->isVisible());
    // With the bar hidden the screen starts at the very top of the controller's view; with the bar
    // back its top is at 64.
    EXPECT_EQ(a->view()->geometry(), nav->view()->rect());
    nav->setNavigationBarHidden(false);
    EXPECT_EQ(a->view()->geometry().top(), 64);
}

}  // namespace
}  // namespace tev::ui::test
