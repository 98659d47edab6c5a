// The device list: sections and their order, row looks per status, taps on each kind of
// row, bind results, pull-to-refresh, sign-out, and leaving the screen.
#include "devicelist/IoTDeviceList.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "login/IoTLogin.h"
#include "store/NSUserDefaults.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"

namespace iot::test {
namespace {

using namespace tev::ui;

class DeviceListTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerTestScreens();
        list_ = launchToTheDeviceList();
        ASSERT_NE(list_, nullptr);
    }
    // The bound local device, a new local one, a remote online one, an offline one, one of
    // another product, a disabled one, a new local one without did.
    TevWifiDeviceList household() {
        return {makeDevice({.mac = "AC:00:00:00:00:01", .did = "d1", .isLocal = true, .isBind = true, .remark = "客厅"}),
                makeDevice({.mac = "AC:00:00:00:00:02", .did = "d2", .isLocal = true, .isBind = false}),
                makeDevice({.mac = "AC:00:00:00:00:03", .did = "d3", .isLocal = false, .netStatus = "online", .remark = "卧室"}),
                makeDevice({.mac = "AC:00:00:00:00:04", .did = "d4", .isLocal = false, .netStatus = "offline"}),
                makeDevice({.mac = "AC:00:00:00:00:05", .did = "d5", .productKey = "otherproduct", .isLocal = true}),
                makeDevice({.mac = "AC:00:00:00:00:06", .did = "d6", .isLocal = true, .isDisabled = true}),
                makeDevice({.mac = "AC:00:00:00:00:07", .did = "", .isLocal = true, .isBind = false})};
    }
    TevWifiDeviceList show(const TevWifiDeviceList& devices, long code = 0) {
        FakeWifiSDK::answerDevices(code, devices);
        settle();
        return devices;
    }
    // Whether a shown widget of the window says the text.
    bool shows(const char* text) const {
        QWidget* w = testkit::findText(window(), QString::fromUtf8(text));
        return w && w->isVisible();
    }
    UITableViewCell* cell(int section, int row) { return list_->tableView->cellForRowAtIndexPath({section, row}); }
    UILabel* status(int section, int row) { return qobject_cast<UILabel*>(cell(section, row)->accessoryView()); }
    void tapRow(int section, int row) {
        list_->tableView->tapRow({section, row});
        settle();
    }
    std::shared_ptr<IoTDeviceList> list_;
};

std::vector<std::string> macs(const TevWifiDeviceList& l) {
    std::vector<std::string> out;
    for (const auto& d : l) out.push_back(d->macAddress());
    return out;
}

TEST_F(DeviceListTest, FirstAppearanceAsksOnceAndShowsEmptySections) {
    ASSERT_EQ(sdk_->count("getBoundDevices"), 1u);
    auto req = sdk_->requestsNamed("getBoundDevices")[0].args;
    EXPECT_EQ(req["uid"], "uid-1");
    EXPECT_EQ(req["token"], "token-1");
    EXPECT_EQ(req["specialProductKeys"], tev::Value::array({kProductKey}));
    EXPECT_EQ(list_->title(), "设备列表");
    EXPECT_TRUE(list_->pullToRefreshView->isLoading());
    EXPECT_FALSE(isUserInteractionEnabled(list_->tableView));
    EXPECT_TRUE(UIApplication::sharedApplication().isNetworkActivityIndicatorVisible());
    // Loading: the three headings under "加载中...", and no "没有设备" yet.
    const QImage loading = screenshot("03-device-list-loading-568");
    expectShows(loading, {"加载中..."});
    EXPECT_EQ(list_->pullToRefreshView->width(), list_->tableView->viewport()->width());
    EXPECT_FALSE(shows("没有设备"));
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(list_->tableView->numberOfRowsInSection(s), 0);
        EXPECT_EQ(testkit::textNamed(list_->tableView->headerViewForSection(s), "sectionHeader" + QString::number(s)).empty(), false);
        EXPECT_TRUE(list_->tableView->headerViewForSection(s)->isVisible());
    }
    show({});
    EXPECT_FALSE(list_->pullToRefreshView->isLoading());
    EXPECT_TRUE(isUserInteractionEnabled(list_->tableView));
    EXPECT_FALSE(UIApplication::sharedApplication().isNetworkActivityIndicatorVisible());
    // The answer said the sections are empty: now they say so.
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(list_->tableView->numberOfRowsInSection(s), 1);
        EXPECT_EQ(cell(s, 0)->textLabel()->textString(), "没有设备");
        EXPECT_FALSE(list_->shouldHighlightRowAtIndexPath(*list_->tableView, {s, 0}));
    }
    expectShows(window()->grab().toImage(), {"没有设备"});
}

// Back on the list from another screen (the menu's way back from the control screen does the
// same): the old sections are gone and the list loads again, saying so, not "没有设备".
TEST_F(DeviceListTest, ReturningToTheListShowsItLoading) {
    show(household());
    nav()->pushViewController(std::make_shared<UIViewController>(), false);
    settle();
    nav()->popViewControllerAnimated(false);
    settle();
    ASSERT_EQ(top(), list_);
    EXPECT_TRUE(list_->pullToRefreshView->isLoading());
    expectShows(window()->grab().toImage(), {"加载中..."});
    EXPECT_FALSE(shows("没有设备"));
    EXPECT_FALSE(shows("客厅"));
    show(household());
    expectShows(window()->grab().toImage(), {"客厅"});
}

TEST_F(DeviceListTest, SectionsKeepTheSDKOrderAndLeaveOthersOut) {
    show(household());
    const auto& s = list_->arrayList();
    EXPECT_EQ(macs(s[0]), (std::vector<std::string>{"AC:00:00:00:00:01", "AC:00:00:00:00:03"}));
    EXPECT_EQ(macs(s[1]), (std::vector<std::string>{"AC:00:00:00:00:02", "AC:00:00:00:00:07"}));
    EXPECT_EQ(macs(s[2]), (std::vector<std::string>{"AC:00:00:00:00:04"}));
    EXPECT_EQ(list_->headers(), (std::array<std::string, 3>{"已绑定的设备", "发现新设备", "离线设备"}));
    EXPECT_EQ(macs(model_->devicesList[0]), macs(s[0]));
}

TEST_F(DeviceListTest, RowLooksPerStatus) {
    show(household());
    struct Case { int section, row; const char* title; const char* status; QRect frame; bool icon; QPoint iconAt; bool grey; };
    const std::vector<Case> cases = {
        {0, 0, "客厅", "局域网已连接", QRect(200, 0, 105, 90), true, QPoint(107, 38), false},
        {0, 1, "卧室", "远程已连接", QRect(200, 0, 90, 90), true, QPoint(92, 38), false},
        {1, 0, "空气净化器", "未绑定", QRect(280, 0, 60, 90), true, QPoint(62, 38), false},
        {2, 0, "空气净化器", "离线", QRect(280, 0, 60, 90), false, QPoint(), true},
    };
    for (const auto& c : cases) {
        UITableViewCell* row = cell(c.section, c.row);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->textLabel()->textString(), c.title);
        EXPECT_EQ(row->detailTextLabel()->textString(), list_->arrayList()[c.section][c.row]->macAddress());
        UILabel* label = status(c.section, c.row);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(tag(label), IoTDeviceList::kStatusLabelTag);
        EXPECT_EQ(label->textString(), c.status);
        EXPECT_EQ(label->geometry().size(), c.frame.size()) << c.status;
        QWidget* icon = viewWithTag(label, IoTDeviceList::kStatusIconTag);
        EXPECT_EQ(icon != nullptr, c.icon) << c.status;
        if (icon) {
            EXPECT_EQ(icon->geometry(), QRect(c.iconAt, QSize(8, 15))) << c.status;
        }
        const QColor expected = c.grey ? UIColor::grayColor() : UIColor::blackColor();
        EXPECT_EQ(label->textColor(), expected) << c.status;
        EXPECT_EQ(row->textLabel()->textColor(), expected) << c.status;
        EXPECT_FALSE(row->imageView()->image().isNull()) << c.status;
    }
    // A reused cell loses the icon of its earlier use.
    show({makeDevice({.mac = "AC:00:00:00:00:04", .did = "d4", .netStatus = "offline"})});
    show({makeDevice({.mac = "AC:00:00:00:00:09", .did = "d9", .isLocal = false, .netStatus = "offline"})});
    EXPECT_EQ(viewWithTag(status(2, 0), IoTDeviceList::kStatusIconTag), nullptr);
}

TEST_F(DeviceListTest, RowImagesFollowTheModelMarker) {
    struct Case { int model; bool oneLine; const char* name; };
    for (const auto& c : std::vector<Case>{{0, true, "device-12"}, {0, false, "device-13"}, {1, true, "device-29"},
                                           {1, false, "device-37"}, {2, true, "1105连接设备1-1"}, {2, false, "1105连接设备2-1"},
                                           {3, true, ""}})
        EXPECT_EQ(IoTDeviceList::getTheDeviceImageName(c.model, c.oneLine), c.name);
    tev::store::NSUserDefaults::standardUserDefaults().setString("AC:00:00:00:00:01", "1");
    EXPECT_EQ(IoTPurifierModelForMac("AC:00:00:00:00:01"), 2);
    EXPECT_EQ(IoTPurifierModelForMac(""), 0);
}

TEST_F(DeviceListTest, PullAndReloadSendOneRequestEach) {
    show(household());
    sdk_->clear();
    list_->pullToRefreshView->pull(80);
    list_->pullToRefreshView->release();
    settle();
    EXPECT_EQ(sdk_->count("getBoundDevices"), 1u);
    EXPECT_TRUE(list_->pullToRefreshView->isLoading());
    // The application comes back while the list is loading: one more request, same loading.
    UIApplication::sharedApplication().becomeActive();
    settle();
    EXPECT_EQ(sdk_->count("getBoundDevices"), 2u);
    show(household());
    EXPECT_FALSE(list_->pullToRefreshView->isLoading());
}

TEST_F(DeviceListTest, HostNameFailureAlertsAndStillShowsTheList) {
    show(household(), 8041);
    EXPECT_EQ(alertMessage(), "网络异常，获取设备列表失败。");
    EXPECT_EQ(list_->arrayList()[0].size(), 2u);
}

TEST_F(DeviceListTest, TapsOnEachKindOfRow) {
    auto devices = show(household());
    sdk_->clear();
    // Offline: nothing.
    tapRow(2, 0);
    EXPECT_TRUE(sdk_->requests().empty());
    EXPECT_EQ(list_->selectedDevices(), nullptr);
    // New device without did: alert, nothing sent.
    tapRow(1, 1);
    EXPECT_EQ(alertMessage(), "此设备尚未与云端注册，无法绑定。");
    EXPECT_TRUE(sdk_->requests().empty());
    testkit::pressAlertButton("确定");
    // Bound, not connected: device sign-in with the saved account.
    tapRow(0, 0);
    ASSERT_EQ(sdk_->count("deviceLogin"), 1u);
    EXPECT_EQ(sdk_->requests()[0].args["mac"], "AC:00:00:00:00:01");
    EXPECT_EQ(sdk_->requests()[0].args["token"], "token-1");
    EXPECT_EQ(model_->hudText(), "正在登录AC:00:00:00:00:01...");
    // An answer for another device is ignored.
    FakeWifiSDK::answerDeviceLogin(devices[2], 0);
    settle();
    EXPECT_TRUE(model_->isHUDShown());
    FakeWifiSDK::answerDeviceLogin(devices[0], 0);
    ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<FakeControlScreen>(top()) != nullptr; }));
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(std::dynamic_pointer_cast<FakeControlScreen>(top())->device(), devices[0]);
}

TEST_F(DeviceListTest, ConnectedDeviceOpensWithoutSignIn) {
    show({makeDevice({.mac = "AC:00:00:00:00:11", .did = "d11", .isLocal = true, .netStatus = "controlled"})});
    sdk_->clear();
    tapRow(0, 0);
    EXPECT_EQ(sdk_->count("deviceLogin"), 0u);
    EXPECT_TRUE(std::dynamic_pointer_cast<FakeControlScreen>(top()));
}

TEST_F(DeviceListTest, FailedDeviceSignInAlertsAndStays) {
    auto devices = show(household());
    tapRow(0, 1);
    FakeWifiSDK::answerDeviceLogin(devices[2], 8049);
    settle();
    EXPECT_EQ(alertMessage(), "登录失败");
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(top(), list_);
}

TEST_F(DeviceListTest, DisconnectNoticeWhileSigningInEndsTheWait) {
    auto devices = show(household());
    tapRow(0, 0);
    model_->showHUD("登录中...");
    FakeWifiSDK::answerDisconnected(devices[0], 0);
    settle();
    EXPECT_EQ(alertMessage(), "登录失败");
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(list_->selectedDevices(), nullptr);
}

TEST_F(DeviceListTest, BindResults) {
    auto devices = show(household());
    sdk_->clear();
    tapRow(1, 0);
    ASSERT_EQ(sdk_->count("bindRemoteDevice"), 1u);
    auto args = sdk_->requests()[0].args;
    EXPECT_EQ(args["mac"], "AC:00:00:00:00:02");
    EXPECT_EQ(args["productKey"], kProductKey);
    EXPECT_EQ(args["productSecret"], kProductSecret);
    EXPECT_EQ(model_->hudText(), "正在绑定AC:00:00:00:00:02...");
    // A device sign-in answer during a bind is not for this screen.
    FakeWifiSDK::answerDeviceLogin(devices[1], 8049);
    settle();
    EXPECT_TRUE(model_->isHUDShown());

    FakeWifiSDK::answerBind(9017, "设备已被绑定", "d2");
    settle();
    EXPECT_EQ(alertTitle(), "绑定失败");
    EXPECT_EQ(alertMessage(), "设备已被绑定");
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(sdk_->count("getBoundDevices"), 1u);  // reloads anyway
    show(household());
    testkit::pressAlertButton("确定");

    tapRow(1, 0);
    FakeWifiSDK::answerBind(0, "", "d2");
    settle();
    EXPECT_EQ(alertTitle(), "绑定成功");
    EXPECT_EQ(alertMessage(), "");
    devices[1]->applyEvents({{"mac", "AC:00:00:00:00:02"}, {"did", "d2"}, {"isBind", true}});
    show(devices);
    EXPECT_EQ(macs(list_->arrayList()[0]), (std::vector<std::string>{"AC:00:00:00:00:01", "AC:00:00:00:00:02", "AC:00:00:00:00:03"}));
}

TEST_F(DeviceListTest, SignOutAsksFirst) {
    show(household());
    sdk_->clear();
    list_->onLogout();
    settle();
    EXPECT_EQ(alertMessage(), "是否确定注销？");
    testkit::pressAlertButton("取消");
    EXPECT_EQ(sdk_->count("userLogout"), 0u);
    list_->navigationItem().leftBarButtonItem()->trigger();
    settle();
    testkit::pressAlertButton("确定");
    EXPECT_EQ(model_->hudText(), "注销中...");
    ASSERT_EQ(sdk_->count("userLogout"), 1u);
    FakeWifiSDK::answerLogout(0);
    ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<IoTLogin>(top()) != nullptr; }));
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_FALSE(model_->isRegisteredUser());
}

TEST_F(DeviceListTest, LeavingEmptiesTheListAndSilencesItsDelegates) {
    auto devices = show(household());
    tapRow(0, 0);
    FakeWifiSDK::answerDeviceLogin(devices[0], 0);
    ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<FakeControlScreen>(top()) != nullptr; }));
    EXPECT_EQ(IoTWifiSDKPort::delegate(), nullptr);
    for (const auto& d : devices) EXPECT_EQ(d->delegate(), nullptr) << d->macAddress();
    for (const auto& s : list_->arrayList()) EXPECT_TRUE(s.empty());
    EXPECT_EQ(model_->devicesList[0].size(), 2u);  // handed to the menu screens
    // Answers after the screen left reach nobody.
    sdk_->clear();
    FakeWifiSDK::answerDevices(0, devices);
    settle();
    for (const auto& s : list_->arrayList()) EXPECT_TRUE(s.empty());
    // Back: the selected device is disconnected and the list asks again.
    nav()->popViewControllerAnimated(false);
    settle();
    ASSERT_EQ(sdk_->count("deviceDisconnect"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("deviceDisconnect")[0].args["mac"], "AC:00:00:00:00:01");
    EXPECT_EQ(sdk_->count("getBoundDevices"), 1u);
    EXPECT_TRUE(list_->arrayList()[0].empty());
}

// The menu switched the control screen between purifiers several times: back on the list,
// the purifier that screen showed last is disconnected, not the one picked here.
TEST_F(DeviceListTest, BackFromAControlScreenTheMenuSwitchedDisconnectsThePurifierItShowed) {
    auto devices = show(household());
    tapRow(0, 0);
    FakeWifiSDK::answerDeviceLogin(devices[0], 0);
    std::shared_ptr<FakeControlScreen> control;
    ASSERT_TRUE(waitUntil([&] { return (control = std::dynamic_pointer_cast<FakeControlScreen>(top())) != nullptr; }));
    for (int i = 0; i < 3; ++i) {
        control->setDevice(devices[2]);
        control->setDevice(devices[0]);
    }
    control->setDevice(devices[2]);
    control.reset();
    sdk_->clear();
    nav()->popViewControllerAnimated(false);
    settle();
    ASSERT_EQ(sdk_->count("deviceDisconnect"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("deviceDisconnect")[0].args["mac"], "AC:00:00:00:00:03");
}

TEST_F(DeviceListTest, AddButtonOpensTheWizardAtTheSearchStep) {
    show(household());
    list_->navigationItem().rightBarButtonItem()->trigger();
    settle();
    auto page = std::dynamic_pointer_cast<NamedPage>(top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->name, "frame:scan:2:4:1");
}

// Without an account the SDK itself answers the list request, from the devices it knows on
// the local network; the fake hands that request to the real facade, whose channel counts
// as up.
class LocalListPort : public FakeWifiSDK {
public:
    void getBoundDevices(const std::optional<std::string>& uid, const std::optional<std::string>& token,
                         const std::vector<std::string>& keys) override {
        FakeWifiSDK::getBoundDevices(uid, token, keys);
        if (!uid && !token) TevWifiSDK::sharedInstance().getBoundDevices(uid, token, keys);
    }
};

class DeviceListPushTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        TevWifiSDKEnvironment env = tevDefaultWifiSDKEnvironment();
        env.isInited = [] { return true; };
        env.send = [](const tev::Value&) {};
        tevSetWifiSDKEnvironment(env);
        sdk_ = std::make_shared<LocalListPort>();
        IoTWifiSDKPort::install(sdk_);
        registerTestScreens();
        launch();
        app_->IoTProcessModelDidLogin(0);  // the list as it opens without an account
        settle();
        list_ = std::dynamic_pointer_cast<IoTDeviceList>(top());
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        AppTest::TearDown();
        tevSetWifiSDKEnvironment(std::nullopt);
    }
    bool listed(const std::string& mac) const {
        for (const auto& d : list_->arrayList()[1])
            if (d->macAddress() == mac) return true;
        return false;
    }
    std::shared_ptr<IoTDeviceList> list_;
};

// The wizard ends and the list comes back; the SDK's push with the purifier that has just
// joined is queued after the list's "did appear" step and before the answer to the reload
// that step starts. The push must stay in the list.
TEST_F(DeviceListPushTest, PushQueuedWhileTheListReappearsIsKept) {
    auto known = makeDevice({.mac = "AC:00:00:00:01:01", .did = "k1", .isLocal = true, .isBind = false});
    auto joined = makeDevice({.mac = "AC:00:00:00:01:02", .did = "j1", .isLocal = true, .isBind = false});
    FakeWifiSDK::answerDevices(0, {known});
    settle();
    ASSERT_TRUE(listed(known->macAddress()));
    list_->onAddItem();
    settle();
    ASSERT_NE(top(), list_);
    nav()->popViewControllerAnimated(false);  // "did appear" is now queued
    FakeWifiSDK::answerDevices(0, {known, joined});  // the push, queued behind it
    settle();
    ASSERT_EQ(top(), list_);
    EXPECT_EQ(sdk_->count("getBoundDevices"), 2u);
    EXPECT_TRUE(listed(known->macAddress()));
    EXPECT_TRUE(listed(joined->macAddress()));
    EXPECT_FALSE(list_->pullToRefreshView->isLoading());
}

}  // namespace
}  // namespace iot::test
