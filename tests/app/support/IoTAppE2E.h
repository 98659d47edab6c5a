#pragma once
// The application against the real SDK (daemon thread, command channel, client) inside
// the test's namespace: a product file on the daemon's site cache, the phone on a home
// Wi-Fi network, and the clock seam moved on by a ticker, ten times as fast as real time.
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "communication/TevTCP.h"
#include "support/IoTAppTestKit.h"

namespace iot::test {

class AppE2ETest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        IoTWifiSDKPort::install(nullptr);  // the real SDK
        ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        ::setenv("TEV_OPENAPI_HOST", "127.0.0.1", 1);  // the client's own uploads: nothing answers there
        // The phone is on a home Wi-Fi network (not a carrier hotspot).
        std::ofstream(dataDir_ / "wifi.json") << R"({"en0": {"SSID": "HomeWiFi", "BSSID": "00:11:22:33:44:55"}})";
        ::setenv("TEV_WIFI_INFO_FILE", (dataDir_ / "wifi.json").c_str(), 1);
        auto site = dataDir_ / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test";
        std::filesystem::create_directories(site);
        std::filesystem::copy_file(std::filesystem::path(TEV_APP_RESOURCE_DIR) / "data.json",
                                   site / (kProductKey + ".json"));
        ticker_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                (*clock_)->advance(std::chrono::milliseconds(50));
            }
        });
    }
    void TearDown() override {
        TevTCP::willTerminate();
        waitReal([] { return !TevTCP::isDaemonStarted(); }, std::chrono::seconds(30));
        stop_ = true;
        ticker_.join();
        AppTest::TearDown();
    }
    // Waits in real time (the ticker moves the clock), processing the main queue.
    static bool waitReal(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(120)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            tev::ui::testkit::processEvents();
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }
    // Launches and waits for the SDK's handshake; a late-start notice is dismissed like a
    // user would.
    void launchAndWaitForTheSDK() {
        launch();
        ASSERT_TRUE(waitReal([] { return TevWifiSDK::sharedInstance().initStatus() == 1; }));
        while (tev::ui::UIAlertView::topAlert()) tev::ui::testkit::pressAlertButton("确定");
    }
    std::thread ticker_;
    std::atomic<bool> stop_{false};
};

}  // namespace iot::test
