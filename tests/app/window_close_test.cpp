// Closing the application's window, as a desktop user quits: the program (the same entry as
// tev-app, with the real SDK and its in-process daemon, on Qt's offscreen platform) gets a
// close event on its window and must end with status 0, the daemon stopped before it
// returns. Each case runs the program in a process of its own, started afresh, so its exit
// status and anything that crashes on the way out are seen as the shell would see them.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppMain.h"
#include "communication/TevTCP.h"
#include "interfaces/TevWifiSDK.h"
#include "support/IoTAppTestKit.h"
#include "support/tempdir.h"
#include "ui/UIKit.h"

namespace iot::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exit codes of the program's process other than its own status.
constexpr int kDaemonNeverRan = 70;
constexpr int kDaemonStillRunning = 71;
constexpr int kNeverClosed = 72;

// The launch as the program runs it, then, once the SDK's handshake is done and `before`
// has run, a close event on the window (QWidget::close, as the title bar's × sends it).
class ClosedByItsUser : public AppDelegate {
public:
    static std::function<void(ClosedByItsUser&)>& before() {
        static std::function<void(ClosedByItsUser&)> f;
        return f;
    }
    static bool& daemonRan() {
        static bool ran = false;
        return ran;
    }
    static bool& closed() {
        static bool c = false;
        return c;
    }

    bool didFinishLaunchingWithOptions(tev::ui::UIApplication& app, const nlohmann::json& options) override {
        AppDelegate::didFinishLaunchingWithOptions(app, options);
        auto* poll = new QTimer(window());
        const auto end = std::chrono::steady_clock::now() + 60s;
        QObject::connect(poll, &QTimer::timeout, [this, poll, end] {
            const bool up = TevWifiSDK::sharedInstance().initStatus() == 1 && TevTCP::isDaemonStarted();
            if (!up && std::chrono::steady_clock::now() < end) return;
            poll->stop();
            daemonRan() = up;
            if (before()) before()(*this);
            closed() = true;
            window()->close();
        });
        poll->start(50);
        return true;
    }
};

// The program's whole run in this process; never returns.
[[noreturn]] void runTheProgramAndCloseItsWindow(const std::function<void(ClosedByItsUser&)>& before) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("TEV_KEYCHAIN", "file", 1);
    std::string tmpl = tev::test::tempBase() + "/tev-close-test-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path data = dir / "data", settings = dir / "settings.json", wifi = dir / "wifi.json";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(wifi) << R"({"en0": {"SSID": "HomeWiFi", "BSSID": "00:11:22:33:44:55"}})";
    ::setenv("TEV_WIFI_INFO_FILE", wifi.c_str(), 1);
    // Every host the SDK may reach is the namespace's loopback, where nothing answers.
    std::ofstream(settings) << R"({"appId": ")" << kAppId << R"(", "productKey": ")" << kProductKey
                            << R"(", "openAPIHost": "127.0.0.1", "siteHost": "site.tev.test",
        "pushHost": "push.tev.test", "probeHost": "probe.tev.test", "probeURL": "https://probe.tev.test/",
        "webSiteURL": "http://127.0.0.1:9/help", "shopURL": "http://127.0.0.1:9/shop"})";
    ClosedByItsUser::before() = before;
    std::vector<std::string> words = {"tev-app", "--data-dir", data.string(), "--settings", settings.string()};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // As main does: the delegate is a temporary that outlives the application loop.
    const int status = IoTAppMain(static_cast<int>(words.size()), argv.data(), std::make_shared<ClosedByItsUser>());
    std::fprintf(stderr, "the program returned %d\n", status);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ClosedByItsUser::closed()) std::exit(kNeverClosed);
    if (!ClosedByItsUser::daemonRan()) std::exit(kDaemonNeverRan);
    if (TevTCP::isDaemonStarted()) std::exit(kDaemonStillRunning);
    std::exit(status);
}

class WindowCloseTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WindowCloseTest, ClosingTheWindowEndsTheProgramWithStatusZeroAndStopsTheDaemon) {
    EXPECT_EXIT(runTheProgramAndCloseItsWindow({}), ::testing::ExitedWithCode(0), "");
}

TEST_F(WindowCloseTest, ClosingTheWindowOverAnAlertEndsTheProgramToo) {
    EXPECT_EXIT(runTheProgramAndCloseItsWindow([](ClosedByItsUser&) {
                    tev::ui::UIAlertView::create("提示", "未关闭的提示", nullptr, "确定")->show();
                    tev::ui::testkit::processEvents();
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace iot::test
