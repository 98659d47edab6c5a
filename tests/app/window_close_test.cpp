// Closing the application's window, as a desktop user quits: the program (the same entry as
// tev-app, with the real SDK and its in-process daemon, on Qt's offscreen platform) gets a
// close event on its window and must end with status 0, the daemon stopped before it
// returns. Each case runs the program in a process of its own, started afresh, so its exit
// status and anything that crashes on the way out are seen as the shell would see them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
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
#include "tool/TevDomainCache.h"
#include "tool/TevWorkerStop.h"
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
    static bool& endBySignal() {
        static bool b = false;
        return b;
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
            if (!endBySignal()) window()->close();
        });
        poll->start(50);
        return true;
    }
};

constexpr int kTooSlow = 73;
constexpr int kNeverBlocked = 74;
constexpr int kWorkerLeftRunning = 76;

// What the cloud does with the sign-in the program sends just before it is ended.
enum class Cloud {
    Idle,          // no sign-in is sent
    NeverAccepts,  // its accept queue is full: the connect waits
    SilentTls,     // it accepts and never answers the handshake
    HangingLookup  // its name's lookup never returns
};

// How the program is ended: its window's close (0) or a signal.
struct Ending {
    Cloud cloud = Cloud::Idle;
    int signal = 0;
};

int listenOnLoopback(int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) std::exit(75);
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The kernel's table: a connect of this namespace in SYN_SENT towards 127.0.0.1:port.
bool connectWaitsOn(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof(want), "0100007F:%04X", port);
    while (std::getline(tcp, line)) {
        char local[64], remote[64];
        unsigned state = 0;
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) == 3 && state == 0x02 &&
            std::strcmp(remote, want) == 0) {
            return true;
        }
    }
    return false;
}

// Sets up the cloud's side before the program starts; the port its settings name, and a
// test of whether the sign-in's worker is inside its blocking call now.
int prepareCloud(Cloud cloud, std::function<bool()>* blocked) {
    switch (cloud) {
        case Cloud::Idle:
            return 0;
        case Cloud::NeverAccepts: {
            int fd = listenOnLoopback(0);
            const int port = portOf(fd);
            int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::exit(75);
            *blocked = [port] { return connectWaitsOn(port); };
            return port;
        }
        case Cloud::SilentTls: {
            int fd = listenOnLoopback(8);
            static std::atomic<int> accepted{-1};
            std::thread([fd] { accepted = ::accept(fd, nullptr, nullptr); }).detach();
            *blocked = [] {
                char b;
                int c = accepted.load();
                return c >= 0 && ::recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            };
            return portOf(fd);
        }
        case Cloud::HangingLookup: {
            static std::atomic<bool> entered{false};
            // Never released: the lookup's helper is still inside it when the program ends.
            static auto* never = new std::promise<void>();
            static std::shared_future<void> wait = never->get_future().share();
            TevWifiSDKDomainCache().clear();
            TevWifiSDKDomainCache().setResolver([](const char*, char*) {
                entered = true;
                wait.wait();
            });
            *blocked = [] { return entered.load(); };
            return 9;
        }
    }
    return 0;
}

// The program's whole run in this process; never returns.
[[noreturn]] void runTheProgramAndEndIt(const std::function<void(ClosedByItsUser&)>& before, Ending ending) {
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
    std::function<bool()> blocked;
    const int cloudPort = prepareCloud(ending.cloud, &blocked);
    std::ofstream(settings) << R"({"appId": ")" << kAppId << R"(", "productKey": ")" << kProductKey
                            << R"(", "openAPIHost": "127.0.0.1", )"
                            << (cloudPort > 0 ? R"("openAPITLSPort": )" + std::to_string(cloudPort) + ", " : "")
                            << R"("siteHost": "site.tev.test",
        "pushHost": "push.tev.test", "probeHost": "probe.tev.test", "probeURL": "https://probe.tev.test/",
        "webSiteURL": "http://127.0.0.1:9/help", "shopURL": "http://127.0.0.1:9/shop"})";
    static std::chrono::steady_clock::time_point endedAt;
    ClosedByItsUser::before() = [before, ending, blocked](ClosedByItsUser& app) {
        if (before) before(app);
        if (blocked) {
            TevWifiSDK::sharedInstance().userLogin("13800000000", "secret-pass-1");
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!blocked()) {
                if (std::chrono::steady_clock::now() > end) std::exit(kNeverBlocked);
                std::this_thread::sleep_for(10ms);
            }
        }
        endedAt = std::chrono::steady_clock::now();
        if (ending.signal != 0) ::kill(::getpid(), ending.signal);
    };
    ClosedByItsUser::endBySignal() = ending.signal != 0;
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
    if (std::chrono::steady_clock::now() - endedAt > 3s) std::exit(kTooSlow);
    if (!ClosedByItsUser::daemonRan()) std::exit(kDaemonNeverRan);
    if (TevTCP::isDaemonStarted()) std::exit(kDaemonStillRunning);
    // Nothing of the daemon's is left running into the exit (a lookup's helper holds no job).
    if (tev::worker::inFlight() != 0) std::exit(kWorkerLeftRunning);
    std::exit(status);
}

class WindowCloseTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WindowCloseTest, ClosingTheWindowEndsTheProgramWithStatusZeroAndStopsTheDaemon) {
    EXPECT_EXIT(runTheProgramAndEndIt({}, {}), ::testing::ExitedWithCode(0), "");
}

TEST_F(WindowCloseTest, ClosingTheWindowOverAnAlertEndsTheProgramToo) {
    EXPECT_EXIT(runTheProgramAndEndIt([](ClosedByItsUser&) {
                    tev::ui::UIAlertView::create("提示", "未关闭的提示", nullptr, "确定")->show();
                    tev::ui::testkit::processEvents();
                }, {}),
                ::testing::ExitedWithCode(0), "");
}

// Ended while the sign-in's worker is inside a blocking call, or by the signals a desktop
// session and a terminal send: status 0 within 3 s, the daemon stopped, whatever runs.
TEST_F(WindowCloseTest, EndingTheProgramMidRequestOrBySignalGivesStatusZeroWithinThreeSeconds) {
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {
        {"window closed while the sign-in connects", {Cloud::NeverAccepts, 0}},
        {"window closed while the sign-in's handshake waits", {Cloud::SilentTls, 0}},
        {"window closed while the cloud's name is looked up", {Cloud::HangingLookup, 0}},
        {"SIGTERM", {Cloud::Idle, SIGTERM}},
        {"SIGINT", {Cloud::Idle, SIGINT}},
        {"SIGTERM while the sign-in's handshake waits", {Cloud::SilentTls, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(runTheProgramAndEndIt({}, c.ending), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace iot::test
