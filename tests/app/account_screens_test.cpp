// Screenshots of device management, registration and password reset in both window
// heights (320x568 and 320x480), rendered like screens_test.cpp (TEV_DOCS_SCREENS set:
// docs/screens). Passwords are typed into hidden fields and no code is typed, so no
// screenshot shows a secret in clear.
#include <QImage>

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

TEST_P(AccountScreensTest, DeviceManagement) {
    FakeWifiSDK::answerLogin(0, "", "uid-1", "token-1");
    settle();
    auto lan = makeDevice({.mac = "AC:CF:23:5A:10:01", .did = "d1", .isLocal = true, .remark = "客厅净化器"});
    auto cloud = makeDevice({.mac = "AC:CF:23:5A:10:02", .did = "d2", .netStatus = "online"});
    auto offline = makeDevice({.mac = "AC:CF:23:5A:10:04", .did = "d4", .netStatus = "offline", .remark = "书房净化器"});
    FakeWifiSDK::answerDevices(0, {lan, cloud, offline});
    settle();
    push(std::make_shared<IoTDeviceManager>());
    shot("40-device-manager");

    auto detail = std::make_shared<IoTDeviceDetail>(lan);
    push(detail);
    FakeWifiSDK::answerHardwareInfo(lan, 0,
                                    {{"wifiHardVersion", "HF-LPT220"}, {"wifiSoftVersion", "04020013"},
                                     {"mcuHardVersion", "00000001"}, {"mcuSoftVersion", "00000004"},
                                     {"wifiFirmwareId", "0a1b"}, {"wifiFirmwareVer", "04020013"},
                                     {"productKey", kProductKey}});
    shot("41-device-detail");
    detail->textProductName->setText(std::string("   "));
    detail->onConfirm();
    shot("42-device-detail-spaces");
    testkit::pressAlertButton("确定");
    detail->onConfirm();
    FakeWifiSDK::answerCustomInfo(lan, 8308);
    shot("43-device-detail-rename-failed");
    topBox()->hide(false);
    nav()->popViewControllerAnimated(false);
    push(std::make_shared<IoTDeviceDetail>(cloud));
    shot("44-device-detail-remote");
}

TEST_P(AccountScreensTest, Registration) {
    auto phone = std::make_shared<IoTRegisterByPhone>();
    push(phone);
    testkit::typeNamed(window(), "textPhone", "13812345678");
    shot("45-register-phone");
    testkit::tapNamed(window(), "btnQVC");
    FakeWifiSDK::answerSMSCode(0);
    settle();
    ASSERT_TRUE(testkit::advance(18s));
    testkit::typeNamed(window(), "textPass", "Planted-Pw-91");
    phone->textPass->resignFirstResponder();
    shot("46-register-phone-code");
    testkit::tapNamed(window(), "btnOK");
    shot("47-register-phone-no-code");
    testkit::pressAlertButton("确定");

    testkit::tapNamed(window(), "btnMail");
    settle();
    testkit::typeNamed(window(), "textMail", "user@example.com");
    shot("48-register-mail");
    popAll();
}

TEST_P(AccountScreensTest, PasswordReset) {
    auto page = std::make_shared<IoTForgetPassword>();
    push(page);
    testkit::typeNamed(window(), "textUser", "15912345678");
    page->textUser->resignFirstResponder();
    shot("49-forget-password");
    testkit::tapNamed(window(), "btnQVC");
    FakeWifiSDK::answerSMSCode(0);
    settle();
    testkit::typeNamed(window(), "textPass", "Reset-Pw-2046");
    page->textPass->resignFirstResponder();
    shot("50-forget-password-code");
    page->onBack();
    page->textUser->setText(std::string("user@example.com"));
    testkit::tapNamed(window(), "btnQVC");
    FakeWifiSDK::answerChangePassword(0, "");
    shot("51-forget-password-mail-sent");
    testkit::pressAlertButton("确定");
}

INSTANTIATE_TEST_SUITE_P(Heights, AccountScreensTest, ::testing::Values(568, 480));

}  // namespace
}  // namespace iot::test
