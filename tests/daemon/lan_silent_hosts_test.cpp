// Hosts that name a bound purifier and then say nothing, or a host forging a fresh source on
// every datagram, cannot starve its proof: against the real daemon on virtual time, G's passcode
// the cloud's, every host on loopback. The addresses naming a MAC are asked side by side, each on
// its own deadline; one silent when asked (or whose connection fails) holds no proof back and is
// the first to give its slot up; the last session's address is taken back whatever the
// newcomers. G is controlled within 10 s of its first answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "process/processLocalDevice.h"
#include "support/lanClaimFixture.h"

namespace {

using namespace tevtest::lanclaim;

const std::string kAppID(32, 'c');
const std::string kUid = "uid-silent-7";
const std::string kToken = "tok-SILENT-7";

class LanSilentHostsTest : public LanDaemonFixture {
protected:
    void SetUp() override {
        daemon_.start({"-internetReachable", "true", "-netFree", "true"});
        tevtest::storeProductFile(daemon_, kPk, TEV_SOURCE_DIR "/app/resources/data.json");
        ASSERT_NO_FATAL_FAILURE(tevtest::handshakeAsUser(client_, kUid, kToken, kAppID));
        tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, "m2m.tev.test", 1883, 1, "PC1"});
    }
    // Hosts at addresses of their own naming G's MAC and did: they accept a connection and never
    // answer on it.
    void addSilentHosts(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "silent" + std::to_string(i);
            const std::string ip = "127.0.1." + std::to_string(10 + i);
            fleet_.cmd({{"op", "add"}, {"name", name}, {"ip", ip}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
                        {"passcode", "PC1"}, {"stranger", true}, {"silent", true}, {"status", kStatus}});
            silent_.push_back(name);
        }
    }
    void silentAnnounce() {
        for (const std::string& n : silent_) announce(n.c_str());
    }
    int silentStat(const char* key) {
        int n = 0;
        for (const std::string& s : silent_) n += fleet_.stats(s).value(key, 0);
        return n;
    }
    // Four datagrams naming G, each from a source of its own, none of which has a host.
    void forge() {
        for (int i = 0; i < 4; ++i) {
            const std::string ip = "127.0.2." + std::to_string(10 + forged_++ % 240);
            LanHost(ip.c_str()).send(onlineNotice(kMac, kDid));
        }
    }
    // G subscribed and controlled at its address, the rest quiet.
    void controlG() {
        addPurifier();
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
        client_.send(json{{"cmd", 1029}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}});
        ASSERT_TRUE(secondsUntilSessionAt(kIp, 10, [this](int) { fleet_.cmd({{"op", "announce"}, {"mac", kMac}}); }));
    }
    // G switched off: its connection drops and nothing listens at its address.
    void switchOff() {
        fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            return n == nullptr || n->fd == 0;
        }));
    }
    void secondsOf(int seconds, const std::function<void()>& each) {
        for (int s = 0; s < seconds; ++s) {
            clock_->advance(std::chrono::seconds(1));
            each();
            daemon_.waitPasses(2);
        }
    }
    // G answering again (the others first in every second): controlled within 10 s, and its
    // writes reach it.
    void expectGControlledWithin10s(const std::function<void()>& others) {
        int seconds = 0;
        ASSERT_TRUE(secondsUntilSessionAt(kIp, 10, [&](int s) {
            seconds = s;
            others();
            fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        })) << "G controlled within 10 s of its first answer";
        RecordProperty("secondsToControl", seconds);
        std::printf("G controlled %d virtual s after its first answer\n", seconds);
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
    }

    std::vector<std::string> silent_;
    int forged_ = 0;
};

// An app start: G answers among 100 silent hosts, first or after all of them, in every
// discovery. Each was asked in turn, one answer deadline each, before G's proof could stand;
// with G last, the hosts ahead of it filled the book and G was never asked.
class LanSilentHostsAtStartTest : public LanSilentHostsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LanSilentHostsAtStartTest, SilentHostsHeardBesideThePurifierAtAnAppStartCostOneDeadlineTogether) {
    const bool gFirst = GetParam();
    const auto discovery = [&] {
        if (gFirst) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        silentAnnounce();
        if (!gFirst) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    };
    addPurifier();
    addSilentHosts(100);
    discovery();
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}});
    int seconds = 0;
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 10, [&](int s) {
        seconds = s;
        discovery();
    })) << "G controlled within 10 s of its first answer";
    RecordProperty("secondsToControl", seconds);
    std::printf("G controlled %d virtual s after its first answer\n", seconds);
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
    EXPECT_GE(silentStat("connections"), 2) << "the silent hosts were connected to";
    EXPECT_EQ(silentStat("business"), 0) << "no write reached a silent host";
    EXPECT_EQ(silentStat("logins"), 0);
}

INSTANTIATE_TEST_SUITE_P(GFirstOrLast, LanSilentHostsAtStartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "PurifierFirst" : "PurifierLast");
                         });

// G in session, then away 40 s while 100 silent hosts name it every second (or a forger sends
// four datagrams a second, each from a fresh source); G back at its address is taken into the
// book, asked beside the others and controlled.
TEST_F(LanSilentHostsTest, ThePurifierBackAmongSilentHostsOrForgedSourcesIsControlledWithin10s) {
    const struct {
        const char* name;
        int silentHosts;
        bool forger;
    } cases[] = {
        {"100 silent hosts", 100, false},
        {"a forger, four fresh sources a second", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(controlG());
        addSilentHosts(c.silentHosts);
        const auto others = [&] {
            silentAnnounce();
            if (c.forger) forge();
        };
        ASSERT_NO_FATAL_FAILURE(switchOff());
        secondsOf(40, others);
        addPurifier();
        ASSERT_NO_FATAL_FAILURE(expectGControlledWithin10s(others));
        if (c.silentHosts > 0) {
            EXPECT_GE(silentStat("connections"), 4) << "the silent hosts were connected to";
            EXPECT_EQ(silentStat("business"), 0) << "no write reached a silent host";
        }
        // The next case starts afresh.
        for (const std::string& n : silent_) fleet_.cmd({{"op", "remove"}, {"name", n}});
        silent_.clear();
        ASSERT_NO_FATAL_FAILURE(switchOff());
        client_.send(json{{"cmd", 1031}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}});
        secondsOf(35, [] {});
    }
}

}  // namespace
