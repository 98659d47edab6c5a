// A loud purifier against the real application: the application (AppDelegate, its sign-in,
// list and control screen) with the real SDK on a Qt main loop (offscreen), the fake cloud, and
// one purifier in C++ that floods: on its LAN session (a native module) or through a real
// mosquitto broker, with status reports at 5,000 a second or as fast as they are taken, with
// transparent data as fast as it is taken (through the broker, with the daemon's link plain
// or on TLS), or with its online notice online and offline in turn. The user taps a write
// every second (the control screen's own write of CountDown_On_min, a new value each time,
// posted on the main loop as a tap is).
//
// Each row runs in a child process of its own (this binary again), so a frozen or bloated
// application is measured and then ended without taking the others with it: quiet for a
// while (the baseline), the flood (TEV_FLOOD_SECONDS, 30; the online-notice row
// TEV_FLIP_SECONDS, 30), then the wait for the main thread to be idle (at most
// TEV_IDLE_WAIT_SECONDS, 90). A row whose memory passes TEV_RSS_CAP_MB (4096) stops its
// flood there (capped = 1) and, past half as much again, ends at once.
//
// Counters: rss_growth_MB (peak over the quiet size), end_growth_MB (at the row's end),
// write_max_ms (slowest tap to the purifier's having applied it; a write never applied counts
// its whole wait), shown_max_ms (tap to the window painted with the control screen holding it),
// writes_applied of taps, reports_sent (notices_sent), reports_to_screen (the control screen's report
// deliveries), paints, idle_after_s (flood's end to the main loop running a posted probe
// within 20 ms three times in a row; idle = 0 when it never did), main_cpu_pct during the
// flood, log_over_quiet_MB_per_min (daemon and client ".sys" and the console, over their quiet
// rate), handshakes (the channel opened again: it was closed), request_max_ms (a write
// request's frame to its reply handled by the channel), lists_handled and
// status_pushes_handled (device lists and status changes the channel handled), intake_per_s
// (reports the daemon read during the flood: frames of the LAN session, packets of the broker
// link), bare_per_s (the same flood read beside it by a bare reader: a drain with the daemon's
// read pattern on a loopback session of its own, or a bare subscriber of the same broker) and
// intake_ratio (the two), and the same per CPU second of the loop's thread and of the bare
// reader's (intake_per_cpu_s, bare_per_cpu_s, intake_cpu_ratio); requests_unanswered (write
// requests whose reply the channel never handled) and, in the broker rows,
// broker_drop_notices (the broker's lines saying it dropped messages to a subscriber that did
// not take them fast enough).
// At its first offline notice the application leaves the control screen and disconnects the
// purifier; in the online-notice row the SDK port keeps it subscribed (disconnects_kept).
// The strangers rows run a row beside strangers on the LAN naming made-up modules, each with a
// made-up product key of its own (strangers, 2,048): all announced once the control screen
// shows, then again every 10 s through the quiet and the flood (strangers_sent notices), so the
// daemon keeps their records and product keys (and fetches those at the refresh's cadence).
// The daemon's table is given room for them beside the purifier.
// Run it under tests/support/netns-run (it binds 127.0.0.2, ports 443 and 1883):
//   tests/support/netns-run build-release/bench/bench_loud_purifier_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppDelegate.h"
#include "AppScreens.h"
#include "bench/app/bareReaders.h"
#include "bench/app/mqttPurifier.h"
#include "bench/client/benchPurifiers.h"
#include "bench/client/logFollower.h"
#include "communication/TevTCP.h"
#include "control/IoTDataPoint.h"
#include "coreData/intakeCounts.h"
#include "control/IoTMainController.h"
#include "devicelist/IoTDeviceList.h"
#include "interfaces/TevWifiSDK.h"
#include "location/location.h"
#include "model/IoTAppSettings.h"
#include "model/IoTProcessModel.h"
#include "model/IoTScreens.h"
#include "model/IoTWifiSDKPort.h"
#include "store/NSUserDefaults.h"
#include "support/fake_cloud.h"
#include "process/processRemote.h"
#include "tool/TevDaemonSettings.h"
#include "ui/UIKit.h"
#include "ui/UITestKit.h"

extern char** environ;

namespace {

using namespace tevbench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace testkit = tev::ui::testkit;

constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";
constexpr const char* kProductKey = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kProductSecret = "planted-product-secret-5c1e";
constexpr const char* kPhone = "13800000000";
constexpr const char* kPassword = "pw-bench-Loud-1";
constexpr const char* kMac = "ACCF23000401";
constexpr const char* kDid = "d-ACCF23000401";
constexpr int kBrokerPort = 1883;
// Power on, wind standard, no timers, sensitivity 2, filter 80 %, a VX-1108, no faults.
const Bytes kStatus("\x21\x00\x00\x00\x00\x02\x50\x00\x00\x00\x28\x00\x00", 13);

enum Mode {
    kLanReports = 0,
    kBrokerReports = 1,
    kBrokerFlips = 2,
    kLanTransparent = 3,
    kBrokerTransparent = 4,
    kBrokerTransparentTls = 5,
};
bool onLan(Mode m) { return m == kLanReports || m == kLanTransparent; }
bool transparentData(Mode m) { return m == kLanTransparent || m == kBrokerTransparent || m == kBrokerTransparentTls; }
// The daemon's link to the broker: verified TLS on its own port (as the demo home has it),
// the purifier and the bare subscriber staying on the plain one.
constexpr int kBrokerTlsPort = 8883;
bool brokerTls(Mode m) { return m == kBrokerTransparentTls; }

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

double since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double rssMB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// CPU seconds of the process's main thread.
double mainThreadCpu() {
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
        if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- what the child observes

// When each written value first reached the screen in a report, and how many reports did.
struct ScreenMarks {
    std::array<std::atomic<Clock::rep>, 1441> shownAt{};
    std::atomic<std::uint64_t> reports{0}, paints{0};
};
ScreenMarks gScreen;

// The control screen as the application makes it, counting the reports it is handed.
class CountingController;
CountingController* gShownScreen = nullptr;  // main thread only
class CountingController : public IoTMainController {
public:
    CountingController() { gShownScreen = this; }
    ~CountingController() override {
        if (gShownScreen == this) gShownScreen = nullptr;
    }
    void legacyDidReceiveData(const TevWifiDeviceRef& device, const tev::Value& report, int result) override {
        ++gScreen.reports;
        IoTMainController::legacyDidReceiveData(device, report, result);
    }
};

// A value is shown when the window is painted while the control screen holds it (the screen
// may keep a report for the frame's end before it takes its values).
// The after-flood tap's value: when the screen last began to show it for good, and how often
// an older value took its place on the screen once it had been shown.
struct Settling {
    std::atomic<std::int64_t> value{0};
    std::atomic<Clock::rep> settledAt{0};
    std::atomic<int> reverts{0};
};
Settling gSettling;

void markShown() {
    if (!gShownScreen) return;
    const std::int64_t x = gShownScreen->onTiming();
    if (const std::int64_t v = gSettling.value.load(); v > 0) {
        const bool right = x == v;
        const bool settled = gSettling.settledAt.load() != 0;
        if (right && !settled) gSettling.settledAt = Clock::now().time_since_epoch().count();
        if (!right && settled) {
            gSettling.settledAt = 0;
            ++gSettling.reverts;
        }
    }
    Clock::rep none = 0;
    if (x > 0 && x <= 1440)
        gScreen.shownAt[static_cast<std::size_t>(x)].compare_exchange_strong(none, Clock::now().time_since_epoch().count());
}

// The SDK port of the application; in the online-notice row the purifier stays subscribed: at
// its first offline notice the application leaves the control screen and would disconnect it,
// after which the daemon no longer hears it (a client that stays subscribed is what the row
// measures).
std::atomic<bool> gKeepSubscribed{false};
std::atomic<int> gDisconnectsKept{0};
class KeepingPort : public IoTRealWifiSDKPort {
public:
    void disconnect(const TevWifiDeviceRef& device) override {
        if (gKeepSubscribed.load()) {
            ++gDisconnectsKept;
            return;
        }
        IoTRealWifiSDKPort::disconnect(device);
    }
};

class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++gScreen.paints;
            markShown();
        }
        return QObject::eventFilter(o, e);
    }
};

// The channel: handshakes written (a closed channel is opened again with one) and the time
// from a write request's frame to its reply's handling.
struct ChannelMarks {
    std::atomic<int> handshakes{0};
    std::atomic<std::uint64_t> lists{0}, statusPushes{0};  // device lists (2001) and status changes (2003) handled
    std::mutex mu;
    std::deque<Clock::time_point> pending;
    double maxMs = 0;
    int answered = 0;
    int early = 0;  // replies handled before their request's write was marked
};
ChannelMarks gChannel;

void onMark(TevChannelMark m, long cmd) {
    if (m == TevChannelMark::FrameWritten && cmd == 1001) ++gChannel.handshakes;
    if (m == TevChannelMark::HandlingEnded && cmd == 2001) ++gChannel.lists;
    if (m == TevChannelMark::HandlingEnded && cmd == 2003) ++gChannel.statusPushes;
    if (m == TevChannelMark::FrameWritten && cmd == 1035) {
        std::lock_guard<std::mutex> lk(gChannel.mu);
        // Its reply may be handled on the lane before the writing thread gets here (an
        // acknowledgement the daemon sends at once): that request is answered, in no time.
        if (gChannel.early > 0) {
            --gChannel.early;
            ++gChannel.answered;
            return;
        }
        gChannel.pending.push_back(Clock::now());
    }
    if (m == TevChannelMark::HandlingEnded && cmd == 1036) {
        std::lock_guard<std::mutex> lk(gChannel.mu);
        if (gChannel.pending.empty()) {
            ++gChannel.early;
            return;
        }
        gChannel.maxMs = std::max(gChannel.maxMs, since(gChannel.pending.front(), Clock::now()) * 1000);
        gChannel.pending.pop_front();
        ++gChannel.answered;
    }
}

// The row's figures: written as "name value" lines for the parent, again whenever they grow.
class Results {
public:
    explicit Results(std::string path) : path_(std::move(path)) {}
    void set(const std::string& k, double v) {
        std::lock_guard<std::mutex> lk(mu_);
        values_[k] = v;
        std::ofstream out(path_ + ".tmp");
        for (const auto& [name, value] : values_) out << name << ' ' << value << '\n';
        out.close();
        std::rename((path_ + ".tmp").c_str(), path_.c_str());
    }

private:
    std::string path_;
    std::mutex mu_;
    std::map<std::string, double> values_;
};

// mosquitto on 127.0.0.1:1883 and with TLS on 8883, quiet (a log line a message would slow
// it), anyone let in.
class Broker {
public:
    explicit Broker(const std::string& dir) {
        const std::string conf = dir + "/mosquitto.conf";
        std::ofstream(conf) << "user root\npersistence false\nlog_dest file " << dir << "/mosquitto.log\n"
                            << "log_type error\nlog_type warning\nlog_type notice\nallow_anonymous true\nlistener " << kBrokerPort
                            << " 127.0.0.1\n"
                            << "listener " << kBrokerTlsPort << " 127.0.0.1\ncafile " << tev::test::testPki().caFile
                            << "\ncertfile " << tev::test::testPki().certFile << "\nkeyfile "
                            << tev::test::testPki().keyFile << "\n";
        std::vector<std::string> args = {"mosquitto", "-c", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0 && !ready_; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = addrOf("127.0.0.1", kBrokerPort);
            ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Broker() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string cloudSeed(int brokerPort) {
    std::ifstream in(std::string(TEV_APP_RESOURCE_DIR) + "/data.json");
    std::stringstream product;
    product << in.rdbuf();
    std::string mac = kMac;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
    nlohmann::json purifier = {{"did", kDid},         {"mac", mac},    {"product_key", kProductKey},
                               {"passcode", "BENCHPASS"}, {"host", "m2m.tev.test"}, {"port", brokerPort},
                               {"is_online", true},   {"type", "normal"}};
    nlohmann::json s = {{"users", nlohmann::json::array({{{"phone", kPhone}, {"password", kPassword}}})},
                        {"devices", nlohmann::json::array({purifier})},
                        {"bindings", {{kPhone, nlohmann::json::array({kDid})}}},
                        {"products", {{kProductKey, {{"body", nlohmann::json::parse(product.str())}, {"etag", "etag-1"}}}}},
                        {"product_secrets", {{kProductKey, kProductSecret}}}};
    return s.dump();
}

// Processes the main loop until cond holds (false after `limit`).
bool waitMain(const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        testkit::processEvents();
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs `block` on the main loop, as an event posted behind whatever waits there.
void postMain(std::function<void()> block) { QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection); }

[[noreturn]] void finish(Results& r, const char* why, std::unique_ptr<tev::test::FakeCloud>& cloud,
                         std::unique_ptr<Broker>& broker) {
    std::fprintf(stdout, "row ends: %s\n", why);
    r.set("done", 1);
    broker.reset();
    cloud.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}

// An online notice (0x0005) of a made-up module: head, length, flag, command, then the record
// (did, MAC, firmware, product key as length-prefixed texts, then the type and the rest).
std::string strangerNotice(int n) {
    char mac[16], pk[40];
    std::snprintf(mac, sizeof mac, "5E%010X", n);
    std::snprintf(pk, sizeof pk, "s%031d", n);
    auto text = [](const std::string& t) {
        return std::string{static_cast<char>(t.size() >> 8), static_cast<char>(t.size() & 0xFF)} + t;
    };
    const std::string body = std::string(1, '\0') + std::string{0x00, 0x05} + text(std::string("d") + mac) + text(mac) +
                             text("V2.0") + text(pk) + std::string(8, '\0');
    return std::string{0x00, 0x00, 0x00, 0x03, static_cast<char>(body.size())} + body;
}

// Strangers announcing `count` made-up modules to the daemon's discovery port from 256
// addresses of their own, all of them at once (64 a millisecond) and again every 10 s.
class Strangers {
public:
    explicit Strangers(int count) : thread_([this, count] { run(count); }) {}
    ~Strangers() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<std::uint64_t> sent{0};

private:
    void run(int count) {
        std::vector<int> fds;
        for (unsigned k = 0; k < 256; ++k) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = addrOf(("127.3." + std::to_string(k / 250) + "." + std::to_string(1 + k % 250)).c_str(), 0);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fds.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        if (fds.empty()) return;
        const sockaddr_in to = addrOf("127.0.0.1", 2415);
        while (!stop_) {
            const auto round = Clock::now();
            for (int n = 0; n < count && !stop_; ++n) {
                const std::string d = strangerNotice(n);
                ::sendto(fds[static_cast<std::size_t>(n) % fds.size()], d.data(), d.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
                ++sent;
                if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            while (!stop_ && Clock::now() - round < std::chrono::seconds(10)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        for (int fd : fds) ::close(fd);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One row, in this (child) process. Returns only on a failed set-up.
int runRow(Mode mode, double rate, int strangerCount, const std::string& outPath) {
    Results results(outPath);
    const std::string dir = tev::test::makeTempDir("loud-bench");
    // The console: this process's stderr, to a file of its own.
    const std::string consolePath = dir + "/console.txt";
    int cfd = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(cfd, STDERR_FILENO);
    ::close(cfd);

    testkit::ensureApplication();
    const fs::path data = fs::path(dir) / "data";
    fs::create_directories(data);
    ::setenv("TEV_DATA_DIR", data.c_str(), 1);
    ::setenv("TEV_KEYCHAIN", "file", 1);
    ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
    ::setenv("TEV_OPENAPI_HOST", "127.0.0.1", 1);
    ::setenv("TEV_WIFI_INFO_FILE", TEV_SOURCE_DIR "/tests/support/wifi-home.json", 1);
    ::setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
    ::setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
    tev::store::setDataDirectory(data);
    tev::ui::NSBundle::setMainBundlePath(fs::path(TEV_APP_RESOURCE_DIR));
    tev::ui::UIScreen::setBounds(QSize(320, 568));
    const fs::path site = data / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test";
    fs::create_directories(site);
    fs::copy_file(fs::path(TEV_APP_RESOURCE_DIR) / "data.json", site / (std::string(kProductKey) + ".json"));
    tev::location::setFixedLocation({});
    IoTAppSettings settings;
    settings.appId = kAppId;
    settings.productKey = kProductKey;
    settings.productSecret = kProductSecret;
    settings.webSiteURL = "http://127.0.0.1:9/help";
    settings.shopURL = "http://127.0.0.1:9/shop";
    settings.serviceTel = "4000000000";
    settings.locationEnabled = false;
    IoTAppSettings::shared() = settings;
    gKeepSubscribed = mode == kBrokerFlips;
    IoTWifiSDKPort::install(std::make_shared<KeepingPort>());
    IoTRegisterAppScreens();
    IoTScreens::makers().mainController = [](const TevWifiDeviceRef& device, int type) -> IoTScreens::Screen {
        if (!device) return nullptr;
        auto c = std::make_shared<CountingController>();
        c->setDeviceType(type);
        c->setDevice(device);
        return c;
    };
    PaintCounter paints;
    qApp->installEventFilter(&paints);
    tevSetChannelMarkObserver(onMark);

    std::unique_ptr<Broker> broker;
    if (!onLan(mode)) {
        broker = std::make_unique<Broker>(dir);
        if (!broker->ready()) return std::fprintf(stdout, "mosquitto did not start\n"), 1;
    }
    std::unique_ptr<tev::test::FakeCloud> cloud = std::make_unique<tev::test::FakeCloud>(true, cloudSeed(brokerTls(mode) ? kBrokerTlsPort : kBrokerPort), 443);
    TevWifiSDKSetRemoteUsesTLS(brokerTls(mode));
    TevDaemonSettingsSetCAFile(tev::test::testPki().caFile.c_str());
    TevDaemonSettingsSetOpenAPITLSPort(cloud->httpsPort());
    // The strangers fit in the table beside the purifier: the row measures their records and
    // keys, not a full table's turnover (each newcomer then takes a place heard once).
    if (strangerCount > 0) TevDaemonSettingsSetLocalDeviceMax(strangerCount + 64);

    auto app = std::make_shared<AppDelegate>();
    auto& application = tev::ui::UIApplication::sharedApplication();
    application.setDelegate(app);
    app->didFinishLaunchingWithOptions(application, nlohmann::json::object());
    application.becomeActive();
    if (!waitMain([] { return TevWifiSDK::sharedInstance().initStatus() == 1; }, std::chrono::seconds(60)))
        return std::fprintf(stdout, "the SDK did not start\n"), 1;
    while (tev::ui::UIAlertView::topAlert()) testkit::pressAlertButton("确定");
    const std::string http = std::to_string(cloud->httpPort());
    TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", http},
                                           {"siteDomain", "site.tev.test"}, {"sitePort", http},
                                           {"pushDomain", "push.tev.test"}, {"pushPort", http}});

    // The purifier, once the channel is up.
    std::unique_ptr<NativePurifiers> lan;
    std::unique_ptr<MqttPurifier> remote;
    if (onLan(mode)) {
        lan = std::make_unique<NativePurifiers>(std::vector<PurifierModule>{{"127.0.0.2", kMac, kDid}}, kProductKey, kStatus);
        lan->sendBuffer = kModuleSendBuffer;
        lan->transparent = transparentData(mode);
    } else {
        remote = std::make_unique<MqttPurifier>(kBrokerPort, kDid, kMac, kStatus);
        remote->transparent = transparentData(mode);
    }

    testkit::typeNamed(app->window(), "textUser", kPhone);
    testkit::typeNamed(app->window(), "textPass", kPassword);
    testkit::tapNamed(app->window(), "loginButton");
    auto top = [&] { return app->navCtrl ? app->navCtrl->topViewController() : nullptr; };
    std::shared_ptr<IoTDeviceList> list;
    if (!waitMain([&] { return (list = std::dynamic_pointer_cast<IoTDeviceList>(top())) != nullptr; }, std::chrono::seconds(60)))
        return std::fprintf(stdout, "no device list after the sign-in\n"), 1;
    auto lastReload = Clock::now();
    const bool listed = waitMain([&] {
        if (Clock::now() - lastReload > std::chrono::seconds(5)) {
            lastReload = Clock::now();
            list->onReload();
        }
        return !list->arrayList()[0].empty() && list->arrayList()[0][0]->did() == kDid;
    }, std::chrono::seconds(180));
    if (!listed) return std::fprintf(stdout, "the purifier was not listed\n"), 1;
    // A bound purifier is listed through the cloud until it is opened (opening it logs in on
    // the LAN when it is heard there): the row taps it once it is listed as reachable, and a
    // LAN row then waits for its LAN session.
    const bool reached = waitMain([&] {
        const auto& d = list->arrayList()[0][0];
        return d->isLAN() || d->netStatus() == TevDeviceOnline || d->netStatus() == TevDeviceControlled;
    }, std::chrono::seconds(120));
    if (!reached) return std::fprintf(stdout, "the purifier was not reached\n"), 1;
    list->tableView->tapRow({0, 0});
    std::shared_ptr<IoTMainController> c;
    auto rowTapped = Clock::now();
    const bool shown = waitMain([&] {
        c = std::dynamic_pointer_cast<IoTMainController>(top());
        if (!c && Clock::now() - rowTapped > std::chrono::seconds(25)) {
            // A login that failed (its alert) is tapped again, as a user would.
            while (tev::ui::UIAlertView::topAlert()) testkit::pressAlertButton("确定");
            if (!app->model->isHUDShown() && std::dynamic_pointer_cast<IoTDeviceList>(top())) {
                rowTapped = Clock::now();
                list->tableView->tapRow({0, 0});
            }
        }
        return c && c->device() && c->iWindVelocity >= 0 && !app->model->isHUDShown() &&
               (!onLan(mode) || c->device()->isLAN());
    }, std::chrono::seconds(120));
    if (!shown) {
        return std::fprintf(stdout, onLan(mode) ? "no control screen with the purifier's report over its LAN session\n"
                                                : "no control screen with the purifier's report\n"),
               1;
    }
    std::unique_ptr<Strangers> strangers;
    if (strangerCount > 0) {
        strangers = std::make_unique<Strangers>(strangerCount);
        // The first round, and a few seconds for the daemon's table to take it in.
        waitMain([&] { return strangers->sent.load() >= static_cast<std::uint64_t>(strangerCount); },
                 std::chrono::seconds(30));
    }
    waitMain([] { return false; }, std::chrono::seconds(strangerCount > 0 ? 5 : 2));
    results.set("setup_ok", 1);
    results.set("strangers", strangerCount);

    // The driver: quiet, flood, the wait for idle; then the figures and the end of the process.
    const int quietSeconds = envInt("TEV_QUIET_SECONDS", 10);
    const int floodSeconds = mode == kBrokerFlips ? envInt("TEV_FLIP_SECONDS", 30) : envInt("TEV_FLOOD_SECONDS", 30);
    const int idleCap = envInt("TEV_IDLE_WAIT_SECONDS", 90);
    const double rssCap = envInt("TEV_RSS_CAP_MB", 4096);
    std::thread driver([&, c] {
        std::array<Clock::time_point, 1441> tapped{};
        int value = 0;
        auto tap = [&] {
            if (value >= 1440) return;
            const int v = ++value;
            tapped[static_cast<std::size_t>(v)] = Clock::now();
            postMain([c, v] { c->writeDataPoint(IoTDataPointCountDownOnMin, tev::Value(v)); });
        };
        auto appliedAt = [&](int v) {
            const auto& hops = lan ? lan->hops : remote->hops;
            return hops.recv[static_cast<std::size_t>(v)];
        };
        // Tap to applied and tap to shown (a later value shown shows this one's effect too).
        auto writeFigures = [&](int from, int to, Clock::time_point end, const std::string& prefix) {
            double applyMax = 0, showMax = 0;
            int applied = 0, showed = 0;
            for (int v = from; v <= to; ++v) {
                const auto t = tapped[static_cast<std::size_t>(v)];
                const auto a = appliedAt(v);
                if (a.time_since_epoch().count() != 0 && a >= t) {
                    ++applied;
                    applyMax = std::max(applyMax, since(t, a) * 1000);
                } else {
                    applyMax = std::max(applyMax, since(t, end) * 1000);
                }
                Clock::rep first = 0;
                for (int w = v; w <= to; ++w) {
                    const Clock::rep s = gScreen.shownAt[static_cast<std::size_t>(w)].load();
                    if (s != 0 && (first == 0 || s < first)) first = s;
                }
                if (first != 0) {
                    ++showed;
                    showMax = std::max(showMax, since(t, Clock::time_point(Clock::duration(first))) * 1000);
                } else {
                    showMax = std::max(showMax, since(t, end) * 1000);
                }
            }
            results.set(prefix + "taps", to - from + 1);
            results.set(prefix + "writes_applied", applied);
            results.set(prefix + "writes_shown", showed);
            results.set(prefix + "write_max_ms", applyMax);
            results.set(prefix + "shown_max_ms", showMax);
        };
        // Beside the daemon, in the same run: a bare reader of the same flood.
        std::unique_ptr<BareDrain> drain;
        std::unique_ptr<BareSubscriber> bare;
        if (lan) {
            drain = std::make_unique<BareDrain>(packet(0x0091, (transparentData(mode) ? "\x06" : "\x04") + kStatus));
        } else {
            bare = std::make_unique<BareSubscriber>(kBrokerPort, std::string("dev2app/") + kDid);
        }
        auto daemonIntake = [&]() -> double {
            const TevIntakeCounts& n = TevWifiSDKIntakeCounts();
            return static_cast<double>(lan ? n.sessionFrames.load() : n.brokerPackets.load());
        };
        auto bareIntake = [&]() -> double {
            return static_cast<double>(drain ? drain->frames.load() : bare->publishes.load());
        };
        // CPU seconds of the daemon's loop and of the bare reader.
        auto loopCpu = [&]() -> double {
            const TevIntakeCounts& n = TevWifiSDKIntakeCounts();
            timespec ts{};
            if (!n.loopClockSet.load() || clock_gettime(n.loopClock.load(), &ts) != 0) return 0;
            return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        };
        auto bareCpu = [&]() -> double {
            return static_cast<double>(drain ? drain->cpuNs.load() : bare->cpuNs.load()) / 1e9;
        };
        auto setLoud = [&](bool on) {
            if (drain) drain->loud = on;
            if (lan) {
                lan->loudRate = rate;
                lan->loud = on;
            } else if (mode != kBrokerFlips) {
                remote->loudRate = rate;
                remote->loud = on;
            } else {
                remote->flipping = on;
            }
        };
        auto sentSoFar = [&]() -> double {
            if (lan) return static_cast<double>(lan->loudReports.load());
            return static_cast<double>(mode != kBrokerFlips ? remote->loudReports.load() : remote->notices.load());
        };

        LogFollower daemonLog((data / "Documents/TevWifiSDK/TevSDKLog/Daemon/TevSDKLogFile.sys").string(), {});
        LogFollower clientLog((data / "Documents/TevWifiSDK/TevSDKLog/Client/TevSDKClientLogFile.sys").string(), {});
        LogFollower console(consolePath, {});
        auto logBytes = [&] {
            return static_cast<double>(daemonLog.take().bytes + clientLog.take().bytes + console.take().bytes);
        };

        // Quiet: the baseline of memory and log, a tap a second.
        const auto q0 = Clock::now();
        double quietRss = 0;
        int quietSamples = 0;
        for (int s = 0; s < quietSeconds; ++s) {
            tap();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (s >= quietSeconds / 2) {
                quietRss += rssMB();
                ++quietSamples;
            }
        }
        const double quietLogPerMin = logBytes() / since(q0, Clock::now()) * 60;
        quietRss /= std::max(1, quietSamples);
        writeFigures(1, value, Clock::now(), "quiet_");
        results.set("quiet_rss_MB", quietRss);
        results.set("quiet_log_MB_per_min", quietLogPerMin / 1e6);
        const int handshakes0 = gChannel.handshakes.load();
        {
            std::lock_guard<std::mutex> lk(gChannel.mu);
            gChannel.maxMs = 0;
            gChannel.answered = 0;
        }

        // The flood, a tap a second.
        const int firstTap = value + 1;
        const std::uint64_t screen0 = gScreen.reports.load(), paints0 = gScreen.paints.load();
        const std::uint64_t lists0 = gChannel.lists.load(), status0 = gChannel.statusPushes.load();
        const double sent0 = sentSoFar(), cpu0 = mainThreadCpu();
        const double intake0 = daemonIntake(), bare0 = bareIntake(), loopCpu0 = loopCpu(), bareCpu0 = bareCpu();
        double peak = quietRss;
        bool capped = false;
        double inboxMax = 0;  // the channel's messages read and waiting for the lane
        const auto f0 = Clock::now();
        setLoud(true);
        auto nextTap = f0;
        // Should the purifier's subscription go all the same, it is renewed (a user opening it
        // again).
        const TevWifiDeviceRef device = c->device();
        auto renewing = std::make_shared<std::atomic<bool>>(false);
        int renewals = 0;
        while (Clock::now() - f0 < std::chrono::seconds(floodSeconds)) {
            if (Clock::now() >= nextTap) {
                tap();
                nextTap += std::chrono::seconds(1);
            }
            if (mode == kBrokerFlips && !device->isSubscribed() && !renewing->exchange(true)) {
                ++renewals;
                postMain([device, renewing] {
                    device->setSubscribe(true);
                    renewing->store(false);
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peak = std::max(peak, rssMB());
            inboxMax = std::max(inboxMax, static_cast<double>(TevTCP::waitingMessages()));
            if (peak > rssCap) {
                capped = true;
                break;
            }
        }
        const double intake1 = daemonIntake(), bare1 = bareIntake(), loopCpu1 = loopCpu(), bareCpu1 = bareCpu();
        setLoud(false);
        const auto f1 = Clock::now();
        const int lastTap = value;
        // One tap a set time after the flood's end (TEV_AFTER_FLOOD_TAP_MS; none when unset):
        // what the screen shows then, while the flood's last reports are still on their way.
        const int afterFloodMs = envInt("TEV_AFTER_FLOOD_TAP_MS", -1);
        if (afterFloodMs >= 0) {
            std::this_thread::sleep_until(f1 + std::chrono::milliseconds(afterFloodMs));
            gSettling.value = value + 1;
            tap();
        }
        results.set("flood_s", since(f0, f1));
        results.set("intake_per_s", (intake1 - intake0) / since(f0, f1));
        results.set("bare_per_s", (bare1 - bare0) / since(f0, f1));
        results.set("intake_ratio", bare1 > bare0 ? (intake1 - intake0) / (bare1 - bare0) : 0);
        // The same per CPU second of each reader's thread: what a report costs the loop against
        // what it costs a bare reader, whatever share of the two cores each thread got.
        const double loopPerCpu = loopCpu1 > loopCpu0 ? (intake1 - intake0) / (loopCpu1 - loopCpu0) : 0;
        const double barePerCpu = bareCpu1 > bareCpu0 ? (bare1 - bare0) / (bareCpu1 - bareCpu0) : 0;
        results.set("intake_per_cpu_s", loopPerCpu);
        results.set("bare_per_cpu_s", barePerCpu);
        results.set("intake_cpu_ratio", barePerCpu > 0 ? loopPerCpu / barePerCpu : 0);
        results.set("capped", capped ? 1 : 0);
        results.set("inbox_max", inboxMax);
        if (mode == kBrokerFlips) results.set("subscriptions_renewed", renewals);
        if (mode == kBrokerFlips) results.set("disconnects_kept", gDisconnectsKept.load());
        results.set(mode == kBrokerFlips ? "notices_sent" : "reports_sent", sentSoFar() - sent0);
        results.set("main_cpu_pct", (mainThreadCpu() - cpu0) / since(f0, f1) * 100);
        results.set("rss_growth_MB", peak - quietRss);
        writeFigures(firstTap, lastTap, Clock::now(), "");

        // The wait for the main thread, from the flood's end: a probe posted behind what waits
        // there, again and again (5 ms apart), until three in a row run within 20 ms of being
        // posted; idle from the first of them.
        int fast = 0;
        Clock::time_point firstFast;
        double idleAfter = -1;
        while (Clock::now() - f1 < std::chrono::seconds(idleCap)) {
            auto ran = std::make_shared<std::atomic<Clock::rep>>(0);
            const auto posted = Clock::now();
            postMain([ran] { ran->store(Clock::now().time_since_epoch().count()); });
            for (int spins = 1; ran->load() == 0 && Clock::now() - f1 < std::chrono::seconds(idleCap); ++spins) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (spins % 100 != 0) continue;
                const double now = rssMB();
                peak = std::max(peak, now);
                if (now > rssCap * 1.5) break;
            }
            if (ran->load() == 0) break;
            const auto at = Clock::time_point(Clock::duration(ran->load()));
            if (since(posted, at) < 0.020) {
                if (fast++ == 0) firstFast = posted;
                if (fast == 3) {
                    idleAfter = since(f1, firstFast);
                    break;
                }
            } else {
                fast = 0;
            }
            peak = std::max(peak, rssMB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The log's rate over the flood and a second after it (what of the flood was still
        // being written after its end), however soon the main thread was idle.
        std::this_thread::sleep_until(f1 + std::chrono::seconds(1));
        results.set("log_over_quiet_MB_per_min", (logBytes() / since(f0, Clock::now()) * 60 - quietLogPerMin) / 1e6);
        results.set("idle", idleAfter >= 0 ? 1 : 0);
        results.set("idle_after_s", idleAfter >= 0 ? idleAfter : since(f1, Clock::now()));
        results.set("rss_growth_MB", peak - quietRss);
        results.set("end_growth_MB", rssMB() - quietRss);
        results.set("reports_to_screen", static_cast<double>(gScreen.reports.load() - screen0));
        results.set("paints", static_cast<double>(gScreen.paints.load() - paints0));
        // The taps again, with the wait: a write applied late still counts its whole time.
        writeFigures(firstTap, lastTap, Clock::now(), "");
        if (afterFloodMs >= 0) {
            // The screen may show it only some seconds on: it is given up to 15 s.
            for (int i = 0; i < 1500 && gScreen.shownAt[static_cast<std::size_t>(value)].load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            results.set("after_flood_tap_ms", afterFloodMs);
            // Some seconds more for an older report to take its place, then when it held.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            const Clock::rep settled = gSettling.settledAt.load();
            results.set("after_flood_settled_ms",
                        settled != 0 ? since(tapped[static_cast<std::size_t>(value)], Clock::time_point(Clock::duration(settled))) * 1000
                                     : -1);
            results.set("after_flood_reverts", gSettling.reverts.load());
            writeFigures(value, value, Clock::now(), "after_flood_");
        }
        results.set("handshakes", gChannel.handshakes.load() - handshakes0);
        results.set("lists_handled", static_cast<double>(gChannel.lists.load() - lists0));
        results.set("status_pushes_handled", static_cast<double>(gChannel.statusPushes.load() - status0));
        {
            std::lock_guard<std::mutex> lk(gChannel.mu);
            results.set("request_max_ms", gChannel.maxMs);
            results.set("requests_answered", gChannel.answered);
            results.set("requests_unanswered", static_cast<double>(gChannel.pending.size()));
        }
        results.set("purifier_writes", static_cast<double>(lan ? lan->writes.load() : remote->writes.load()));
        if (strangers) results.set("strangers_sent", static_cast<double>(strangers->sent.load()));
        if (broker) {
            // The broker's own word that it dropped messages to a subscriber it could not
            // write to fast enough (once for each stretch of drops).
            std::ifstream brokerLog(dir + "/mosquitto.log");
            int drops = 0;
            for (std::string line; std::getline(brokerLog, line);)
                if (line.find("Outgoing messages are being dropped") != std::string::npos) ++drops;
            results.set("broker_drop_notices", drops);
        }
        finish(results, idleAfter >= 0 ? "idle" : "not idle", cloud, broker);
    });
    qApp->exec();
    driver.join();
    return 0;
}

// ---------------------------------------------------------------- the rows (parent)

std::map<std::string, double> readResults(const std::string& path) {
    std::map<std::string, double> out;
    std::ifstream in(path);
    std::string k;
    double v;
    while (in >> k >> v) out[k] = v;
    return out;
}

// Arguments: mode (0 LAN reports, 1 broker reports, 2 broker online notices, 3 LAN transparent
// data, 4 broker transparent data, 5 the same with the daemon's link on TLS), rate (0: as fast as they are taken), strangers (made-up
// modules with product keys of their own on the LAN beside it; 0 for none).
void BM_LoudPurifier(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const int strangers = static_cast<int>(state.range(2));
    const std::string out = tev::test::makeTempDir("loud-row") + "/results.txt";
    for (auto _ : state) {
        std::vector<std::string> args = {"/proc/self/exe", "--tev-loud-row", std::to_string(mode), std::to_string(rate),
                                         std::to_string(strangers), out};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            state.SkipWithError("cannot start the row's process");
            break;
        }
        // Set-up, quiet, flood and the wait for idle, with room to spare.
        const int limit = 300 + envInt("TEV_QUIET_SECONDS", 10) + envInt("TEV_FLOOD_SECONDS", 30) +
                          envInt("TEV_IDLE_WAIT_SECONDS", 90);
        const auto end = Clock::now() + std::chrono::seconds(limit);
        int status = 0;
        bool exited = false;
        while (Clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The row's process group: the row itself if still running, its broker and cloud.
        ::kill(-pid, SIGKILL);
        if (!exited) ::waitpid(pid, &status, 0);
        auto figures = readResults(out);
        for (const auto& [k, v] : figures) state.counters[k] = v;
        if (figures.count("setup_ok") == 0) state.SkipWithError("the row's set-up failed (see its output)");
        else if (figures.count("done") == 0) state.SkipWithError("the row did not finish in time");
    }
}
BENCHMARK(BM_LoudPurifier)
    ->ArgNames({"mode", "rate", "strangers"})
    ->Args({kLanReports, 5000, 0})
    ->Args({kLanReports, 0, 0})
    ->Args({kBrokerReports, 5000, 0})
    ->Args({kBrokerReports, 0, 0})
    ->Args({kBrokerFlips, 0, 0})
    ->Args({kLanTransparent, 0, 0})
    ->Args({kBrokerTransparent, 0, 0})
    ->Args({kBrokerTransparentTls, 0, 0})
    ->Args({kLanReports, 0, 2048})
    ->Args({kBrokerReports, 0, 2048})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--tev-loud-row")
        return runRow(static_cast<Mode>(std::atoi(argv[2])), std::atof(argv[3]), std::atoi(argv[4]), argv[5]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
