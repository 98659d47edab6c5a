#pragma once
// The application against the real SDK (daemon thread, command channel, client) in the
// test's namespace: the phone on a home Wi-Fi network, the product file already on the
// site's folder (unless a fixture starts as a first start does), and the clock seam moving
// by itself (ten times as fast as real time unless
// a fixture asks otherwise; the daemon's discovery and the client's waits run on it).
#include <atomic>
#include <fstream>
#include <thread>

#include "communication/TevTCP.h"
#include "net/wifi.h"
#include "support/IoTAppTestKit.h"
#include "support/wait.h"

namespace iot::test {

class RealSDKAppTest : public AppTest {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        namespace fs = std::filesystem;
        AppTest::SetUp();
        IoTWifiSDKPort::install(nullptr);  // the real SDK
        ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        // Read once per process by the SDK: a test of the cloud sets it before this runs.
        ::setenv("TEV_OPENAPI_HOST", openAPIHost_.c_str(), 1);
        std::string wifi = wifiInfoFile_;
        if (wifi.empty()) {
            wifi = dataDir_ / "wifi.json";
            std::ofstream(wifi) << R"({"en0": {"SSID": "HomeWiFi", "BSSID": "00:11:22:33:44:55"}})";
        }
        ::setenv("TEV_WIFI_INFO_FILE", wifi.c_str(), 1);
        tev::net::setWifiInfoProvider(nullptr);
        if (productFileStored_) {
            auto site = dataDir_ / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test";
            fs::create_directories(site);
            fs::copy_file(fs::path(TEV_APP_RESOURCE_DIR) / "data.json", site / (kProductKey + ".json"));
        }
        ticker_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(5ms);
                (*clock_)->advance(tickStep_);
            }
        });
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        TevTCP::willTerminate();
        waitReal([] { return !TevTCP::isDaemonStarted(); }, 30s);
        stop_ = true;
        ticker_.join();
        AppTest::TearDown();
        tev::net::setWifiInfoProvider(nullptr);
    }
    // Waits in real time (the ticker moves the clock), processing the main queue.
    static bool waitReal(const std::function<bool()>& cond,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
        return tev::test::eventually(cond, tev::ui::testkit::processEvents,
                                     static_cast<int>(std::chrono::milliseconds(limit).count()));
    }
    // Waits for the SDK's handshake; a late-start notice is dismissed like a user would.
    void waitForTheSDK() {
        ASSERT_TRUE(waitReal([] { return TevWifiSDK::sharedInstance().initStatus() == 1; }));
        while (tev::ui::UIAlertView::topAlert()) tev::ui::testkit::pressAlertButton("确定");
    }
    void launchAndWaitForTheSDK() {
        launch();
        waitForTheSDK();
    }

    // Set by a fixture before this SetUp runs.
    std::string openAPIHost_ = "127.0.0.1";  // the client's own uploads: nothing answers
    std::string wifiInfoFile_;               // empty: the phone on "HomeWiFi"
    std::chrono::milliseconds tickStep_{50};  // virtual time added every 5 ms of real time
    bool productFileStored_ = true;           // false: a first start, the product not met yet

    std::thread ticker_;
    std::atomic<bool> stop_{false};
};

}  // namespace iot::test
