// A contest the passcode cannot settle, settled by the link-layer address: G (bound, its
// passcode the cloud's) and a relaying stranger X (it gives G's passcode when asked) in network
// namespaces of their own, each joined to the daemon's by a veth pair whose far end has its
// hardware address set (G's the MAC it names, X's its own). After its own connection the daemon
// reads the neighbour table: the address behind which the MAC stands wins, at an app start, after
// a freeze and after a 40-s absence; X gets no write once G is back. Virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <unistd.h>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "entry/mainEntry.h"
#include "process/processLocalDevice.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/wait.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kStatus = "49003C05A003500101012C0102";
constexpr const char* kMac = "ACCF23000077";
constexpr const char* kDid = "d-ACCF23000077";
constexpr const char* kGIp = "10.77.1.2";
constexpr const char* kXIp = "10.77.2.2";
const std::string kAppID(32, 'c');
const std::string kUid = "uid-link-7";
const std::string kToken = "tok-LINK-7";

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace `ns` joined to ours by a veth pair: ours `near` at nearIp/24, its eth0 at farIp with
// the hardware address hw.
bool joinHost(const std::string& ns, const std::string& near, const std::string& nearIp, const std::string& farIp,
              const std::string& hw) {
    return run("ip netns add " + ns) && run("ip link add " + near + " type veth peer name eth0 netns " + ns) &&
           run("ip netns exec " + ns + " ip link set eth0 address " + hw) &&
           run("ip addr add " + nearIp + "/24 dev " + near) && run("ip link set " + near + " up") &&
           run("ip netns exec " + ns + " ip addr add " + farIp + "/24 dev eth0") &&
           run("ip netns exec " + ns + " ip link set eth0 up") && run("ip netns exec " + ns + " ip link set lo up");
}

// Named namespaces live in one folder for the whole machine: the names carry the process id, so
// runs side by side (and one that died before its clean-up) do not meet.
const std::string kGNs = "tevlg" + std::to_string(getpid());
const std::string kXNs = "tevlx" + std::to_string(getpid());

struct Hosts {
    Hosts() {
        run("ip netns del " + kGNs);
        run("ip netns del " + kXNs);
        ok = joinHost(kGNs, "vlinkg", "10.77.1.1", kGIp, "ac:cf:23:00:00:77") &&
             joinHost(kXNs, "vlinkx", "10.77.2.1", kXIp, "02:00:00:77:02:02");
    }
    ~Hosts() {
        run("ip link del vlinkg");
        run("ip link del vlinkx");
        run("ip netns del " + kGNs);
        run("ip netns del " + kXNs);
    }
    bool ok = false;
};

class LanLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hosts_.ok) << "the hosts' namespaces";
        g_.emplace(TEV_SOURCE_DIR, kGNs);
        x_.emplace(TEV_SOURCE_DIR, kXNs);
        daemon_.start({"-internetReachable", "true", "-netFree", "true"});
        tevtest::storeProductFile(daemon_, kPk, TEV_SOURCE_DIR "/app/resources/data.json");
        ASSERT_NO_FATAL_FAILURE(tevtest::handshakeAsUser(client_, kUid, kToken, kAppID));
        tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, "m2m.tev.test", 1883, 1, "PC1"});
        addG();
        x_->cmd({{"op", "add"}, {"name", "relay"}, {"ip", kXIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
                 {"passcode", "PC1"}, {"stranger", true}, {"status", kStatus}, {"sn", false}});
    }
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }
    void addG() {
        g_->cmd({{"op", "add"}, {"ip", kGIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk}, {"passcode", "PC1"},
                 {"status", kStatus}, {"sn", false}});
    }
    void announceG() { g_->cmd({{"op", "announce"}, {"mac", kMac}, {"to", "10.77.1.1"}}); }
    void announceX() { x_->cmd({{"op", "announce"}, {"name", "relay"}, {"to", "10.77.2.1"}}); }
    static bool sessionAt(const char* ip) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == DeviceStatusControlled && std::string(n->ip) == ip;
    }
    // A virtual second: `each` runs, and the loop passes twice.
    void tick(const std::function<void()>& each) {
        clock_->advance(std::chrono::seconds(1));
        each();
        daemon_.waitPasses(2);
    }
    // A virtual second, then the pass's logins end (a worker waiting for an answer is let go by
    // moving the clock on).
    void second(const std::function<void()>& each) {
        tick(each);
        ASSERT_TRUE(tev::test::eventually([&] {
            bool running = true;
            daemon_.onDaemon([&](TevDaemonState&) { running = TevWifiSDKIsLoginThreadRunning(kMac); });
            if (running && clock_->sleepers() > 0) clock_->advance(std::chrono::seconds(1));
            return !running;
        }));
        daemon_.waitPasses(2);
    }
    // Seconds until G is in session at its own address (true), both announcing.
    bool secondsUntilG(int seconds) {
        for (int s = 1; s <= seconds; ++s) {
            second([&] {
                announceX();
                if (s % 2 == 1) announceG();
            });
            bool at = false;
            daemon_.onDaemon([&](TevDaemonState&) { at = sessionAt(kGIp); });
            if (at) return true;
        }
        return false;
    }
    int xWrites() { return x_->stats("relay").value("business", 0); }
    // A write answered 0 that reaches G on its LAN session.
    void writeReachesG(int value) {
        const int before = g_->count(kMac, "business");
        client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", value % 2 == 0}}}});
        for (;;) {
            auto r = client_.readCmd(1036, 30000);
            ASSERT_TRUE(r);
            if (r->value("sn", -1) != sn_) continue;
            ASSERT_EQ(r->value("errorCode", -1), 0) << r->dump();
            break;
        }
        EXPECT_TRUE(tev::test::eventually([&] { return g_->count(kMac, "business") == before + 1; }));
    }
    // G controlled at its address, writes reach it, none reaches X.
    void expectGWins(const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(secondsUntilG(12)) << "G, whose hardware address is the MAC, wins";
        const int xBefore = xWrites();
        for (int i = 0; i < 3; ++i) {
            announceX();
            ASSERT_NO_FATAL_FAILURE(writeReachesG(i));
        }
        EXPECT_EQ(xWrites(), xBefore) << "no write reached the relay";
        EXPECT_EQ(x_->stats("relay").value("logins", 0), xLoginsAllowed_) << "the relay was logged in";
    }

    Hosts hosts_;
    tev::clock::ScopedVirtualClock clock_;
    std::optional<tev::test::FakePurifierFleet> g_, x_;
    DaemonRunner daemon_;
    ChannelClient client_;
    int sn_ = 10;
    int xLoginsAllowed_ = 0;
};

TEST_F(LanLinkTest, ThePurifiersHardwareAddressWinsAnAppStartAFreezeAndA40sAbsence) {
    // The app start: the relay answers first, G a moment later; both give the cloud's passcode.
    announceX();
    announceG();
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}});
    ASSERT_NO_FATAL_FAILURE(expectGWins("an app start"));

    // A freeze of 16 s (its session closes for silence), the relay naming G every second.
    g_->cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}, {"answerDiscovery", false}});
    for (int s = 0; s < 16; ++s) tick([&] { announceX(); });
    g_->cmd({{"op", "set"}, {"mac", kMac}, {"silent", false}, {"answerDiscovery", true}});
    ASSERT_NO_FATAL_FAILURE(expectGWins("a freeze"));

    // Away 40 s: the relay, alone, is taken (a sole address is not refused for its hardware
    // address); G back is asked, gives the passcode too, and wins by its hardware address.
    g_->cmd({{"op", "remove"}, {"mac", kMac}});
    for (int s = 0; s < 40; ++s) tick([&] { announceX(); });
    xLoginsAllowed_ = x_->stats("relay").value("logins", 0);
    addG();
    ASSERT_NO_FATAL_FAILURE(expectGWins("a 40-s absence"));
}

}  // namespace
