// Device management and the detail page: the rows, connecting to a purifier, the add
// button, and on the detail page the hardware information, renaming and removal with their
// texts, and how a new device list re-sorts the sections and takes the page back.
#include <functional>

#include "devicelist/IoTDeviceList.h"
#include "devicemanager/IoTDeviceDetail.h"
#include "devicemanager/IoTDeviceManager.h"
#include "model/IoTLog.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// Compared as whole strings, newlines included. The seven newlines make eight lines, as many as
// the full hardware text has, from the WiFi hardware version down to the device ID.
const std::string kNoInfo = "无设备信息\n\n\n\n\n\n\n";
const std::string kInfoFailed = "获取设备信息失败。\n\n\n\n\n\n\n";

// Matches a whole log entry, not a part of one, so a line logged with a prefix or suffix doesn't
// count.
bool logged(const std::string& line) {
    const auto lines = IoTLogCaptured();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Drives the real screens against a fake SDK: a test acts on a page, reads the request recorded in
// sdk_, plays the answer through FakeWifiSDK and calls settle() before it looks at the result. The
// four purifiers cover the sections of the flow model: lan_ and cloud_ share the first, fresh_
// (not bound) is in the second and offline_ in the third.
class DeviceManagerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerTestScreens();
        list_ = launchToTheDeviceList();
        ASSERT_NE(list_, nullptr);
        lan_ = makeDevice({.mac = "AC0000000001", .did = "did-lan", .isLocal = true, .remark = "客厅"});
        cloud_ = makeDevice({.mac = "AC0000000002", .did = "did-cloud", .netStatus = "online"});
        fresh_ = makeDevice({.mac = "AC0000000003", .did = "did-new", .isLocal = true, .isBind = false});
        offline_ = makeDevice({.mac = "AC0000000004", .did = "did-off", .netStatus = "offline", .remark = "书房"});
        // The device list sorts them into the flow model's sections.
        FakeWifiSDK::answerDevices(0, {lan_, cloud_, fresh_, offline_});
        settle();
        const IoTDeviceSections want = {TevWifiDeviceList{lan_, cloud_}, TevWifiDeviceList{fresh_},
                                        TevWifiDeviceList{offline_}};
        // The rows and the section comparisons of the tests rest on this order. A fatal failure in
        // SetUp makes the test framework skip the test body, so a wrong start isn't reported as a
        // fault of the pages.
        ASSERT_EQ(model_->devicesList, want);
        // Forgets the requests made during launch and sign-in, so the tests can count from zero,
        // such as exactly one getBoundDevices after a rename.
        sdk_->clear();
    }
    std::shared_ptr<IoTDeviceManager> openManager() {
        auto m = std::make_shared<IoTDeviceManager>();
        nav()->pushViewController(m, false);
        settle();
        return m;
    }
    // Puts a management screen under the page, so a page that leaves lands there, and skips the
    // tap and the login that would normally open it. The management screen isn't returned, so
    // tests recognise it by its type.
    std::shared_ptr<IoTDeviceDetail> openDetail(const TevWifiDeviceRef& d) {
        openManager();
        auto page = std::make_shared<IoTDeviceDetail>(d);
        nav()->pushViewController(page, false);
        settle();
        return page;
    }
    // Gives an empty string when no box is shown, so a missing box fails the text comparison
    // instead of dereferencing null.
    static std::string boxMessage() { return topBox() ? topBox()->strMsg() : std::string(); }
    std::shared_ptr<IoTDeviceList> list_;
    TevWifiDeviceRef lan_, cloud_, fresh_, offline_;
};

TEST_F(DeviceManagerTest, RowsAreBoundThenOfflineWithNameAndImage) {
    auto m = openManager();
    EXPECT_EQ(m->title(), "设备管理");
    EXPECT_FALSE(nav()->isNavigationBarHidden());
    EXPECT_NE(m->navigationItem().leftBarButtonItem(), nullptr);
    ASSERT_NE(m->navigationItem().rightBarButtonItem(), nullptr);
    EXPECT_EQ(m->navigationItem().rightBarButtonItem()->systemItem(), UIBarButtonItem::SystemItem::Add);
    ASSERT_EQ(m->deviceCount(), 3);
    // Management joins the first and third sections and leaves out the second, so fresh_ has no
    // row and offline_ is row 2, not row 3.
    EXPECT_EQ(m->arrayList(), (TevWifiDeviceList{lan_, cloud_, offline_}));
    struct Row {
        std::string text, image;
    };
    // cloud_ was made without a remark, so its row shows the default name. The image tells the two
    // online purifiers from the offline one.
    const std::vector<Row> rows = {{"客厅", "device-12"}, {"空气净化器", "device-12"}, {"书房", "device-13"}};
    ASSERT_EQ(m->tableView->numberOfRowsInSection(0), 3);
    for (int r = 0; r < 3; ++r) {
        UITableViewCell* cell = m->tableView->cellForRowAtIndexPath({0, r});
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->textLabel()->textString(), rows[r].text);
        EXPECT_NE(cell->imageView()->image().path().find(rows[r].image), std::string::npos)
            << cell->imageView()->image().path();
        EXPECT_EQ(cell->accessoryType(), UITableViewCellAccessoryType::DisclosureIndicator);
    }
    EXPECT_EQ(m->selectedDevice(), offline_);  // the device of the cell built last
}

TEST_F(DeviceManagerTest, ConnectedPurifierOpensItsDetailAtOnce) {
    // The event marks the purifier as already connected, which is why the tap below opens the page
    // with no deviceLogin request.
    lan_->applyEvents({{"mac", lan_->macAddress()}, {"did", lan_->did()}, {"netStatus", "controlled"}});
    auto m = openManager();
    m->tableView->tapRow({0, 0});
    settle();
    auto detail = std::dynamic_pointer_cast<IoTDeviceDetail>(top());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->device(), lan_);
    EXPECT_EQ(sdk_->count("deviceLogin"), 0u);
}

TEST_F(DeviceManagerTest, OtherPurifiersConnectFirst) {
    auto m = openManager();
    m->tableView->tapRow({0, 1});
    EXPECT_TRUE(model_->isHUDShown());
    EXPECT_EQ(model_->hudText(), "连接中...");
    // The fake SDK answers only when told to, so the overlay, the request and the delegate can be
    // checked while the login is still pending.
    auto sent = sdk_->requestsNamed("deviceLogin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (tev::Value{{"mac", cloud_->macAddress()}, {"uid", "uid-1"}, {"token", "token-1"}}));
    // The management screen has to be the purifier's delegate by now, because the login answer
    // comes through the device.
    EXPECT_EQ(cloud_->delegate().get(), static_cast<TevWifiDeviceDelegate*>(m.get()));
    FakeWifiSDK::answerDeviceLogin(cloud_, 0);
    settle();
    EXPECT_FALSE(model_->isHUDShown());
    auto detail = std::dynamic_pointer_cast<IoTDeviceDetail>(top());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->device(), cloud_);
}

// Connecting makes the SDK send a list of its own right after the login answer, the same
// purifiers sorted as before: the page that the connection opened stays, and renaming or
// removing works from it.
TEST_F(DeviceManagerTest, TheListThatFollowsAConnectionLeavesTheNewPageOpen) {
    // The rows: lan_, cloud_ (remote), offline_.
    const std::vector<std::pair<int, TevWifiDeviceRef>> cases = {{0, lan_}, {1, cloud_}};
    // One management screen serves both rounds, so the second also shows that it still works after
    // a page has come back to it.
    auto m = openManager();
    for (const auto& [row, device] : cases) {
        SCOPED_TRACE(device->macAddress());
        m->tableView->tapRow({0, row});
        FakeWifiSDK::answerDeviceLogin(device, 0);
        settle();
        auto page = std::dynamic_pointer_cast<IoTDeviceDetail>(top());
        ASSERT_NE(page, nullptr);
        // The reversed order swaps the two rows of the first section, from lan_, cloud_ to cloud_,
        // lan_. The page must compare its own purifier, not its row number, to stay open.
        FakeWifiSDK::answerDevices(0, {offline_, fresh_, cloud_, lan_});
        settle();
        // Leaving is delayed, so a check right after the list would pass even if the page were
        // about to close.
        ASSERT_TRUE(testkit::advance(1s));
        ASSERT_EQ(top(), page);
        EXPECT_FALSE(model_->isHUDShown());
        EXPECT_EQ(model_->devicesList, (IoTDeviceSections{TevWifiDeviceList{cloud_, lan_}, TevWifiDeviceList{fresh_},
                                                           TevWifiDeviceList{offline_}}));
        // A rename from this first opening ends with the refreshed list, which takes it back.
        page->textProductName->setText(std::string("卧室"));
        page->onConfirm();
        FakeWifiSDK::answerCustomInfo(device, 0);
        settle();
        // The purifier's stored remark hasn't changed here, yet the page leaves: after its own
        // rename the refreshed list is enough. The original order also makes cloud_ row 1 again,
        // which the second round taps.
        FakeWifiSDK::answerDevices(0, {lan_, cloud_, fresh_, offline_});
        ASSERT_TRUE(testkit::advance(IoTDeviceDetail::kLeaveDelay));
        EXPECT_EQ(top(), m);
    }
}

// A list takes the page back only when it changes the shown purifier's own section or row:
// lists that change other devices' rows, or add a stranger's module, leave it open.
TEST_F(DeviceManagerTest, OnlyAListThatChangesTheShownPurifiersSectionOrRowTakesThePageBack) {
    auto stranger = makeDevice({.mac = "AC0000000009", .did = "did-stranger", .isLocal = true, .isBind = false});
    struct Case {
        std::string what;
        TevWifiDeviceRef shown;
        // Runs before the list is answered because the events alter the shared device object
        // itself, and the list then carries that same object.
        std::function<void()> change;  // what the SDK's cache applied before the list
        TevWifiDeviceList devices;
        bool back;
    };
    // In the last case lan_ moves from first to second place in its section and the page still
    // stays, so position alone doesn't count. A new section, a new name or absence from the list
    // does.
    const std::vector<Case> cases = {
        {"the shown purifier gone", lan_, nullptr, {cloud_, fresh_, offline_}, true},
        {"the shown purifier offline", cloud_, [&] { cloud_->applyEvents({{"netStatus", "offline"}}); },
         {lan_, cloud_, fresh_, offline_}, true},
        {"the shown purifier renamed", lan_, [&] { lan_->applyEvents({{"remark", "卧室"}}); },
         {lan_, cloud_, fresh_, offline_}, true},
        {"another purifier gone", lan_, nullptr, {lan_, fresh_, offline_}, false},
        {"another purifier offline", lan_, [&] { cloud_->applyEvents({{"netStatus", "offline"}}); },
         {lan_, cloud_, fresh_, offline_}, false},
        {"a stranger's module", lan_, nullptr, {lan_, cloud_, fresh_, stranger, offline_}, false},
        {"the rows in another order", lan_, nullptr, {offline_, fresh_, cloud_, lan_}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = openDetail(c.shown);
        // Cases without a change hold an empty std::function, and calling one would throw.
        if (c.change) c.change();
        FakeWifiSDK::answerDevices(0, c.devices);
        settle();
        // Waits out the delay in the cases that stay as well, since otherwise a page that was
        // going to leave would still be on top.
        ASSERT_TRUE(testkit::advance(IoTDeviceDetail::kLeaveDelay));
        if (c.back) EXPECT_NE(std::dynamic_pointer_cast<IoTDeviceManager>(top()), nullptr);
        else EXPECT_EQ(top(), page);
        // The device objects are shared by all cases, so the remark and the net status are put
        // back before the next page opens. Without this, a later case would start from a purifier
        // already renamed or offline.
        lan_->applyEvents({{"remark", "客厅"}});
        cloud_->applyEvents({{"netStatus", "online"}});
        nav()->popToViewController(list_, false);
        settle();
        // The list shown again hands its sections to the next management screen.
        FakeWifiSDK::answerDevices(0, {lan_, cloud_, fresh_, offline_});
        settle();
    }
}

TEST_F(DeviceManagerTest, FailedConnectionShowsTheLegacyCodeAndStays) {
    auto m = openManager();
    // The SDK's error code is turned into a legacy one for the text: 8049 is shown as -9, 8308 as
    // -40 and 8047 as -7.
    const std::vector<std::pair<long, std::string>> cases = {{8049, "登录失败，错误码：-9"},
                                                             {8308, "登录失败，错误码：-40"},
                                                             {8047, "登录失败，错误码：-7"}};
    for (const auto& [code, shown] : cases) {
        // Row 2 is offline_, so an offline purifier is tried as well and isn't refused at the tap.
        m->tableView->tapRow({0, 2});
        FakeWifiSDK::answerDeviceLogin(offline_, code);
        settle();
        EXPECT_FALSE(model_->isHUDShown());
        ASSERT_NE(topBox(), nullptr);
        EXPECT_TRUE(topBox()->isFaultBox());
        EXPECT_EQ(boxMessage(), shown);
        // Takes the box away so that the next round's topBox() can only be the one raised by its
        // own failure.
        topBox()->hide(false);
        EXPECT_EQ(top(), m);
    }
}

TEST_F(DeviceManagerTest, AppearingClearsTheRowsDelegatesAndAddOpensTheWizard) {
    // The delegates are set to the list first, so finding them null afterwards proves that the
    // management screen cleared them.
    lan_->setDelegate(list_);
    offline_->setDelegate(list_);
    auto m = openManager();
    EXPECT_EQ(lan_->delegate(), nullptr);
    EXPECT_EQ(offline_->delegate(), nullptr);
    m->navigationItem().rightBarButtonItem()->trigger();
    settle();
    // The step count comes from generalSteps(), so the expected title follows the wizard when
    // steps are added or removed.
    EXPECT_EQ(top()->title(), "frame:scan:1:" + std::to_string(IoTProcessModel::generalSteps().size()) + ":1");
}

// ---- detail ----

TEST_F(DeviceManagerTest, DetailShowsTheNameOrTheDefaultName) {
    auto page = openDetail(lan_);
    EXPECT_EQ(page->title(), "设备管理");
    EXPECT_EQ(page->textProductName->textString(), "客厅");
    ASSERT_NE(page->navigationItem().rightBarButtonItem(), nullptr);
    nav()->popViewControllerAnimated(false);
    auto unnamed = std::make_shared<IoTDeviceDetail>(cloud_);
    nav()->pushViewController(unnamed, false);
    settle();
    // The detail page has its own default name, longer than the one the management row shows for
    // the same unnamed purifier.
    EXPECT_EQ(unnamed->textProductName->textString(), "智能空气净化器");
    // The open page holds both delegates, the SDK's and the purifier's. The answers to its
    // requests arrive through these two, so a screen that takes one over cuts the page off from
    // them.
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(unnamed.get()));
    EXPECT_EQ(cloud_->delegate().get(), static_cast<TevWifiDeviceDelegate*>(unnamed.get()));
}

TEST_F(DeviceManagerTest, HardwareInformationOfALanPurifier) {
    auto page = openDetail(lan_);
    // Opening the page is enough to send the request; nothing in the test asks for it.
    ASSERT_EQ(sdk_->count("getHardwareInfo"), 1u);
    FakeWifiSDK::answerHardwareInfo(lan_, 0,
                                    {{"wifiHardVersion", "HF-LPT220"}, {"wifiSoftVersion", "04020013"},
                                     {"mcuHardVersion", "M1"}, {"mcuSoftVersion", "M2"}, {"wifiFirmwareId", "F1"},
                                     {"wifiFirmwareVer", "F2"}, {"productKey", kProductKey}});
    settle();
    // The answer carries no device ID, so the last line comes from the purifier itself. The comma
    // after the first line is part of the expected text.
    EXPECT_EQ(page->textHWInfo->textString(),
              "WiFi Hardware Version: HF-LPT220,\nWiFi Software Version: 04020013\nMCU Hardware Version: M1\n"
              "MCU Software Version: M2\nFirmware Id: F1\nFirmware Version: F2\nProduct Key: " +
                  kProductKey + "\nDevice ID: did-lan");
    // A later failure replaces the whole text, so the values of the earlier answer don't stay on
    // screen.
    FakeWifiSDK::answerHardwareInfo(lan_, 8308, tev::Value::object());
    settle();
    EXPECT_EQ(page->textHWInfo->textString(), kInfoFailed);
}

TEST_F(DeviceManagerTest, NoHardwareRequestUnlessOnlineOnTheLan) {
    for (const auto& d : {cloud_, offline_}) {
        auto page = std::make_shared<IoTDeviceDetail>(d);
        nav()->pushViewController(page, false);
        settle();
        EXPECT_EQ(page->textHWInfo->textString(), kNoInfo);
        nav()->popViewControllerAnimated(false);
        settle();
    }
    // Counted after both pages, since the request list isn't cleared between them.
    EXPECT_EQ(sdk_->count("getHardwareInfo"), 0u);
}

TEST_F(DeviceManagerTest, NamesOfOnlySpacesAreRefusedAndAnEmptyNameIsSent) {
    auto page = openDetail(cloud_);
    // The name is refused before anything is sent. The alert is closed in each round so the next
    // one reads its own alert and not a leftover.
    for (const std::string name : {" ", "   "}) {
        page->textProductName->setText(name);
        page->navigationItem().rightBarButtonItem()->trigger();
        EXPECT_EQ(alertTitle(), "提示");
        EXPECT_EQ(alertMessage(), "输入的名称不能全部是空格");
        EXPECT_EQ(UIAlertView::topAlert()->buttonTitleAtIndex(0), "确定");
        testkit::pressAlertButton("确定");
    }
    EXPECT_EQ(sdk_->count("setCustomInfo"), 0u);
    // An empty name isn't treated like one of spaces: it goes to the SDK with an empty remark.
    page->textProductName->setText(std::string(""));
    page->onConfirm();
    EXPECT_EQ(model_->hudText(), "正在更新设备名...");
    ASSERT_EQ(sdk_->count("setCustomInfo"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("setCustomInfo")[0].args,
              (tev::Value{{"mac", cloud_->macAddress()}, {"remark", ""}, {"alias", ""}}));
}

TEST_F(DeviceManagerTest, RenameRefreshesTheListAndLeaves) {
    auto page = openDetail(lan_);
    page->textProductName->setText(std::string(" 卧室 "));
    page->textProductName->pressReturn();  // Return ends editing and saves
    // The spaces around the name are sent as typed; the page doesn't trim them.
    EXPECT_EQ(sdk_->requestsNamed("setCustomInfo").at(0).args["remark"], " 卧室 ");
    FakeWifiSDK::answerCustomInfo(lan_, 0);
    settle();
    EXPECT_TRUE(logged("修改成功"));
    EXPECT_TRUE(model_->isHUDShown());
    EXPECT_EQ(model_->hudText(), "更新列表...");
    auto asked = sdk_->requestsNamed("getBoundDevices");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args, (tev::Value{{"uid", "uid-1"}, {"token", "token-1"}, {"specialProductKeys", {kProductKey}}}));

    // A disabled purifier that the SDK lists must not appear in any section, even though it is on
    // the local network.
    auto disabled = makeDevice({.mac = "AC0000000009", .did = "x", .isLocal = true, .isDisabled = true});
    // The sections are rebuilt from this mixed order: each purifier goes to the section of its
    // state, and inside the first section lan_ stays ahead of cloud_ because the list names it
    // first.
    FakeWifiSDK::answerDevices(0, {offline_, fresh_, lan_, disabled, cloud_});
    settle();
    const IoTDeviceSections want = {TevWifiDeviceList{lan_, cloud_}, TevWifiDeviceList{fresh_},
                                    TevWifiDeviceList{offline_}};
    EXPECT_EQ(model_->devicesList, want);
    // The sections are already new while the page is still open; it leaves only once kLeaveDelay
    // has passed.
    EXPECT_EQ(top(), page);
    ASSERT_TRUE(testkit::advance(IoTDeviceDetail::kLeaveDelay));
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_NE(std::dynamic_pointer_cast<IoTDeviceManager>(top()), nullptr);
}

TEST_F(DeviceManagerTest, FailedRenameKeepsThePageAndTheTypedName) {
    auto page = openDetail(lan_);
    page->textProductName->setText(std::string("卧室"));
    page->onConfirm();
    FakeWifiSDK::answerCustomInfo(lan_, 8308);
    settle();
    EXPECT_TRUE(logged("修改失败"));
    EXPECT_FALSE(model_->isHUDShown());
    // A failed rename shows the SDK's code unchanged, while the bind result below shows the same
    // 8308 as -40. The two answers take different paths to the same text.
    EXPECT_EQ(boxMessage(), "无法为此设备设置别名，错误码：8308");
    EXPECT_EQ(page->textProductName->textString(), "卧室");
    ASSERT_TRUE(testkit::advance(1s));
    EXPECT_EQ(top(), page);
}

TEST_F(DeviceManagerTest, BindResultIsHandledLikeARename) {
    auto page = openDetail(lan_);
    // No rename was started here, so the overlay is shown by hand to prove that the bind answer
    // takes it down.
    model_->showHUD("正在更新设备名...");
    FakeWifiSDK::answerBind(8308, "", "did-lan");
    settle();
    EXPECT_EQ(boxMessage(), "无法为此设备设置别名，错误码：-40");
    EXPECT_FALSE(model_->isHUDShown());
    topBox()->hide(false);
    model_->showHUD("正在更新设备名...");
    FakeWifiSDK::answerBind(0, "", "did-lan");
    settle();
    EXPECT_EQ(model_->hudText(), "更新列表...");
    EXPECT_EQ(sdk_->count("getBoundDevices"), 1u);
}

TEST_F(DeviceManagerTest, RemovalGoesBackToTheDeviceList) {
    auto page = openDetail(lan_);
    testkit::tapNamed(window(), "btnDelete");
    EXPECT_EQ(model_->hudText(), "删除中...");
    auto sent = sdk_->requestsNamed("unbindDeviceWithUid");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (tev::Value{{"uid", "uid-1"}, {"token", "token-1"}, {"did", "did-lan"}, {"passCode", ""}}));
    FakeWifiSDK::answerUnbind(0, "", "did-lan");
    settle();
    // Removal goes past the management screen, which lies between the page and the list, and does
    // so without waiting for a new device list.
    EXPECT_EQ(top(), list_);
    EXPECT_FALSE(model_->isHUDShown());
}

TEST_F(DeviceManagerTest, FailedRemovalShowsTheCodeAndStays) {
    auto page = openDetail(lan_);
    page->onDelete();
    FakeWifiSDK::answerUnbind(9017, "device not bound", "did-lan");
    settle();
    EXPECT_FALSE(model_->isHUDShown());
    // Removal shows a legacy code too: 9017 becomes -1.
    EXPECT_EQ(boxMessage(), "无法删除此设备，错误码：-1");
    EXPECT_EQ(top(), page);
}

TEST_F(DeviceManagerTest, RemovalUnderAnotherPageOnlyHidesTheOverlay) {
    auto page = openDetail(lan_);
    page->onDelete();
    nav()->pushViewController(std::make_shared<NamedPage>("above"), false);
    settle();
    // With the page covered, the answer must hide the overlay and leave the navigation alone, or
    // the page above would be closed.
    IoTWifiSDKPort::setDelegate(page);  // the answer still reaches the page
    FakeWifiSDK::answerUnbind(0, "", "did-lan");
    settle();
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(top()->title(), "above");
}

TEST_F(DeviceManagerTest, AListTheSDKSendsByItselfReSortsTheSections) {
    auto page = openDetail(lan_);
    FakeWifiSDK::answerDevices(0, {lan_});
    settle();
    // Sections are replaced as a whole, not merged: with only lan_ in the list, the other two
    // become empty.
    EXPECT_EQ(model_->devicesList, (IoTDeviceSections{TevWifiDeviceList{lan_}, {}, {}}));
    ASSERT_TRUE(testkit::advance(IoTDeviceDetail::kLeaveDelay));
    EXPECT_EQ(top(), page) << "the shown purifier's row is as it was";
}

TEST_F(DeviceManagerTest, AFailedListKeepsTheSections) {
    const IoTDeviceSections before = model_->devicesList;
    auto page = openDetail(lan_);
    FakeWifiSDK::answerDevices(8308, {});
    settle();
    EXPECT_EQ(model_->devicesList, before);
    ASSERT_TRUE(testkit::advance(IoTDeviceDetail::kLeaveDelay));
    // A failed list takes the page back although the sections are unchanged, unlike a successful
    // list that leaves the shown row as it was.
    EXPECT_NE(std::dynamic_pointer_cast<IoTDeviceManager>(top()), nullptr);
}

TEST_F(DeviceManagerTest, EditingTheNameMovesThePageUpAndBack) {
    // With an on-screen keyboard shown, the page makes room for it.
    setOnScreenKeyboardShownForTesting(true);
    auto page = openDetail(lan_);
    page->textFieldDidBeginEditing(*page->textProductName);
    settle();
    EXPECT_EQ(page->view()->y(), -100);
    page->textFieldDidEndEditing(*page->textProductName);
    settle();
    EXPECT_EQ(page->view()->y(), 64);
    // Drops the forced keyboard state so it can't carry over into the next test, which expects
    // none. The checks above are EXPECTs, so a failure doesn't skip this line.
    setOnScreenKeyboardShownForTesting(std::nullopt);
}

TEST_F(DeviceManagerTest, ClickingIntoTheNameMovesNothingWithoutAnOnScreenKeyboard) {
    auto page = openDetail(lan_);
    const int y = page->view()->y();
    const QRect at = page->textProductName->geometry();
    ASSERT_TRUE(testkit::tap(page->textProductName));
    settle();
    // Without this check the unchanged positions would prove nothing, since a click that missed
    // the field would leave them unchanged too.
    EXPECT_TRUE(page->textProductName->isFirstResponder());
    EXPECT_EQ(page->view()->y(), y);
    EXPECT_EQ(page->textProductName->geometry(), at);
    page->textProductName->resignFirstResponder();
    settle();
    EXPECT_EQ(page->view()->y(), y);
}

}  // namespace
}  // namespace iot::test
