// Start-up and navigation: first and later launches, the flow-model events, the return to
// the foreground over navigation-stack shapes, a start without a usable product file or
// SDK, and the window overlay's timed hide.
#include <fstream>

#include "devicelist/IoTDeviceList.h"
#include "login/IoTLogin.h"
#include "menu/IoTMainMenu.h"
#include "store/NSUserDefaults.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"

namespace iot::test {
namespace {

namespace fs = std::filesystem;
using namespace tev::ui;
using tev::store::NSUserDefaults;

class StartupTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The base SetUp empties the screen makers and registers the core ones, so screens
        // registered before that call would be lost.
        registerTestScreens();
    }
    void TearDown() override {
        // The provider is set through a static call and so outlives app_. Left in place, it would
        // decide the location status for later tests.
        AppDelegate::setLocationAuthorizationProvider({});
        AppTest::TearDown();
    }
};

TEST_F(StartupTest, FirstLaunchMarksTheAppAndAsksNothing) {
    // Denied is a status that does prompt on a later launch, so the missing alert below comes from
    // this being the first launch and not from the status.
    AppDelegate::setLocationAuthorizationProvider([] { return IoTLocationAuthorization::Denied; });
    launch();
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults().boolForKey("FIRST_USE_APP"));
    EXPECT_EQ(UIAlertView::topAlert(), nullptr);
    ASSERT_NE(nav(), nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTLogin>(nav()->viewControllers().front()));
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTMainMenu>(nav()->leftMenu()) != nullptr);
    EXPECT_TRUE(app_->startedCleanly());
    EXPECT_EQ(sdk_->count("startWithAppID"), 1u);
    EXPECT_EQ(nav()->navigationBar()->barTintColor(), AppDelegate::navigationBarColour());
    EXPECT_EQ(model_->barTintColor, AppDelegate::navigationBarColour());
    // The title bar shows the application's name, not the program's file name.
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->windowTitle().toStdString(), "空气净化器");
}

TEST_F(StartupTest, LaterLaunchPromptsForRefusedLocationOnly) {
    struct Case { IoTLocationAuthorization status; bool prompt; };
    for (const auto& c : std::vector<Case>{{IoTLocationAuthorization::Denied, true},
                                           {IoTLocationAuthorization::Restricted, true},
                                           {IoTLocationAuthorization::NotDetermined, false},
                                           {IoTLocationAuthorization::WhenInUse, false},
                                           {IoTLocationAuthorization::Always, false}}) {
        // The flag is set by hand and the check is called directly, without launch(), so each
        // round tests the location rule alone on a new delegate.
        NSUserDefaults::standardUserDefaults().setBool("FIRST_USE_APP", true);
        AppDelegate::setLocationAuthorizationProvider([s = c.status] { return s; });
        app_ = std::make_shared<AppDelegate>();
        app_->locationServicesEnabled();
        settle();
        auto alert = UIAlertView::topAlert();
        ASSERT_EQ(alert != nullptr, c.prompt);
        // A status that should not prompt ends its round here; the buttons are pressed only where
        // an alert exists.
        if (!alert) continue;
        EXPECT_EQ(alert->title(), "提示");
        EXPECT_EQ(alert->message(), "手机GPS定位未开启");
        EXPECT_EQ(alert->tag(), AppDelegate::kLocationAlertTag);
        // The Denied round ends with one opened URL. Without this clearing, the Restricted round
        // would still find it after pressing cancel and fail.
        UIApplication::sharedApplication().clearOpenedURLs();
        testkit::pressAlertButton("取消");
        EXPECT_TRUE(UIApplication::sharedApplication().openedURLs().empty());
        // The first alert is used up by the cancel button, so the check runs again to raise one
        // for the settings button.
        app_->locationServicesEnabled();
        testkit::pressAlertButton("设置");
        EXPECT_EQ(UIApplication::sharedApplication().openedURLs(), std::vector<std::string>{"prefs:root=LOCATION_SERVICES"});
    }
}

TEST_F(StartupTest, SavedAccountSignsInAtLaunchAndTheListFollowsTheAnswer) {
    // The account has to be in the model before launch(), because the automatic sign-in is sent
    // during the start.
    saveAccount();
    launch();
    ASSERT_EQ(sdk_->count("userLoginWithUserName"), 1u);
    // The sign-in went out during the start, before the window: it precedes nothing else.
    EXPECT_EQ(sdk_->requests()[1].name, "userLoginWithUserName");
    EXPECT_TRUE(model_->isHUDShown());
    EXPECT_EQ(model_->hudText(), "自动登录中...");
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTLogin>(top()));
    // The answer carries a new token, so the check on the model below shows that the answer's
    // token was stored.
    FakeWifiSDK::answerLogin(0, "", "uid-1", "token-2");
    ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) != nullptr; }));
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(model_->token(), "token-2");
    EXPECT_EQ(model_->password(), "secret-pass-1");  // the fields were empty: saved values stay
}

TEST_F(StartupTest, FlowModelEvents) {
    launch();
    // Sign-in.
    app_->IoTProcessModelDidLogin(-1);
    settle();
    // A failed sign-in leaves the root as the only screen; the code 0 that follows opens the
    // device list.
    EXPECT_EQ(nav()->viewControllers().size(), 1u);
    app_->IoTProcessModelDidLogin(0);
    settle();
    ASSERT_TRUE(std::dynamic_pointer_cast<IoTDeviceList>(top()));

    // Control: the model marker under the MAC address gives the control screen's type.
    struct Case { const char* marker; int type; };
    // The missing marker must come first: all rounds use the same MAC address as the key, so once
    // "0" is stored the absent case can't be reached. Expected types are 1 for "0", 2 for "1", and
    // 0 for no marker or an unknown one such as "7".
    for (const auto& c : std::vector<Case>{{nullptr, 0}, {"0", 1}, {"1", 2}, {"7", 0}}) {
        auto dev = makeDevice({.mac = "AC:CF:23:00:00:01", .did = "d1", .isLocal = true, .netStatus = "controlled"});
        if (c.marker)
            NSUserDefaults::standardUserDefaults().setString("AC:CF:23:00:00:01", c.marker);
        app_->IoTProcessModelDidControlDevice(dev);
        settle();
        auto control = std::dynamic_pointer_cast<FakeControlScreen>(top());
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->deviceType(), c.type) << (c.marker ? c.marker : "none");
        // The control screen is removed so that the next round finds the one it opened itself, not
        // one left from this round.
        nav()->popViewControllerAnimated(false);
        settle();
    }
    // This device is "online" and not "controlled", so the same event must leave the list on top.
    auto offline = makeDevice({.mac = "AC:CF:23:00:00:02", .did = "d2", .netStatus = "online"});
    app_->IoTProcessModelDidControlDevice(offline);
    settle();
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTDeviceList>(top()));

    // Add device.
    app_->IoTProcessModelDidFinishedAddDevice(0);
    settle();
    EXPECT_EQ(topBox(), nullptr);
    app_->IoTProcessModelDidFinishedAddDevice(-40);
    settle();
    ASSERT_NE(topBox(), nullptr);
    EXPECT_TRUE(topBox()->isFaultBox());
    EXPECT_EQ(topBox()->strMsg(), "无法绑定此设备，错误码：-40");
    // The box is closed so that the next topBox() reads the sign-out's message and not this one.
    topBox()->onConfirm();
    settle();

    // Sign-out.
    app_->hud()->show(false);
    app_->IoTProcessModelDidUserLogout(5);
    settle();
    EXPECT_FALSE(app_->hud()->isShown());
    ASSERT_NE(topBox(), nullptr);
    EXPECT_EQ(topBox()->strMsg(), "注销失败，错误码：5");
    topBox()->onConfirm();
    // The overlay is shown again before the second answer; otherwise the check that it is hidden
    // would pass without the answer doing anything.
    app_->hud()->show(false);
    app_->IoTProcessModelDidUserLogout(0);
    settle();
    EXPECT_FALSE(app_->hud()->isShown());
    EXPECT_EQ(nav()->viewControllers().size(), 1u);
    app_->IoTProcessModelDidUserLogout(0);  // only the sign-in screen: nothing to pop
    settle();
    EXPECT_EQ(nav()->viewControllers().size(), 1u);
}

TEST_F(StartupTest, ForegroundRuleOverStackShapes) {
    launch();
    auto root = nav()->viewControllers().front();
    auto dev = makeDevice({.mac = "AC:CF:23:00:00:03", .did = "d3", .netStatus = "controlled"});
    auto list1 = std::make_shared<IoTDeviceList>();
    auto list2 = std::make_shared<IoTDeviceList>();
    auto control1 = std::make_shared<FakeControlScreen>(dev, 1);
    auto control2 = std::make_shared<FakeControlScreen>(dev, 1);
    auto advanced = std::make_shared<NamedPage>("advanced");
    using Stack = std::vector<std::shared_ptr<UIViewController>>;
    // The stack is listed from bottom to top, and top is the screen expected in front after the
    // return.
    struct Case { const char* name; Stack stack; std::shared_ptr<UIViewController> top; };
    // In these cases a stack without a control screen stays as it is. With one, the app goes back
    // to the list below the first control screen, or to the root if no list lies below it. So
    // root, control1, list2 ends at root, because list2 is above the control.
    const std::vector<Case> cases = {
        {"list, control, advanced", {root, list1, control1, advanced}, list1},
        {"control only", {root, control1}, root},
        {"no control screen", {root, list1, advanced}, advanced},
        {"list, control", {root, list1, control1}, list1},
        {"two lists below and above", {root, list1, control1, list2, control2}, list1},
        {"list above the control", {root, control1, list2}, root},
    };
    for (const auto& c : cases) {
        // The whole stack is replaced each round while the screen objects are shared between
        // cases, so the result can be compared by pointer.
        nav()->setViewControllers(c.stack, false);
        settle();
        // The overlay is put up first, since the return must also take it down, even where the
        // stack does not change.
        app_->hud()->show(false);
        UIApplication::sharedApplication().enterBackground();
        UIApplication::sharedApplication().enterForeground();
        settle();
        EXPECT_EQ(nav()->topViewController(), c.top) << c.name;
        EXPECT_FALSE(app_->hud()->isShown()) << c.name;
    }
}

TEST_F(StartupTest, UnusableProductFileShowsAnAlertAndSignInAnswersMinus49) {
    // A bundle whose data.json is not a product file; the real SDK port, never started.
    fs::path bundle = dataDir_ / "bundle";
    fs::create_directories(bundle);
    // The new bundle replaces the whole resource directory, so the module's own resources are
    // linked in; only the product file differs.
    fs::create_directory_symlink(fs::path(TEV_APP_RESOURCE_DIR) / "IoTProcessModule", bundle / "IoTProcessModule");
    std::ofstream(bundle / "data.json") << "{ truncated";
    // This has to come after the base SetUp, which sets the normal bundle, and before launch().
    // The next test's SetUp puts the normal path back.
    NSBundle::setMainBundlePath(bundle);
    IoTWifiSDKPort::install(nullptr);
    launch();
    EXPECT_FALSE(app_->startedCleanly());
    EXPECT_EQ(alertTitle(), "提示");
    EXPECT_EQ(alertMessage(), "应用配置或产品文件无效，无法连接设备服务。");
    // The start-up alert is dismissed first, so that the alert read below is the one from the
    // sign-in.
    testkit::pressAlertButton("确定");
    auto login = std::dynamic_pointer_cast<IoTLogin>(top());
    ASSERT_NE(login, nullptr);
    testkit::typeNamed(window(), "textUser", "13800000000");
    testkit::typeNamed(window(), "textPass", "pw-123456");
    testkit::tapNamed(window(), "loginButton");
    // Searching backwards from position 0 can match only at the start, so this waits for a message
    // with that prefix.
    ASSERT_TRUE(waitUntil([] { return alertMessage().rfind("登录失败：", 0) == 0; }));
    EXPECT_EQ(alertMessage(), "登录失败：TEV_SDK_CLIENT_NOT_AUTHEN");
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTLogin>(top()));
}

TEST_F(StartupTest, FailedSDKStartShowsAnAlert) {
    // The fake returns this value from startWithAppID, so it must be set before launch().
    sdk_->startResult = false;
    launch();
    EXPECT_FALSE(app_->startedCleanly());
    EXPECT_EQ(UIAlertView::topAlert(), nullptr);  // a slow start is given time first
    // The virtual clock is moved one second past the grace period, so the test doesn't wait in
    // real time.
    ASSERT_TRUE(testkit::advance(AppDelegate::kStartGrace + std::chrono::seconds(1)));
    EXPECT_EQ(alertMessage(), "设备服务启动失败，请稍后重试。");
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTLogin>(top()));
}

TEST_F(StartupTest, OverlayTimedHideEndsOnlyTheShowingItStarted) {
    launch();
    ProgressHUD* hud = app_->hud();
    ASSERT_EQ(hud, model_->hud());  // one overlay per window
    hud->show(true);
    hud->hide(true, std::chrono::seconds(61));
    // The operation ended early and another one showed the overlay again.
    hud->hide(true);
    model_->showHUD("正在登录AC:CF:23:00:00:04...");
    // 62 seconds is past the 61-second hide asked for during the first showing. If that timer
    // still counted, the overlay would be gone here.
    ASSERT_TRUE(testkit::advance(std::chrono::seconds(62)));
    EXPECT_TRUE(hud->isShown());
    // A timed hide of the current showing does hide it.
    hud->hide(true, std::chrono::seconds(61));
    ASSERT_TRUE(testkit::advance(std::chrono::seconds(62)));
    EXPECT_FALSE(hud->isShown());
}

TEST_F(StartupTest, ServicesNumberIsDialled) {
    launch();
    app_->callServices();
    EXPECT_EQ(UIApplication::sharedApplication().openedURLs(), std::vector<std::string>{"tel://4000000000"});
}

}  // namespace
}  // namespace iot::test
