// Password reset: a number gets an SMS code and a new password, an address gets a reset
// mail; the input checks, both states, the countdown, each result and the way back.
#include "login/IoTLogin.h"
#include "register/IoTAccountScreens.h"
#include "register/IoTForgetPassword.h"
#include "model/IoTLog.h"
#include "support/IoTPageFixtures.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// Eleven digits, the length the page takes; UserTextDecidesTheRoad drops the last one to get a
// number it refuses.
const std::string kPhone = "15912345678";
// 13 characters without a space, so it passes the 6-16 length check and the character check.
const std::string kNewPass = "Reset-Pw-2046";
const std::string kCode = "480213";

// Puts the reset page on top of the sign-in screen. The tests act on the page's widgets and then
// play the SDK's answer through FakeWifiSDK, so the state between a request and its answer can be
// checked too.
class ForgetPasswordTest : public SmsPagesTest {
protected:
    void SetUp() override {
        SmsPagesTest::SetUp();
        page_ = std::make_shared<IoTForgetPassword>();
        nav()->pushViewController(page_, false);
        settle();
    }
    // Takes the page from first entry to code entry, where canQueryVerifyCode() is true and the
    // code and password can be typed. A failed ASSERT ends only this helper, not the test that
    // called it.
    void requestCode() {
        page_->textUser->setText(kPhone);
        testkit::tapNamed(window(), "btnQVC");
        FakeWifiSDK::answerSMSCode(0);
        settle();
        ASSERT_TRUE(page_->canQueryVerifyCode());
    }
    // Needs the page in code entry, so requestCode() comes first. It only taps and plays no
    // answer: the caller checks the overlay or the alert, or picks the result to play.
    void confirm(const std::string& code = kCode, const std::string& password = kNewPass) {
        page_->textVC->setText(code);
        page_->textPass->setText(password);
        testkit::tapNamed(window(), "btnOK");
    }
    std::shared_ptr<IoTForgetPassword> page_;
};

TEST_F(ForgetPasswordTest, SignInScreenOpensTheRealPages) {
    // The page pushed by SetUp has to go first, since the buttons tapped below belong to the
    // sign-in screen.
    nav()->popViewControllerAnimated(false);
    settle();
    IoTAccountScreensRegister();
    testkit::tapNamed(window(), "forgetButton");
    settle();
    EXPECT_NE(std::dynamic_pointer_cast<IoTForgetPassword>(top()), nullptr);
    nav()->popViewControllerAnimated(false);
    settle();
    // The registration page goes into a wizard frame at its first step.
    testkit::tapNamed(window(), "InewUser");
    settle();
    // The step count is read from generalSteps(), so the expected title follows a change of the
    // step list; the final 0 is the first step.
    EXPECT_EQ(top()->title(), "frame:手机注册:" + std::to_string(IoTProcessModel::generalSteps().size()) + ":0");
}

TEST_F(ForgetPasswordTest, AppearanceAndDelegate) {
    EXPECT_EQ(page_->navigationItem().title(), std::optional<std::string>("忘记密码"));
    EXPECT_FALSE(nav()->isNavigationBarHidden());
    EXPECT_NE(page_->navigationItem().leftBarButtonItem(), nullptr);
    // The cast selects the page's delegate base, so the same subobject's address is compared on
    // both sides.
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(page_.get()));
    EXPECT_TRUE(page_->textUser->isFirstResponder());
    EXPECT_TRUE(page_->textPass->isSecureTextEntry());
    EXPECT_FALSE(page_->textVC->isVisible());
}

// A full phone number asks for an SMS code and an address ending in .com or .com.cn asks for a
// mail. A number one digit short, a .org address and empty text get the alert, and no request may
// leave the page.
TEST_F(ForgetPasswordTest, UserTextDecidesTheRoad) {
    struct Case {
        std::string user, request, hud;
    };
    const std::vector<Case> cases = {
        {kPhone, "requestSendPhoneSMSCode", "正在请求验证码，请稍候..."},
        {"user@example.com", "changeUserPasswordByEmail", "请稍候..."},
        {"user@example.com.cn", "changeUserPasswordByEmail", "请稍候..."},
        {"1591234567", "", ""},
        {"user@example.org", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Drops the previous case's request, so the count of one below belongs to this tap alone.
        sdk_->clear();
        page_->textUser->setText(c.user);
        testkit::tapNamed(window(), "btnQVC");
        if (c.request.empty()) {
            EXPECT_EQ(alertMessage(), "用户名不正确，请重新输入") << c.user;
            EXPECT_TRUE(sdk_->requests().empty()) << c.user;
            dismissAlert();
            continue;
        }
        ASSERT_EQ(sdk_->requests().size(), 1u) << c.user;
        EXPECT_EQ(sdk_->requests()[0].name, c.request) << c.user;
        EXPECT_EQ(model_->hudText(), c.hud);
        EXPECT_EQ(page_->isMail(), c.request == "changeUserPasswordByEmail");
        // This request is never answered, so the overlay is taken down by hand before the next
        // case.
        model_->hideHUD();
    }
    sdk_->clear();
    page_->textUser->setText(kPhone);
    testkit::tapNamed(window(), "btnQVC");
    EXPECT_EQ(sdk_->requests()[0].args, (tev::Value{{"appSecret", kSmsSecret}, {"phone", kPhone}}));
}

TEST_F(ForgetPasswordTest, CodeResultAndCountdown) {
    page_->textUser->setText(kPhone);
    testkit::tapNamed(window(), "btnQVC");
    // The SDK's own text "busy" must not reach the user: the page shows its fixed message and
    // stays in first entry, from where requestCode() below tries again.
    FakeWifiSDK::answerSMSCode(9999, "busy");
    settle();
    EXPECT_EQ(alertMessage(), "获取验证码失败。");
    dismissAlert();
    EXPECT_FALSE(page_->canQueryVerifyCode());
    EXPECT_FALSE(model_->isHUDShown());

    requestCode();
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_FALSE(page_->textUser->isEnabled());
    EXPECT_FALSE(page_->btnQVC->isVisible());
    EXPECT_TRUE(page_->textPass->isVisible());
    EXPECT_EQ(page_->btnWVC->currentTitle(), "60秒后重新获取");
    // The count starts at 60, so 59 seconds leave 1; one second more ends it, and the button is
    // enabled and loses its number.
    ASSERT_TRUE(testkit::advance(59s));
    EXPECT_EQ(page_->btnWVC->currentTitle(), "1秒后重新获取");
    ASSERT_TRUE(testkit::advance(1s));
    EXPECT_TRUE(page_->btnWVC->isEnabled());
    EXPECT_EQ(page_->btnWVC->currentTitle(), "重新获取");
}

TEST_F(ForgetPasswordTest, ResetChecksInOrder) {
    struct Case {
        std::string code, password, message;
    };
    // Each row breaks one rule only. 5 and 17 characters lie just outside 6-16, while "pass word"
    // has 9, so only its space can be refused.
    const std::vector<Case> cases = {
        {"", kNewPass, "请输入验证码"},
        {kCode, "", "密码不能为空，请重新输入"},
        {kCode, "12345", "密码长度要求介于 6-16 之间"},
        {kCode, "12345678901234567", "密码长度要求介于 6-16 之间"},
        {kCode, "pass word", "密码只能是数字、大小写或特殊字符"},
    };
    requestCode();
    for (const auto& c : cases) {
        confirm(c.code, c.password);
        EXPECT_EQ(alertMessage(), c.message) << c.code << "/" << c.password;
        dismissAlert();
    }
    // None of the refused rows reached the SDK, so the single request counted below comes from the
    // valid input.
    EXPECT_EQ(sdk_->count("changeUserPasswordByCode"), 0u);
    confirm();
    EXPECT_EQ(model_->hudText(), "重置中...");
    ASSERT_EQ(sdk_->count("changeUserPasswordByCode"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("changeUserPasswordByCode")[0].args,
              (tev::Value{{"phone", kPhone}, {"code", kCode}, {"newPassword", kNewPass}}));
}

TEST_F(ForgetPasswordTest, ResetFailuresKeepThePageAndItsFields) {
    // 9010 has a text of its own, 9005 shows the text that came with the answer, and 8308,
    // answered with an empty text, shows the error's name.
    const std::vector<std::pair<long, std::string>> cases = {
        {9010, "验证码不正确"}, {9005, "user not exist"}, {8308, "TEV_SDK_REQUEST_TIMEOUT"}};
    requestCode();
    for (const auto& [code, shown] : cases) {
        confirm();
        FakeWifiSDK::answerChangePassword(code, code == 9005 ? "user not exist" : "");
        settle();
        EXPECT_EQ(alertMessage(), shown);
        dismissAlert();
        settle();
        EXPECT_FALSE(model_->isHUDShown());
        EXPECT_EQ(top(), page_);
        EXPECT_EQ(page_->textPass->textString(), kNewPass);
    }
}

TEST_F(ForgetPasswordTest, SuccessTextsAndClosingReturnsToSignIn) {
    for (bool mail : {false, true}) {
        if (mail) {
            // Dismissing the success alert closed the first pass's page, so the mail road needs a
            // new one.
            page_ = std::make_shared<IoTForgetPassword>();
            nav()->pushViewController(page_, false);
            settle();
            page_->textUser->setText(std::string("user@example.com"));
            testkit::tapNamed(window(), "btnQVC");
        } else {
            requestCode();
            confirm();
        }
        // Both roads end in the same answer; only the road taken decides which success text is
        // shown.
        FakeWifiSDK::answerChangePassword(0, "");
        settle();
        EXPECT_FALSE(model_->isHUDShown());
        EXPECT_EQ(alertMessage(), mail ? "已向指定邮箱发送重置邮件，请通过指定的邮件重设密码" : "重置成功");
        // Success alone does not close the page; it stays under the alert until that is dismissed.
        EXPECT_EQ(top(), page_);
        // The e-mail road never leaves first entry.
        EXPECT_EQ(page_->canQueryVerifyCode(), !mail);
        dismissAlert();
        settle();
        EXPECT_NE(std::dynamic_pointer_cast<IoTLogin>(top()), nullptr) << mail;
    }
}

TEST_F(ForgetPasswordTest, BackInCodeEntryReturnsToFirstEntryThenPops) {
    requestCode();
    // The first step back only leaves code entry: the number can be edited again and the request
    // button returns. The second, through the bar button, pops the page.
    page_->onBack();
    settle();
    EXPECT_EQ(top(), page_);
    EXPECT_FALSE(page_->canQueryVerifyCode());
    EXPECT_TRUE(page_->textUser->isEnabled());
    EXPECT_TRUE(page_->btnQVC->isVisible());
    page_->navigationItem().leftBarButtonItem()->trigger();
    settle();
    EXPECT_NE(std::dynamic_pointer_cast<IoTLogin>(top()), nullptr);
    // The sign-in screen must be the delegate again, or the SDK's answers would not reach it.
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(std::dynamic_pointer_cast<IoTLogin>(top()).get()));
}

TEST_F(ForgetPasswordTest, NoPasswordOrCodeReachesALogLine) {
    requestCode();
    confirm();
    FakeWifiSDK::answerChangePassword(0, "");
    settle();
    // The app secret is searched for as well, because it travels in the SMS request's arguments
    // beside the phone number.
    for (const auto& line : IoTLogCaptured())
        for (const std::string& secret : {kNewPass, kCode, kSmsSecret}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace iot::test
