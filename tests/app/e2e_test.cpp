// The application against the real SDK (daemon thread, command channel, client) in the
// test's namespace, with the fake cloud (verified TLS with the test CA) holding an account
// with one purifier bound, and fake purifiers on the local network: the bound one and a new
// one. A typed sign-in with a wrong password shows the cloud's refusal; with the right one
// the list opens and shows the bound purifier reached on the LAN and the new one.
#include "devicelist/IoTDeviceList.h"
#include "login/IoTLogin.h"
#include "support/IoTRealSDKTest.h"
#include "support/fake_cloud.h"
#include "support/fake_purifier_client.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

constexpr const char* kMac = "ACCF23000101";       // new on the LAN
constexpr const char* kBoundMac = "ACCF23000102";  // bound to the account, also on the LAN
constexpr const char* kBoundDid = "did-e2e-bound";
constexpr const char* kPhone = "13800000000";
constexpr const char* kPassword = "pw-e2e-123";

std::string cloudSeed() {
    nlohmann::json purifier = {{"did", kBoundDid}, {"mac", "accf23000102"}, {"product_key", kProductKey},
                               {"passcode", "PASS0102"}, {"host", "m2m.tev.test"}, {"port", 1883},
                               {"is_online", true}};
    nlohmann::json seed = {{"users", {{{"phone", kPhone}, {"password", kPassword}}}},
                           {"devices", {purifier}},
                           {"bindings", {{kPhone, {kBoundDid}}}}};
    return seed.dump();
}

class AppE2ETest : public RealSDKAppTest {
protected:
    void SetUp() override {
        RealSDKAppTest::SetUp();
        cloud_ = std::make_unique<tev::test::FakeCloud>(true, cloudSeed());
        ::setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
        ::setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
        ::setenv("TEV_OPENAPI_HOST", "openapi.tev.test", 1);
        ::setenv("TEV_PROBE_URL", ("https://probe.tev.test:" + std::to_string(cloud_->httpsPort()) + "/").c_str(), 1);
        // The cloud's TLS port and CA reach the SDK the way the program hands them on.
        IoTAppSettings::shared().openAPITLSPort = cloud_->httpsPort();
        IoTAppSettings::shared().caFile = tev::test::testPki().caFile;
        IoTAppSettings::shared().applyToSDKEnvironment();
    }
    std::unique_ptr<tev::test::FakeCloud> cloud_;
};

TEST_F(AppE2ETest, SignInAndThePurifierInTheList) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", "did-e2e"}, {"productKey", kProductKey},
               {"passcode", "PASS0101"}});
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kBoundMac}, {"did", kBoundDid},
               {"productKey", kProductKey}, {"passcode", "PASS0102"}});
    launch();
    ASSERT_TRUE(waitReal([] { return TevWifiSDK::sharedInstance().initStatus() == 1; }));
    // Under a slow machine the handshake may outlast the start's wait; the late-start
    // notice is dismissed like a user would.
    while (UIAlertView::topAlert()) testkit::pressAlertButton("确定");
    auto login = std::dynamic_pointer_cast<IoTLogin>(top());
    ASSERT_NE(login, nullptr);

    // The typed sign-in goes through the channel and the daemon to the cloud, which refuses
    // a wrong password with its own message.
    testkit::typeNamed(window(), "textUser", kPhone);
    testkit::typeNamed(window(), "textPass", "wrong-password");
    testkit::tapNamed(window(), "loginButton");
    EXPECT_EQ(model_->hudText(), "登录中...");
    ASSERT_TRUE(waitReal([] { return alertMessage().rfind("登录失败：", 0) == 0; }));
    EXPECT_EQ(alertMessage(), "登录失败：username or password error");
    testkit::pressAlertButton("确定");
    EXPECT_EQ(top(), login);

    // With the right password the account is kept and the list opens by itself: the bound
    // purifier, reached on the LAN, in the first section; the new one, not bound, in the second.
    auto* password = window()->findChild<QLineEdit*>("textPass");
    ASSERT_NE(password, nullptr);
    password->clear();
    testkit::typeNamed(window(), "textPass", kPassword);
    testkit::tapNamed(window(), "loginButton");
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_TRUE(waitReal([&] { return (list = std::dynamic_pointer_cast<IoTDeviceList>(top())) != nullptr; }));
    EXPECT_EQ(model_->currentUid().size(), 32u);
    ASSERT_TRUE(waitReal([&] {
        const auto& sections = list->arrayList();
        return sections[0].size() == 1 && sections[0][0]->isLAN() && sections[1].size() == 1;
    }));
    auto bound = list->arrayList()[0][0];
    EXPECT_EQ(bound->macAddress(), kBoundMac);
    EXPECT_EQ(bound->did(), kBoundDid);
    EXPECT_TRUE(bound->isBind());
    UITableViewCell* boundRow = list->tableView->cellForRowAtIndexPath({0, 0});
    ASSERT_NE(boundRow, nullptr);
    EXPECT_EQ(qobject_cast<UILabel*>(boundRow->accessoryView())->textString(), "局域网已连接");

    auto device = list->arrayList()[1][0];
    EXPECT_EQ(device->macAddress(), kMac);
    EXPECT_EQ(device->did(), "did-e2e");
    UITableViewCell* row = list->tableView->cellForRowAtIndexPath({1, 0});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->detailTextLabel()->textString(), kMac);
    EXPECT_EQ(qobject_cast<UILabel*>(row->accessoryView())->textString(), "未绑定");
    testkit::saveScreenshot(window(), "e2e-device-list");

    // The cloud saw one sign-in with the wrong password and one with the right one, over TLS.
    int logins = 0;
    for (const auto& r : cloud_->requests()) {
        if (r.path == "/app/login") {
            ++logins;
            EXPECT_EQ(r.scheme, "https");
        }
    }
    EXPECT_EQ(logins, 2);
}

}  // namespace
}  // namespace iot::test
