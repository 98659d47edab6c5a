// Device management against the real SDK (daemon thread, command channel, client) in the
// test's namespace, with the fake cloud holding the account and three bound purifiers on the
// local network, reached as a user reaches it: the list, one purifier's control screen, the
// menu's 设备管理. A purifier not yet connected in this run connects on the first tap, and its
// detail page stays open past the device list that the SDK sends once the connection is made;
// renaming one and removing another work from that first opening. Its own process: the SDK's
// device objects live for the process.
#include "AppScreens.h"
#include "communication/TevTCP.h"
#include "devicemanager/IoTDeviceDetail.h"
#include "devicemanager/IoTDeviceManager.h"
#include "menu/IoTMainMenu.h"
#include "support/IoTControlE2EKit.h"

namespace iot::test {
namespace {

using namespace control_e2e;
using namespace tev::ui;
using namespace std::chrono_literals;
using json = nlohmann::json;

struct Purifier {
    const char* ip;
    const char* mac;
    const char* did;
    const char* passcode;
};
const Purifier kFirst = {"127.0.0.2", kMac, kDid, kPasscode};  // opened from the list
const Purifier kToRename = {"127.0.0.3", "ACCF23000302", "d-ACCF23000302", "PASS0302"};
const Purifier kToRemove = {"127.0.0.4", "ACCF23000303", "d-ACCF23000303", "PASS0303"};

// Device lists (2001) the client handled after a net-status push (2003), counted on the
// channel's own queue: the list the daemon sends when a connection is made follows its 2003.
std::atomic<bool> gStatusSeen{false};
std::atomic<int> gListsAfterStatus{0};
void countLists(TevChannelMark mark, long cmd) {
    if (mark != TevChannelMark::HandlingEnded) return;
    if (cmd == 2003) gStatusSeen = true;
    if (cmd == 2001 && gStatusSeen) ++gListsAfterStatus;
}

std::string seedOfThree() {
    json s = json::parse(seed());
    json devices = json::array();
    json bound = json::array();
    for (const Purifier& p : {kFirst, kToRename, kToRemove}) {
        std::string mac = p.mac;
        std::transform(mac.begin(), mac.end(), mac.begin(), ::tolower);
        devices.push_back({{"did", p.did}, {"mac", mac}, {"product_key", kProductKey}, {"passcode", p.passcode},
                           {"host", "m2m.tev.test"}, {"port", 1883}, {"is_online", true}, {"type", "normal"}});
        bound.push_back(p.did);
    }
    s["devices"] = devices;
    s["bindings"] = {{kPhone, bound}};
    return s.dump();
}

class DeviceManagerE2ETest : public ControlE2EFixture {
protected:
    void SetUp() override {
        ControlE2EFixture::SetUp();
        IoTRegisterAppScreens();
        cloud_.reset();  // its port is the one the daemon asks
        cloud_ = std::make_unique<tev::test::FakeCloud>(true, seedOfThree(), 443);
        TevDaemonSettingsSetOpenAPITLSPort(cloud_->httpsPort());
        tevSetChannelMarkObserver(countLists);
    }
    void TearDown() override {
        tevSetChannelMarkObserver(nullptr);
        ControlE2EFixture::TearDown();
    }
    // The three purifiers on the LAN, the application started and signed in; waits until the
    // list shows all three bound and on the local network.
    void signInUntilAllListed(tev::test::FakePurifierFleet& fleet, std::shared_ptr<IoTDeviceList>* list) {
        for (const Purifier& p : {kFirst, kToRename, kToRemove}) {
            fleet.cmd({{"op", "add"}, {"ip", p.ip}, {"mac", p.mac}, {"did", p.did}, {"productKey", kProductKey},
                       {"passcode", p.passcode}, {"status", kOnStandard}});
        }
        launch();
        ASSERT_NO_FATAL_FAILURE(waitForTheSDK());
        const std::string http = std::to_string(cloud_->httpPort());
        TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", http},
                                               {"siteDomain", "site.tev.test"}, {"sitePort", http},
                                               {"pushDomain", "push.tev.test"}, {"pushPort", http}});
        testkit::typeNamed(window(), "textUser", kPhone);
        testkit::typeNamed(window(), "textPass", kPassword);
        testkit::tapNamed(window(), "loginButton");
        ASSERT_TRUE(waitReal([&] { return (*list = std::dynamic_pointer_cast<IoTDeviceList>(top())) != nullptr; }))
            << alertMessage();
        auto lastReload = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitReal([&] {
            // A reload now and then covers a missed push.
            if (std::chrono::steady_clock::now() - lastReload > 5s) {
                lastReload = std::chrono::steady_clock::now();
                (*list)->onReload();
            }
            int onLan = 0;
            for (const auto& d : (*list)->arrayList()[0]) onLan += d->isLAN() ? 1 : 0;
            return onLan == 3;
        })) << "the three purifiers are not all listed on the LAN";
    }
    static NSIndexPath rowOf(IoTDeviceManager& m, const Purifier& p) {
        const auto rows = m.arrayList();
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r]->macAddress() == p.mac) return {0, static_cast<int>(r)};
        return {-1, -1};
    }
    // The first tap on a purifier not yet connected: "连接中...", then its page; the page is
    // still there once the list that follows the connection has arrived and time has passed.
    std::shared_ptr<IoTDeviceDetail> openForTheFirstTime(IoTDeviceManager& m, const Purifier& p) {
        const NSIndexPath at = rowOf(m, p);
        EXPECT_GE(at.row, 0) << p.mac << " is no row of device management";
        if (at.row < 0) return nullptr;
        EXPECT_FALSE(m.arrayList()[static_cast<size_t>(at.row)]->isConnected());
        gStatusSeen = false;
        const int before = gListsAfterStatus;
        m.tableView->tapRow(at);
        EXPECT_EQ(model_->hudText(), "连接中...");
        std::shared_ptr<IoTDeviceDetail> page;
        EXPECT_TRUE(waitReal([&] {
            page = std::dynamic_pointer_cast<IoTDeviceDetail>(top());
            return page && gListsAfterStatus > before;
        })) << "no page, or no list after the connection";
        if (!page) return nullptr;
        settle();  // the list reaches the page
        const auto until = tev::clock::monoNow() + 2s;
        EXPECT_TRUE(waitReal([&] { return tev::clock::monoNow() >= until; }));
        EXPECT_EQ(top(), page) << "the page of " << p.mac << " closed by itself";
        EXPECT_EQ(page->device()->macAddress(), p.mac);
        EXPECT_FALSE(model_->isHUDShown());
        return top() == page ? page : nullptr;
    }
    bool cloudSaw(const std::string& method, const std::string& pathPart) const {
        for (const auto& r : cloud_->requests())
            if (r.method == method && r.path.find(pathPart) != std::string::npos) return true;
        return false;
    }
};

TEST_F(DeviceManagerE2ETest, APurifierNotYetConnectedOpensOnTheFirstTapAndStays) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_NO_FATAL_FAILURE(signInUntilAllListed(fleet, &list));

    // The first purifier's control screen, then the menu's first entry.
    NSIndexPath first{-1, -1};
    for (size_t r = 0; r < list->arrayList()[0].size(); ++r)
        if (list->arrayList()[0][r]->macAddress() == kFirst.mac) first = {0, static_cast<int>(r)};
    ASSERT_GE(first.row, 0);
    list->tableView->tapRow(first);
    std::shared_ptr<IoTMainController> control;
    ASSERT_TRUE(waitReal([&] {
        control = std::dynamic_pointer_cast<IoTMainController>(top());
        return control && !model_->isHUDShown();
    }));
    control->navigationItem().leftBarButtonItem()->trigger();
    settle();
    ASSERT_TRUE(nav()->isMenuOpen());
    auto menu = std::dynamic_pointer_cast<IoTMainMenu>(nav()->leftMenu());
    ASSERT_NE(menu, nullptr);
    menu->tableView->tapRow({0, 0});
    std::shared_ptr<IoTDeviceManager> manager;
    ASSERT_TRUE(waitReal([&] { return (manager = std::dynamic_pointer_cast<IoTDeviceManager>(top())) != nullptr; }));
    ASSERT_EQ(manager->deviceCount(), 3);

    // Renamed from the first opening: the cloud takes the name, the refreshed list takes the
    // page back and device management lists the new name.
    auto page = openForTheFirstTime(*manager, kToRename);
    ASSERT_NE(page, nullptr);
    testkit::saveScreenshot(window(), "e2e-device-detail");
    page->textProductName->setText(std::string("卧室"));
    page->navigationItem().rightBarButtonItem()->trigger();
    ASSERT_TRUE(waitReal([&] { return top() == manager && !model_->isHUDShown(); })) << alertMessage();
    EXPECT_TRUE(cloudSaw("PUT", std::string("/app/bindings/") + kToRename.did));
    const NSIndexPath renamed = rowOf(*manager, kToRename);
    ASSERT_GE(renamed.row, 0);
    EXPECT_EQ(manager->tableView->cellForRowAtIndexPath(renamed)->textLabel()->textString(), "卧室");

    // Removed from the first opening: the cloud drops the binding and the device list shows.
    page = openForTheFirstTime(*manager, kToRemove);
    ASSERT_NE(page, nullptr);
    testkit::tapNamed(window(), "btnDelete");
    EXPECT_EQ(model_->hudText(), "删除中...");
    ASSERT_TRUE(waitReal([&] { return top() == list && !model_->isHUDShown(); })) << alertMessage();
    EXPECT_TRUE(cloudSaw("DELETE", "/app/bindings"));
}

}  // namespace
}  // namespace iot::test
