// The left menu: rows with and without devices, device switching and login, entries.
#include "account/IoTAccountManager.h"
#include "devicelist/IoTDeviceList.h"
#include "help/IoTAbout.h"
#include "help/IoTHelpWeb.h"
#include "menu/IoTMainMenu.h"
#include "store/NSUserDefaults.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"

namespace iot::test {
namespace {

using namespace tev::ui;

// Checks the left menu's rows and what picking them does to the control screen, the SDK requests
// and the page stack. SetUp launches the app, takes the menu from the navigation controller and
// builds four devices in different states. Most tests then call openWithDevices, which fills the
// model, puts a fake control screen on top of a device list and opens the menu, before they tap
// rows and read the results. Device rows come right after the first entry, so the entries behind
// them shift by the number of devices.
class MenuTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerTestScreens();
        launch();
        menu_ = std::dynamic_pointer_cast<IoTMainMenu>(nav()->leftMenu());
        ASSERT_NE(menu_, nullptr);
        // bound1_ counts as connected and can be shown at once; bound2_ is online but has to sign
        // in first, and its empty remark tests the fallback name. fresh_ is not bound.
        bound1_ = makeDevice({.mac = "AC:00:00:00:01:01", .did = "m1", .isLocal = true, .netStatus = "controlled", .remark = "客厅"});
        bound2_ = makeDevice({.mac = "AC:00:00:00:01:02", .did = "m2", .netStatus = "online", .remark = ""});
        offline_ = makeDevice({.mac = "AC:00:00:00:01:03", .did = "m3", .netStatus = "offline", .remark = "书房"});
        fresh_ = makeDevice({.mac = "AC:00:00:00:01:04", .did = "m4", .isLocal = true, .isBind = false});
    }
    void openWithDevices() {
        // Three groups in a fixed order: bound devices, unbound ones, offline ones. The unbound
        // fresh_ gets no menu row, so four devices make three rows.
        model_->devicesList = {TevWifiDeviceList{bound1_, bound2_}, TevWifiDeviceList{fresh_}, TevWifiDeviceList{offline_}};
        list_ = std::make_shared<IoTDeviceList>();
        control_ = std::make_shared<FakeControlScreen>(bound1_, 1);
        // The launch screen stays at the bottom, the list sits above it and the control screen on
        // top. Going back from the control screen depends on this order.
        nav()->setViewControllers({nav()->viewControllers().front(), list_, control_}, false);
        settle();
        nav()->openLeftMenu();
        settle();
        menu_->tableView->reloadData();
        settle();
    }
    std::vector<std::string> rowTexts() {
        std::vector<std::string> out;
        for (int r = 0; r < menu_->tableView->numberOfRowsInSection(0); ++r)
            out.push_back(menu_->tableView->cellForRowAtIndexPath({0, r})->textLabel()->textString());
        return out;
    }
    // Asks the table again on each call, so a check after a pick reads the row as it is then and
    // not a cell kept from before.
    UITableViewCell* row(int r) { return menu_->tableView->cellForRowAtIndexPath({0, r}); }
    std::shared_ptr<IoTMainMenu> menu_;
    std::shared_ptr<IoTDeviceList> list_;
    std::shared_ptr<FakeControlScreen> control_;
    TevWifiDeviceRef bound1_, bound2_, offline_, fresh_;
};

TEST_F(MenuTest, FiveRowsWithoutDevices) {
    menu_->tableView->reloadData();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"设备管理", "账号管理", "高级功能", "帮助", "关于我们"}));
    EXPECT_EQ(row(0)->accessoryType(), UITableViewCellAccessoryType::None);
    // The first row carries a view of its own in place of the arrow that the other four entries
    // have.
    EXPECT_NE(row(0)->accessoryView(), nullptr);
    for (int r = 1; r < 5; ++r) EXPECT_EQ(row(r)->accessoryType(), UITableViewCellAccessoryType::DisclosureIndicator);
    for (int r = 0; r < 5; ++r) EXPECT_FALSE(row(r)->imageView()->image().isNull()) << r;
}

TEST_F(MenuTest, DeviceRowsSitBetweenTheEntries) {
    openWithDevices();
    // bound2_ has no remark and appears under the general name 空气净化器. The leading spaces are part
    // of the cell text, so the comparison includes them.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"设备管理", "         客厅", "         空气净化器", "         书房",
                                                    "账号管理", "高级功能", "帮助", "关于我们"}));
    EXPECT_EQ(row(1)->textLabel()->textColor(), UIColor::blueColor());
    EXPECT_EQ(row(3)->textLabel()->textColor(), UIColor::blackColor());
    EXPECT_EQ(row(1)->accessoryType(), UITableViewCellAccessoryType::Checkmark);
    EXPECT_EQ(row(2)->accessoryType(), UITableViewCellAccessoryType::None);
    EXPECT_EQ(menu_->deviceCount(), 3);
}

TEST_F(MenuTest, PickingTheShownDeviceRepeatsTheStatusQuery) {
    openWithDevices();
    menu_->tableView->tapRow({0, 1});
    settle();
    EXPECT_EQ(control_->device(), bound1_);
    // The device is already on the control screen, so picking it causes exactly one write there
    // and no change of device.
    ASSERT_EQ(control_->writes.size(), 1u);
    EXPECT_EQ(control_->writes[0], (std::pair<int, bool>{0, false}));
    EXPECT_EQ(row(1)->accessoryType(), UITableViewCellAccessoryType::Checkmark);
    EXPECT_FALSE(nav()->isMenuOpen());  // a connected device closes the menu
    EXPECT_TRUE(isUserInteractionEnabled(menu_->view()));
}

TEST_F(MenuTest, PickingAnUnconnectedDeviceSignsInFirst) {
    tev::store::NSUserDefaults::standardUserDefaults().setString("AC:00:00:00:01:02", "1");
    openWithDevices();
    sdk_->clear();
    menu_->tableView->tapRow({0, 2});
    settle();
    ASSERT_EQ(sdk_->count("deviceLogin"), 1u);
    // While the login is pending the menu takes no input, which keeps a second pick from starting;
    // the answer below has to unlock it again.
    EXPECT_FALSE(isUserInteractionEnabled(menu_->view()));
    EXPECT_TRUE(UIApplication::sharedApplication().isNetworkActivityIndicatorVisible());
    FakeWifiSDK::answerDeviceLogin(bound2_, 0);
    settle();
    EXPECT_EQ(control_->device(), bound2_);
    // openWithDevices created the control screen with type 1, so the 2 shows that the type is
    // replaced together with the device.
    EXPECT_EQ(control_->deviceType(), 2);
    EXPECT_EQ(control_->relayouts, 1);
    EXPECT_TRUE(isUserInteractionEnabled(menu_->view()));
    EXPECT_FALSE(nav()->isMenuOpen());  // the chosen purifier shows, as for a connected one
    EXPECT_EQ(row(2)->accessoryType(), UITableViewCellAccessoryType::Checkmark);
    // The device must not keep a delegate from the login once the login is over.
    EXPECT_EQ(bound2_->delegate(), nullptr);
}

// Switching the screen to another purifier gives up the one it showed (1031), whether the
// next one was connected already or signed in first; picking the one shown gives up none.
TEST_F(MenuTest, SwitchingToAnotherPurifierDisconnectsTheOneLeft) {
    openWithDevices();
    sdk_->clear();
    menu_->tableView->tapRow({0, 1});
    settle();
    EXPECT_EQ(sdk_->count("deviceDisconnect"), 0u);

    // The pick above closed the menu, so it has to be opened again before the next row can be
    // tapped.
    nav()->openLeftMenu();
    settle();
    menu_->tableView->tapRow({0, 2});
    settle();
    FakeWifiSDK::answerDeviceLogin(bound2_, 0);
    settle();
    ASSERT_EQ(control_->device(), bound2_);
    ASSERT_EQ(sdk_->count("deviceDisconnect"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("deviceDisconnect")[0].args["mac"], "AC:00:00:00:01:01");

    // Back to 客厅, connected: 父母家's purifier is the one left now.
    sdk_->clear();
    nav()->openLeftMenu();
    settle();
    // No login answer is fed in this time: bound1_ still counts as connected, so the switch
    // happens straight from the tap.
    menu_->tableView->tapRow({0, 1});
    settle();
    ASSERT_EQ(control_->device(), bound1_);
    ASSERT_EQ(sdk_->count("deviceDisconnect"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("deviceDisconnect")[0].args["mac"], "AC:00:00:00:01:02");
}

TEST_F(MenuTest, FailedDeviceLoginOnlyEndsTheBusyState) {
    openWithDevices();
    menu_->tableView->tapRow({0, 2});
    settle();
    // A code other than 0 is a failed login. The control screen keeps bound1_, and the menu
    // unlocks without showing an alert.
    FakeWifiSDK::answerDeviceLogin(bound2_, 8022);
    settle();
    EXPECT_EQ(control_->device(), bound1_);
    EXPECT_TRUE(isUserInteractionEnabled(menu_->view()));
    EXPECT_EQ(UIAlertView::topAlert(), nullptr);
    EXPECT_TRUE(nav()->isMenuOpen());  // open for another choice
}

TEST_F(MenuTest, OfflineDevicesCannotBePicked) {
    openWithDevices();
    sdk_->clear();
    menu_->tableView->tapRow({0, 3});
    settle();
    // The tap must not even start a login, so no request of any kind may be recorded.
    EXPECT_TRUE(sdk_->requests().empty());
    EXPECT_EQ(control_->device(), bound1_);
}

TEST_F(MenuTest, EntriesPushTheirPages) {
    openWithDevices();
    struct Case { int row; std::function<bool(const std::shared_ptr<UIViewController>&)> is; const char* name; };
    // Row numbers include the three device rows: help is row 3 without devices and 3 + 3 = 6 here,
    // while the device manager stays at 0 above them.
    const std::vector<Case> cases = {
        {0, [](auto& p) { auto n = std::dynamic_pointer_cast<NamedPage>(p); return n && n->name == "deviceManager"; }, "device manager"},
        {4, [](auto& p) { return std::dynamic_pointer_cast<IoTAccountManager>(p) != nullptr; }, "account"},
        {5, [](auto& p) { auto n = std::dynamic_pointer_cast<NamedPage>(p); return n && n->name == "advanced"; }, "advanced"},
        {6, [](auto& p) { return std::dynamic_pointer_cast<IoTHelpWeb>(p) != nullptr; }, "help"},
        {7, [](auto& p) { return std::dynamic_pointer_cast<IoTAbout>(p) != nullptr; }, "about"},
    };
    for (const auto& c : cases) {
        nav()->openLeftMenu();
        settle();
        menu_->tableView->tapRow({0, c.row});
        ASSERT_TRUE(testkit::advance(std::chrono::seconds(1)));
        EXPECT_TRUE(c.is(top())) << c.name;
        EXPECT_FALSE(nav()->isMenuOpen()) << c.name;
        // Brings the stack back to the control screen, so the next entry starts from the same
        // place and pages do not pile up.
        nav()->popToViewController(control_, false);
        settle();
    }
}

TEST_F(MenuTest, BackReturnsToTheDeviceListBelowTheControlScreen) {
    openWithDevices();
    // Set by hand so that there is a delegate to remove: onBack has to clear it as well as go past
    // both the pushed page and the control screen.
    bound1_->setDelegate(control_);
    nav()->pushViewController(std::make_shared<NamedPage>("advanced"), false);
    settle();
    menu_->onBack();
    ASSERT_TRUE(testkit::advance(std::chrono::seconds(1)));
    EXPECT_EQ(top(), list_);
    EXPECT_EQ(bound1_->delegate(), nullptr);
}

TEST_F(MenuTest, DeviceRowsWithoutAControlScreenDoNotEndTheProcess) {
    model_->devicesList = {TevWifiDeviceList{bound1_}, {}, {}};
    menu_->tableView->reloadData();
    settle();
    // Five entries and one device row make 6. openWithDevices is not called here, so the stack
    // holds no control screen.
    EXPECT_EQ(menu_->tableView->numberOfRowsInSection(0), 6);
    // Nothing is checked afterwards; the test passes if the call returns although there is no
    // control screen to switch.
    menu_->switchToDevice(bound1_);
}

}  // namespace
}  // namespace iot::test
