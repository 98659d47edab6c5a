// Screenshots of device management, registration and password reset in both window
// heights (320x568 and 320x480), rendered like screens_test.cpp (TEV_DOCS_SCREENS set:
// docs/screens), each checked for the texts it must show. Passwords are typed into hidden
// fields and no code is typed, so no screenshot shows a secret in clear.
#include <QLineEdit>

#include "devicemanager/IoTDeviceDetail.h"
#include "devicemanager/IoTDeviceManager.h"
#include "register/IoTForgetPassword.h"
#include "register/IoTRegisterByMail.h"
#include "register/IoTRegisterByPhone.h"
#include "support/IoTPageFixtures.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// Runs each flow below once per window height. push and popAll change pages without animation and
// settle before returning, so the next step or screenshot meets the finished page.
class AccountScreensTest : public ScreenshotTest {
protected:
    void push(const std::shared_ptr<UIViewController>& page) {
        nav()->pushViewController(page, false);
        settle();
    }
    void popAll() {
        nav()->popToRootViewControllerAnimated(false);
        settle();
    }
};

// Walks from the device list into a local device's details, through two failed renames, then into
// a cloud device's details. The cloud device is the one without a remark, and neither remark
// contains the expected 空气净化器, so the list must take that text from somewhere else.
TEST_P(AccountScreensTest, DeviceManagement) {
    FakeWifiSDK::answerLogin(0, "", "uid-1", "token-1");
    settle();
    auto lan = makeDevice({.mac = "AC:CF:23:5A:10:01", .did = "d1", .isLocal = true, .remark = "客厅净化器"});
    auto cloud = makeDevice({.mac = "AC:CF:23:5A:10:02", .did = "d2", .netStatus = "online"});
    auto offline = makeDevice({.mac = "AC:CF:23:5A:10:04", .did = "d4", .netStatus = "offline", .remark = "书房净化器"});
    FakeWifiSDK::answerDevices(0, {lan, cloud, offline});
    settle();
    push(std::make_shared<IoTDeviceManager>());
    shot("40-device-manager", {"设备管理", "客厅净化器", "空气净化器", "书房净化器"});

    auto detail = std::make_shared<IoTDeviceDetail>(lan);
    push(detail);
    // Answered only after the page is on screen, so the page has to fill in its hardware text from
    // a late reply.
    FakeWifiSDK::answerHardwareInfo(lan, 0,
                                    {{"wifiHardVersion", "HF-LPT220"}, {"wifiSoftVersion", "04020013"},
                                     {"mcuHardVersion", "00000001"}, {"mcuSoftVersion", "00000004"},
                                     {"wifiFirmwareId", "0a1b"}, {"wifiFirmwareVer", "04020013"},
                                     {"productKey", kProductKey}});
    settle();
    EXPECT_NE(detail->textHWInfo->textString().find("WiFi Hardware Version: HF-LPT220"), std::string::npos);
    shot("41-device-detail", {"设备名称", "客厅净化器", "设备信息", detail->textHWInfo->textString(), "删除设备"});
    // Three spaces rather than an empty name: the page must refuse a name made of blanks with an
    // alert.
    detail->textProductName->setText(std::string("   "));
    detail->onConfirm();
    shot("42-device-detail-spaces", {"输入的名称不能全部是空格", "确定"});
    testkit::pressAlertButton("确定");
    detail->textProductName->setText(std::string("客厅"));
    detail->onConfirm();
    // A valid name gets past the blank check, so this time the failure comes from the SDK's
    // answer, and its code 8308 must appear in the message.
    FakeWifiSDK::answerCustomInfo(lan, 8308);
    shot("43-device-detail-rename-failed", {"无法为此设备设置别名，错误码：8308", "确定"});
    // The rename failure is shown in a box, not an alert, so it is dismissed through topBox before
    // the page is popped.
    EXPECT_EQ(alertMessage(), "");
    topBox()->hide(false);
    nav()->popViewControllerAnimated(false);
    auto remote = std::make_shared<IoTDeviceDetail>(cloud);
    push(remote);
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // 无设备信息.
    EXPECT_EQ(remote->textHWInfo->textString().rfind("无设备信息", 0), 0u);
    shot("44-device-detail-remote", {"智能空气净化器", remote->textHWInfo->textString(), "删除设备"});
    // Opening a device that is not local must leave neither an alert nor a box behind.
    EXPECT_EQ(alertMessage(), "");
    EXPECT_EQ(topBox(), nullptr);
}

// Covers registration by phone up to the missing-code alert, then switches to the mail page from
// the same screen.
TEST_P(AccountScreensTest, Registration) {
    auto phone = std::make_shared<IoTRegisterByPhone>();
    push(phone);
    testkit::typeNamed(window(), "textPhone", "13812345678");
    shot("45-register-phone", {"13812345678", "获取验证码", "使用邮箱注册"});
    testkit::tapNamed(window(), "btnQVC");
    // Success for the code request; the test still enters no code, which the tap on btnOK below
    // relies on to get the 请输入验证码 alert.
    FakeWifiSDK::answerSMSCode(0);
    settle();
    ASSERT_TRUE(testkit::advance(18s));
    testkit::typeNamed(window(), "textPass", "Planted-Pw-91");
    phone->textPass->resignFirstResponder();
    // Confirms that the field hides its text before the screenshot is taken. As an EXPECT it
    // records a failure but does not stop the shot.
    EXPECT_EQ(phone->textPass->echoMode(), QLineEdit::Password);
    shot("46-register-phone-code", {"13812345678", "注册", "使用邮箱注册"});
    testkit::tapNamed(window(), "btnOK");
    shot("47-register-phone-no-code", {"请输入验证码", "确定"});
    testkit::pressAlertButton("确定");

    testkit::tapNamed(window(), "btnMail");
    settle();
    testkit::typeNamed(window(), "textMail", "user@example.com");
    shot("48-register-mail", {"user@example.com", "注册", "使用手机注册"});
    // Returns to the root page however many pages the switch to mail left on the stack.
    popAll();
}

// Takes one page through both reset routes: a phone number, which leads to a code and a new
// password, and a mail address, which leads to a reset mail.
TEST_P(AccountScreensTest, PasswordReset) {
    auto page = std::make_shared<IoTForgetPassword>();
    push(page);
    testkit::typeNamed(window(), "textUser", "15912345678");
    page->textUser->resignFirstResponder();
    shot("49-forget-password", {"15912345678", "获取验证码"});
    testkit::tapNamed(window(), "btnQVC");
    FakeWifiSDK::answerSMSCode(0);
    settle();
    testkit::typeNamed(window(), "textPass", "Reset-Pw-2046");
    page->textPass->resignFirstResponder();
    EXPECT_EQ(page->textPass->echoMode(), QLineEdit::Password);
    shot("50-forget-password-code", {"15912345678", "重置密码"});
    // Leaves the code step so that the same page can start again with a mail address.
    page->onBack();
    page->textUser->setText(std::string("user@example.com"));
    testkit::tapNamed(window(), "btnQVC");
    // The same button now leads to a password-change request instead of an SMS code, because the
    // user name is a mail address; the fake therefore answers a different call than above.
    FakeWifiSDK::answerChangePassword(0, "");
    shot("51-forget-password-mail-sent", {"已向指定邮箱发送重置邮件，请通过指定的邮件重设密码", "确定"});
    testkit::pressAlertButton("确定");
}

INSTANTIATE_TEST_SUITE_P(Heights, AccountScreensTest, ::testing::Values(568, 480));

}  // namespace
}  // namespace iot::test
