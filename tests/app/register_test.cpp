// Registration by phone and by e-mail: the input checks, the code request with its two
// states and the resend countdown on virtual time, each registration result, and the
// follow-up that saves the account and opens the scan result 5 s later.
#include "register/IoTRegisterByMail.h"
#include "register/IoTRegisterByPhone.h"
#include "login/IoTLogin.h"
#include "model/IoTLog.h"
#include "register/IoTAccountScreens.h"
#include "support/IoTPageFixtures.h"
#include "wizard/IoTStepFrame.h"
#include "wizard/IoTWizardScreens.h"

#include <QFontMetrics>

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// This number passes the phone check; the refused numbers further down are mostly near variants of
// it, each breaking one condition.
const std::string kPhone = "13812345678";
// Thirteen characters of letters, digits and hyphens, so it meets both the 6-16 length rule and
// the character rule. The odd wording lets the log test search for it without chance matches.
const std::string kPass = "Planted-Pw-91";
const std::string kCode = "715239";

// The helpers build on one another: openPhonePage, then openInCodeEntry, then registered. The SDK
// is a fake that answers only when the test calls an answer function, so a test can look at the
// page between a request and its result.
class RegisterTest : public SmsPagesTest {
protected:
    // The phone page on the window's navigation stack, as the wizard's first page.
    std::shared_ptr<IoTRegisterByPhone> openPhonePage() {
        // The caller shares ownership of the page, so its fields can still be read after it has
        // been popped from the stack.
        auto page = std::make_shared<IoTRegisterByPhone>();
        nav()->pushViewController(page, false);
        settle();
        return page;
    }
    // Phone page in code entry after a successful code request for kPhone.
    std::shared_ptr<IoTRegisterByPhone> openInCodeEntry() {
        auto page = openPhonePage();
        testkit::typeNamed(window(), "textPhone", kPhone);
        testkit::tapNamed(window(), "btnQVC");
        // The tap alone leaves the page in phone entry. Only this successful answer turns it to
        // code entry and starts the countdown.
        FakeWifiSDK::answerSMSCode(0, "", "sms-token");
        settle();
        return page;
    }
    std::string resendTitle(IoTRegisterByPhone& page) { return page.btnWVC->currentTitle(); }
    // Types code and password and taps the register button.
    void confirm(IoTRegisterByPhone& page, const std::string& code = kCode, const std::string& password = kPass) {
        // setText replaces what an earlier call left in the fields, so confirm can be called
        // repeatedly on the same page.
        page.textVC->setText(code);
        page.textPass->setText(password);
        testkit::tapNamed(window(), "btnOK");
    }
    // A registration that the cloud accepted (uid-new / token-new).
    std::shared_ptr<IoTRegisterByPhone> registered() {
        // Returns with the overlay up and the 5 s delay still pending. Nothing moves the clock
        // here, so each test decides how far into the delay it looks.
        auto page = openInCodeEntry();
        confirm(*page);
        FakeWifiSDK::answerRegister(0, "", "uid-new", "token-new");
        settle();
        return page;
    }
};

TEST_F(RegisterTest, PageIsTheSDKDelegateAndStartsInPhoneEntry) {
    auto page = openPhonePage();
    // The cast gives the address of the page's delegate base, so the comparison tells whether both
    // pointers mean the same object.
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(page.get()));
    EXPECT_FALSE(page->canQueryVerifyCode());
    EXPECT_TRUE(page->textPhone->isFirstResponder());
    EXPECT_TRUE(page->textPhone->isEnabled());
    EXPECT_TRUE(page->btnQVC->isVisible());
    // The element type is spelled out because the members are different widget pointer types, from
    // which a braced list cannot deduce a common one.
    for (QWidget* w : std::initializer_list<QWidget*>{page->btnWVC, page->btnOK, page->textVC, page->textPass})
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
}

TEST_F(RegisterTest, InvalidNumbersAreRefusedAndNothingIsSent) {
    openPhonePage();
    // In turn: empty, ten digits, eleven digits with the prefix 140, a leading 2, twelve digits,
    // and eleven characters ending in a letter. The length is right in three of them, so a length
    // check alone would not refuse them.
    for (const std::string number : {"", "1381234567", "14012345678", "23812345678", "138123456789", "1381234567a"}) {
        auto* field = testkit::find<UITextField>(window(), "textPhone");
        field->setText(number);
        testkit::tapNamed(window(), "btnQVC");
        EXPECT_EQ(alertTitle(), "提示") << number;
        EXPECT_EQ(alertMessage(), "手机号不正确，请重新输入") << number;
        dismissAlert();
    }
    // Counted after the loop, so a request sent for any one of the six numbers fails the test.
    EXPECT_EQ(sdk_->count("requestSendPhoneSMSCode"), 0u);
    EXPECT_FALSE(model_->isHUDShown());
}

TEST_F(RegisterTest, CodeRequestCarriesTheSecretAndTurnsToCodeEntry) {
    auto page = openPhonePage();
    testkit::typeNamed(window(), "textPhone", kPhone);
    testkit::tapNamed(window(), "btnQVC");
    EXPECT_TRUE(model_->isHUDShown());
    EXPECT_EQ(model_->hudText(), "正在请求验证码，请稍候...");
    auto sent = sdk_->requestsNamed("requestSendPhoneSMSCode");
    // A fatal check, because the next lines index the first element.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args["appSecret"], kSmsSecret);
    EXPECT_EQ(sent[0].args["phone"], kPhone);
    // The request is out but unanswered, and the page must not switch before the answer arrives.
    EXPECT_FALSE(page->canQueryVerifyCode());

    FakeWifiSDK::answerSMSCode(0, "", "sms-token");
    settle();
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_TRUE(page->canQueryVerifyCode());
    EXPECT_FALSE(page->textPhone->isEnabled());
    EXPECT_FALSE(page->btnQVC->isVisible());
    for (QWidget* w : std::initializer_list<QWidget*>{page->btnWVC, page->btnOK, page->textVC, page->textPass})
        EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
    EXPECT_FALSE(page->btnWVC->isEnabled());
    EXPECT_EQ(resendTitle(*page), "60秒后重新获取");
}

TEST_F(RegisterTest, FailedCodeRequestKeepsPhoneEntryAndStartsNoCountdown) {
    auto page = openPhonePage();
    testkit::typeNamed(window(), "textPhone", kPhone);
    // The number is typed once, before the loop. Later rounds tap again with whatever the previous
    // failure left in the field, so they depend on it being kept.
    for (long code : {8308L, 9004L, 8002L}) {
        testkit::tapNamed(window(), "btnQVC");
        FakeWifiSDK::answerSMSCode(code);
        settle();
        EXPECT_EQ(alertMessage(), "获取短信失败。") << code;
        dismissAlert();
        EXPECT_FALSE(model_->isHUDShown());
        EXPECT_FALSE(page->canQueryVerifyCode());
        // A null timer means that no countdown exists at all, not just that its button is hidden.
        EXPECT_EQ(page->counterTimer(), nullptr);
        EXPECT_EQ(testkit::textNamed(window(), "textPhone"), kPhone);
    }
}

TEST_F(RegisterTest, ResendButtonCountsDownSixtySecondsOnVirtualTime) {
    auto page = openInCodeEntry();
    EXPECT_EQ(resendTitle(*page), "60秒后重新获取");
    // The steps add up to exactly 60 s: 60 - 1 = 59, then 59 - 29 = 30, then 30 - 29 = 1, and the
    // last second ends the count. The button must stay disabled through the title with 1.
    ASSERT_TRUE(testkit::advance(1s));
    EXPECT_EQ(resendTitle(*page), "59秒后重新获取");
    ASSERT_TRUE(testkit::advance(29s));
    EXPECT_EQ(resendTitle(*page), "30秒后重新获取");
    ASSERT_TRUE(testkit::advance(29s));
    EXPECT_EQ(resendTitle(*page), "1秒后重新获取");
    EXPECT_FALSE(page->btnWVC->isEnabled());
    ASSERT_TRUE(testkit::advance(1s));
    EXPECT_TRUE(page->btnWVC->isEnabled());
    EXPECT_EQ(resendTitle(*page), "重新获取");
    // The timer is dropped when the count ends, the same state as before any code was requested.
    EXPECT_EQ(page->counterTimer(), nullptr);

    // The resend button asks again; a new code restarts the count at 60.
    testkit::tapNamed(window(), "btnWVC");
    // Two, because openInCodeEntry already sent the first request.
    EXPECT_EQ(sdk_->count("requestSendPhoneSMSCode"), 2u);
    FakeWifiSDK::answerSMSCode(0);
    settle();
    EXPECT_EQ(resendTitle(*page), "60秒后重新获取");
    EXPECT_FALSE(page->btnWVC->isEnabled());
}

TEST_F(RegisterTest, StepFrameCancelGoesBackToPhoneEntryAndTheCountdownRunsOn) {
    auto page = openInCodeEntry();
    ASSERT_TRUE(testkit::advance(10s));
    // True means that the page used up the cancel itself by stepping back, so the frame must stay
    // open.
    EXPECT_EQ(page->IoTStepFrameShouldCancelStep(), std::optional<bool>(true));
    settle();
    EXPECT_FALSE(page->canQueryVerifyCode());
    EXPECT_TRUE(page->textPhone->isEnabled());
    EXPECT_TRUE(page->btnQVC->isVisible());
    ASSERT_TRUE(testkit::advance(5s));
    // 10 s ran in code entry and 5 s in phone entry, so 60 - 15 = 45. Stepping back neither pauses
    // nor resets the count.
    EXPECT_EQ(resendTitle(*page), "45秒后重新获取");
    // A new request in phone entry restarts the count.
    testkit::tapNamed(window(), "btnQVC");
    FakeWifiSDK::answerSMSCode(0);
    settle();
    EXPECT_EQ(resendTitle(*page), "60秒后重新获取");
    // In phone entry the frame closes the wizard.
    EXPECT_EQ(page->IoTStepFrameShouldCancelStep(), std::optional<bool>(true));
    // The call above only left the code entry that the second answer had opened. This one is made
    // in phone entry and returns false, which leaves the closing to the frame.
    EXPECT_EQ(page->IoTStepFrameShouldCancelStep(), std::optional<bool>(false));
}

TEST_F(RegisterTest, TheFrameBackButtonStepsBackFromCodeEntry) {
    // The wizard as the sign-in screen opens it, driven by clicks.
    IoTAccountScreensRegister();
    IoTWizardRegisterScreens();
    ASSERT_TRUE(testkit::tapNamed(window(), "InewUser"));
    settle();
    // Here the window's stack holds the frame, and the page lives on the frame's own navigation
    // stack. That is why the page is fetched through navCtrl() and not through top(), as the other
    // tests could do.
    auto frame = std::dynamic_pointer_cast<IoTStepFrame>(top());
    ASSERT_NE(frame, nullptr);
    auto page = std::dynamic_pointer_cast<IoTRegisterByPhone>(frame->navCtrl()->topViewController());
    ASSERT_NE(page, nullptr);
    testkit::typeNamed(window(), "textPhone", kPhone);
    ASSERT_TRUE(testkit::tapNamed(window(), "btnQVC"));
    FakeWifiSDK::answerSMSCode(0, "", "sms-token");
    settle();
    ASSERT_TRUE(page->canQueryVerifyCode());
    // Back from code entry: phone entry, the wizard stays.
    ASSERT_TRUE(testkit::tapNamed(window(), "btnCancel"));
    settle();
    // Compares the object, not just its type, so a wizard that was closed and opened anew would
    // fail.
    EXPECT_EQ(top(), frame);
    EXPECT_FALSE(page->canQueryVerifyCode());
    EXPECT_TRUE(page->btnQVC->isVisible());
    // Back from phone entry closes the wizard.
    ASSERT_TRUE(testkit::tapNamed(window(), "btnCancel"));
    settle();
    EXPECT_NE(std::dynamic_pointer_cast<IoTLogin>(top()), nullptr);
}

TEST_F(RegisterTest, TheCountdownTitleKeepsAMarginInItsButton) {
    auto page = openInCodeEntry();
    const QFontMetrics metrics(page->btnWVC->font());
    // Samples both two-digit and one-digit titles, from the first of the countdown to the last,
    // since digits can differ in width.
    for (int n : {60, 59, 10, 1}) {
        const std::string title = std::to_string(n) + "秒后重新获取";
        const int width = metrics.horizontalAdvance(QString::fromStdString(title));
        // The text must leave at least 20 pixels of the button's width free, which is 10 on each
        // side when it is centred.
        EXPECT_GE(page->btnWVC->width() - width, 2 * 10) << title;
    }
    EXPECT_FALSE(page->textVC->geometry().intersects(page->btnWVC->geometry()));
}

TEST_F(RegisterTest, ConfirmChecksInOrder) {
    struct Case {
        std::string code, password, message;
    };
    // Each case is meant to stop at one check. The empty password also breaks the length rule, yet
    // must get its own text, so emptiness is tested before length. The lengths 5 and 17 lie just
    // outside 6-16. The last password has 6 characters but 18 bytes in UTF-8, so a length check
    // that came first and counted bytes would give the wrong message.
    const std::vector<Case> cases = {
        {"", kPass, "请输入验证码"},
        {kCode, "", "密码不能为空，请重新输入"},
        {kCode, "abc12", "密码长度要求介于 6-16 之间"},
        {kCode, "abcdefghij1234567", "密码长度要求介于 6-16 之间"},
        {kCode, "abc 123", "密码只能是数字、大小写或特殊字符"},
        {kCode, "密码密码密码", "密码只能是数字、大小写或特殊字符"},
    };
    auto page = openInCodeEntry();
    for (const auto& c : cases) {
        confirm(*page, c.code, c.password);
        EXPECT_EQ(alertMessage(), c.message) << c.code << "/" << c.password;
        dismissAlert();
    }
    // None of the refused inputs may have reached the SDK; the accepted ones follow only after
    // this count.
    EXPECT_EQ(sdk_->count("registerUserByPhoneAndCode"), 0u);

    // 6 and 16 characters pass to the request.
    for (const std::string password : {"abc123", "abcdefghij123456"}) {
        confirm(*page, kCode, password);
        EXPECT_EQ(UIAlertView::topAlert(), nullptr) << password;
        EXPECT_EQ(model_->hudText(), "注册中...");
        auto sent = sdk_->requestsNamed("registerUserByPhoneAndCode");
        ASSERT_FALSE(sent.empty());
        // The second round finds two recorded requests, so the latest one is compared. The phone
        // number comes from the field locked since the code request.
        EXPECT_EQ(sent.back().args, (tev::Value{{"phone", kPhone}, {"password", password}, {"code", kCode}}));
        // A failure ends the request and keeps the page in code entry, ready for the next
        // password. Its alert has to be dismissed, or the check for no alert would fail in the
        // next round.
        FakeWifiSDK::answerRegister(8308);
        settle();
        dismissAlert();
    }
}

TEST_F(RegisterTest, EachRegistrationFailureHasItsTextAndKeepsTheFields) {
    struct Case {
        long code;
        std::string message, shown;
    };
    // Three ways to choose the text: 9018 and 9010 have fixed texts that override the message from
    // the cloud, an empty message falls back to the name of the error code, and 9015 shows the
    // cloud's message unchanged.
    const std::vector<Case> cases = {
        {9018, "phone unavailable", "用户已注册，请勿重复注册"},
        {9010, "code invalid", "验证码不正确"},
        {8308, "", "TEV_SDK_REQUEST_TIMEOUT"},
        {8002, "", "TEV_SDK_CLIENT_NOT_AUTHEN"},
        {9015, "form invalid", "form invalid"},
    };
    auto page = openInCodeEntry();
    for (const auto& c : cases) {
        confirm(*page);
        // The overlay must be up before the answer, otherwise finding it hidden afterwards would
        // prove nothing.
        ASSERT_TRUE(model_->isHUDShown());
        FakeWifiSDK::answerRegister(c.code, c.message);
        settle();
        EXPECT_EQ(alertTitle(), "提示") << c.code;
        EXPECT_EQ(alertMessage(), c.shown) << c.code;
        EXPECT_EQ(UIAlertView::topAlert()->buttonTitleAtIndex(0), "确定");
        dismissAlert();
        EXPECT_FALSE(model_->isHUDShown()) << c.code;
        EXPECT_TRUE(page->canQueryVerifyCode());
        EXPECT_EQ(page->textPass->textString(), kPass);
        EXPECT_EQ(page->textVC->textString(), kCode);
    }
    // Checked after all five failures: none of them may leave a user id behind in the model.
    EXPECT_TRUE(model_->uid().empty());
}

TEST_F(RegisterTest, SuccessSavesTheAccountAndOpensTheUnboundLanPurifiersFiveSecondsLater) {
    auto page = registered();
    EXPECT_EQ(model_->uid(), "uid-new");
    EXPECT_EQ(model_->token(), "token-new");
    EXPECT_EQ(model_->username(), kPhone);
    EXPECT_EQ(model_->password(), kPass);
    EXPECT_EQ(model_->accountType(), 1);
    EXPECT_TRUE(model_->isHUDShown());
    EXPECT_EQ(model_->hudText(), "搜索设备中...");
    // The page asks for the device list with the credentials just received, so the account must be
    // saved before this request goes out.
    auto asked = sdk_->requestsNamed("getBoundDevices");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().args, (tev::Value{{"uid", "uid-new"}, {"token", "token-new"},
                                             {"specialProductKeys", {kProductKey}}}));

    // Every list replaces the last one, whatever its result.
    FakeWifiSDK::answerDevices(-27, {});
    // Only the first device is both local and not bound. The second is already bound and the third
    // is not marked as local.
    FakeWifiSDK::answerDevices(0, {makeDevice({.mac = "AC0000000001", .did = "new", .isLocal = true, .isBind = false}),
                                   makeDevice({.mac = "AC0000000002", .did = "mine", .isLocal = true, .isBind = true}),
                                   makeDevice({.mac = "AC0000000003", .did = "cloud", .isBind = false})});
    // Stops 100 ms short of the delay to show that an early list does not open the result sooner.
    ASSERT_TRUE(testkit::advance(4900ms));
    EXPECT_EQ(top(), page);
    EXPECT_TRUE(model_->isHUDShown());
    ASSERT_TRUE(testkit::advance(100ms));
    EXPECT_FALSE(model_->isHUDShown());
    // The page keeps all three devices of the last list. The filter applies only to what the scan
    // result receives, hence the 1 in its title.
    ASSERT_EQ(page->tempDeviceList().size(), 3u);
    EXPECT_EQ(top()->title(), "scan:1");
}

TEST_F(RegisterTest, WithoutAListTheScanResultOpensEmpty) {
    auto page = registered();
    // No list was answered, so the delay alone opens the result, with zero devices.
    ASSERT_TRUE(testkit::advance(5s));
    EXPECT_EQ(top()->title(), "scan:0");
}

TEST_F(RegisterTest, PageThatLeftBeforeTheDelayOnlyHidesTheOverlay) {
    // This pointer keeps the page alive after the pop, so the delayed step still runs on a live
    // object and must notice that the page has left the stack.
    auto page = registered();
    nav()->popViewControllerAnimated(false);
    settle();
    ASSERT_TRUE(testkit::advance(5s));
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_NE(top()->title(), "scan:0");
    // Only the root page remains, so nothing was pushed after the page had gone.
    EXPECT_EQ(nav()->viewControllers().size(), 1u);
}

TEST_F(RegisterTest, PasswordIsEmptiedWhenThePageHasDisappeared) {
    auto page = openInCodeEntry();
    page->textPass->setText(kPass);
    // Covering the page is enough. It stays on the stack and would show the old password on return
    // if the field were not emptied.
    nav()->pushViewController(std::make_shared<NamedPage>("above"), false);
    settle();
    EXPECT_EQ(page->textPass->textString(), "");
}

TEST_F(RegisterTest, MailLinkPushesTheMailPageWhichTakesTheCallbacksAndLinksBack) {
    auto page = openPhonePage();
    testkit::tapNamed(window(), "btnMail");
    settle();
    auto mail = std::dynamic_pointer_cast<IoTRegisterByMail>(top());
    ASSERT_NE(mail, nullptr);
    // The SDK has one delegate at a time, so the page in front must take it over or the answers
    // would go to the covered page.
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(mail.get()));
    EXPECT_TRUE(mail->textMail->isFirstResponder());
    testkit::tapNamed(mail->view(), "btnPhone");
    settle();
    // The link returns to the existing phone page instead of stacking a new one, and that page has
    // to claim the delegate again.
    EXPECT_EQ(top(), page);
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(page.get()));
}

TEST_F(RegisterTest, NoPasswordCodeOrSecretReachesALogLine) {
    // Runs the whole course, from code request through registration and device list to the scan
    // result, so that lines logged at any of these steps are searched.
    auto page = registered();
    ASSERT_TRUE(testkit::advance(5s));
    for (const auto& line : IoTLogCaptured())
        for (const std::string& secret : {kPass, kCode, kSmsSecret, std::string("token-new")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// ---- e-mail ----

class RegisterByMailTest : public RegisterTest {
protected:
    // The base set-up runs first because the push relies on the window and navigation stack. The
    // mail page is pushed directly, without a phone page beneath it.
    void SetUp() override {
        RegisterTest::SetUp();
        mail_ = std::make_shared<IoTRegisterByMail>();
        nav()->pushViewController(mail_, false);
        settle();
    }
    std::shared_ptr<IoTRegisterByMail> mail_;
};

TEST_F(RegisterByMailTest, ChecksInOrder) {
    struct Case {
        std::string mail, password, message;
    };
    // The first case leaves both fields empty and expects the address text, so the address is
    // checked before the password. The refused addresses have another ending, no ending, or
    // spaces; the later cases use accepted endings so that only the password is at fault.
    const std::vector<Case> cases = {
        {"", "", "邮箱不能为空"},
        {"user@example.org", kPass, "邮箱格式不正确，请重新输入"},
        {"user@example", kPass, "邮箱格式不正确，请重新输入"},
        {"not an address.com", kPass, "邮箱格式不正确，请重新输入"},
        {"user@example.com", "", "密码不能为空，请重新输入"},
        {"user@example.cn", "abc12", "密码长度要求介于 6-16 之间"},
        {"user@example.net", "abcdefghij1234567", "密码长度要求介于 6-16 之间"},
        {"user@example.com.cn", "abc 123", "密码只能是数字、大小写或特殊字符"},
    };
    for (const auto& c : cases) {
        mail_->textMail->setText(c.mail);
        mail_->textPass->setText(c.password);
        testkit::tapNamed(window(), "btnOK");
        EXPECT_EQ(alertTitle(), "提示");
        EXPECT_EQ(alertMessage(), c.message) << c.mail << "/" << c.password;
        dismissAlert();
    }
    EXPECT_EQ(sdk_->count("registerUserByEmail"), 0u);
    // Very short addresses, one for each of the four accepted endings.
    for (const std::string address : {"a@b.com", "a@b.cn", "a@b.net", "a@b.com.cn"}) {
        mail_->textMail->setText(address);
        mail_->textPass->setText(kPass);
        testkit::tapNamed(window(), "btnOK");
        EXPECT_EQ(UIAlertView::topAlert(), nullptr) << address;
        EXPECT_EQ(model_->hudText(), "正在注册...");
        EXPECT_EQ(sdk_->requestsNamed("registerUserByEmail").back().args,
                  (tev::Value{{"email", address}, {"password", kPass}}));
        // The timeout ends the request so that the next address can be submitted, and its alert is
        // cleared for the same reason as in the phone test.
        FakeWifiSDK::answerRegister(8308);
        settle();
        dismissAlert();
    }
}

TEST_F(RegisterByMailTest, FailuresShowTheirTextAndKeepTheFields) {
    // 9022 gives the same text for a taken address as 9018 does for a taken phone number.
    const std::vector<std::pair<long, std::string>> cases = {
        {9022, "用户已注册，请勿重复注册"}, {8308, "TEV_SDK_REQUEST_TIMEOUT"}, {9015, "form invalid"}};
    for (const auto& [code, shown] : cases) {
        mail_->textMail->setText(std::string("user@example.com"));
        mail_->textPass->setText(kPass);
        testkit::tapNamed(window(), "btnOK");
        // Only 9015 comes with a message. The other two must find their text from the code alone.
        FakeWifiSDK::answerRegister(code, code == 9015 ? "form invalid" : "");
        settle();
        EXPECT_EQ(alertMessage(), shown) << code;
        dismissAlert();
        EXPECT_FALSE(model_->isHUDShown());
        // The fields are filled again in each round, so this shows that the failure just answered
        // did not clear them.
        EXPECT_EQ(mail_->textMail->textString(), "user@example.com");
        EXPECT_EQ(mail_->textPass->textString(), kPass);
    }
}

TEST_F(RegisterByMailTest, SuccessRunsTheSameFollowUpWithTheAddress) {
    mail_->textMail->setText(std::string("user@example.com"));
    mail_->textPass->setText(kPass);
    testkit::tapNamed(window(), "btnOK");
    FakeWifiSDK::answerRegister(0, "", "uid-mail", "token-mail");
    settle();
    EXPECT_EQ(model_->username(), "user@example.com");
    EXPECT_EQ(model_->password(), kPass);
    EXPECT_EQ(model_->uid(), "uid-mail");
    // The same account type as after registration by phone; only the user name differs.
    EXPECT_EQ(model_->accountType(), 1);
    EXPECT_EQ(model_->hudText(), "搜索设备中...");
    EXPECT_EQ(sdk_->requestsNamed("getBoundDevices").back().args["specialProductKeys"], tev::Value({kProductKey}));
    // Both devices are local and not bound, so both pass the filter and the title counts 2.
    FakeWifiSDK::answerDevices(0, {makeDevice({.mac = "AC0000000001", .did = "a", .isLocal = true, .isBind = false}),
                                   makeDevice({.mac = "AC0000000004", .did = "b", .isLocal = true, .isBind = false})});
    ASSERT_TRUE(testkit::advance(5s));
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(top()->title(), "scan:2");
}

}  // namespace
}  // namespace iot::test
