// A device's status reports are state: while the application is behind, the reports of one
// device that wait, on the channel's lane or on the main queue, are merged into the latest
// (the faults an earlier one raised kept), each device's messages still come in arrival
// order, and what answers the client (a write's reply, the status it asked for) is never
// merged away.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "clock/clock.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "support/FakeDaemon.h"
#include "support/runDataFolder.h"
#include "support/wait.h"

namespace td = tev::dispatch;
using tev::test::eventually;

namespace {

const std::string kAppId = "0123456789abcdef0123456789abcdef";
constexpr const char* kA = "ACCF23B20001";
constexpr const char* kB = "ACCF23B20002";
constexpr const char* kMarker = "ACCF23B20003";

tev::Value entry(const char* mac, const char* did, const char* status) {
    return {{"did", did}, {"productKey", "pk1"}, {"productName", "净化器"}, {"mac", mac}, {"ip", "192.168.77.9"},
            {"type", "normal"}, {"netStatus", status}, {"isLocal", true}, {"isBind", true},
            {"isDisabled", false}, {"isProductDefined", true}, {"remark", ""}, {"alias", ""}};
}

tev::Value status(int point, bool fault) {
    return {{"data", {{"Point_0", point}}},
            {"faults", {{"Fault_Motor", {{"value", fault}, {"displayName", "电机故障"}}}}}};
}

tev::Value report(const char* mac, const char* did, int point, bool fault = false) {
    return {{"cmd", 2006}, {"sn", 0}, {"mac", mac}, {"did", did}, {"attrStatus", status(point, fault)}};
}

// What one delivery showed: both callback forms, read on the main thread.
struct Seen {
    std::int64_t sn;
    int point;
    bool fault;
    std::size_t legacyFaults;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << "{sn " << s.sn << ", point " << s.point << ", fault " << s.fault << ", legacy faults "
             << s.legacyFaults << "}";
}

class Recorder : public TevWifiDeviceDelegate {
public:
    void didReceiveData(const TevWifiDeviceRef&, const TevError&, const tev::Value& data, std::int64_t sn) override {
        const tev::Value& points = data["data"];
        const tev::Value& faults = data["faults"];
        seen.push_back({sn, points.contains("Point_0") ? points["Point_0"].get<int>() : -1,
                        faults.contains("Fault_Motor") && faults["Fault_Motor"].get<bool>(), 0});
    }
    void legacyDidReceiveData(const TevWifiDeviceRef&, const tev::Value& data, int) override {
        // The older form right after the newer one, in the same delivery.
        ASSERT_FALSE(seen.empty());
        std::size_t raised = 0;
        for (const auto& f : data["faults"]) {
            for (auto it = f.begin(); it != f.end(); ++it) raised += it.value() == true ? 1 : 0;
        }
        seen.back().legacyFaults = raised;
        ++legacyCalls;
    }
    std::vector<Seen> seen;
    int legacyCalls = 0;
};

std::atomic<int> gHandled{0}, gHandled2006{0};
void countHandled(TevChannelMark m, long cmd) {
    if (m != TevChannelMark::HandlingEnded) return;
    ++gHandled;
    if (cmd == 2006) ++gHandled2006;
}

class ReportMergeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tev::test::useRunDataFolder(); }
    void SetUp() override {
        td::setMainThread();
        TevCommonData::sharedInstance()->resetForTests();
        TevCommonData::sharedInstance()->setAppId(kAppId);
        TevDeviceCache::resetForTests();
        api_ = fake_.api();
        tevSetDaemonApi(&api_);
        TevTCP::setDelegate(TevMessageCenter::sharedInstance());
        // Writes and status requests are answered by the test, where it wants them.
        fake_.setResponder([](const tev::Value& req) -> std::optional<tev::Value> {
            const long cmd = req.value("cmd", 0L);
            if (cmd == 1035 || cmd == 1033) return std::nullopt;
            return FakeDaemon::defaultAnswer(req);
        });
        TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
        ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }, [] { td::drainMain(); }));
        ASSERT_TRUE(eventually([this] { return fake_.countOf(1003) > 0; }, [] { td::drainMain(); }));
        TevDeviceCache::addDevices(tev::Value::array(
            {entry(kA, "didA", "controlled"), entry(kB, "didB", "controlled"), entry(kMarker, "didM", "online")}));
        a_ = TevDeviceCache::getDeviceFromDict({{"mac", kA}, {"did", "didA"}});
        b_ = TevDeviceCache::getDeviceFromDict({{"mac", kB}, {"did", "didB"}});
        marker_ = TevDeviceCache::getDeviceFromDict({{"mac", kMarker}, {"did", "didM"}});
        ASSERT_TRUE(a_ && b_ && marker_);
        a_->setDelegate(aSeen_);
        b_->setDelegate(bSeen_);
        td::drainMain();
        tevSetChannelMarkObserver(&countHandled);
        gHandled = 0;
        gHandled2006 = 0;
    }
    void TearDown() override {
        tevSetChannelMarkObserver(nullptr);
        TevTCP::willTerminate();
        EXPECT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
        td::drainMain();
        tevSetDaemonApi(nullptr);
        TevTCP::setDelegate({});
        TevDeviceCache::resetForTests();
    }
    // The client serial number a request of `cmd` went out with.
    tev::Value sentSN(long cmd) {
        auto req = fake_.waitRequest(cmd);
        EXPECT_TRUE(req.has_value());
        return req ? (*req)["sn"] : tev::Value(0);
    }
    // Sends a message and waits until the lane has handled it (the main queue untouched).
    void sendHandled(const tev::Value& m) {
        const int before = gHandled.load();
        fake_.sendMessage(m);
        ASSERT_TRUE(eventually([&] { return gHandled.load() > before; }));
    }
    tev::clock::ScopedVirtualClock clock_;
    FakeDaemon fake_;
    TevDaemonApi api_;
    TevWifiDeviceRef a_, b_, marker_;
    std::shared_ptr<Recorder> aSeen_ = std::make_shared<Recorder>(), bSeen_ = std::make_shared<Recorder>();
};

}  // namespace

// The main thread is busy (its queue is not run) while two devices report: when it runs,
// each device's delegate sees its latest report once per stretch between its other
// messages, with the fault an earlier report raised, and A's write reply in its place;
// one main-queue block per delivery.
TEST_F(ReportMergeTest, ReportsBehindABusyMainThreadAreMergedPerDeviceAndTheReplyStays) {
    a_->write({{"Point_0", 1}}, 7);
    const tev::Value writeSN = sentSN(1035);
    // One at a time through the lane, so every report reaches the main queue's hand-off.
    for (int i = 0; i < 50; ++i) {
        sendHandled(report(kA, "didA", i, i == 7));
        if (i % 5 == 0) sendHandled(report(kB, "didB", 100 + i));
    }
    sendHandled({{"cmd", 1036}, {"sn", writeSN}, {"errorCode", 0}, {"attrStatus", tev::Value::object()}});
    for (int i = 50; i < 100; ++i) sendHandled(report(kA, "didA", i));
    EXPECT_EQ(gHandled2006.load(), 110);
    EXPECT_EQ(td::drainMain(), 4u);
    EXPECT_EQ(aSeen_->seen, (std::vector<Seen>{{0, 49, true, 1}, {7, -1, false, 0}, {0, 99, false, 0}}));
    EXPECT_EQ(aSeen_->legacyCalls, 3);
    EXPECT_EQ(bSeen_->seen, (std::vector<Seen>{{0, 145, false, 0}}));
}

// The lane itself is held up while the socket brings a flood: the reports of a device that
// wait for the lane replace one another, the reply among them and the report that answers
// the client's status request are handled each on their own, in arrival order.
TEST_F(ReportMergeTest, ReportsWaitingForTheLaneAreMergedButAnswersAreNot) {
    a_->getDeviceStatus();
    sentSN(1033);
    a_->write({{"Point_0", 1}}, 7);
    const tev::Value writeSN = sentSN(1035);
    auto held = std::make_shared<td::Semaphore>(0);
    auto holding = std::make_shared<std::atomic<bool>>(false);
    TevTCP::channelQueue()->async([held, holding] {
        *holding = true;
        held->wait();
    });
    ASSERT_TRUE(eventually([&] { return holding->load(); }));

    constexpr int kFlood = 2000;
    fake_.sendMessage(report(kA, "didA", 0));  // the status asked for
    for (int i = 1; i < kFlood; ++i) {
        fake_.sendMessage(report(kA, "didA", i, i == 3));
        if (i % 100 == 0) fake_.sendMessage(report(kB, "didB", i));
    }
    fake_.sendMessage({{"cmd", 1036}, {"sn", writeSN}, {"errorCode", 0}, {"attrStatus", tev::Value::object()}});
    for (int i = kFlood; i < 2 * kFlood; ++i) fake_.sendMessage(report(kA, "didA", i));
    fake_.sendMessage({{"cmd", 2003}, {"sn", 0}, {"mac", kMarker}, {"did", "didM"}, {"netStatus", "offline"}});
    // A's answer, B's merged reports, the reply, A's merged reports (a newer report takes
    // the place at the end of the line) and the marker: all the socket brought waits in five.
    EXPECT_TRUE(eventually([] { return TevTCP::waitingMessages() == 5; })) << TevTCP::waitingMessages();
    held->signal();
    ASSERT_TRUE(eventually([&] { return marker_->netStatus() == TevDeviceOffline; }));
    EXPECT_EQ(gHandled2006.load(), 3);

    td::drainMain();
    // The answer to the status request on its own, the reply, then the latest report with
    // the fault report 3 raised.
    EXPECT_EQ(aSeen_->seen,
              (std::vector<Seen>{{0, 0, false, 0}, {7, -1, false, 0}, {0, 2 * kFlood - 1, true, 1}}));
    EXPECT_EQ(bSeen_->seen, (std::vector<Seen>{{0, kFlood - 100, false, 0}}));
}
