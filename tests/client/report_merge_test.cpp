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
#include "communication/TevReportMerge.h"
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

constexpr const char* kRemote = "ACCF23B20004";

tev::Value entry(const char* mac, const char* did, const char* status, bool isLocal = true) {
    return {{"did", did}, {"productKey", "pk1"}, {"productName", "净化器"}, {"mac", mac}, {"ip", "192.168.77.9"},
            {"type", "normal"}, {"netStatus", status}, {"isLocal", isLocal}, {"isBind", true},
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

// Transparent data and status changes as the delegate heard them, in order.
class EventRecorder : public TevWifiDeviceDelegate {
public:
    void didReceiveData(const TevWifiDeviceRef&, const TevError&, const tev::Value& data, std::int64_t) override {
        auto bin = data.find("binary");
        if (bin != data.end() && bin->is_binary()) {
            const auto& bytes = bin->get_binary();
            heard.push_back("binary " + std::to_string(bytes.empty() ? -1 : bytes[0]));
        } else {
            heard.push_back("report");
        }
    }
    void ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef&, int result) override {
        heard.push_back("disconnected " + std::to_string(result));
    }
    void didUpdateNetStatus(const TevWifiDeviceRef&, TevWifiDeviceNetStatus status) override {
        heard.push_back("status " + std::to_string(status));
    }
    void didDeviceIsOnline(const TevWifiDeviceRef&, bool online) override {
        heard.push_back(online ? "online yes" : "online no");
    }
    std::vector<std::string> heard;
};

// Base64 of one byte.
std::string oneByte(int b) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return std::string{kAlphabet[(b >> 2) & 63], kAlphabet[(b & 3) << 4], '=', '='};
}

tev::Value transparent(const char* mac, const char* did, int b) {
    return {{"cmd", 2006}, {"mac", mac}, {"did", did}, {"attrStatus", {{"binary", oneByte(b)}}}};
}

tev::Value statusChange(const char* mac, const char* did, const char* status) {
    return {{"cmd", 2003}, {"mac", mac}, {"did", did}, {"netStatus", status}, {"netStatusDetail", 0}};
}

std::atomic<int> gHandled{0}, gHandled2006{0}, gHandled1004{0};
void countHandled(TevChannelMark m, long cmd) {
    if (m != TevChannelMark::HandlingEnded) return;
    ++gHandled;
    if (cmd == 2006) ++gHandled2006;
    if (cmd == 1004) ++gHandled1004;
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
        gHandled1004 = 0;
        tevSetChannelMarkObserver(&countHandled);
        TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
        ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }, [] { td::drainMain(); }));
        // The start's log-level request answered and its answer handled: a test that holds
        // the lane counts only what it sent itself.
        ASSERT_TRUE(eventually([] { return gHandled1004 > 0; }, [] { td::drainMain(); }));
        TevDeviceCache::addDevices(tev::Value::array({entry(kA, "didA", "controlled"), entry(kB, "didB", "controlled"),
                                                      entry(kMarker, "didM", "online"),
                                                      entry(kRemote, "didR", "controlled", false)}));
        a_ = TevDeviceCache::getDeviceFromDict({{"mac", kA}, {"did", "didA"}});
        b_ = TevDeviceCache::getDeviceFromDict({{"mac", kB}, {"did", "didB"}});
        marker_ = TevDeviceCache::getDeviceFromDict({{"mac", kMarker}, {"did", "didM"}});
        remote_ = TevDeviceCache::getDeviceFromDict({{"mac", kRemote}, {"did", "didR"}});
        ASSERT_TRUE(a_ && b_ && marker_ && remote_);
        remote_->setDelegate(remoteHeard_);
        a_->setDelegate(aSeen_);
        b_->setDelegate(bSeen_);
        td::drainMain();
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
    // Holds the lane until the returned release is called.
    std::function<void()> holdLane() {
        auto held = std::make_shared<td::Semaphore>(0);
        auto holding = std::make_shared<std::atomic<bool>>(false);
        TevTCP::channelQueue()->async([held, holding] {
            *holding = true;
            held->wait();
        });
        EXPECT_TRUE(eventually([&] { return holding->load(); }));
        return [held] { held->signal(); };
    }
    TevWifiDeviceRef a_, b_, marker_, remote_;
    std::shared_ptr<EventRecorder> remoteHeard_ = std::make_shared<EventRecorder>();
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

// Transparent data is an event: a product without data points sends everything this way.
// Reports of it queued behind a held lane and then behind a busy main thread all arrive, in
// order, between the data-point reports of the same device, which still merge.
TEST_F(ReportMergeTest, TransparentReportsBehindASlowLaneAndMainThreadAllArrive) {
    auto aHeard = std::make_shared<EventRecorder>();
    a_->setDelegate(aHeard);
    auto release = holdLane();
    constexpr int kEach = 40;
    std::vector<std::string> want;
    for (int i = 0; i < kEach; ++i) {
        fake_.sendMessage(transparent(kA, "didA", i));
        fake_.sendMessage(report(kA, "didA", i));
        want.push_back("binary " + std::to_string(i));
    }
    fake_.sendMessage(statusChange(kMarker, "didM", "offline"));
    // Every transparent report, the latest data-point report and the marker.
    EXPECT_TRUE(eventually([] { return TevTCP::waitingMessages() == kEach + 2; })) << TevTCP::waitingMessages();
    release();
    ASSERT_TRUE(eventually([&] { return marker_->netStatus() == TevDeviceOffline; }));
    // Then behind the main thread, each one more on its way.
    for (int i = kEach; i < 2 * kEach; ++i) {
        sendHandled(transparent(kA, "didA", i));
        sendHandled(report(kA, "didA", i));
    }
    td::drainMain();
    std::vector<std::string> binaries;
    for (const auto& h : aHeard->heard)
        if (h != "report") binaries.push_back(h);
    for (int i = kEach; i < 2 * kEach; ++i) want.push_back("binary " + std::to_string(i));
    EXPECT_EQ(binaries, want);
    EXPECT_EQ(aHeard->heard.back(), "report");
}

// A remote purifier flipping between controlled and online while the main thread is busy:
// its changes wait as one block, the newest status wins and the disconnect a replaced change
// carried is still delivered, once; the same behind a held lane. A single real loss is
// delivered as it always was.
TEST_F(ReportMergeTest, StatusFlipsBehindABusyMainThreadAreMergedWithTheDisconnectKept) {
    for (int i = 0; i < 200; ++i) sendHandled(statusChange(kRemote, "didR", i % 2 == 0 ? "online" : "controlled"));
    EXPECT_EQ(td::drainMain(), 1u) << "one block for all the changes";
    EXPECT_EQ(remoteHeard_->heard,
              (std::vector<std::string>{"disconnected 0", "status " + std::to_string(TevDeviceControlled), "online yes"}));
    EXPECT_EQ(remote_->netStatus(), TevDeviceControlled);

    remoteHeard_->heard.clear();
    auto release = holdLane();
    for (int i = 0; i < 200; ++i) fake_.sendMessage(statusChange(kRemote, "didR", i % 2 == 0 ? "online" : "controlled"));
    fake_.sendMessage(statusChange(kMarker, "didM", "offline"));
    EXPECT_TRUE(eventually([] { return TevTCP::waitingMessages() == 2; })) << TevTCP::waitingMessages();
    release();
    ASSERT_TRUE(eventually([&] { return marker_->netStatus() == TevDeviceOffline; }));
    EXPECT_EQ(td::drainMain(), 2u) << "one block for the purifier's changes, one for the marker's";
    EXPECT_EQ(remoteHeard_->heard,
              (std::vector<std::string>{"disconnected 0", "status " + std::to_string(TevDeviceControlled), "online yes"}));

    remoteHeard_->heard.clear();
    sendHandled(statusChange(kRemote, "didR", "controlled"));
    sendHandled(statusChange(kRemote, "didR", "offline"));
    td::drainMain();
    EXPECT_EQ(remoteHeard_->heard,
              (std::vector<std::string>{"disconnected 0", "status " + std::to_string(TevDeviceOffline), "online no"}))
        << "a repeated status tells nothing; a real loss is a disconnect";
}

// A remote purifier loses its control while the lane is held: its change to online waits, the
// daemon's device list (which says online) comes behind it, then the change to offline takes
// the first change's place at the end of the line, behind the list. The list sets the status
// first; the lost control is told all the same, once. The same when the daemon's list itself
// comes before the change.
TEST_F(ReportMergeTest, AStatusChangeMergedBehindTheDeviceListKeepsItsDisconnect) {
    auto list = [](const char* remoteStatus) {
        return tev::Value{{"cmd", 2001},
                          {"sn", 0},
                          {"devices", tev::Value::array({entry(kA, "didA", "controlled"), entry(kB, "didB", "controlled"),
                                                         entry(kMarker, "didM", "online"),
                                                         entry(kRemote, "didR", remoteStatus, false)})}};
    };
    const std::vector<std::string> lost = {"disconnected 0", "status " + std::to_string(TevDeviceOffline), "online no"};
    auto release = holdLane();
    fake_.sendMessage(statusChange(kRemote, "didR", "online"));
    fake_.sendMessage(list("online"));
    fake_.sendMessage(statusChange(kRemote, "didR", "offline"));
    fake_.sendMessage(statusChange(kMarker, "didM", "offline"));
    EXPECT_TRUE(eventually([] { return TevTCP::waitingMessages() == 3; })) << TevTCP::waitingMessages();
    release();
    ASSERT_TRUE(eventually([&] { return marker_->netStatus() == TevDeviceOffline; }));
    td::drainMain();
    EXPECT_EQ(remoteHeard_->heard, lost);
    EXPECT_EQ(remote_->netStatus(), TevDeviceOffline);

    // Controlled again; then the list says offline before the change does.
    sendHandled(statusChange(kRemote, "didR", "controlled"));
    td::drainMain();
    remoteHeard_->heard.clear();
    sendHandled(list("offline"));
    sendHandled(statusChange(kRemote, "didR", "offline"));
    td::drainMain();
    EXPECT_EQ(remoteHeard_->heard, lost);

    // A list that takes control away and gives it back before the changes come: they tell
    // the loss between.
    sendHandled(statusChange(kRemote, "didR", "controlled"));
    td::drainMain();
    remoteHeard_->heard.clear();
    sendHandled(list("online"));
    sendHandled(list("controlled"));
    sendHandled(statusChange(kRemote, "didR", "online"));
    sendHandled(statusChange(kRemote, "didR", "controlled"));
    td::drainMain();
    ASSERT_FALSE(remoteHeard_->heard.empty());
    EXPECT_EQ(remoteHeard_->heard.front(), "disconnected 0");
}

// The merged changes tell the same disconnects and changes as the changes one by one, for
// every short chain of statuses from every starting status.
TEST(StatusChangesTest, MergedChainsTellWhatTheChangesOneByOneTold) {
    for (int length = 1; length <= 4; ++length) {
        int chains = 1;
        for (int i = 0; i < length; ++i) chains *= 4;
        for (int current = 0; current < 4; ++current) {
            for (int c = 0; c < chains; ++c) {
                std::vector<int> chain;
                for (int i = 0, v = c; i < length; ++i, v /= 4) chain.push_back(v % 4);
                bool lost = false, changed = false;
                int was = current;
                TevStatusChanges merged;
                for (std::size_t i = 0; i < chain.size(); ++i) {
                    lost = lost || (was == 2 && chain[i] != 2);
                    changed = changed || chain[i] != was;
                    if (i > 0) merged.replaced(chain[i - 1], chain[i]);
                    was = chain[i];
                }
                // Through a message and back, as the lane hands it to the device.
                tev::Value m = tev::Value::object();
                if (!merged.empty()) merged.writeTo(m);
                const TevStatusChanges read = TevStatusChanges::readFrom(m);
                SCOPED_TRACE(testing::Message() << "from " << current << " chain " << testing::PrintToString(chain));
                EXPECT_EQ(read.losesControl(current, chain.back()), lost);
                EXPECT_EQ(read.changes(current, chain.back()), changed);
            }
        }
    }
}

// The receive thread's reading of a frame's head, in the daemon's member order and in others.
TEST(PushHeadTest, ReadsTheDeviceAndKindWithoutParsing) {
    struct Case {
        std::string text;
        bool ok;
        long cmd;
        bool snZero;
        std::string mac, did, subdid, netStatus;
        bool transparent;
        std::string faults;
    } cases[] = {
        {R"({"cmd":2006,"mac":"M1","did":"D1","attrStatus":{"data":{"a":1},"alerts":{},"faults":{"F":{"value":true}}}})",
         true, 2006, true, "M1", "D1", "", "", false, R"({"F":{"value":true}})"},
        {R"({"cmd":2006,"sn":0,"mac":"M1","did":"D1","subdid":"7","attrStatus":{"binary":"AA=="}})", true, 2006, true,
         "M1", "D1", "7", "", true, ""},
        {R"({"cmd":1034,"sn":12,"mac":"M1","did":"D1","attrStatus":{}})", true, 1034, false, "M1", "D1", "", "", false, ""},
        {R"({ "netStatus" : "online", "cmd" : 2003, "mac" : "M2", "did" : "D2", "netStatusDetail" : 0 })", true, 2003,
         true, "M2", "D2", "", "online", false, ""},
        {R"({"cmd":2006,"mac":"M\"1","did":"D1","attrStatus":{}})", false, 2006, true, "", "", "", "", false, ""},
        {R"({"cmd":2006,"mac":"M1","did":"D1","attrStatus":{"data":{"t":"}]\"{"}}})", true, 2006, true, "M1", "D1", "",
         "", false, ""},
        {R"({"cmd":2006,"mac":"M1")", false, 2006, true, "M1", "", "", "", false, ""},
        {R"([1,2])", false, 0, true, "", "", "", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TevPushHead h;
        EXPECT_EQ(tevReadPushHead(c.text, &h), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(h.cmd, c.cmd);
        EXPECT_EQ(h.snZero, c.snZero);
        EXPECT_EQ(h.mac, c.mac);
        EXPECT_EQ(h.did, c.did);
        EXPECT_EQ(h.subdid, c.subdid);
        EXPECT_EQ(h.netStatus, c.netStatus);
        EXPECT_EQ(h.transparent, c.transparent);
        EXPECT_EQ(std::string(h.faults), c.faults);
    }
}
