#pragma once
// The control screen against the real SDK: the fake cloud holds the account the purifier is
// bound to, the fake purifier is on the local network; the purifier's constants.
#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

#include "control/IoTMainController.h"
#include "control/IoTShutdownStatus.h"
#include "devicelist/IoTDeviceList.h"
#include "login/IoTLogin.h"
#include "support/IoTRealSDKTest.h"
#include "support/fake_cloud.h"
#include "support/fake_purifier_client.h"
#include "tool/TevDaemonSettings.h"

namespace iot::test::control_e2e {

namespace fs = std::filesystem;
using namespace tev::ui;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kMac = "ACCF23000301";
constexpr const char* kDid = "d-ACCF23000301";
constexpr const char* kPhone = "13800000000";
constexpr const char* kPassword = "pw-e2e-Control-1";
constexpr const char* kPasscode = "PASS0301";

// Status records (13 bytes): flags byte (bit 0 power, 1 plasma, 2 lock, 3 light, 4
// germicide, bits 5-6 wind level), power-on and power-off minutes (u16 each), sensitivity,
// filter life, air quality, Timing_Off (0: a VX-1108), dust and peculiar bytes, alert, faults.
constexpr const char* kOnStandard = "21000000000250000000280000";
constexpr const char* kOnSleep = "41000000000250000000280000";
constexpr const char* kOffSleep = "40000000000250000000280000";
// Control payloads: action 01, the attribute flags (u16), the flag byte, six value bytes.
constexpr const char* kWindSleep = "01002040000000000000";
constexpr const char* kSwitchOff = "01000100000000000000";
constexpr const char* kSwitchOn = "01000101000000000000";
constexpr const char* kOffMinutes0 = "01008000000000000000";
constexpr const char* kOnMinutes0 = "01004000000000000000";
constexpr const char* kStatusQuery = "02";

// siteKnowsProduct false: the product site answers the purifier's product with its error
// document (10003), so the SDK never learns the product.
inline std::string seed(bool siteKnowsProduct = true) {
    std::ifstream in(std::string(TEV_APP_RESOURCE_DIR) + "/data.json");
    std::stringstream product;
    product << in.rdbuf();
    json purifier = {{"did", kDid},         {"mac", "accf23000301"}, {"product_key", kProductKey},
                     {"passcode", kPasscode}, {"host", "m2m.tev.test"}, {"port", 1883},
                     {"is_online", true},     {"type", "normal"}};
    json s = {{"users", json::array({{{"phone", kPhone}, {"password", kPassword}}})},
              {"devices", json::array({purifier})},
              {"bindings", {{kPhone, json::array({kDid})}}},
              {"products", siteKnowsProduct ? json{{kProductKey, {{"body", json::parse(product.str())}, {"etag", "etag-1"}}}}
                                            : json::object()},
              {"product_secrets", {{kProductKey, kProductSecret}}}};
    return s.dump();
}

class ControlE2EFixture : public RealSDKAppTest {
protected:
    void SetUp() override {
        RealSDKAppTest::SetUp();
        IoTMainController::registerScreens();
        tev::location::setFixedLocation({});
        // The daemon asks the cloud's TLS port of its defaults (443), here on loopback.
        cloud_ = std::make_unique<tev::test::FakeCloud>(true, seed(siteKnowsProduct_), 443);
        ::setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
        ::setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
        TevDaemonSettingsSetCAFile(tev::test::testPki().caFile.c_str());
        TevDaemonSettingsSetOpenAPITLSPort(cloud_->httpsPort());
    }
    void TearDown() override {
        RealSDKAppTest::TearDown();
        TevDaemonSettingsSetCAFile("");
        TevDaemonSettingsSetOpenAPITLSPort(443);
    }
    // Adds the purifier, starts the application, signs in and waits until the list shows the
    // purifier bound and on the local network.
    void signInUntilListed(tev::test::FakePurifierFleet& fleet, std::shared_ptr<IoTDeviceList>* list) {
        json purifier = {{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", kDid}, {"productKey", kProductKey},
                         {"passcode", kPasscode}, {"status", kOnStandard}};
        ASSERT_NO_FATAL_FAILURE(signInUntil(fleet, {purifier}, list, [](IoTDeviceList& l) {
            return !l.arrayList()[0].empty() && l.arrayList()[0][0]->did() == kDid;
        })) << "the purifier is not listed";
    }
    // Adds the purifiers (the fake's "add" commands), starts the application, signs in and
    // waits for the device list, then until `listed` holds for it.
    void signInUntil(tev::test::FakePurifierFleet& fleet, const std::vector<json>& purifiers,
                     std::shared_ptr<IoTDeviceList>* list, const std::function<bool(IoTDeviceList&)>& listed) {
        for (const json& p : purifiers) fleet.cmd(p);
        launch();
        ASSERT_NO_FATAL_FAILURE(waitForTheSDK());
        // The SDK's plain-HTTP cloud ports point at the fake cloud too (TLS: TEV_OPENAPI_TLS_PORT).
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
            // The list follows the SDK's pushes; a reload now and then covers a missed one.
            if (std::chrono::steady_clock::now() - lastReload > 5s) {
                lastReload = std::chrono::steady_clock::now();
                (*list)->onReload();
            }
            return listed(**list);
        }, 120s));
    }
    // Taps the list's row and waits until a control screen is on top and `ready` holds for
    // it; nothing when it never does.
    std::shared_ptr<IoTMainController> tapUntilControlScreen(IoTDeviceList& list, const NSIndexPath& row,
                                                             const std::function<bool(IoTMainController&)>& ready) {
        list.tableView->tapRow(row);
        std::shared_ptr<IoTMainController> c;
        if (!waitReal([&] {
                c = std::dynamic_pointer_cast<IoTMainController>(top());
                return c && ready(*c);
            }))
            return nullptr;
        return c;
    }
    // The control and status requests the purifier received since `from`.
    std::vector<std::string> received(tev::test::FakePurifierFleet& fleet, size_t from) {
        auto log = fleet.stats(kMac).value("businessLog", json::array());
        std::vector<std::string> out;
        for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].get<std::string>());
        return out;
    }
    size_t receivedCount(tev::test::FakePurifierFleet& fleet) { return fleet.stats(kMac).value("businessLog", json::array()).size(); }
    std::unique_ptr<tev::test::FakeCloud> cloud_;
    bool siteKnowsProduct_ = true;  // set by a fixture before this SetUp runs
};

}  // namespace iot::test::control_e2e
