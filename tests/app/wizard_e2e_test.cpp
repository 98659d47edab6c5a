// The add-device wizard against the real SDK in the test's namespace: one-step onboarding of
// a fake purifier in provisioning mode (it hears the engines' datagrams on the far end of
// en0, decodes them with its own decoders, joins and announces itself), and QR binding of a
// purifier at the stateful fake cloud.
#include <QProcess>
#include <atomic>
#include <fstream>
#include <thread>

#include "communication/TevTCP.h"
#include "support/IoTWizardTestKit.h"
#include "support/fake_cloud.h"
#include "support/fake_purifier_client.h"
#include "wizard/IoTAddDevice.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTWaitForConfigure.h"

namespace iot::test {
namespace {

namespace fs = std::filesystem;
using namespace tev::ui;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kHomeKey = "tev-home-2026";  // tests/support/wifi-home.json

class WizardE2ETest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        IoTWifiSDKPort::install(nullptr);  // the real SDK
        registerTestScreens();
        IoTWizardRegisterScreens();
        ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        ::setenv("TEV_OPENAPI_HOST", "127.0.0.1", 1);  // nothing answers there unless a test says so
        ::setenv("TEV_WIFI_INFO_FILE", TEV_SOURCE_DIR "/tests/support/wifi-home.json", 1);
        tev::net::setWifiInfoProvider(nullptr);
        auto site = dataDir_ / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test";
        fs::create_directories(site);
        fs::copy_file(fs::path(TEV_APP_RESOURCE_DIR) / "data.json", site / (kProductKey + ".json"));
        // Time moves by itself, twice as fast as real time: the countdown's minute stays
        // long enough for a loaded machine.
        ticker_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(5ms);
                (*clock_)->advance(10ms);
            }
        });
    }
    void TearDown() override {
        TevTCP::willTerminate();
        waitReal([] { return !TevTCP::isDaemonStarted(); }, 30s);
        stop_ = true;
        ticker_.join();
        AppTest::TearDown();
        tev::net::setWifiInfoProvider(nullptr);
    }
    static bool waitReal(const std::function<bool()>& cond, std::chrono::seconds limit = 120s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            testkit::processEvents();
            if (cond()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return cond();
    }
    void started() {
        ASSERT_TRUE(waitReal([] { return TevWifiSDK::sharedInstance().initStatus() == 1; }));
        while (UIAlertView::topAlert()) testkit::pressAlertButton("确定");
    }
    std::shared_ptr<IoTStepFrame> frame() const { return std::dynamic_pointer_cast<IoTStepFrame>(top()); }
    std::shared_ptr<UIViewController> page() const {
        auto f = frame();
        return f && f->navCtrl() ? f->navCtrl()->topViewController() : nullptr;
    }
    // Every file under the data folder but the secure store's, as one text.
    std::string dataFiles() const {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dataDir_)) {
            if (!e.is_regular_file() || e.path().string().find("Keychain") != std::string::npos) continue;
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    std::thread ticker_;
    std::atomic<bool> stop_{false};
};

TEST_F(WizardE2ETest, OneStepOnboardingOfAPurifierInProvisioningMode) {
    const std::string mac = "ACCF23000301";
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", mac}, {"did", "did-new-1"}, {"productKey", kProductKey},
               {"passcode", "PASS0301"}});
    fleet.cmd({{"op", "provision"}, {"mac", mac}});
    launch();
    started();
    // The list as it opens after a sign-in, here without a cloud account.
    app_->IoTProcessModelDidLogin(0);
    settle();
    auto list = std::dynamic_pointer_cast<IoTDeviceList>(top());
    ASSERT_NE(list, nullptr);
    list->onAddItem();
    settle();
    ASSERT_NE(std::dynamic_pointer_cast<IoTScanResult>(page()), nullptr);
    testkit::tapNamed(page()->view(), "btnConfigure");
    settle();
    auto add = std::dynamic_pointer_cast<IoTAddDevice>(page());
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->ssid, "TevHome");
    testkit::type(add->textPass, kHomeKey);
    testkit::tapNamed(add->view(), "btnNext");
    settle();
    ASSERT_NE(std::dynamic_pointer_cast<IoTConfigure>(page()), nullptr);
    testkit::tapNamed(page()->view(), "btnStartConfigure");
    settle();
    ASSERT_NE(std::dynamic_pointer_cast<IoTWaitForConfigure>(page()), nullptr);
    testkit::saveScreenshot(window(), "e2e-wizard-countdown");

    // The purifier decodes a code, joins, announces itself: the wizard ends on the list
    // with no message, and the purifier is in it (new, not bound).
    ASSERT_TRUE(waitReal([&] { return top() == list; }, 90s));
    EXPECT_EQ(topBox(), nullptr);
    auto provisioned = fleet.cmd({{"op", "provisioned"}, {"mac", mac}})["provisioned"];
    ASSERT_TRUE(provisioned.is_object()) << provisioned.dump();
    EXPECT_EQ(provisioned["ssid"], "TevHome");
    EXPECT_EQ(fleet.count(mac, "provisionRejected"), 0);
    ASSERT_TRUE(waitReal([&] {
        for (const auto& d : list->arrayList()[1])
            if (d->macAddress() == mac) return true;
        return false;
    }));
    EXPECT_TRUE(model_->stepFrames().empty());
    testkit::saveScreenshot(window(), "e2e-wizard-onboarded");
    // The Wi-Fi key reached no log and no file but the secure store.
    EXPECT_EQ(dataFiles().find(kHomeKey), std::string::npos);
}

// A QR image as qrencode makes it.
std::string qrImage(const fs::path& dir, const std::string& text) {
    const auto path = (dir / "label.png").string();
    QProcess p;
    p.start("qrencode", {"-o", QString::fromStdString(path), "-s", "6", QString::fromStdString(text)});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
    return path;
}

TEST_F(WizardE2ETest, QrBindingAtTheCloud) {
    const std::string phone = "13800000000", password = "Secret-Pw-77", did = "d-ACCF23000402";
    json spare = {{"did", did},           {"mac", "accf23000402"}, {"product_key", kProductKey}, {"passcode", "QRPC402"},
                  {"host", "m2m.tev.test"}, {"port", 1883},         {"is_online", false}};
    std::ifstream in(TEV_APP_RESOURCE_DIR "/data.json");
    json product = json::parse(in);
    json seed = {{"users", json::array({{{"phone", phone}, {"password", password}}})},
                 {"devices", json::array({spare})},
                 {"products", {{kProductKey, {{"body", product}, {"etag", "etag-1"}}}}}};
    tev::test::FakeCloud cloud(true, seed.dump());
    ::setenv("TEV_OPENAPI_HOST", "openapi.tev.test", 1);
    ::setenv("TEV_OPENAPI_TLS_PORT", std::to_string(cloud.httpsPort()).c_str(), 1);
    ::setenv("TEV_CA_FILE", tev::test::testPki().caFile.c_str(), 1);
    saveAccount(phone, password, "", "");
    model_->setUid(std::nullopt);
    model_->setToken(std::nullopt);
    launch();
    started();
    testkit::typeNamed(window(), "textUser", phone);
    testkit::typeNamed(window(), "textPass", password);
    testkit::tapNamed(window(), "loginButton");
    ASSERT_TRUE(waitReal([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) != nullptr; }));
    auto list = std::dynamic_pointer_cast<IoTDeviceList>(top());
    ASSERT_FALSE(model_->uid().empty());
    settle();
    list->onAddItem();
    settle();
    auto scan = std::dynamic_pointer_cast<IoTScanResult>(page());
    ASSERT_NE(scan, nullptr);
    testkit::tapNamed(scan->view(), "btnScanQRCode");
    settle();
    auto reader = scan->reader();
    ASSERT_NE(reader, nullptr);
    const auto image = qrImage(dataDir_, "https://qr.tev.test/bind?product_key=" + kProductKey + "&did=" + did +
                                             "&passcode=QRPC402");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(reader->scanImageFile(image));
    settle();
    EXPECT_EQ(model_->hudText(), "添加中...");
    ASSERT_TRUE(waitReal([&] { return top() == list; }, 90s));
    EXPECT_EQ(topBox(), nullptr);
    // The cloud now binds the purifier to the account, and the list shows it.
    ASSERT_TRUE(waitReal([&] {
        for (const auto& d : list->arrayList()[0])
            if (d->did() == did) return true;
        for (const auto& d : list->arrayList()[2])
            if (d->did() == did) return true;
        return false;
    }));
    EXPECT_EQ(dataFiles().find("QRPC402"), std::string::npos);
}

}  // namespace
}  // namespace iot::test
