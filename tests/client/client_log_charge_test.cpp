// Who pays for the client log's lines: a device for what it sends, the application for its
// own requests and their replies. A purifier reporting as fast as it can fills its own
// budget of the client's log and no more, while the application's exchanges and another
// purifier's reports are all written; a refused line is never made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevSDKClientLog.h"
#include "support/textFile.h"
#include "support/FakeDaemon.h"
#include "support/runDataFolder.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "tool/TevLogLimit.h"

namespace fs = std::filesystem;
namespace td = tev::dispatch;
using tev::test::eventually;

namespace {

const std::string kAppId = "0123456789abcdef0123456789abcdef";
constexpr const char* kLoud = "ACCF23A10001";
constexpr const char* kQuiet = "ACCF23A10002";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using tev::test::count;

tev::Value entry(const char* mac, const char* did) {
    return {{"did", did}, {"productKey", "pk1"}, {"productName", "净化器"}, {"mac", mac}, {"ip", "192.168.77.9"},
            {"type", "normal"}, {"netStatus", "controlled"}, {"isLocal", true}, {"isBind", true},
            {"isDisabled", false}, {"isProductDefined", true}, {"remark", ""}, {"alias", ""}};
}

// A status report of 20 data points, about the size a purifier's is.
tev::Value report(const char* mac, const char* did, int n) {
    tev::Value data = tev::Value::object();
    for (int k = 0; k < 20; ++k) data["Point_" + std::to_string(k)] = n + k;
    return {{"cmd", 2006}, {"sn", 0}, {"mac", mac}, {"did", did}, {"attrStatus", {{"data", data}}}};
}

class Counter : public TevWifiDeviceDelegate {
public:
    void didReceiveData(const TevWifiDeviceRef&, const TevError&, const tev::Value& data, std::int64_t sn) override {
        if (sn != 0) {
            ++replies;
            return;
        }
        ++reports;
        const tev::Value& points = data["data"];
        if (points.contains("Point_0")) lastPoint = points["Point_0"].get<int>();
    }
    std::atomic<int> reports{0}, replies{0}, lastPoint{-1};
};

// The application: subscribes to the bound purifiers a list brings.
class Application : public TevWifiSDKDelegate {
public:
    void didDiscovered(TevWifiSDK&, const TevError&, const TevWifiDeviceList& list) override {
        ++lists;
        for (const auto& d : list) {
            if (d->isBind() && !d->isSubscribed()) d->setSubscribe(true);
        }
    }
    std::atomic<int> lists{0};
};

class ClientLogChargeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tev::test::useRunDataFolder(); }
    void SetUp() override {
        td::setMainThread();
        dir_ = tev::test::tempBase() + "/clientlog-charge-" + std::to_string(::getpid());
        fs::remove_all(dir_);
        TevCommonData::sharedInstance()->resetForTests();
        TevCommonData::sharedInstance()->setAppId(kAppId);
        TevDeviceCache::resetForTests();
        api_ = fake_.api();
        tevSetDaemonApi(&api_);
        TevTCP::setDelegate(TevMessageCenter::sharedInstance());
        // Subscriptions and writes are answered at once, as a purifier in session answers them.
        fake_.setResponder([](const tev::Value& req) -> std::optional<tev::Value> {
            if (req.value("cmd", 0L) == 1029) return tev::Value{{"cmd", 1030}, {"sn", req["sn"]}, {"errorCode", 0}};
            if (req.value("cmd", 0L) == 1035) {
                return tev::Value{{"cmd", 1036}, {"sn", req["sn"]}, {"errorCode", 0},
                                  {"attrStatus", {{"data", {{"Point_0", 1}}}}}};
            }
            return FakeDaemon::defaultAnswer(req);
        });
        TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
        ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }, [] { td::drainMain(); }));
        // The handshake starts the log again in the documents folder, then sets the daemon's
        // level (1003); this test's log is started after that.
        ASSERT_TRUE(eventually([this] { return fake_.countOf(1003) > 0; }, [] { td::drainMain(); }));
        // The facade (which starts the log in the documents folder when it is made) hands the
        // lists to the application.
        TevWifiSDK::sharedInstance().setDelegate(app_);
        ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 443, "", "PHONE-ID", "model", "Linux", "6.1", "2.02",
                                      dir_.c_str(), 0),
                  0);
        TevDeviceCache::addDevices(tev::Value::array({entry(kLoud, "loudDid"), entry(kQuiet, "quietDid")}));
        loud_ = TevDeviceCache::getDeviceFromDict({{"mac", kLoud}, {"did", "loudDid"}});
        quiet_ = TevDeviceCache::getDeviceFromDict({{"mac", kQuiet}, {"did", "quietDid"}});
        ASSERT_TRUE(loud_ && quiet_);
        loud_->setDelegate(loudSeen_);
        quiet_->setDelegate(quietSeen_);
    }
    void TearDown() override {
        TevWifiSDK::sharedInstance().setDelegate(nullptr);
        TevTCP::willTerminate();
        EXPECT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
        td::drainMain();
        tevSetDaemonApi(nullptr);
        TevTCP::setDelegate({});
        TevDeviceCache::resetForTests();
        fs::remove_all(dir_);
    }
    std::string sys() const { return readAll(fs::path(dir_) / "TevSDKLog/Client/TevSDKClientLogFile.sys"); }

    tev::clock::ScopedVirtualClock clock_;
    std::string dir_;
    FakeDaemon fake_;
    TevDaemonApi api_;
    TevWifiDeviceRef loud_, quiet_;
    std::shared_ptr<Counter> loudSeen_ = std::make_shared<Counter>(), quietSeen_ = std::make_shared<Counter>();
    std::shared_ptr<Application> app_ = std::make_shared<Application>();
};

}  // namespace

// Each window: thousands of reports of one purifier, and among them the application's
// writes to the other purifier (request, reply, callbacks) and that purifier's own reports.
TEST_F(ClientLogChargeTest, AReportFloodStaysInItsDevicesBudgetAndTakesNothingFromOthers) {
    constexpr int kWindows = 3, kFlood = 3000, kEvery = 300;
    int quietSent = 0, writes = 0;
    for (int window = 0; window < kWindows; ++window) {
        SCOPED_TRACE("window " + std::to_string(window));
        const std::size_t before = sys().size();
        for (int i = 0; i < kFlood; ++i) {
            fake_.sendMessage(report(kLoud, "loudDid", i));
            if (i % kEvery == 0) {
                quiet_->write({{"Point_0", i}}, ++writes);
                fake_.sendMessage(report(kQuiet, "quietDid", i));
                ++quietSent;
                // Taken by the lane before the next one comes, so each is handled (and logged).
                ASSERT_TRUE(eventually([] { return TevTCP::waitingMessages() == 0; }));
            }
        }
        // Reports waiting for the main thread are merged: each purifier's latest is shown.
        const int loudLast = kFlood - 1, quietLast = kFlood - kEvery;
        ASSERT_TRUE(eventually(
            [&] {
                return loudSeen_->lastPoint == loudLast && quietSeen_->lastPoint == quietLast &&
                       quietSeen_->replies == writes;
            },
            [] { td::drainMain(); }))
            << loudSeen_->lastPoint << "/" << loudLast << " " << quietSeen_->lastPoint << "/" << quietLast << " "
            << quietSeen_->replies << "/" << writes;
        const std::string text = sys().substr(before);
        // Within the window: the loud purifier's budget, plus the others' few lines (each
        // of them well under 1 KiB) and the summary of the window before.
        const std::size_t others = static_cast<std::size_t>(kFlood / kEvery) * 6 * 1024;
        EXPECT_LE(text.size(), tev::log::kLimitDeviceBytes + others);
        EXPECT_LT(count(text, std::string("\"mac\":\"") + kLoud), static_cast<std::size_t>(kFlood / 10));
        // The application's requests and their replies, and the other purifier's reports: all.
        EXPECT_EQ(count(text, "send request: {\"cmd\":1035"), static_cast<std::size_t>(kFlood / kEvery));
        EXPECT_EQ(count(text, "recv: {\"cmd\":1036"), static_cast<std::size_t>(kFlood / kEvery));
        EXPECT_EQ(count(text, "write start => <TevWifiDevice"), static_cast<std::size_t>(kFlood / kEvery));
        EXPECT_EQ(count(text, std::string("recv: {\"cmd\":2006,\"sn\":0,\"mac\":\"") + kQuiet),
                  static_cast<std::size_t>(kFlood / kEvery));
        if (window > 0) {
            EXPECT_GE(count(text, "line(s) of one device's status reports within 10 s"), 1u) << "the window before";
        }
        clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
    }
}

// A home whose purifiers all report, each well within its own budget: what the client logs of
// their reports is held to its tier of the whole log in every window, while every purifier's
// own lines that are not reports (a change of its net status) are all written.
TEST_F(ClientLogChargeTest, TheHomesReportsAreBoundedAsAWholeAndEachPurifiersOtherLinesKept) {
    constexpr int kPurifiers = 120, kRounds = 40, kWindows = 2;
    std::vector<std::string> macs;
    tev::Value entries = tev::Value::array();
    for (int k = 0; k < kPurifiers; ++k) {
        char mac[16];
        std::snprintf(mac, sizeof mac, "ACCF23B1%04d", k);
        macs.push_back(mac);
        entries.push_back(entry(mac, ("homeDid" + std::to_string(k)).c_str()));
    }
    TevDeviceCache::addDevices(entries);
    static std::atomic<int> handledOf2006{0}, handledOf2003{0};
    tevSetChannelMarkObserver([](TevChannelMark m, long cmd) {
        if (m != TevChannelMark::HandlingEnded) return;
        if (cmd == 2006) ++handledOf2006;
        if (cmd == 2003) ++handledOf2003;
    });
    struct Unobserve {
        ~Unobserve() { tevSetChannelMarkObserver(nullptr); }
    } unobserve;
    int sent2006 = 0, sent2003 = 0;
    auto handled = [&] {
        return eventually([&] { return handledOf2006 == sent2006 && handledOf2003 == sent2003; });
    };
    for (int window = 0; window < kWindows; ++window) {
        SCOPED_TRACE("window " + std::to_string(window));
        const std::size_t before = sys().size();
        // A round names each purifier once, so no report waits behind one of its own.
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < kPurifiers; ++k) {
                fake_.sendMessage(report(macs[k].c_str(), ("homeDid" + std::to_string(k)).c_str(), round));
                ++sent2006;
            }
            ASSERT_TRUE(handled());
        }
        const std::size_t reportsEnd = sys().size();
        for (int k = 0; k < kPurifiers; ++k) {
            fake_.sendMessage({{"cmd", 2003}, {"sn", 0}, {"mac", macs[k]}, {"did", "homeDid" + std::to_string(k)},
                               {"netStatus", window % 2 == 0 ? "online" : "controlled"}, {"netStatusDetail", 0}});
            ++sent2003;
        }
        ASSERT_TRUE(handled());
        ASSERT_TRUE(eventually([&] { return count(sys().substr(before), "recv: {\"cmd\":2003") == kPurifiers; },
                               [] { td::drainMain(); }))
            << count(sys().substr(before), "recv: {\"cmd\":2003");
        td::drainMain();
        const std::string text = sys().substr(before);
        for (const auto& mac : macs) {
            EXPECT_EQ(count(text, "recv: {\"cmd\":2003,\"sn\":0,\"mac\":\"" + mac + "\""), 1u) << mac;
        }
        EXPECT_GT(count(text, "recv: {\"cmd\":2006"), 0u);
        // The reports' lines: their tier, and the summary of the window before.
        EXPECT_LE(reportsEnd - before, tev::log::kClientWholeLogBound.reports + 4096);
        clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
    }
}

// A line over its payer's budget is refused before anything of it is made: its arguments are
// not even evaluated (but for the first refused one of the window, which its summary names).
TEST_F(ClientLogChargeTest, ARefusedLineIsNeverMade) {
    int made = 0;
    auto text = [&made] {
        ++made;
        return std::string(500, 'x');
    };
    tev::log::ChargeTo device(tev::log::devicePayer(kLoud));
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) TEV_CLIENT_LOG_DEBUG_FROM(kLoud, "report %s", text().c_str());
    const int admitted = static_cast<int>(count(sys(), std::string("report ") + std::string(500, 'x')));
    EXPECT_GT(admitted, 0);
    EXPECT_LE(static_cast<std::uint64_t>(admitted) * 500, tev::log::kLimitDeviceBytes);
    EXPECT_EQ(made, admitted + 1);
}

// A device list is the lists' pool's only while it changes none of the user's purifiers: after
// lists of made-up purifiers spent that pool, the list that brings the user's purifier and
// the subscription the application sends from its callback are both written.
TEST_F(ClientLogChargeTest, TheUsersListAndWhatTheApplicationDoesWithItAreTheApplications) {
    constexpr int kStrangers = 200;
    constexpr const char* kOwn = "ACCF23A10003";
    tev::Value strangers = tev::Value::array();
    for (int i = 0; i < kStrangers; ++i) {
        char mac[16];
        std::snprintf(mac, sizeof mac, "F0F1F2%06d", i);
        tev::Value e = entry(mac, ("madeUp" + std::to_string(i)).c_str());
        e["isBind"] = false;
        e["netStatus"] = "online";
        strangers.push_back(std::move(e));
    }
    // Each list's line is cut at 4 KiB: enough of them spend the pool for this window.
    constexpr int kLists = static_cast<int>(tev::log::kLimitStrangerListBytes / 4096) + 20;
    for (int i = 0; i < kLists; ++i) {
        fake_.sendMessage({{"cmd", 2001}, {"sn", 0}, {"devices", strangers}});
        ASSERT_TRUE(eventually([] { return TevTCP::waitingMessages() == 0; }));
    }
    ASSERT_TRUE(eventually([&] { return app_->lists == kLists; }, [] { td::drainMain(); })) << app_->lists;
    const std::size_t before = sys().size();
    ASSERT_LT(count(sys(), "recv: {\"cmd\":2001"), static_cast<std::size_t>(kLists)) << "the pool is spent";

    tev::Value users = tev::Value::array({entry(kOwn, "ownDid")});
    for (const auto& e : strangers) users.push_back(e);
    fake_.sendMessage({{"cmd", 2001}, {"sn", 0}, {"devices", users}});
    ASSERT_TRUE(eventually([&] { return app_->lists == kLists + 1; }, [] { td::drainMain(); }));
    ASSERT_TRUE(eventually([&] { return count(sys().substr(before), "send request: {\"cmd\":1029") == 1; }));
    const std::string text = sys().substr(before);
    EXPECT_EQ(count(text, std::string("recv: {\"cmd\":2001,\"sn\":0,\"devices\":[{\"did\":\"ownDid\"")), 1u);
    EXPECT_EQ(count(text, std::string("send request: {\"cmd\":1029,\"sn\":0,\"mac\":\"") + kOwn), 1u);
}
