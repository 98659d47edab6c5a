// The device object over the real channel and message center, against the scripted fake
// daemon, on virtual time: events in order, net-status transitions, the compatibility login,
// the request messages and their time-outs.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/FakeDaemon.h"
#include "support/runDataFolder.h"
#include "support/wait.h"
#include "clock/clock.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "interfaces/TevWifiCentralControlDevice.h"
#include "plugins/TevDeviceCache.h"

namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

const std::string kAppId = "0123456789abcdef0123456789abcdef";

// Every delegate call as one line of text, in the order the main queue ran them.
class DeviceRecorder : public TevWifiDeviceDelegate {
public:
    void didSetSubscribe(const TevWifiDeviceRef&, const TevError& e, bool s) override {
        add("subscribe " + std::to_string(e.code) + " " + std::to_string(s));
    }
    void didReceiveData(const TevWifiDeviceRef&, const TevError& e, const tev::Value& data, std::int64_t sn) override {
        add("data " + std::to_string(e.code) + " sn " + std::to_string(sn) + " " + data.dump());
    }
    void legacyDidReceiveData(const TevWifiDeviceRef&, const tev::Value& data, int result) override {
        add("legacyData " + std::to_string(result) + " " + data.dump());
    }
    void didSetCustomInfo(const TevWifiDeviceRef&, const TevError& e) override {
        add("customInfo " + std::to_string(e.code) + " " + e.message.value_or("-"));
    }
    void didGetHardwareInfo(const TevWifiDeviceRef&, const TevError& e, const tev::Value& hw) override {
        add("hardware " + std::to_string(e.code) + " " + hw.dump());
    }
    void didQueryHardwareInfo(const TevWifiDeviceRef&, const tev::Value& hw) override { add("legacyHardware " + hw.dump()); }
    void ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef&, int r) override { add("disconnected " + std::to_string(r)); }
    void didLogin(const TevWifiDeviceRef&, int r) override { add("login " + std::to_string(r)); }
    void didDeviceIsOnline(const TevWifiDeviceRef&, bool on) override { add("online " + std::to_string(on)); }
    void didUpdateNetStatus(const TevWifiDeviceRef&, TevWifiDeviceNetStatus s) override {
        add("netStatus " + std::to_string(s));
    }
    void didExitProductionTesting(const TevWifiDeviceRef&, const TevError& e) override {
        add("exitTesting " + std::to_string(e.code));
    }

    std::vector<std::string> take() {
        td::drainMain();
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
    std::vector<std::string> calls;

private:
    void add(std::string s) { calls.push_back(std::move(s)); }
};

template <class F>
bool eventually(F cond, int ms = tev::test::kPatienceMs) {
    return tev::test::eventually(cond, [] { td::drainMain(); }, ms);
}

tev::Value entry(const char* mac, const char* did, const char* status, bool lan) {
    return {{"did", did}, {"productKey", "pk"}, {"productName", "净化器"}, {"mac", mac}, {"ip", "192.168.77.9"},
            {"type", "normal"}, {"netStatus", status}, {"netStatusDetail", lan ? 4 : 8}, {"isLocal", lan},
            {"isBind", !lan}, {"isDisabled", false}, {"isProductDefined", true}, {"remark", ""}, {"alias", ""},
            {"wifiSoftVersion", "04020013"}};
}

class DeviceObjectTest : public ::testing::Test {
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
        fake_.setResponder([this](const tev::Value& r) { return answer(r); });
    }
    void TearDown() override {
        TevTCP::willTerminate();
        EXPECT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
        flushLanes();
        td::drainMain();
        tevSetDaemonApi(nullptr);
    }

    // Starts the channel and hands the cache a LAN device and a remote one.
    void start(const char* lanStatus = "online", const char* remoteStatus = "online") {
        TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
        ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
        flushLanes();
        push({{"cmd", 2001},
              {"devices", {entry("AABBCCDDEE01", "lanDid", lanStatus, true),
                           entry("AABBCCDDEE02", "remoteDid", remoteStatus, false)}}});
        ASSERT_TRUE(eventually([] { return TevDeviceCache::devices().size() == 2; }));
        lan_ = TevDeviceCache::getDeviceFromDict({{"mac", "AABBCCDDEE01"}, {"did", "lanDid"}});
        remote_ = TevDeviceCache::getDeviceFromDict({{"mac", "AABBCCDDEE02"}, {"did", "remoteDid"}});
        ASSERT_TRUE(lan_ && remote_);
        lan_->setDelegate(lanRec_);
        remote_->setDelegate(remoteRec_);
    }

    std::optional<tev::Value> answer(const tev::Value& r) {
        long cmd = r.value("cmd", 0L);
        std::lock_guard<std::mutex> lk(answersMu_);
        auto it = answers_.find(cmd);
        if (it == answers_.end()) return FakeDaemon::defaultAnswer(r);
        tev::Value a = it->second;
        a["cmd"] = cmd + 1;
        a["sn"] = r.value("sn", tev::Value(0));
        for (const char* k : {"mac", "did"}) {
            if (r.contains(k)) a[k] = r[k];
        }
        return a;
    }
    void answerWith(long cmd, tev::Value body) {
        std::lock_guard<std::mutex> lk(answersMu_);
        answers_[cmd] = std::move(body);
    }

    void push(const tev::Value& m) {
        fake_.sendMessage(m);
        std::this_thread::sleep_for(2ms);
    }
    // Pushes and waits until `rec` has `n` calls more than it had.
    std::vector<std::string> pushAndTake(const tev::Value& m, DeviceRecorder& rec, std::size_t n) {
        push(m);
        EXPECT_TRUE(eventually([&] { return rec.calls.size() >= n; })) << "only " << rec.calls.size() << " calls";
        flushLanes();
        return rec.take();
    }
    static void flushLanes() {
        for (int i = 0; i < 2; ++i) {
            TevTCPQueue::timerQueue()->sync([] {});
            TevTCP::channelQueue()->sync([] {});
        }
        td::drainMain();
    }
    tev::Value status2003(const TevWifiDeviceRef& d, const char* s) {
        return {{"cmd", 2003}, {"mac", d->macAddress()}, {"did", d->did()}, {"netStatus", s}, {"netStatusDetail", 4}};
    }
    // Advances virtual time once a deadline is waiting at each of `due` (timers and login
    // waits armed by other threads): never before the party that must see the time waits.
    void advanceWhenArmed(std::initializer_list<tev::clock::MonoTime> due, std::chrono::milliseconds d) {
        for (auto at : due) {
            ASSERT_TRUE(eventually([&] { return td::pendingDeadlinesAt(at) >= 1; }))
                << "nothing armed " << std::chrono::duration_cast<std::chrono::milliseconds>(at - tev::clock::monoNow()).count()
                << " ms ahead";
        }
        vc_->advance(d);
        std::this_thread::sleep_for(5ms);
        flushLanes();
    }
    tev::Value lastRequest(long cmd) {
        auto got = fake_.waitRequest(cmd, fake_.countOf(cmd) == 0 ? 0 : fake_.countOf(cmd) - 1);
        return got.value_or(tev::Value());
    }

    tev::clock::ScopedVirtualClock vc_;
    FakeDaemon fake_;
    TevDaemonApi api_;
    std::mutex answersMu_;
    std::map<long, tev::Value> answers_;
    TevWifiDeviceRef lan_, remote_;
    std::shared_ptr<DeviceRecorder> lanRec_ = std::make_shared<DeviceRecorder>();
    std::shared_ptr<DeviceRecorder> remoteRec_ = std::make_shared<DeviceRecorder>();
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(DeviceObjectTest, StatusPushTransitions) {
    start("controlled", "controlled");
    struct Case {
        const char* name;
        bool lan;
        const char* status;
        V expected;
    } cases[] = {
        {"remote leaves the controlled state", false, "online", {"disconnected 0", "netStatus 1", "online 1"}},
        {"repeat of the current status", false, "online", {}},
        {"remote goes offline", false, "offline", {"netStatus 0", "online 0"}},
        {"LAN leaves the controlled state", true, "online", {"netStatus 1", "online 1"}},
        {"LAN controlled again", true, "controlled", {"netStatus 2", "online 1"}},
        {"LAN goes offline but stays online by the LAN flag", true, "offline", {"netStatus 0", "online 1"}},
        {"unknown text is unavailable", true, "gone", {"netStatus 3", "online 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& d = c.lan ? lan_ : remote_;
        auto& rec = c.lan ? *lanRec_ : *remoteRec_;
        EXPECT_EQ(pushAndTake(status2003(d, c.status), rec, c.expected.size()), c.expected);
    }
    // A device list changes the status without any call.
    push({{"cmd", 2001}, {"devices", {entry("AABBCCDDEE01", "lanDid", "controlled", true)}}});
    ASSERT_TRUE(eventually([&] { return lan_->netStatus() == TevDeviceControlled; }));
    EXPECT_TRUE(eventually([&] { return remote_->netStatus() == TevDeviceUnavailable; }));
    flushLanes();
    EXPECT_EQ(lanRec_->take(), V{});
    EXPECT_EQ(remoteRec_->take(), V{});
}

TEST_F(DeviceObjectTest, ReportsReachTheDelegateInArrivalOrder) {
    start();
    for (int i = 0; i < 20; ++i) {
        fake_.sendMessage({{"cmd", 2006}, {"mac", "AABBCCDDEE01"}, {"did", "lanDid"},
                           {"attrStatus", {{"data", {{"Filter_Life", i}}}}}});
    }
    // Reports that wait together are merged into the latest; those delivered come in order,
    // each in both forms, the newer first, and the last one sent is among them.
    std::vector<std::string> calls;
    ASSERT_TRUE(eventually([&] {
        auto more = lanRec_->take();
        calls.insert(calls.end(), more.begin(), more.end());
        return !calls.empty() && calls.back().find("\"Filter_Life\":\"19\"") != std::string::npos;
    }));
    ASSERT_EQ(calls.size() % 2, 0u);
    int last = -1;
    for (std::size_t k = 0; k < calls.size(); k += 2) {
        const auto at = calls[k].find("Filter_Life\":") + 13;
        const int i = std::stoi(calls[k].substr(at));
        EXPECT_GT(i, last);
        last = i;
        EXPECT_EQ(calls[k], "data 0 sn 0 {\"data\":{\"Filter_Life\":" + std::to_string(i) +
                                "},\"alerts\":{},\"faults\":{}}");
        EXPECT_EQ(calls[k + 1], "legacyData 0 {\"data\":{\"cmd\":4,\"entity0\":{\"Filter_Life\":\"" +
                                    std::to_string(i) + "\"}},\"alerts\":[],\"faults\":[]}");
    }
    EXPECT_EQ(last, 19);
}

TEST_F(DeviceObjectTest, CompatibilityLoginOutcomes) {
    start("online", "controlled");
    // Controlled already: 0 at once, nothing sent.
    remote_->login("uid", "secret-token");
    EXPECT_EQ(remoteRec_->take(), V{"login 0"});
    EXPECT_EQ(fake_.countOf(1029), 0u);

    // A push 2003 that changes the status ends the login with 0; a second login while one
    // waits is refused with 8022 and the first one goes on.
    lan_->login("uid", "secret-token");
    ASSERT_TRUE(fake_.waitRequest(1029).has_value());
    EXPECT_EQ(*fake_.waitRequest(1029), (tev::Value{{"cmd", 1029}, {"sn", (*fake_.waitRequest(1029))["sn"]},
                                                   {"mac", "AABBCCDDEE01"}, {"did", "lanDid"}}));
    EXPECT_TRUE(lan_->isLogining());
    lan_->login("uid", "secret-token");
    EXPECT_EQ(lanRec_->take(), V{"login -46"});
    EXPECT_TRUE(lan_->isLogining());
    EXPECT_EQ(pushAndTake(status2003(lan_, "controlled"), *lanRec_, 3), (V{"netStatus 2", "online 1", "login 0"}));
    EXPECT_FALSE(lan_->isLogining());

    // The daemon reports the connection closed while a login of a device that is not
    // controlled waits: 8047.
    pushAndTake(status2003(lan_, "online"), *lanRec_, 2);
    lan_->login("uid", "t");
    ASSERT_TRUE(fake_.waitRequest(1029, 1).has_value());
    EXPECT_EQ(pushAndTake({{"cmd", 2008}, {"eventType", "device"}, {"eventSource", "AABBCCDDEE01+lanDid"},
                           {"eventID", 8047}, {"errorCode", 0}},
                          *lanRec_, 1),
              V{"login -7"});

    // 8047 for a controlled device: a disconnection notice, the status unchanged.
    EXPECT_EQ(pushAndTake({{"cmd", 2008}, {"eventType", "device"}, {"eventSource", "AABBCCDDEE02+remoteDid"},
                           {"eventID", 8047}, {"errorCode", 0}},
                          *remoteRec_, 1),
              V{"disconnected 0"});
    EXPECT_EQ(remote_->netStatus(), TevDeviceControlled);
}

TEST_F(DeviceObjectTest, CompatibilityLoginRunsOutAfterTenOrThirtySeconds) {
    start("online", "online");
    struct Case {
        TevWifiDeviceRef* device;
        DeviceRecorder* rec;
        std::chrono::milliseconds wait;
    } cases[] = {{&lan_, lanRec_.get(), 10s}, {&remote_, remoteRec_.get(), 30s}};
    for (const auto& c : cases) {
        SCOPED_TRACE((*c.device)->did());
        const auto t0 = tev::clock::monoNow();
        std::size_t sent = fake_.countOf(1029);
        (*c.device)->login("uid", "t");
        ASSERT_TRUE(fake_.waitRequest(1029, sent).has_value());
        // The subscription's own 5 s time-out passes silently while the login waits.
        advanceWhenArmed({t0 + c.wait, t0 + 5s}, c.wait - 100ms);
        EXPECT_EQ(c.rec->take(), V{});
        vc_->advance(200ms);
        ASSERT_TRUE(eventually([&] { return !c.rec->calls.empty(); }));
        EXPECT_EQ(c.rec->take(), V{"login -9"});
        EXPECT_FALSE((*c.device)->isLogining());
    }

    // A finished login's wait does not end a newer login: the newer one runs its own 10 s.
    const auto t1 = tev::clock::monoNow();
    lan_->login("uid", "t");
    ASSERT_TRUE(fake_.waitRequest(1029, 2).has_value());
    advanceWhenArmed({t1 + 10s, t1 + 5s}, 5s);
    pushAndTake(status2003(lan_, "controlled"), *lanRec_, 3);
    pushAndTake(status2003(lan_, "online"), *lanRec_, 2);
    // The finished login's wait (due now + 5 s) is withdrawn before the new one's subscription
    // time-out is armed at that same instant.
    const auto t2 = tev::clock::monoNow();
    ASSERT_TRUE(eventually([&] { return td::pendingDeadlinesAt(t2 + 5s) == 0; }));
    lan_->login("uid", "t");
    ASSERT_TRUE(fake_.waitRequest(1029, 3).has_value());
    advanceWhenArmed({t2 + 10s, t2 + 5s}, 6s);
    EXPECT_EQ(lanRec_->take(), V{});
    vc_->advance(4100ms);
    ASSERT_TRUE(eventually([&] { return !lanRec_->calls.empty(); }));
    EXPECT_EQ(lanRec_->take(), V{"login -9"});
}

// A device list that makes the device controlled while its login waits reports no status
// change: the login ends then, as a success, not at its wait's end; its wait ends nothing.
TEST_F(DeviceObjectTest, ALoginMadeGoodByADeviceListEndsAtOnce) {
    start("online", "online");
    lan_->login("uid", "t");
    ASSERT_TRUE(fake_.waitRequest(1029, 0).has_value());
    push({{"cmd", 2001}, {"devices", {entry("AABBCCDDEE01", "lanDid", "controlled", true),
                                      entry("AABBCCDDEE02", "remoteDid", "online", false)}}});
    ASSERT_TRUE(eventually([&] { return lan_->netStatus() == TevDeviceControlled; }));
    ASSERT_TRUE(eventually([&] { return !lanRec_->calls.empty(); }));
    EXPECT_EQ(lanRec_->take(), V{"login 0"});
    EXPECT_FALSE(lan_->isLogining());
    // The status change behind the list tells nothing more.
    pushAndTake(status2003(lan_, "controlled"), *lanRec_, 0);
    vc_->advance(11s);
    td::drainMain();
    // The login's wait tells nothing; the unanswered subscription's own time-out may be told,
    // as its timer was armed before or after the clock moved.
    for (const auto& call : lanRec_->take()) EXPECT_EQ(call.rfind("login", 0), std::string::npos) << call;
}

// The user's release of a controlled device crosses a status change the daemon sent before it
// took the release ("controlled"): the device reads given up all the same, and opening it
// again subscribes anew. Taken for the daemon's word after the release, that change had made
// the next open skip the subscription, and every request of it was refused as unsubscribed.
TEST_F(DeviceObjectTest, AStatusChangeSentBeforeTheDaemonTookTheReleaseDoesNotUndoIt) {
    start("controlled", "online");
    ASSERT_TRUE(lan_->isConnected());
    // A report pushed after a message, once told, shows the device handled that message.
    int marks = 0;
    const auto handled = [&] {
        push({{"cmd", 2006}, {"mac", "AABBCCDDEE01"}, {"did", "lanDid"},
              {"attrStatus", {{"data", {{"Filter_Life", ++marks}}}}}});
        const std::string mark = "\"Filter_Life\":\"" + std::to_string(marks) + "\"";
        std::vector<std::string> seen;
        EXPECT_TRUE(eventually([&] {
            auto more = lanRec_->take();
            seen.insert(seen.end(), more.begin(), more.end());
            return std::any_of(seen.begin(), seen.end(), [&](const std::string& c) { return c.find(mark) != std::string::npos; });
        })) << "the mark " << marks << " was not told";
    };
    lan_->disconnect();
    const auto release = fake_.waitRequest(1031);
    ASSERT_TRUE(release.has_value());
    push(status2003(lan_, "controlled"));
    handled();
    EXPECT_FALSE(lan_->isConnected()) << "before the release's answer";
    push({{"cmd", 1032}, {"sn", (*release)["sn"]}, {"errorCode", 0}});
    handled();
    EXPECT_FALSE(lan_->isConnected()) << "after the release's answer";
    lan_->login("uid", "t");
    EXPECT_TRUE(fake_.waitRequest(1029).has_value()) << "opened again, it subscribes";
    // The daemon's word after the release counts again.
    EXPECT_EQ(pushAndTake(status2003(lan_, "controlled"), *lanRec_, 1), V{"login 0"});
    EXPECT_TRUE(lan_->isConnected());
}

TEST_F(DeviceObjectTest, LegacyWriteMapping) {
    start();
    struct Case {
        const char* name;
        tev::Value legacy;
        long cmd;        // 0: nothing sent
        tev::Value data;  // "data" of a 1035
    } cases[] = {
        {"cmd 1 writes entity0", {{"cmd", 1}, {"entity0", {{"Switch", 1}}}}, 1035, {{"Switch", 1}}},
        {"cmd 7 writes entity0", {{"cmd", 7}, {"entity0", {{"Wind_Velocity", 2}}}}, 1035, {{"Wind_Velocity", 2}}},
        {"cmd 1 without entity0", {{"cmd", 1}, {"entity0", "x"}}, 1035, tev::Value::object()},
        {"cmd 2 asks for the status", {{"cmd", 2}}, 1033, {}},
        {"cmd 8 on a device that is not a sub-device", {{"cmd", 8}}, 0, {}},
        {"cmd 3 writes the whole dictionary", {{"cmd", 3}, {"entity0", {{"Switch", 0}}}}, 1035,
         {{"cmd", 3}, {"entity0", {{"Switch", 0}}}}},
        {"no cmd writes the whole dictionary", {{"Switch", 1}}, 1035, {{"Switch", 1}}},
        {"raw bytes go as Base64", {{"cmd", 1}, {"entity0", {{"Raw", tev::Value::binary({1, 2, 3})}}}}, 1035,
         {{"Raw", "AQID"}}},
    };
    // Only the device's own requests count: the channel's status update (1005) may arrive
    // late on a loaded machine.
    auto deviceRequestsFrom = [this](std::size_t from) {
        std::vector<tev::Value> out;
        auto all = fake_.requests();
        for (std::size_t i = from; i < all.size(); ++i) {
            long cmd = all[i].value("cmd", 0L);
            if (cmd == 1033 || cmd == 1035) out.push_back(all[i]);
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t total = fake_.requests().size();
        const std::size_t expected = c.cmd ? 2 : 1;
        lan_->write(c.legacy);
        // A status request after each case shows whether the case sent anything itself.
        lan_->getDeviceStatus();
        ASSERT_TRUE(eventually([&] { return deviceRequestsFrom(total).size() >= expected; }));
        flushLanes();
        auto reqs = deviceRequestsFrom(total);
        ASSERT_EQ(reqs.size(), expected);
        if (c.cmd == 0) continue;
        const tev::Value& r = reqs[0];
        EXPECT_EQ(r["cmd"], c.cmd);
        EXPECT_EQ(r["mac"], "AABBCCDDEE01");
        EXPECT_EQ(r["did"], "lanDid");
        if (c.cmd == 1035) EXPECT_EQ(r["data"], c.data) << r.dump();
        else EXPECT_FALSE(r.contains("data"));
    }
}

TEST_F(DeviceObjectTest, StatusAndWriteTimeOutAfterFourOrTwentySeconds) {
    start();
    struct Case {
        TevWifiDeviceRef* device;
        DeviceRecorder* rec;
        std::chrono::milliseconds timeout;
        bool write;
    } cases[] = {{&lan_, lanRec_.get(), 4s, false},
                 {&lan_, lanRec_.get(), 4s, true},
                 {&remote_, remoteRec_.get(), 20s, false},
                 {&remote_, remoteRec_.get(), 20s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string((*c.device)->did()) + (c.write ? " write" : " status"));
        std::size_t total = fake_.requests().size();
        const auto t0 = tev::clock::monoNow();
        if (c.write) (*c.device)->write(tev::Value{{"Switch", 1}}, 77);
        else (*c.device)->getDeviceStatus();
        ASSERT_TRUE(eventually([&] { return fake_.requests().size() > total; }));
        advanceWhenArmed({t0 + c.timeout}, c.timeout - 100ms);
        EXPECT_EQ(c.rec->take(), V{});
        vc_->advance(200ms);
        ASSERT_TRUE(eventually([&] { return c.rec->calls.size() >= 2; }));
        EXPECT_EQ(c.rec->take(), (V{"data 8308 sn " + std::string(c.write ? "77" : "0") +
                                        " {\"data\":{},\"alerts\":{},\"faults\":{}}",
                                    "legacyData -40 {\"data\":{\"cmd\":3},\"alerts\":[],\"faults\":[]}"}));
    }
}

TEST_F(DeviceObjectTest, RequestsAndAnswers) {
    start();
    // Subscription: the answer reports the flag; an unsubscription reports at once.
    answerWith(1029, {{"errorCode", 8029}});
    lan_->setSubscribe(true);
    ASSERT_TRUE(eventually([&] { return !lanRec_->calls.empty(); }));
    EXPECT_EQ(lanRec_->take(), V{"subscribe 8029 0"});
    answerWith(1029, {{"errorCode", 0}});
    lan_->setSubscribe(true);
    ASSERT_TRUE(eventually([&] { return !lanRec_->calls.empty(); }));
    EXPECT_EQ(lanRec_->take(), V{"subscribe 0 1"});
    EXPECT_TRUE(lan_->isSubscribed());
    lan_->setSubscribe(false);
    EXPECT_EQ(lanRec_->take(), V{"subscribe 0 0"});
    EXPECT_FALSE(lan_->isSubscribed());
    ASSERT_TRUE(fake_.waitRequest(1031).has_value());
    lan_->disconnect();
    EXPECT_EQ(lanRec_->take(), V{"disconnected 0"});
    ASSERT_TRUE(fake_.waitRequest(1031, 1).has_value());

    // Custom information: both absent is refused; one text goes alone; the cloud's message.
    std::size_t total = fake_.requests().size();
    lan_->setCustomInfo(std::nullopt, std::nullopt);
    EXPECT_EQ(lanRec_->take(), V{"customInfo 8006 TEV_SDK_PARAM_INVALID"});
    answerWith(1041, {{"errorCode", 9005}, {"errorMessage", "备注太长"}});
    lan_->setCustomInfo(std::string("客厅"), std::nullopt);
    ASSERT_TRUE(eventually([&] { return !lanRec_->calls.empty(); }));
    EXPECT_EQ(lanRec_->take(), V{"customInfo 9005 备注太长"});
    auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), total + 1);
    EXPECT_EQ(reqs[total], (tev::Value{{"cmd", 1041}, {"sn", reqs[total]["sn"]}, {"did", "lanDid"}, {"remark", "客厅"}}));

    // Hardware information in both forms.
    answerWith(1037, {{"errorCode", 0}, {"wifiHardVersion", "ESP"}, {"wifiSoftVersion", "04020013"},
                      {"mcuHardVersion", "M1"}, {"mcuSoftVersion", "M2"}, {"wifiFirmwareId", "F"},
                      {"wifiFirmwareVer", "V"}, {"productKey", "pk"}});
    lan_->getHardwareInfo();
    ASSERT_TRUE(eventually([&] { return lanRec_->calls.size() >= 2; }));
    auto hw = lanRec_->take();
    ASSERT_EQ(hw.size(), 2u);
    EXPECT_EQ(hw[0].rfind("hardware 0 {", 0), 0u) << hw[0];
    EXPECT_NE(hw[1].find("\"wifiHardVer\":\"ESP\""), std::string::npos) << hw[1];
    answerWith(1037, {{"errorCode", 8031}});
    lan_->getHardwareInfo();
    ASSERT_TRUE(eventually([&] { return lanRec_->calls.size() >= 2; }));
    EXPECT_EQ(lanRec_->take(), (V{"hardware 8031 {}", "legacyHardware {}"}));

    answerWith(1039, {{"errorCode", 0}});
    lan_->exitProductionTesting();
    ASSERT_TRUE(eventually([&] { return !lanRec_->calls.empty(); }));
    EXPECT_EQ(lanRec_->take(), V{"exitTesting 0"});

    // The answer to a write carries the caller's number.
    answerWith(1035, {{"errorCode", 0}, {"attrStatus", tev::Value::object()}});
    lan_->write(tev::Value(), 42);
    ASSERT_TRUE(eventually([&] { return lanRec_->calls.size() >= 2; }));
    EXPECT_EQ(lanRec_->take(), (V{"data 0 sn 42 {\"data\":{},\"alerts\":{},\"faults\":{}}",
                                 "legacyData 0 {\"data\":{\"cmd\":3},\"alerts\":[],\"faults\":[]}"}));
    EXPECT_EQ(lastRequest(1035)["data"], tev::Value::object());
}

// A sub-device's requests go out under its gateway's MAC and did: the subscription of its
// login names the sub-device ("subdid"), the custom information does not (it belongs to the
// gateway's binding).
TEST_F(DeviceObjectTest, SubDeviceLoginNamesItAndCustomInfoDoesNot) {
    TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
    flushLanes();
    tev::Value gateway = entry("AABBCCDDEE09", "gwDid", "online", true);
    gateway["type"] = "centralControl";
    push({{"cmd", 2001}, {"devices", {gateway}}});
    ASSERT_TRUE(eventually([] { return TevDeviceCache::devices().size() == 1; }));
    auto gw = std::dynamic_pointer_cast<TevWifiCentralControlDevice>(TevDeviceCache::devices().at(0));
    ASSERT_TRUE(gw);
    TevDeviceCache::pushEvents({{"mac", "AABBCCDDEE09"}, {"did", "gwDid"}},
                               {{"subdevices", {{{"subdid", "7"}, {"subProductKey", "subpk"},
                                                 {"subProductName", "灯"}, {"netStatus", "online"}}}}});
    ASSERT_EQ(gw->subDeviceList().size(), 1u);
    auto sub = gw->subDeviceList().at(0);
    auto rec = std::make_shared<DeviceRecorder>();
    sub->setDelegate(rec);

    answerWith(1041, {{"errorCode", 0}});
    const auto t0 = tev::clock::monoNow();
    const struct {
        const char* what;
        long cmd;
        std::function<void()> call;
        tev::Value fields;  // the request without "cmd" and "sn"
    } cases[] = {
        {"login", 1029, [&] { sub->login("uid", "secret-token"); },
         {{"mac", "AABBCCDDEE09"}, {"did", "gwDid"}, {"subdid", "7"}}},
        {"custom info", 1041, [&] { sub->setCustomInfo(std::string("客厅"), std::string("lamp")); },
         {{"did", "gwDid"}, {"remark", "客厅"}, {"alias", "lamp"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        auto got = fake_.waitRequest(c.cmd);
        ASSERT_TRUE(got.has_value());
        tev::Value fields = *got;
        EXPECT_EQ(fields["cmd"], c.cmd);
        fields.erase("cmd");
        fields.erase("sn");
        EXPECT_EQ(fields, c.fields);
    }
    // The login waits 30 s (a sub-device is not on the LAN) for its device to turn
    // controlled; let its wait run out once a worker has armed it.
    ASSERT_TRUE(sub->isLogining());
    advanceWhenArmed({t0 + 30s}, 31s);
    ASSERT_TRUE(eventually([&] { return !sub->isLogining(); }));
    flushLanes();
}

TEST(DeviceObjectNoChannelTest, RequestsBeforeTheHandshakeAreRefusedWith8002) {
    tev::test::useRunDataFolder();
    td::setMainThread();
    TevDeviceCache::resetForTests();
    TevDeviceCache::addDevices(tev::Value::array({entry("AA", "D1", "online", true)}));
    auto d = TevDeviceCache::devices().at(0);
    auto rec = std::make_shared<DeviceRecorder>();
    d->setDelegate(rec);
    d->getDeviceStatus();
    d->write(tev::Value{{"Switch", 1}}, 9);
    d->login("u", "t");
    d->disconnect();
    d->setSubscribe(true);
    d->getHardwareInfo();
    d->exitProductionTesting();
    d->setCustomInfo(std::string("r"), std::nullopt);
    EXPECT_EQ(rec->take(), (V{"data 8002 sn 0 {\"data\":{},\"alerts\":{},\"faults\":{}}",
                              "legacyData -49 {\"data\":{\"cmd\":3},\"alerts\":[],\"faults\":[]}",
                              "data 8002 sn 9 {\"data\":{},\"alerts\":{},\"faults\":{}}",
                              "legacyData -49 {\"data\":{\"cmd\":3},\"alerts\":[],\"faults\":[]}",
                              "login -49",
                              "disconnected -49",
                              "subscribe 8002 0",
                              "hardware 8002 {}",
                              "legacyHardware {}",
                              "exitTesting 8002",
                              "customInfo 8002 TEV_SDK_CLIENT_NOT_AUTHEN"}));
    // A released delegate receives nothing.
    d->getDeviceStatus();
    rec.reset();
    EXPECT_EQ(td::drainMain(), 1u);
}
