// The sign-in screen: input checks, each answer's text, automatic sign-in, the password
// field switch, the compact screen and the links.
#include "devicelist/IoTDeviceList.h"
#include "login/IoTLogin.h"
#include "login/IoTPasswordField.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"

#include <QTest>

namespace iot::test {
namespace {

using namespace tev::ui;

// Drives the sign-in screen from the outside and checks what it sends, shows and stores. SetUp
// launches the app, empties the recorded SDK requests and keeps the top screen in login_. A test
// fills the fields and taps the button through signIn, or works on the fields directly; where an
// answer is needed, it feeds one in with FakeWifiSDK::answerLogin and waits before reading the
// alert, HUD, model or page stack. The compact-screen tests use a second fixture that leaves the
// launch to the test.
class LoginTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerTestScreens();
        launch();
        sdk_->clear();
        login_ = std::dynamic_pointer_cast<IoTLogin>(top());
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests use
        // login_ without a null check.
        ASSERT_NE(login_, nullptr);
    }
    // Returns right after the tap without settling, so a caller that depends on queued work has to
    // settle itself.
    void signIn(const std::string& user, const std::string& pass) {
        login_->textUser->setText(user);
        login_->textPass->setText(pass);
        testkit::tapNamed(window(), "loginButton");
    }
    std::shared_ptr<IoTLogin> login_;
};

TEST_F(LoginTest, InputChecks) {
    // A null alert means the input is accepted and one userLogin goes out; focus is then unused.
    // Otherwise 1 stands for textUser and 2 for textPass, the field that must hold the focus once
    // the alert is closed.
    struct Case { const char* user; const char* pass; const char* alert; int focus; };
    // The first row leaves both fields empty and expects the user alert, so the user name is
    // checked before the password. 13800000000 passes while 12800000000 does not, and the .com.cn
    // address passes while the .org one does not.
    const std::vector<Case> cases = {
        {"", "", "手机或邮箱不能为空", 1},
        {"", "pw", "手机或邮箱不能为空", 1},
        {"13800000000", "", "密码不能为空", 2},
        {"someone@example.org", "pw", "用户名格式不正确，请重新输入", 1},
        {"12800000000", "pw", "用户名格式不正确，请重新输入", 1},
        {"13800000000", "with spaces ok", nullptr, 0},
        {"someone@example.com.cn", "pw", nullptr, 0},
    };
    for (const auto& c : cases) {
        // Without this, an accepted row would also count the request of the accepted row before
        // it, and requests()[0] would be the older one.
        sdk_->clear();
        signIn(c.user, c.pass);
        if (c.alert) {
            EXPECT_EQ(alertTitle(), "提示") << c.user;
            EXPECT_EQ(alertMessage(), c.alert) << c.user;
            EXPECT_EQ(sdk_->count("userLogin"), 0u);
            testkit::pressAlertButton("确定");
            settle();
            UITextField* focused = c.focus == 1 ? login_->textUser : login_->textPass;
            EXPECT_TRUE(focused->isFirstResponder()) << c.user;
        } else {
            EXPECT_EQ(UIAlertView::topAlert(), nullptr) << c.user;
            ASSERT_EQ(sdk_->count("userLogin"), 1u) << c.user;
            EXPECT_EQ(sdk_->requests()[0].args["username"], c.user);
            EXPECT_EQ(sdk_->requests()[0].args["password"], c.pass);  // sent as typed
            EXPECT_EQ(model_->hudText(), "登录中...");
            EXPECT_TRUE(model_->isHUDShown());
            // No answer is fed in here, so nothing else would take the HUD down before the next
            // row.
            model_->hideHUD();
        }
    }
}

TEST_F(LoginTest, ReturnKeyMovesOnThenSignsIn) {
    login_->textUser->setText(std::string("13800000000"));
    login_->textPass->setText(std::string("pw-123456"));
    login_->textUser->becomeFirstResponder();
    // The first Return moves to the password without sending; the second gives up the focus and
    // sends the one request counted below.
    login_->textUser->pressReturn();
    settle();
    EXPECT_TRUE(login_->textPass->isFirstResponder());
    login_->textPass->pressReturn();
    settle();
    EXPECT_FALSE(login_->textPass->isFirstResponder());
    EXPECT_EQ(sdk_->count("userLogin"), 1u);
}

TEST_F(LoginTest, AnswerTexts) {
    struct Case { long code; const char* cloudMessage; const char* text; };
    // A cloud message is shown as it came, as for 9020. When it is empty, the text falls back to
    // the constant's name for the code, so 8308 gives TEV_SDK_REQUEST_TIMEOUT.
    const std::vector<Case> cases = {
        {9020, "用户名或密码错误", "登录失败：用户名或密码错误"},
        {8308, "", "登录失败：TEV_SDK_REQUEST_TIMEOUT"},
        {8002, "", "登录失败：TEV_SDK_CLIENT_NOT_AUTHEN"},
        {8006, "", "登录失败：TEV_SDK_PARAM_INVALID"},
    };
    for (const auto& c : cases) {
        signIn("13800000000", "pw-123456");
        FakeWifiSDK::answerLogin(c.code, c.cloudMessage, "", "");
        settle();
        EXPECT_EQ(alertTitle(), "提示");
        EXPECT_EQ(alertMessage(), c.text) << c.code;
        EXPECT_FALSE(model_->isHUDShown());
        EXPECT_EQ(nav()->viewControllers().size(), 1u);
        EXPECT_FALSE(model_->isRegisteredUser());
        // The alert has to go before the next round, which taps the login button again and reads
        // the top alert's text.
        testkit::pressAlertButton("确定");
    }
}

TEST_F(LoginTest, SuccessSavesTheTypedAccountAndOpensTheList) {
    signIn("someone@example.com", "pw-123456");
    FakeWifiSDK::answerLogin(0, "", "uid-7", "tok-7");
    ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) != nullptr; }));
    EXPECT_EQ(model_->accountType(), 1);
    EXPECT_EQ(model_->username(), "someone@example.com");
    EXPECT_EQ(model_->password(), "pw-123456");
    EXPECT_EQ(model_->uid(), "uid-7");
    EXPECT_EQ(model_->token(), "tok-7");
    EXPECT_FALSE(model_->isHUDShown());
}

TEST_F(LoginTest, TheScreenIsTheSDKDelegateOnlyWhileShown) {
    // The cast gives the address of the delegate base inside the screen object, which can differ
    // from the address of the screen itself.
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(login_.get()));
    nav()->pushViewController(std::make_shared<NamedPage>("other"), false);
    settle();
    EXPECT_EQ(IoTWifiSDKPort::delegate(), nullptr);
    // An answer arriving now reaches nobody and changes nothing.
    FakeWifiSDK::answerLogin(0, "", "uid-x", "tok-x");
    // Gives any late reaction to the answer time to run; without it the check below could pass too
    // early.
    settle();
    EXPECT_FALSE(model_->isRegisteredUser());
    nav()->popViewControllerAnimated(false);
    settle();
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(login_.get()));
    EXPECT_EQ(login_->textPass->textString(), "");  // emptied on every appearance
}

// Back on the screen (a sign-out pops to it, animated): the password is empty from the first
// frame the screen shows, not only once it has appeared.
TEST_F(LoginTest, ThePasswordIsEmptyBeforeTheScreenShows) {
    nav()->pushViewController(std::make_shared<NamedPage>("other"), false);
    settle();
    login_->textPass->setText(std::string("pw-old-1"));
    // Called by hand with the other page still on top, so the field must be emptied by this call
    // and not by a later step of the appearance.
    login_->viewWillAppear(true);
    EXPECT_EQ(login_->textPass->textString(), "");
}

TEST_F(LoginTest, LinksOpenPasswordResetAndRegistration) {
    testkit::tapNamed(window(), "forgetButton");
    settle();
    ASSERT_TRUE(std::dynamic_pointer_cast<NamedPage>(top()));
    EXPECT_EQ(std::dynamic_pointer_cast<NamedPage>(top())->name, "forget");
    nav()->popViewControllerAnimated(false);
    settle();
    testkit::tapNamed(window(), "InewUser");
    settle();
    ASSERT_TRUE(std::dynamic_pointer_cast<NamedPage>(top()));
    EXPECT_EQ(std::dynamic_pointer_cast<NamedPage>(top())->name, "frame:register:4:0");
}

TEST_F(LoginTest, ButtonsWearTheLinkColour) {
    EXPECT_EQ(login_->forgetButton->currentTitleColor(), IoTLogin::linkColour());
    EXPECT_EQ(login_->loginButton->titleForState(UIControlStateNormal), "登录");
    EXPECT_EQ(login_->InewUser->titleForState(UIControlStateNormal), "我是新用户");
    EXPECT_EQ(login_->forgetButton->titleForState(UIControlStateNormal), "忘记密码？");
}

TEST_F(LoginTest, EditingSlidesTheViewUpAndBack) {
    // With an on-screen keyboard shown, the form makes room for it.
    setOnScreenKeyboardShownForTesting(true);
    QWidget* v = login_->view();
    // Starts editing through the callback instead of a click: the view goes to -50, and onTap
    // brings it back to 0.
    login_->textFieldDidBeginEditing(*login_->textUser);
    settle();
    EXPECT_EQ(v->y(), -50);
    login_->onTap(true);
    settle();
    EXPECT_EQ(v->y(), 0);
    // Takes back the override set at the start, as it is made through a free function and not on
    // this screen.
    setOnScreenKeyboardShownForTesting(std::nullopt);
}

TEST_F(LoginTest, AClickIntoAFieldMovesNothingWithoutAnOnScreenKeyboard) {
    ASSERT_FALSE(isOnScreenKeyboardShown());
    QWidget* v = login_->view();
    // Taken before the first click. Widget geometry is relative to the parent, so a slide of the
    // whole view would not show in it; that is why y() is checked as well.
    const QRect passAt = login_->textPass->geometry();
    ASSERT_TRUE(testkit::tap(login_->textUser));
    settle();
    EXPECT_TRUE(login_->textUser->isFirstResponder());
    EXPECT_EQ(v->y(), 0);
    // The next click lands on the field it aims at.
    ASSERT_TRUE(testkit::tap(login_->textPass));
    settle();
    EXPECT_TRUE(login_->textPass->isFirstResponder());
    EXPECT_EQ(login_->textPass->geometry(), passAt);
    EXPECT_EQ(v->y(), 0);
}

TEST_F(LoginTest, TabMovesBetweenTheFieldsInTheirOrder) {
    ASSERT_TRUE(testkit::tap(login_->textUser));
    settle();
    ASSERT_TRUE(login_->textUser->hasFocus());
    QTest::keyClick(login_->textUser, Qt::Key_Tab);
    settle();
    EXPECT_TRUE(login_->textPass->hasFocus());
    EXPECT_TRUE(login_->textPass->isFirstResponder());
    QTest::keyClicks(login_->textPass, "pw-1");
    EXPECT_EQ(login_->textPass->textString(), "pw-1");
    // Qt reports Shift+Tab as Key_Backtab, so a plain Key_Tab with the shift modifier would not be
    // the same key press.
    QTest::keyClick(login_->textPass, Qt::Key_Backtab, Qt::ShiftModifier);
    settle();
    EXPECT_TRUE(login_->textUser->hasFocus());
    EXPECT_TRUE(login_->textUser->isFirstResponder());
    EXPECT_EQ(login_->view()->y(), 0);
}

TEST_F(LoginTest, UserControllerSetViewRestylesOnlyTheSignInScreen) {
    // Black is put on first so that a restyle can be told from no change: the unrelated controller
    // must leave it, the sign-in screen must replace it.
    login_->forgetButton->setTitleColor(Qt::black, UIControlStateNormal);
    login_->loginButton->setBackgroundColor(Qt::black);
    userControllerSetView(*nav(), std::make_shared<UIViewController>());
    EXPECT_EQ(login_->forgetButton->currentTitleColor(), QColor(Qt::black));
    userControllerSetView(*nav(), login_);
    EXPECT_EQ(login_->forgetButton->currentTitleColor(), IoTLogin::linkColour());
    const QImage shot = login_->loginButton->grab().toImage();
    // Sampled near the top edge, away from the middle where the title could colour the pixel.
    // rgb() compares plain 8-bit values, whatever form the two QColor objects hold.
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, 2).rgb(), IoTLogin::linkColour().rgb());
}

TEST(PasswordFieldTest, SwitchShowsAndHidesTheText) {
    // This test has no fixture to launch anything, and Qt widgets cannot be created before the
    // application object exists.
    testkit::ensureApplication();
    IoTPasswordField field;
    field.setSecureTextEntry(true);
    ASSERT_NE(field.btnSwitch, nullptr);
    EXPECT_FALSE(field.btnSwitch->isSelected());
    field.onSwitch();
    EXPECT_TRUE(field.btnSwitch->isSelected());
    EXPECT_FALSE(field.isSecureTextEntry());
    field.onSwitch();
    EXPECT_TRUE(field.isSecureTextEntry());
    ASSERT_NE(field.rightView(), nullptr);
    EXPECT_EQ(field.rightView()->size(), QSize(46, 20));
}

// Adds no launch of its own, because the screen size or the saved account must be in place before
// launch() builds the first screen.
class CompactLoginTest : public AppTest {};

TEST_F(CompactLoginTest, InputBlockMovesUpOnTheShortScreen) {
    UIScreen::setBounds(QSize(320, 480));
    launch();
    auto login = std::dynamic_pointer_cast<IoTLogin>(top());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->loginTopConstraint, 50);
}

TEST_F(CompactLoginTest, AutomaticSignInFailureKeepsTheSavedAccount) {
    saveAccount();
    launch();
    EXPECT_EQ(model_->hudText(), "自动登录中...");
    FakeWifiSDK::answerLogin(8002, "", "", "");
    settle();
    EXPECT_EQ(alertMessage(), "登录失败：TEV_SDK_CLIENT_NOT_AUTHEN");
    EXPECT_FALSE(model_->isHUDShown());
    // A refused automatic sign-in must not wipe the account: it stays registered with the password
    // that was saved before the launch.
    EXPECT_TRUE(model_->isRegisteredUser());
    EXPECT_EQ(model_->password(), "secret-pass-1");
}

}  // namespace
}  // namespace iot::test
