// Screenshots of every screen of the frame in both window heights (320x568 and 320x480).
// Saved under $TEV_TEST_ARTIFACTS/ui; with TEV_DOCS_SCREENS set (docs/screens) they are
// the README's pictures. Each is checked for the texts it must show.

#include <gtest/gtest-spi.h>

#include "account/IoTAccountManager.h"
#include "account/IoTChangePassword.h"
#include "devicelist/IoTDeviceList.h"
#include "help/IoTAbout.h"
#include "help/IoTHelpWeb.h"
#include "menu/IoTMainMenu.h"
#include "support/IoTPageFixtures.h"

namespace iot::test {
namespace {

using namespace tev::ui;

class ScreensTest : public ScreenshotTest {
protected:
    void signIn() {
        FakeWifiSDK::answerLogin(0, "", "uid-1", "token-1");
        settle();
        list_ = std::dynamic_pointer_cast<IoTDeviceList>(top());
        ASSERT_NE(list_, nullptr);
        FakeWifiSDK::answerDevices(
            0, {makeDevice({.mac = "AC:CF:23:5A:10:01", .did = "d1", .isLocal = true, .remark = "客厅净化器"}),
                makeDevice({.mac = "AC:CF:23:5A:10:02", .did = "d2", .netStatus = "online", .remark = "卧室净化器"}),
                makeDevice({.mac = "AC:CF:23:5A:10:03", .did = "d3", .isLocal = true, .isBind = false}),
                makeDevice({.mac = "AC:CF:23:5A:10:04", .did = "d4", .netStatus = "offline", .remark = "书房净化器"})});
        settle();
    }
    std::shared_ptr<IoTDeviceList> list_;
};

TEST_P(ScreensTest, EveryScreen) {
    auto login = top();
    testkit::typeNamed(window(), "textUser", "13800000000");
    shot("01-sign-in", {"13800000000", "忘记密码？", "登录", "我是新用户"});
    login->view()->findChild<UITextField*>("textUser")->resignFirstResponder();
    testkit::tapNamed(window(), "loginButton");
    shot("02-sign-in-alert", {"密码不能为空", "确定"});
    testkit::pressAlertButton("确定");

    model_->setUsername("13800000000");
    signIn();
    shot("03-device-list", {"设备列表", "客厅净化器", "卧室净化器", "书房净化器"});

    model_->showHUD("正在登录AC:CF:23:5A:10:01...");
    shot("04-progress-overlay", {"正在登录AC:CF:23:5A:10:01..."});
    model_->hideHUD();

    auto control = std::make_shared<FakeControlScreen>(list_->arrayList()[0][0], 1);
    model_->devicesList = list_->arrayList();
    nav()->pushViewController(control, false);
    settle();
    nav()->openLeftMenu();
    std::dynamic_pointer_cast<IoTMainMenu>(nav()->leftMenu())->tableView->reloadData();  // as the control screen does
    ASSERT_TRUE(testkit::advance(std::chrono::seconds(1)));
    shot("05-menu", {"设备管理", "账号管理", "帮助"});
    nav()->closeMenuWithCompletion();
    ASSERT_TRUE(testkit::advance(std::chrono::seconds(1)));

    nav()->pushViewController(std::make_shared<IoTAccountManager>(), false);
    shot("06-account", {"用户名称", "13800000000", "修改密码", "注销"});
    testkit::tapNamed(window(), "logoutButton");
    shot("07-alert-box-question", {"确定要注销，返回登陆界面吗？", "返回"});
    topBox()->hide(false);
    IoTAlertView::initWithMessage("无法绑定此设备，错误码：-40", {}, std::nullopt)->show(true);
    shot("08-alert-box-fault", {"无法绑定此设备，错误码：-40", "确定"});
    topBox()->hide(false);

    nav()->pushViewController(std::make_shared<IoTChangePassword>(), false);
    shot("09-change-password", {"修改密码", "确定"});
    nav()->popViewControllerAnimated(false);
    nav()->popViewControllerAnimated(false);

    auto help = std::make_shared<IoTHelpWeb>();
    nav()->pushViewController(help, false);
    settle();
    help->webView->loadHTMLString("<h2>帮助</h2><p>长按净化器电源键三秒进入配网模式。</p>");
    shot("10-help", {"帮助"});
    nav()->popViewControllerAnimated(false);
    nav()->pushViewController(std::make_shared<IoTAbout>(), false);
    shot("11-about", {"1.0.0", "官方旗舰店", "官方网站", "关于我们"});
}

// The pictures' check sees what is drawn over a text: a stray alert hides the sign-in button's
// title (though the alert's own white and dark pixels lie where it is), a clear button over
// it does not.
TEST_P(ScreensTest, ATextUnderAnAlertIsNotShown) {
    settle();
    expectShows(window()->grab().toImage(), {"登录"});
    auto* clear = new UIButton(window());
    clear->setGeometry(window()->rect());
    clear->show();
    expectShows(window()->grab().toImage(), {"登录"});
    delete clear;
    UIAlertView::create("提示", "手机或邮箱不能为空", nullptr, "确定")->show();
    settle();
    EXPECT_NONFATAL_FAILURE(expectShows(window()->grab().toImage(), {"登录"}), "covered by");
    testkit::pressAlertButton("确定");
}

INSTANTIATE_TEST_SUITE_P(Heights, ScreensTest, ::testing::Values(568, 480));

}  // namespace
}  // namespace iot::test
