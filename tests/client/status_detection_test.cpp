// Network-status detection and the status reports 1005 it makes the facade send: network
// changes from a hand-driven reachability watcher, the Wi-Fi network from a settable
// provider, life-cycle notices through the notification centre, and the Internet probe on
// virtual time against a loopback HTTPS server that holds a certificate of the test CA.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "net/reachability.h"
#include "net/wifi.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevConnect.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevStatusDetection.h"
#include "support/fake_cloud.h"
#include "support/runDataFolder.h"
#include "ui/NSNotificationCenter.h"

namespace td = tev::dispatch;
using tev::net::kReachabilityIsWWAN;
using tev::net::kReachabilityReachable;
using tev::test::waitUntil;

namespace {

class SettableWifi : public tev::net::WifiInfoProvider {
public:
    void join(std::string ssid, std::string bssid) {
        std::lock_guard<std::mutex> lk(mu_);
        ssid_ = std::move(ssid), bssid_ = std::move(bssid);
    }
    std::vector<std::string> supportedInterfaces() override { return {"en0"}; }
    tev::net::NetworkInfo currentNetworkInfo(const std::string&) override {
        std::lock_guard<std::mutex> lk(mu_);
        if (ssid_.empty()) return {};
        return {{"SSID", ssid_}, {"BSSID", bssid_}};
    }

private:
    std::mutex mu_;
    std::string ssid_, bssid_;
};

// The 1005 reports in short form: "off" for a disabled network, else
// "bg=<0|1> free=<0|1> internet=<0|1>"; "off" reports carry their background flag too.
std::string shortForm(const tev::Value& r) {
    std::string bg = r["background"].get<bool>() ? "1" : "0";
    if (r["netDisable"].get<bool>()) {
        EXPECT_FALSE(r["netFree"].get<bool>());
        EXPECT_FALSE(r["internetReachable"].get<bool>());
        return "off bg=" + bg;
    }
    return "bg=" + bg + " free=" + (r["netFree"].get<bool>() ? "1" : "0") +
           " internet=" + (r["internetReachable"].get<bool>() ? "1" : "0");
}

class StatusDetectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tev::test::useRunDataFolder(); }
    void SetUp() override {
        td::setMainThread();
        td::drainMain();
        TevStatusDetection::resetForTests();
        TevCommonData::sharedInstance()->resetForTests();
        wifi_ = std::make_shared<SettableWifi>();
        tev::net::setWifiInfoProvider(wifi_);
        reach_ = std::make_shared<tev::net::ManualReachabilityProvider>();
        tev::net::setReachabilityProvider(reach_);
        TevWifiSDKEnvironment e = tevDefaultWifiSDKEnvironment();
        e.isInited = [this] { return inited_.load(); };
        e.send = [this](const tev::Value& v) {
            std::lock_guard<std::mutex> lk(mu_);
            if (v["cmd"] == 1005) reports_.push_back(shortForm(v));
        };
        e.initChannel = [this](long, const std::string&, std::function<void(bool)>) { ++channelStarts_; };
        tevSetWifiSDKEnvironment(e);
        TevWifiSDK::sharedInstance();  // made before the test's clock, as in the application
    }
    void TearDown() override {
        TevStatusDetection::resetForTests();
        tevSetWifiSDKEnvironment(std::nullopt);
        tev::net::setWifiInfoProvider(nullptr);
        tev::net::setReachabilityProvider(nullptr);
        TevConnect::setFetchForTests(nullptr);
        td::drainMain();
    }

    // Starts detection the way the start-up does and waits until its first evaluation (on a
    // global queue) has ended and reached the facade.
    void startDetection(const std::function<bool()>& settled) {
        const std::uint64_t before = evaluations();
        TevStatusDetection::setDelegate(&TevWifiSDK::sharedInstance());
        TevStatusDetection::start();
        ASSERT_TRUE(waitUntil([&] { return evaluations() > before && settled(); }));
    }
    static std::uint64_t evaluations() { return TevStatusDetection::sharedInstance().evaluationsHandled(); }
    std::function<bool()> reportsReach(std::size_t n) {
        return [this, n] {
            std::lock_guard<std::mutex> lk(mu_);
            return reports_.size() >= n;
        };
    }
    void change(std::uint32_t flags) {
        reach_->setFlags(flags);
        td::drainMain();  // the watcher's notices are handled on the main queue
    }
    std::vector<std::string> takeReports() {
        std::lock_guard<std::mutex> lk(mu_);
        return std::exchange(reports_, {});
    }
    void post(const char* notice) {
        tev::ui::NSNotificationCenter::defaultCenter().postNotification(notice);
        td::drainMain();
    }

    // Every test runs on virtual time: the probe timer ticks only when a test says so.
    tev::clock::ScopedVirtualClock clock_;
    std::shared_ptr<SettableWifi> wifi_;
    std::shared_ptr<tev::net::ManualReachabilityProvider> reach_;
    std::atomic<bool> inited_{true};
    std::atomic<int> channelStarts_{0};
    std::mutex mu_;
    std::vector<std::string> reports_;
};

using Reports = std::vector<std::string>;

}  // namespace

TEST_F(StatusDetectionTest, StatusFromReachabilityFlags) {
    const struct {
        std::uint32_t flags;
        long status;
    } cases[] = {
        {0, 0},
        {0x2, 2},
        {0x2 | 0x40000, 1},
        {0x2 | 0x4, 0},                // a connection is required first
        {0x2 | 0x4 | 0x8, 2},          // ...but made on traffic without the user
        {0x2 | 0x4 | 0x20 | 0x10, 0},  // on demand, but the user must intervene
        {0x40000, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TevNetworkReachabilityStatusForFlags(c.flags), c.status) << c.flags;
}

TEST_F(StatusDetectionTest, NetworkChangesAndLifeCycleGiveTheReportSequence) {
    wifi_->join("TevHome", "02:00:00:00:00:0a");
    reach_->setFlags(kReachabilityReachable);
    startDetection(reportsReach(2));
    td::drainMain();
    // Every change of the kind of network or of access point: first "disabled", then the state.
    EXPECT_EQ(takeReports(), (Reports{"off bg=0", "bg=0 free=1 internet=1"}));
    EXPECT_EQ(TevCommonData::sharedInstance()->netStatus(), 2);

    change(kReachabilityReachable | kReachabilityIsWWAN);
    EXPECT_EQ(takeReports(), (Reports{"off bg=0", "bg=0 free=0 internet=1"}));

    change(0);
    EXPECT_EQ(takeReports(), (Reports{"off bg=0", "off bg=0"}));
    EXPECT_EQ(TevCommonData::sharedInstance()->netStatus(), 0);

    wifi_->join("TevHome", "02:00:00:00:00:0b");  // back on Wi-Fi through another access point
    change(kReachabilityReachable);
    EXPECT_EQ(takeReports(), (Reports{"off bg=0", "bg=0 free=1 internet=1"}));

    wifi_->join("TevHome", "02:00:00:00:00:0c");  // roaming to a third one while staying on Wi-Fi
    change(kReachabilityReachable);
    EXPECT_EQ(takeReports(), (Reports{"off bg=0", "bg=0 free=1 internet=1"}));

    post(tev::ui::UIApplicationWillResignActiveNotification);
    post(tev::ui::UIApplicationDidEnterBackgroundNotification);
    post(tev::ui::UIApplicationDidEnterBackgroundNotification);  // no return in between: nothing
    EXPECT_EQ(takeReports(), (Reports{"bg=1 free=1 internet=1"}));

    const std::uint64_t before = evaluations();
    post(tev::ui::UIApplicationWillEnterForegroundNotification);
    post(tev::ui::UIApplicationDidBecomeActiveNotification);
    EXPECT_EQ(takeReports(), (Reports{"bg=0 free=1 internet=1"}));
    EXPECT_EQ(channelStarts_.load(), 1);  // the channel is asked to start again when gone
    // The restart evaluates again: same access point, same kind of network, so no report.
    ASSERT_TRUE(waitUntil([&] { return evaluations() > before; }));
    EXPECT_TRUE(reach_->watching());
    td::drainMain();
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(StatusDetectionTest, ChangesBeforeTheHandshakeAreKeptButNotSent) {
    inited_ = false;
    wifi_->join("CMCC", "02:00:00:00:00:0d");
    reach_->setFlags(kReachabilityReachable | kReachabilityIsWWAN);
    startDetection([] { return TevCommonData::sharedInstance()->netStatus() == 1; });
    EXPECT_EQ(TevCommonData::sharedInstance()->netStatus(), 1);
    change(kReachabilityReachable);
    EXPECT_EQ(TevCommonData::sharedInstance()->netStatus(), 2);
    EXPECT_TRUE(takeReports().empty());
    // The report after the handshake carries the current network: a carrier hotspot.
    inited_ = true;
    TevWifiSDK::sharedInstance().onUpdateStatus();
    EXPECT_EQ(takeReports(), (Reports{"bg=0 free=0 internet=1"}));
}

namespace {

// Advances the clock by one probe-timer period at a time, each once the previous tick ran.
void advanceTicks(tev::clock::VirtualClock& clock, int ticks, std::chrono::nanoseconds first) {
    for (int i = 0; i < ticks; ++i) {
        std::uint64_t before = TevStatusDetection::sharedInstance().ticksHandled();
        clock.advance(i == 0 ? first : std::chrono::milliseconds(250));
        ASSERT_TRUE(waitUntil([&] { return TevStatusDetection::sharedInstance().ticksHandled() > before; }));
    }
}

// Runs the main queue until every probe connection has ended.
bool probesEnd() {
    return waitUntil([] {
        td::drainMain();
        return TevConnect::sharedInstance().pendingCount() == 0;
    });
}

}  // namespace

TEST_F(StatusDetectionTest, InternetProbeOverVerifiedHttpsEveryTenSeconds) {
    tev::test::FakeCloud cloud;
    cloud.setRoutes(R"({"GET /probe": {"status": 200, "body": "<html>ok</html>"}})");
    ::setenv("TEV_PROBE_URL", ("https://probe.tev.test:" + std::to_string(cloud.httpsPort()) + "/probe").c_str(), 1);
    ::setenv("TEV_PROBE_CA_FILE", tev::test::testPki().caFile.c_str(), 1);
    tev::clock::VirtualClock& clock = *clock_;
    const auto patience = std::chrono::milliseconds(tev::test::kPatienceMs);
    const tev::clock::MonoTime t0 = clock.mono();

    wifi_->join("TevHome", "02:00:00:00:00:0a");
    reach_->setFlags(kReachabilityReachable);
    // The first evaluation reports the Wi-Fi network; the probe timer is armed before it
    // reports, its first tick 10 ms after that evaluation on a clock that has not moved.
    startDetection([this] {
        std::lock_guard<std::mutex> lk(mu_);
        return reports_ == Reports{"off bg=0", "bg=0 free=1 internet=1"};
    });
    td::drainMain();
    EXPECT_EQ(takeReports(), (Reports{"off bg=0", "bg=0 free=1 internet=1"}));
    ASSERT_TRUE(waitUntil([&] { return td::pendingDeadlinesAt(t0 + std::chrono::milliseconds(10)) >= 1; }));

    // The first tick probes; the answer has data, so nothing changes.
    advanceTicks(clock, 1, std::chrono::milliseconds(10));
    ASSERT_TRUE(cloud.waitForRequests(1, patience));
    ASSERT_TRUE(probesEnd());
    EXPECT_TRUE(TevStatusDetection::isWANReachable());
    EXPECT_TRUE(takeReports().empty());

    // The page now answers without data: the next probe, 40 ticks later, says unreachable.
    cloud.setRoutes(R"({"GET /probe": {"status": 200, "body": ""}})");
    advanceTicks(clock, 39, std::chrono::milliseconds(250));
    EXPECT_EQ(cloud.requests().size(), 1u);
    advanceTicks(clock, 1, std::chrono::milliseconds(250));
    ASSERT_TRUE(cloud.waitForRequests(2, patience));
    ASSERT_TRUE(probesEnd());
    EXPECT_FALSE(TevStatusDetection::isWANReachable());
    EXPECT_EQ(takeReports(), (Reports{"bg=0 free=1 internet=0"}));

    // A carrier hotspot is never probed and is not free.
    wifi_->join("CMCC", "02:00:00:00:00:0e");
    change(kReachabilityReachable);
    EXPECT_EQ(takeReports(), (Reports{"off bg=0", "bg=0 free=0 internet=1"}));
    advanceTicks(clock, 41, std::chrono::milliseconds(250));
    EXPECT_EQ(cloud.requests().size(), 2u);

    ::unsetenv("TEV_PROBE_URL");
    ::unsetenv("TEV_PROBE_CA_FILE");
    TevStatusDetection::resetForTests();
}

TEST_F(StatusDetectionTest, ProbeConnectionChecksTheCertificate) {
    tev::test::FakeCloud cloud;
    cloud.setRoutes(R"({"GET /page": {"status": 200, "body": "hello"},
                        "GET /empty": {"status": 204, "body": ""}})");
    const std::string port = std::to_string(cloud.httpsPort());
    const struct {
        const char* what;
        std::string url;
        std::string ca;
        std::optional<std::string> data;
    } cases[] = {
        {"trusted CA, right name", "https://probe.tev.test:" + port + "/page", tev::test::testPki().caFile, "hello"},
        {"unrelated CA", "https://probe.tev.test:" + port + "/page", tev::test::testPki().otherCaFile, std::nullopt},
        {"name not in the certificate", "https://wrong-name.tev.test:" + port + "/page", tev::test::testPki().caFile,
         std::nullopt},
        {"answer without data", "https://probe.tev.test:" + port + "/empty", tev::test::testPki().caFile,
         std::nullopt},
        {"nobody listening", "https://probe.tev.test:1/page", tev::test::testPki().caFile, std::nullopt},
    };
    for (const auto& c : cases) {
        ::setenv("TEV_PROBE_CA_FILE", c.ca.c_str(), 1);
        std::optional<std::optional<std::string>> got;
        TevConnect::connectWithURL(c.url, 25, [&](const std::optional<std::string>& data) { got = data; });
        ASSERT_TRUE(waitUntil([&] {
            td::drainMain();
            return got.has_value();
        })) << c.what;
        EXPECT_EQ(*got, c.data) << c.what;
    }
    ::unsetenv("TEV_PROBE_CA_FILE");
}

TEST_F(StatusDetectionTest, ProbeTimeOutOnTheClockEndsItAsUnreachable) {
    auto& clock = clock_;
    std::mutex m;
    bool release = false;
    std::condition_variable cv;
    // A transfer that hangs until the test lets it go; its late answer must be dropped.
    TevConnect::setFetchForTests([&](const std::string&, double, std::string*) -> std::optional<std::string> {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return release; });
        return std::string("late");
    });
    std::vector<std::optional<std::string>> got;
    TevConnect::connectWithURL("https://probe.tev.test/", 25, [&](const std::optional<std::string>& d) {
        got.push_back(d);
    });
    ASSERT_TRUE(waitUntil([] { return td::pendingDeadlines() > 0; }));
    clock->advance(std::chrono::seconds(25));
    ASSERT_TRUE(waitUntil([&] {
        td::drainMain();
        return !got.empty();
    }));
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    // The late data finds no entry.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        td::drainMain();
    }
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(TevConnect::sharedInstance().pendingCount(), 0u);
}

// The probe's 25 s timer writes "connection failed: The request timed out." only for a
// request still waiting then: an answered probe leaves no such line, a hanging one one.
TEST_F(StatusDetectionTest, OnlyAProbeStillWaitingAtItsTimeOutLogsTheTimeOut) {
    const std::string logDir = tev::test::useRunDataFolder() + "/probe-log";
    ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 443, "", "PHONE", "model", "Linux", "6.1", "2.02",
                                  logDir.c_str(), 0),
              0);
    const std::string logFile = logDir + "/TevSDKLog/Client/TevSDKClientLogFile.sys";
    auto timeOutLines = [&] {
        std::ifstream in(logFile);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find("connection failed: The request timed out.") != std::string::npos;
        return n;
    };
    std::mutex m;
    bool release = false;
    std::condition_variable cv;
    const struct {
        const char* what;
        bool answers;
        std::size_t lines;
    } cases[] = {{"answered at once", true, 0}, {"never answered in time", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = timeOutLines();
        TevConnect::setFetchForTests([&, answers = c.answers](const std::string&, double, std::string*)
                                         -> std::optional<std::string> {
            if (answers) return std::string("page");
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return release; });
            return std::nullopt;
        });
        std::vector<std::optional<std::string>> got;
        TevConnect::connectWithURL("https://probe.tev.test/", 25, [&](const std::optional<std::string>& d) {
            got.push_back(d);
        });
        ASSERT_TRUE(waitUntil([] { return td::pendingDeadlines() > 0; }));
        if (c.answers) {
            ASSERT_TRUE(waitUntil([&] {
                td::drainMain();
                return !got.empty();
            }));
        }
        clock_->advance(std::chrono::seconds(25));
        ASSERT_TRUE(waitUntil([&] {
            td::drainMain();
            return td::pendingDeadlines() == 0 && TevConnect::sharedInstance().pendingCount() == 0;
        }));
        td::drainMain();
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(got.at(0).has_value(), c.answers);
        EXPECT_EQ(timeOutLines() - before, c.lines);
    }
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    // The hanging transfer's late end finds no entry and logs only its own failure.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        td::drainMain();
    }
    TevConnect::setFetchForTests(nullptr);
}
