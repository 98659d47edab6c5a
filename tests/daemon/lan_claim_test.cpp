// Strangers on the LAN claiming a purifier in session, against the real daemon on virtual
// time: an online notice naming its MAC with another did, a stranger announcing its MAC and
// did from an address of its own, junk from the session's own address. The session is the
// purifier's own connection: it stays, the user's writes reach the purifier, and what the
// strangers send is charged to the pool of unknown senders, never to the purifier's budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "support/udpBacklog.h"
#include "support/textFile.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"
#include "support/wait.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";  // app/resources/data.json
constexpr const char* kStatus = "49003C05A003500101012C0102";
constexpr const char* kMac = "ACCF23000077";
constexpr const char* kDid = "d-ACCF23000077";
constexpr const char* kIp = "127.0.0.77";
constexpr const char* kStrangerIp = "127.0.0.78";

using tev::test::readFile;

using tev::test::count;

std::string field(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

// An online notice (the fixtures' own writer of the wire format).
std::string onlineNotice(const std::string& mac, const std::string& did) {
    const std::string payload = field(did) + field(mac) + field("V2.0") + field(kPk) + std::string(8, '\0');
    const tevtest::Bytes p = tevtest::lanPacket(0x0005, tevtest::Bytes(payload.begin(), payload.end()));
    return std::string(p.begin(), p.end());
}

std::string junk(int n) {
    std::string j(4096, '\0');
    for (std::size_t i = 0; i < j.size(); ++i) j[i] = static_cast<char>((n * 131 + i * 7) & 0xFF);
    return j;
}

using tev::test::waitingAt2415;

// A host on the LAN sending datagrams to the daemon's device port from `ip`.
class LanHost {
public:
    explicit LanHost(const char* ip) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(ip);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~LanHost() { ::close(fd_); }
    // Sends and waits until the daemon has taken it from its socket.
    void send(const std::string& d) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2415);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
        EXPECT_TRUE(tev::test::eventually([] { return waitingAt2415() == 0; }));
    }

private:
    int fd_ = -1;
};

class LanClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.start();
        tevtest::storeProductFile(daemon_, kPk, TEV_SOURCE_DIR "/app/resources/data.json");
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
        fleet_.cmd({{"op", "add"}, {"ip", kIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
                    {"passcode", "PC1"}, {"status", kStatus}});
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
        ASSERT_EQ(subscribe().value("errorCode", -1), 0);
        clock_->advance(std::chrono::seconds(1));  // the login waits for a new second
        ASSERT_TRUE(daemon_.waitUntil(inSession));
        while (client_.read(300)) {
        }
    }
    void TearDown() override { EXPECT_EQ(daemon_.stop(), 0); }

    json subscribe() {
        client_.send(json{{"cmd", 1029}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}});
        auto reply = client_.readCmd(1030, 30000);
        return reply ? *reply : json();
    }
    // The purifier's own session, with its own did and address, answering.
    static bool inSession(TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == 2 && std::string(n->deviceInfo.did) == kDid &&
               std::string(n->ip) == kIp && n->lastRecvTime >= TevWifiSDKLocalNow();
    }
    int writesReceived() { return fleet_.count(kMac, "business") + fleet_.count(kMac, "businessSN"); }
    // A write of the client's: answered 0 and received by the purifier.
    void writeReachesThePurifier(int value) {
        const int before = writesReceived();
        client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", value % 2 == 0}}}});
        auto reply = client_.readCmd(1036, 30000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("errorCode", -1), 0) << reply->dump();
        EXPECT_TRUE(tev::test::eventually([&] { return writesReceived() == before + 1; }));
    }
    // Five seconds at a time: the keep-alive of each step is answered.
    void keepAliveFor(int seconds) {
        for (int s = 0; s < seconds; s += 5) {
            clock_->advance(std::chrono::seconds(5));
            ASSERT_TRUE(daemon_.waitUntil(inSession)) << "the purifier's session";
        }
    }
    std::string sysPath() { return daemon_.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys"; }

    // Before everything else: the daemon's timers run on it from the start.
    tev::clock::ScopedVirtualClock clock_;
    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
    int sn_ = 10;
};

// The purifier's MAC is in its own broadcasts: a notice naming it with another did, once or
// every two seconds, from any other address, neither ends the session nor re-keys or moves the
// record, and every write of the client reaches the purifier.
TEST_F(LanClaimTest, AnotherDidFromAnotherAddressLeavesTheSessionAndWritesReachThePurifier) {
    LanHost stranger(kStrangerIp);
    for (int i = 0; i < 8; ++i) {
        stranger.send(onlineNotice(kMac, "d-STRANGER" + std::to_string(i % 2)));
        ASSERT_NO_FATAL_FAILURE(keepAliveFor(5)) << "notice " << i;
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
    }
    daemon_.onDaemon([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->subscriberCount, 1u);
        EXPECT_STRNE(n->deviceInfo.passcode, "");
    });
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1) << "one session all along";
}

// The record of a module reset from its own address loses its count with its old did; back
// at the did the client holds (and subscribes again, answered 0), the daemon logs in to it.
TEST_F(LanClaimTest, AResubscribeAfterTheRecordLostItsCountBringsControlBack) {
    const int loginsBefore = fleet_.count(kMac, "logins");
    const std::string reset = onlineNotice(kMac, "d-RESET");
    std::string hex;
    for (unsigned char c : reset) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    // The notice first, from the session's own address, then the drop: a drop first would have
    // the daemon log in again (the count still held) while the notice is on its way.
    fleet_.cmd({{"op", "udpRaw"}, {"mac", kMac}, {"hex", hex}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && std::string(n->deviceInfo.did) == "d-RESET";
    }));
    fleet_.cmd({{"op", "closeSessions"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd == 0 && std::string(n->deviceInfo.did) == "d-RESET" && n->subscriberCount == 0;
    })) << "reset: the subscription names the old did";

    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && std::string(n->deviceInfo.did) == kDid;
    }));
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    // The login may come with the announcement or after the subscription, a pass or a second
    // later: time moves on until the session is there.
    bool controlled = false;
    for (int s = 0; s < 30 && !controlled; ++s) {
        clock_->advance(std::chrono::seconds(1));
        controlled = daemon_.waitUntil(
            [](TevDaemonState&) {
                auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
                return n != nullptr && n->fd > 0 && n->deviceInfo.status == 2 &&
                       std::string(n->deviceInfo.did) == kDid && std::string(n->ip) == kIp;
            },
            2000);
    }
    ASSERT_TRUE(controlled) << "a subscription answered 0 is held: the daemon logs in";
    ASSERT_NO_FATAL_FAILURE(keepAliveFor(5));
    EXPECT_GT(fleet_.count(kMac, "logins"), loginsBefore);
    // The client's list says so (the push itself may have come before the subscription's answer).
    client_.send(json{{"cmd", 1015}, {"sn", ++sn_}});
    auto list = client_.readCmd(1016, 30000);
    ASSERT_TRUE(list);
    std::string status;
    for (const auto& d : list->value("devices", json::array())) {
        if (d.value("mac", "") == kMac) status = d.value("netStatus", "");
    }
    EXPECT_EQ(status, "controlled") << list->dump();
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(1));
}

// A minute of 4 KiB junk, from a stranger that also claims the purifier's MAC and did from its
// own address, or from the session's own address: every keep-alive and report line of the
// purifier is written, the junk is the pool's (summarised as unknown senders'), and no device
// budget ran out.
TEST_F(LanClaimTest, AClaimedSessionAndJunkFromItsAddressLeaveThePurifiersLinesWhole) {
    const struct {
        const char* name;
        const char* from;
        bool claims;
    } cases[] = {
        {"a stranger claiming the session from its own address", kStrangerIp, true},
        {"junk from the session's own address", kIp, false},
    };
    const std::string sys = sysPath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanHost stranger(c.from);
        ASSERT_NO_FATAL_FAILURE(keepAliveFor(10));  // a window of its own for each case
        const std::size_t sysBefore = readFile(sys).size();
        const int keepAlivesBefore = fleet_.count(kMac, "keepAlives");
        constexpr int kWindows = 6, kJunkPerWindow = 20, kReportsPerWindow = 3;
        for (int w = 0; w < kWindows; ++w) {
            for (int i = 0; i < kJunkPerWindow; ++i) {
                if (c.claims && i % 5 == 0) stranger.send(onlineNotice(kMac, kDid));
                stranger.send(junk(w * kJunkPerWindow + i));
            }
            for (int r = 0; r < kReportsPerWindow; ++r) fleet_.cmd({{"op", "report"}, {"mac", kMac}});
            ASSERT_NO_FATAL_FAILURE(keepAliveFor(10)) << "window " << w;
        }
        // A report frame of this status is 22 bytes; nothing else the purifier sends is.
        const std::string reportLine = "recv 22 bytes data from deviceFd";
        EXPECT_TRUE(tev::test::eventually([&] {
            return count(readFile(sys).substr(sysBefore), reportLine) == static_cast<std::size_t>(kWindows * kReportsPerWindow);
        })) << "every report line";
        // The last answer may still be on its way: a report also keeps the session fresh.
        const std::size_t keepAlives = static_cast<std::size_t>(fleet_.count(kMac, "keepAlives") - keepAlivesBefore);
        const std::string keepAliveLine = std::string("keepalive with device<MAC:") + kMac;
        EXPECT_TRUE(tev::test::eventually([&] { return count(readFile(sys).substr(sysBefore), keepAliveLine) >= keepAlives; }))
            << "every keep-alive line: " << count(readFile(sys).substr(sysBefore), keepAliveLine) << " of " << keepAlives;
        const std::string text = readFile(sys).substr(sysBefore);
        EXPECT_NE(text.find("of unknown senders within 10 s"), std::string::npos) << "the junk is the pool's";
        EXPECT_EQ(text.find("of one device within"), std::string::npos) << "no device paid for it";
        daemon_.onDaemon([](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            ASSERT_NE(n, nullptr);
            EXPECT_STREQ(n->ip, kIp) << "the record keeps the session's address";
        });
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    }
}

}  // namespace
