// The alert box, the account page with the password change, and the help and about pages.
#include "account/IoTAccountManager.h"
#include "account/IoTChangePassword.h"
#include "help/IoTAbout.h"
#include "help/IoTHelpWeb.h"
#include "login/IoTLogin.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"

namespace iot::test {
namespace {

using namespace tev::ui;

struct BoxRecorder : IoTAlertViewDelegate {
    std::vector<bool> presses;
    std::vector<bool> shownWhenCalled;
    void IoTAlertViewDidDismissButton(IoTAlertView& box, bool withButton) override {
        presses.push_back(withButton);
        // Read inside the call, because afterwards the box is hidden and nobody could tell which
        // of the two came first.
        shownWhenCalled.push_back(box.isShown());
    }
};

class AlertBoxTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        launch();
    }
};

TEST_F(AlertBoxTest, FormsButtonsAndTitles) {
    auto d = std::make_shared<BoxRecorder>();
    // fault picks the overload: three arguments make a box with the one button btnConfirm, four
    // make one with btnOK and btnCancel. A title given as nullopt gets the default, 确定 for the
    // confirming button and 取消 for the other; cancelTitle is null where there is no such button.
    struct Case { bool fault; std::optional<std::string> ok, cancel; const char* okTitle; const char* cancelTitle; };
    const std::vector<Case> cases = {
        {false, "返回", "注销", "返回", "注销"},
        {false, std::nullopt, std::nullopt, "确定", "取消"},
        {true, "知道了", std::nullopt, "知道了", nullptr},
        {true, std::nullopt, std::nullopt, "确定", nullptr},
    };
    for (const auto& c : cases) {
        auto box = c.fault ? IoTAlertView::initWithMessage("消息", d, c.ok) : IoTAlertView::initWithMessage("消息", d, c.ok, c.cancel);
        box->show(true);
        settle();
        QWidget* v = box->view();
        EXPECT_EQ(v->geometry(), window()->rect());
        EXPECT_EQ(testkit::textNamed(v, "textMessage"), "消息");
        if (c.fault) {
            EXPECT_EQ(testkit::findWidget(v, "btnOK"), nullptr);
            EXPECT_EQ(testkit::findWidget(v, "btnCancel"), nullptr);
            EXPECT_EQ(testkit::textNamed(v, "btnConfirm"), c.okTitle);
            EXPECT_TRUE(testkit::tapNamed(v, "btnConfirm"));
        } else {
            EXPECT_EQ(testkit::findWidget(v, "btnConfirm"), nullptr);
            EXPECT_EQ(testkit::textNamed(v, "btnOK"), c.okTitle);
            EXPECT_EQ(testkit::textNamed(v, "btnCancel"), c.cancelTitle);
            EXPECT_TRUE(testkit::tapNamed(v, "btnCancel"));
        }
        settle();
        EXPECT_FALSE(box->isShown());
        EXPECT_TRUE(IoTAlertView::visibleBoxes().empty());
    }
    // The two-button boxes were closed with btnCancel and report false, the fault boxes with
    // btnConfirm and report true. The second list shows that the delegate runs before the box goes
    // away.
    EXPECT_EQ(d->presses, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(d->shownWhenCalled, (std::vector<bool>{true, true, true, true}));
}

TEST_F(AlertBoxTest, BoxesWithoutDelegateCloseAndStack) {
    auto first = IoTAlertView::initWithMessage("一", {}, "确定", "取消");
    auto second = IoTAlertView::initWithMessage("二", {}, "确定");
    first->show(true);
    second->show(true);
    settle();
    ASSERT_EQ(IoTAlertView::visibleBoxes().size(), 2u);
    EXPECT_EQ(IoTAlertView::visibleBoxes().back(), second);
    // childAt gives the deepest widget at the window's centre, which may be a part of the box or
    // its own background, so both are accepted. This checks what is really in front, beyond the
    // order in the list.
    QWidget* front = window()->childAt(window()->rect().center());
    EXPECT_TRUE(second->view()->isAncestorOf(front) || front == second->view());
    second->onConfirm();
    first->onCancel();
    settle();
    EXPECT_TRUE(IoTAlertView::visibleBoxes().empty());
    // The weak pointer watches the box without keeping it alive. If the list of visible boxes
    // still held it after closing, it would not expire.
    std::weak_ptr<IoTAlertView> gone = second;
    first.reset();
    second.reset();
    settle();
    EXPECT_TRUE(gone.expired());  // released once hidden and nobody holds it
}

class AccountTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerTestScreens();
        // The account has to be saved before the launch, which then signs in with it; the answer
        // below completes that sign-in.
        saveAccount("13800000000", "old-pass-1", "uid-1", "token-1");
        launch();
        FakeWifiSDK::answerLogin(0, "", "uid-1", "token-1");
        settle();
        account_ = std::make_shared<IoTAccountManager>();
        nav()->pushViewController(account_, false);
        settle();
        // Drops the requests made so far, so the tests can count from zero and take requests()[0]
        // as their own first one.
        sdk_->clear();
    }
    std::shared_ptr<IoTAccountManager> account_;
};

TEST_F(AccountTest, RowsShowTheUserAndLeadToThePasswordChange) {
    EXPECT_EQ(account_->navigationItem().title(), "用户管理");
    auto* table = account_->tableView;
    EXPECT_EQ(table->numberOfRowsInSection(0), 2);
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 0})->textLabel()->textString(), "用户名称");
    EXPECT_EQ(testkit::textNamed(table->cellForRowAtIndexPath({0, 0}), "userNameLabel"), "13800000000");
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1})->accessoryType(), UITableViewCellAccessoryType::DisclosureIndicator);
    // The name row is for display: a tap must leave the page where it is, whereas the second row
    // opens the password page.
    table->tapRow({0, 0});
    settle();
    EXPECT_EQ(top(), account_);
    table->tapRow({0, 1});
    settle();
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTChangePassword>(top()));
}

TEST_F(AccountTest, SignOutQuestion) {
    testkit::tapNamed(window(), "logoutButton");
    ASSERT_NE(topBox(), nullptr);
    EXPECT_EQ(topBox()->strMsg(), "确定要注销，返回登陆界面吗？");
    testkit::tapNamed(topBox()->view(), "btnOK");  // "返回"
    settle();
    EXPECT_EQ(top(), account_);
    EXPECT_EQ(sdk_->count("userLogout"), 0u);
    testkit::tapNamed(window(), "logoutButton");
    // Names and effects are crossed in this box: btnOK carries the title for going back and sends
    // no request, while btnCancel signs out. Code that treats btnCancel as the harmless choice
    // would end the session.
    testkit::tapNamed(topBox()->view(), "btnCancel");  // "注销"
    // This test gives no answer to the request; the sign-in screen has to come up within the
    // second all the same.
    ASSERT_TRUE(testkit::advance(std::chrono::seconds(1)));
    EXPECT_EQ(sdk_->count("userLogout"), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTLogin>(top()));
}

class ChangePasswordTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        page_ = std::make_shared<IoTChangePassword>();
        nav()->pushViewController(page_, false);
        settle();
    }
    void change(const std::string& oldPass, const std::string& newPass) {
        page_->textOldPass->setText(oldPass);
        page_->textNewPass->setText(newPass);
        testkit::tapNamed(window(), "confirmButton");
    }
    std::shared_ptr<IoTChangePassword> page_;
};

TEST_F(ChangePasswordTest, InputChecks) {
    struct Case { const char* newPass; const char* box; };
    // Five and seventeen characters lie just outside 6 to 16. "with space" has ten, so its length
    // is fine and the space is at fault. The last row has six characters but 18 bytes in UTF-8 and
    // must get the format message; a length check in bytes placed first would answer with the
    // wrong box.
    for (const auto& c : std::vector<Case>{{"12345", "新密码长度必须在 6-16 之间"},
                                           {"12345678901234567", "新密码长度必须在 6-16 之间"},
                                           {"with space", "新密码格式不正确，请重新输入"},
                                           {"密码密码密码", "新密码格式不正确，请重新输入"}}) {
        change("old-pass-1", c.newPass);
        ASSERT_NE(topBox(), nullptr) << c.newPass;
        EXPECT_EQ(topBox()->strMsg(), c.box);
        EXPECT_TRUE(topBox()->isFaultBox());
        // Closed before the next round, or topBox() could still give this box and hide a missing
        // one.
        topBox()->onConfirm();
        settle();
    }
    EXPECT_EQ(sdk_->count("changeUserPassword"), 0u);
}

TEST_F(ChangePasswordTest, FailureKeepsTheFieldsAndTheSavedPassword) {
    // The old password is empty, and still a request goes out: the page leaves judging it to the
    // service, whose answer 8006 turns into the message below.
    change("", "new-pass-2");
    ASSERT_EQ(sdk_->count("changeUserPassword"), 1u);
    EXPECT_EQ(sdk_->requests()[0].args["token"], "token-1");
    EXPECT_EQ(model_->hudText(), "修改密码中，请稍候...");
    FakeWifiSDK::answerChangePassword(8006, "");
    settle();
    EXPECT_FALSE(model_->isHUDShown());
    ASSERT_NE(topBox(), nullptr);
    EXPECT_EQ(topBox()->strMsg(), "密码输入有误，请重新输入");
    EXPECT_EQ(page_->textNewPass->textString(), "new-pass-2");
    EXPECT_EQ(model_->password(), "old-pass-1");
}

TEST_F(ChangePasswordTest, SuccessSavesTheNewPasswordForTheNextAutomaticSignIn) {
    change("old-pass-1", "new-pass-2");
    FakeWifiSDK::answerChangePassword(0, "");
    settle();
    ASSERT_NE(topBox(), nullptr);
    EXPECT_EQ(topBox()->strMsg(), "修改成功");
    // Checked before the box is confirmed: the new password is saved on the answer and does not
    // wait for the press.
    EXPECT_EQ(model_->password(), "new-pass-2");
    topBox()->onConfirm();
    settle();
    EXPECT_EQ(top(), account_);
    // The next launch signs in with it.
    sdk_->clear();
    // Uid and token are still saved from the set-up, which is what lets this start sign in on its
    // own.
    model_->initWifiSDK(kAppId);
    ASSERT_EQ(sdk_->count("userLoginWithUserName"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("userLoginWithUserName")[0].args["password"], "new-pass-2");
}

TEST_F(ChangePasswordTest, ResultAfterTheBoxClosedThePageReachesNobody) {
    change("old-pass-1", "new-pass-2");
    page_->onBack();
    settle();
    // page_ still holds the page here, so the missing delegate is due to leaving the page and not
    // to its destruction.
    EXPECT_EQ(IoTWifiSDKPort::delegate(), nullptr);
    FakeWifiSDK::answerChangePassword(0, "");
    settle();
    EXPECT_EQ(topBox(), nullptr);
}

class HelpTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        launch();
    }
};

TEST_F(HelpTest, HelpPageLoadsTheWebSite) {
    auto help = std::make_shared<IoTHelpWeb>();
    nav()->pushViewController(help, false);
    settle();
    EXPECT_EQ(help->title(), "帮助");
    EXPECT_EQ(help->webView->currentURL(), "http://127.0.0.1:9/help");
    help->navigationItem().leftBarButtonItem()->trigger();
    settle();
    EXPECT_TRUE(std::dynamic_pointer_cast<IoTLogin>(top()));
}

TEST_F(HelpTest, AboutShowsTheVersionAndOpensTheLinks) {
    auto about = std::make_shared<IoTAbout>();
    nav()->pushViewController(about, false);
    settle();
    EXPECT_EQ(about->navigationItem().title(), "关于我们");
    EXPECT_EQ(about->versionLabel->textString(), UIApplication::shortVersionString());
    testkit::tapNamed(window(), "tianmaoButton");
    testkit::tapNamed(window(), "guanwangButton");
    EXPECT_EQ(UIApplication::sharedApplication().openedURLs(),
              (std::vector<std::string>{"http://127.0.0.1:9/shop", "http://127.0.0.1:9/help"}));
}

TEST_F(HelpTest, HelpMenuDetailBearsTheRowTitle) {
    auto menu = std::make_shared<IoTHelp>();
    nav()->pushViewController(menu, false);
    settle();
    EXPECT_EQ(menu->tableView->numberOfRowsInSection(0), 2);
    // Rows count from 0, so this is the second of the two, and the detail page has to bear its
    // title.
    menu->tableView->tapRow({0, 1});
    settle();
    auto detail = std::dynamic_pointer_cast<IoTHelpDetail>(top());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->navigationItem().title(), "设备使用帮助");
}

TEST_F(HelpTest, StatisticsPagePopsOnlyFromTheTop) {
    auto stats = std::make_shared<IoTMonitoringStatistics>();
    nav()->pushViewController(stats, false);
    nav()->pushViewController(std::make_shared<NamedPage>("above"), false);
    settle();
    // stats is covered by "above" here. A back that popped without looking would remove the page
    // on top of it, so the stack has to stay at three: root, stats and above.
    stats->onBack();
    settle();
    EXPECT_EQ(nav()->viewControllers().size(), 3u);
    nav()->popViewControllerAnimated(false);
    settle();
    EXPECT_EQ(stats->navigationItem().title(), "监测统计");
    stats->onBack();
    settle();
    EXPECT_EQ(nav()->viewControllers().size(), 1u);
}

}  // namespace
}  // namespace iot::test
