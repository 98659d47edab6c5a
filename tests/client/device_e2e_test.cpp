// End to end on the local network: the real daemon, the real client (channel, message
// center, device cache, device objects) and two fake purifiers in the test's namespace.
#include <algorithm>

#include "support/LanE2EFixture.h"
#include "support/fake_purifier_client.h"

namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMac1 = "ACCF23000001";
constexpr const char* kMac2 = "ACCF23000002";

class LoginRecorder : public TevWifiDeviceDelegate {
public:
    void didLogin(const TevWifiDeviceRef&, int r) override { logins.push_back(r); }
    void didReceiveData(const TevWifiDeviceRef&, const TevError& e, const tev::Value& d, std::int64_t sn) override {
        data.push_back({{"form", "newer"}, {"code", e.code}, {"sn", sn}, {"data", d}});
    }
    void legacyDidReceiveData(const TevWifiDeviceRef&, const tev::Value& d, int result) override {
        data.push_back({{"form", "older"}, {"code", result}, {"data", d}});
    }
    std::vector<int> logins;
    std::vector<tev::Value> data;
};

// The report of the new state (cmd 4 in the older form, the switch on); an earlier report
// of the purifier's start state may arrive before it.
bool isReport(tev::Value older) {
    tev::Value d = older["data"]["data"];
    return d.value("cmd", 0) == 4 && d.contains("entity0") && d["entity0"].value("Switch", "") == "1";
}

class DeviceE2ETest : public tev::test::LanE2ETest {};

}  // namespace

TEST_F(DeviceE2ETest, ListLoginAndSwitchOff) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac1}, {"did", "did1"}, {"productKey", "pk1"},
               {"passcode", "PASS0001"}});
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kMac2}, {"did", "did2"}, {"productKey", "pk1"},
               {"passcode", "PASS0002"}});
    bool started = false;
    TevTCP::initWithNetStatus(2, kAppId, [&](bool ok) { started = ok; });
    ASSERT_TRUE(pumpUntil([] { return TevTCP::isInited(); }));

    // Both purifiers reach the client's device list with their status.
    ASSERT_TRUE(pumpUntil([] {
        auto a = device(kMac1), b = device(kMac2);
        return a && b && a->netStatus() == TevDeviceOnline && b->netStatus() == TevDeviceOnline;
    }));
    auto d1 = device(kMac1);
    EXPECT_EQ(d1->did(), "did1");
    EXPECT_TRUE(d1->isLAN());
    EXPECT_EQ(d1->productKey(), "pk1");
    EXPECT_EQ(d1->ipAddress(), "127.0.0.2");
    EXPECT_TRUE(d1->isProductDefined());
    EXPECT_FALSE(d1->productName().empty());

    // The compatibility login subscribes it; the status push makes it controlled.
    auto rec = std::make_shared<LoginRecorder>();
    d1->setDelegate(rec);
    d1->login("uid", "token");
    ASSERT_TRUE(loginAnswered([&] { return !rec->logins.empty(); }));
    EXPECT_EQ(rec->logins, std::vector<int>{0});
    EXPECT_EQ(d1->netStatus(), TevDeviceControlled);
    EXPECT_TRUE(pumpUntil([&] { return fleet.count(kMac1, "logins") == 1; }, 5));

    // A legacy write reaches the purifier as the exact control payload; its report comes
    // back in both forms, the newer first.
    // Status record: Switch on and fan speed 2, sensitivity 3, filter 80 %, air quality 1,
    // model 5, the filter alert and the dust-sensor fault.
    fleet.cmd({{"op", "set"}, {"mac", kMac1}, {"status", "41000000000350010500000102"}});
    rec->data.clear();
    d1->write(tev::Value{{"cmd", 1}, {"entity0", {{"Switch", 1}}}});
    // Action 01, flags 00 01 (attribute 0), writable bits 01, six writable bytes 0.
    EXPECT_TRUE(pumpUntil([&] { return fleet.stats(kMac1).value("lastBusiness", "") == "01000101000000000000"; }, 20))
        << fleet.stats(kMac1).dump();
    // The purifier reports its new state by itself.
    fleet.cmd({{"op", "report"}, {"mac", kMac1}});
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(rec->data.begin(), rec->data.end(),
                           [](tev::Value c) { return c["form"] == "older" && isReport(c); });
    }, 20));
    std::size_t older = 0;
    while (!(rec->data[older]["form"] == "older" && isReport(rec->data[older]))) ++older;
    ASSERT_GE(older, 1u);
    tev::Value newer = rec->data[older - 1];
    ASSERT_EQ(newer["form"], "newer");
    EXPECT_EQ(newer["code"], 0);
    EXPECT_EQ(newer["sn"], 0);
    tev::Value nd = newer["data"];
    EXPECT_EQ(nd["data"]["Switch"], true) << tev::Value(rec->data).dump();
    EXPECT_EQ(nd["data"]["Wind_Velocity"], 2);
    EXPECT_EQ(nd["data"]["Filter_Life"], 80);
    EXPECT_EQ(nd["data"]["Air_Quality"], 1);
    EXPECT_EQ(nd["alerts"], (tev::Value{{"Alert_Filter_Life", true}}));
    EXPECT_EQ(nd["faults"]["Fault_Dust_Sensor"], true);
    EXPECT_EQ(nd["faults"]["Fault_Motor"], false);
    tev::Value od = rec->data[older];
    EXPECT_EQ(od["code"], 0);
    EXPECT_EQ(od["data"]["data"]["entity0"]["Switch"], "1");
    EXPECT_EQ(od["data"]["data"]["entity0"]["Filter_Life"], "80");
    EXPECT_EQ(od["data"]["data"]["entity0"]["Wind_Velocity"], 2);
    EXPECT_TRUE(od["data"]["alerts"].is_array());
    EXPECT_EQ(od["data"]["alerts"].size(), 1u);
    EXPECT_EQ(od["data"]["faults"].size(), 3u);

    // The second purifier is switched off: it leaves the list and its object turns unavailable.
    fleet.cmd({{"op", "remove"}, {"mac", kMac2}});
    ASSERT_TRUE(pumpUntil([] { return device(kMac2)->netStatus() == TevDeviceUnavailable; }, 120));
    EXPECT_EQ(device(kMac1)->netStatus(), TevDeviceControlled);
    EXPECT_EQ(TevDeviceCache::devices().size(), 2u);
}

// The LAN purifier logged in once, its delegate recording the logins.
#define TEV_LOGGED_IN_PURIFIER(fleet, d1, rec)                                                              \
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);                                                      \
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac1}, {"did", "did1"}, {"productKey", "pk1"}, \
               {"passcode", "PASS0001"}});                                                                   \
    TevTCP::initWithNetStatus(2, kAppId, [](bool) {});                                                       \
    ASSERT_TRUE(pumpUntil([] { return TevTCP::isInited(); }));                                               \
    ASSERT_TRUE(pumpUntil([] { return device(kMac1) && device(kMac1)->netStatus() == TevDeviceOnline; }));   \
    auto d1 = device(kMac1);                                                                                 \
    auto rec = std::make_shared<LoginRecorder>();                                                            \
    d1->setDelegate(rec);                                                                                    \
    d1->login("uid", "token");                                                                               \
    ASSERT_TRUE(loginAnswered([&] { return !rec->logins.empty(); }));                                        \
    ASSERT_EQ(rec->logins, std::vector<int>{0})

// Waits on real time (the virtual clock stands still), up to 30 s.
template <typename Cond>
bool onRealTime(Cond cond) {
    for (int i = 0; i < 30 * 200; ++i) {
        td::drainMain();
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// Open, back, open again: the user's own release (1031) is followed by the daemon's list
// that says online, and the next login's status change to controlled ends the login at
// once, round after round. Nothing else may end it: the login's own wait runs on virtual
// time, which stands still meanwhile.
TEST_F(DeviceE2ETest, ALoginAfterTheUsersOwnReleaseIsAnsweredByItsStatusChange) {
    TEV_LOGGED_IN_PURIFIER(fleet, d1, rec);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        d1->disconnect();
        // The daemon's list that follows it comes on its own clock; no login waits yet.
        ASSERT_TRUE(pumpUntil([&] { return d1->netStatus() == TevDeviceOnline; }))
            << "the daemon's list after the release";
        rec->logins.clear();
        // The daemon tries a record's login at most once a second: the user taps a second on.
        vc_->advance(std::chrono::seconds(1));
        d1->login("uid", "token");
        ASSERT_TRUE(onRealTime([&] { return !rec->logins.empty(); })) << "told only when its wait runs out";
        EXPECT_EQ(rec->logins, std::vector<int>{0});
        EXPECT_EQ(d1->netStatus(), TevDeviceControlled);
    }
}

// A login the moment after the user's own release, before the daemon's list tells what the
// release did: the device still reads controlled here while the daemon may be letting it
// go or may still hold it. The login asks the daemon either way and is answered by its
// word at once (its own wait stands still on virtual time), and a write after it is
// answered, never refused as unsubscribed.
TEST_F(DeviceE2ETest, ALoginRightAfterTheUsersOwnReleaseSubscribesAgain) {
    TEV_LOGGED_IN_PURIFIER(fleet, d1, rec);
    // The gap between the release and the login: none, or a few passes of the daemon's loop
    // (its session may be closing then).
    std::int64_t sn = 100;
    for (auto gap : {0ms, 0ms, 20ms, 0ms, 50ms, 0ms}) {
        SCOPED_TRACE("gap " + std::to_string(gap.count()) + " ms");
        rec->logins.clear();
        rec->data.clear();
        d1->disconnect();
        if (gap > 0ms) std::this_thread::sleep_for(gap);
        d1->login("uid", "token");
        // A session the daemon closed meanwhile is logged in again at its next second; the
        // login's own wait is ten times that.
        vc_->advance(1100ms);
        ASSERT_TRUE(onRealTime([&] { return !rec->logins.empty(); })) << "told only when its wait runs out";
        EXPECT_EQ(rec->logins, std::vector<int>{0});
        ASSERT_TRUE(onRealTime([&] { return d1->netStatus() == TevDeviceControlled; }));
        ++sn;
        rec->data.clear();
        d1->write(tev::Value{{"Switch", 1}}, sn);
        ASSERT_TRUE(onRealTime([&] {
            return std::any_of(rec->data.begin(), rec->data.end(),
                               [&](tev::Value c) { return c["form"] == "newer" && c["sn"] == sn; });
        })) << "no answer to the write";
        for (const auto& c : rec->data) {
            if (c["form"] == "newer" && c["sn"] == sn) {
                EXPECT_EQ(c["code"], 0) << c.dump();
            }
        }
    }
}
