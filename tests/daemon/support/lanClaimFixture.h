#pragma once
// The real daemon on virtual time with fake purifiers: G, the purifier, and a stranger at its
// own address naming G's MAC and did. Shared by the suites of strangers on the LAN.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "entry/mainEntry.h"
#include "process/processLocalDevice.h"
#include "support/udpBacklog.h"
#include "support/textFile.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"
#include "support/wait.h"

namespace tevtest::lanclaim {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

inline constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";  // app/resources/data.json
inline constexpr const char* kStatus = "49003C05A003500101012C0102";
inline constexpr const char* kMac = "ACCF23000077";
inline constexpr const char* kDid = "d-ACCF23000077";
inline constexpr const char* kIp = "127.0.0.77";
inline constexpr const char* kStrangerIp = "127.0.0.78";
inline constexpr const char* kNewIp = "127.0.0.79";
// Another real product, whose file lays the data points out otherwise.
inline constexpr const char* kOtherPk = "0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e";

using tev::test::readFile;

using tev::test::count;

inline std::string field(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

// An online notice (the fixtures' own writer of the wire format).
inline std::string onlineNotice(const std::string& mac, const std::string& did, const std::string& pk = kPk) {
    const std::string payload = field(did) + field(mac) + field("V2.0") + field(pk) + std::string(8, '\0');
    const tevtest::Bytes p = tevtest::lanPacket(0x0005, tevtest::Bytes(payload.begin(), payload.end()));
    return std::string(p.begin(), p.end());
}

inline std::string hexOf(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
}

inline std::string junk(int n) {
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
        post(d);
        EXPECT_TRUE(tev::test::eventually([] { return waitingAt2415() == 0; }));
    }
    // Sends without waiting: the datagram may still wait when what follows arrives.
    void post(const std::string& d) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2415);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    }

private:
    int fd_ = -1;
};

// The daemon, its client and the fake purifiers; nothing announced yet.
class LanDaemonFixture : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.start();
        tevtest::storeProductFile(daemon_, kPk, TEV_SOURCE_DIR "/app/resources/data.json");
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    }
    void TearDown() override { EXPECT_EQ(daemon_.stop(), 0); }

    // The purifier G at `ip`.
    void addPurifier(const char* ip = kIp) {
        fleet_.cmd({{"op", "add"}, {"ip", ip}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
                    {"passcode", "PC1"}, {"status", kStatus}});
    }
    // A stranger at an address of its own naming G's MAC and did, taking any passcode at a
    // login and answering the passcode question with its own.
    void addStranger() {
        fleet_.cmd({{"op", "add"}, {"name", "stranger"}, {"ip", kStrangerIp}, {"mac", kMac}, {"did", kDid},
                    {"productKey", kPk}, {"passcode", "XPASS"}, {"anyPasscode", true}, {"status", kStatus}});
    }
    void announce(const char* name) { fleet_.cmd({{"op", "announce"}, {"name", name}}); }
    // What reached the stranger: connections, logins, passcode questions.
    int strangerContacts() {
        auto st = fleet_.stats("stranger");
        return st.value("connections", 0) + st.value("logins", 0) + st.value("passcodeReqs", 0);
    }
    // Logins that reached the stranger, and the passcodes they carried. Where the daemon holds
    // G's passcode the stranger is asked for its own first, and may be: it gives another one, so
    // nothing more goes to it.
    int strangerLogins() {
        auto st = fleet_.stats("stranger");
        return st.value("logins", 0) + static_cast<int>(st.value("loginPasscodes", json::array()).size());
    }

    json subscribe(const char* did = kDid) { return request(1029, did); }
    json unsubscribe(const char* did = kDid) { return request(1031, did); }
    json request(int cmd, const char* did) {
        client_.send(json{{"cmd", cmd}, {"sn", ++sn_}, {"mac", kMac}, {"did", did}});
        auto reply = client_.readCmd(cmd + 1, 30000);
        return reply ? *reply : json();
    }
    // The purifier's own session at `ip`, with its own did, answering (its keep-alive answered
    // within the keep-alive spacing).
    static bool inSessionAt(const char* ip) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == 2 && std::string(n->deviceInfo.did) == kDid &&
               std::string(n->ip) == ip && n->lastRecvTime + kLocalKeepAliveInterval >= TevWifiSDKLocalNow();
    }
    static bool inSession(TevDaemonState&) { return inSessionAt(kIp); }
    // Virtual seconds one at a time, until the purifier G (at `ip`) is in session there (true)
    // or `seconds` passed; `each` runs at every second (announcements of the hosts). A login G
    // has seen begin is waited for, so the second it began in does not run out meanwhile.
    bool secondsUntilSessionAt(const char* ip, int seconds, const std::function<void(int)>& each) {
        int connections = fleet_.count(kMac, "connections");
        for (int s = 1; s <= seconds; ++s) {
            clock_->advance(std::chrono::seconds(1));
            each(s);
            bool done = false;
            daemon_.onDaemon([&](TevDaemonState&) { done = inSessionAt(ip); });  // a pass of this second
            if (done) return true;
            const int now = fleet_.count(kMac, "connections");
            if (now > connections) {
                connections = now;
                if (daemon_.waitUntil([ip](TevDaemonState&) { return inSessionAt(ip); })) return true;
            }
        }
        return false;
    }
    // Sends a datagram from the purifier's own address and waits until the daemon handled it.
    void fromThePurifier(const std::string& datagram) {
        fleet_.cmd({{"op", "udpRaw"}, {"mac", kMac}, {"hex", hexOf(datagram)}});
        ASSERT_TRUE(tev::test::eventually([] { return waitingAt2415() == 0; }));
        daemon_.waitPasses(2);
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
    // The file of kOtherPk: the purifier's own with the power switch and the child lock
    // swapped, so a write encoded with it turns the purifier's child lock on.
    void writeOtherProductFile() {
        auto file = nlohmann::json::parse(std::ifstream(TEV_SOURCE_DIR "/app/resources/data.json"));
        file["product_key"] = kOtherPk;
        auto& attrs = file["entities"][0]["attrs"];
        nlohmann::json* power = nullptr;
        nlohmann::json* lock = nullptr;
        for (auto& a : attrs) {
            if (a["name"] == "Switch") power = &a;
            if (a["name"] == "Child_Security_Lock") lock = &a;
        }
        ASSERT_TRUE(power != nullptr && lock != nullptr);
        std::swap((*power)["position"], (*lock)["position"]);
        std::string path;
        daemon_.onDaemon([&](TevDaemonState&) { path = TevWifiSDKGetProductFilePath(kOtherPk); });
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << file.dump();
    }

    // Before everything else: the daemon's timers run on it from the start.
    tev::clock::ScopedVirtualClock clock_;
    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
    int sn_ = 10;
};

// ... with G announced, subscribed and logged in.
class LanClaimTest : public LanDaemonFixture {
protected:
    void SetUp() override {
        LanDaemonFixture::SetUp();
        addPurifier();
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
        ASSERT_EQ(subscribe().value("errorCode", -1), 0);
        clock_->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
        ASSERT_TRUE(daemon_.waitUntil(inSession));
        // The login's own list goes out a second later: none waits when a test begins.
        clock_->advance(std::chrono::seconds(1));
        ASSERT_TRUE(daemon_.waitUntil(
            [](TevDaemonState& st) { return !st.deviceListPushAll && st.deviceListPushTokens.empty(); }));
        while (client_.read(300)) {
        }
    }
};

// A stranger at its own address announcing G's MAC and did every second, accepting any login:
// when the session restarts (the client subscribes again) and when G restarts (its connection
// dropped, nothing listening for a few seconds), the login and its passcode go to G alone. G's
// session gave its passcode, so the daemon holds it: the stranger may be asked for its own,
// never logged in.
class LanStrangerTest : public LanClaimTest {
protected:
    void SetUp() override {
        LanClaimTest::SetUp();
        if (HasFatalFailure()) return;
        addStranger();
        for (int i = 0; i < 3; ++i) announce("stranger");
    }
    // G in session again within `seconds`, the stranger announcing every second meanwhile;
    // nothing reached the stranger.
    void expectGBackInSession(int seconds) {
        ASSERT_TRUE(secondsUntilSessionAt(kIp, seconds, [this](int) { announce("stranger"); })) << "G in session";
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
        EXPECT_EQ(strangerLogins(), 0) << "no login and no passcode reached the stranger";
    }
    // G switched off: its connection drops and nothing listens at its address.
    void switchOff() {
        fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            return n == nullptr || n->fd == 0;
        }));
    }
    // `seconds` virtual seconds, the stranger announcing every second.
    void strangerAnnouncesFor(int seconds) {
        for (int s = 1; s <= seconds; ++s) {
            clock_->advance(std::chrono::seconds(1));
            announce("stranger");
            daemon_.waitPasses(2);
        }
    }
    // G back at `ip` and announcing every two seconds, the stranger every second: G controlled
    // within 45 s and every write reaches it; the stranger had no login.
    void expectGBackAt(const char* ip) {
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        bool already = false;  // G may have given its passcode at its session's address already
        daemon_.onDaemon([&](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            already = n != nullptr && n->fd > 0 && n->deviceInfo.status == 2 && std::string(n->ip) == ip;
        });
        ASSERT_TRUE(already || secondsUntilSessionAt(ip, 45, [this](int s) {
            announce("stranger");
            if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        })) << "G controlled again within 45 s of its return";
        for (int i = 0; i < 3; ++i) {
            announce("stranger");
            ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
        }
        EXPECT_EQ(strangerLogins(), 0) << "no login and no passcode reached the stranger";
        EXPECT_EQ(fleet_.stats("stranger").value("business", 0), 0) << "no write reached the stranger";
    }
    // A login begun while G was frozen waits for an answer in vain; it ends first (its pause
    // after a failure is virtual).
    void waitForLoginsToEnd() {
        ASSERT_TRUE(tev::test::eventually([&] {
            bool running = false;
            daemon_.onDaemon([&](TevDaemonState&) { running = TevWifiSDKIsLoginThreadRunning(kMac); });
            if (running && clock_->sleepers() > 0) clock_->advance(std::chrono::seconds(1));
            return !running;
        }));
    }
};

}  // namespace tevtest::lanclaim
