// Strangers on the LAN claiming a purifier, against the real daemon on virtual time: an
// online notice naming its MAC with another did or product, from any address the session's
// own included, a stranger announcing its MAC and did from an address of its own, junk from
// the session's own address. The session is the purifier's own connection: it stays, the
// user's writes reach the purifier, and what the strangers send is charged to the pool of
// unknown senders, never to the purifier's budget. Out of session, a login and its passcode go
// only where the purifier was heard.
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
constexpr const char* kNewIp = "127.0.0.79";
// Another real product, whose file lays the data points out otherwise.
constexpr const char* kOtherPk = "0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e";

using tev::test::readFile;

using tev::test::count;

std::string field(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

// An online notice (the fixtures' own writer of the wire format).
std::string onlineNotice(const std::string& mac, const std::string& did, const std::string& pk = kPk) {
    const std::string payload = field(did) + field(mac) + field("V2.0") + field(pk) + std::string(8, '\0');
    const tevtest::Bytes p = tevtest::lanPacket(0x0005, tevtest::Bytes(payload.begin(), payload.end()));
    return std::string(p.begin(), p.end());
}

std::string hexOf(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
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
    // The purifier's own session at `ip`, with its own did, answering.
    static bool inSessionAt(const char* ip) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == 2 && std::string(n->deviceInfo.did) == kDid &&
               std::string(n->ip) == ip && n->lastRecvTime >= TevWifiSDKLocalNow();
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

// ... where the daemon has heard nothing yet.
class LanAddressTest : public LanDaemonFixture {};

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

// A notice from the session's own address, with another did or another real product's key:
// the session, its secret, product and subscriber stay, it causes no list, and the user's
// writes reach the purifier encoded with its own product's file.
TEST_F(LanClaimTest, ANoticeFromTheSessionsOwnAddressChangesNothing) {
    writeOtherProductFile();
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    const std::string ownEncoding = fleet_.stats(kMac).value("lastBusiness", "");
    ASSERT_FALSE(ownEncoding.empty());
    const struct {
        const char* name;
        std::string notice;
    } cases[] = {
        {"another did", onlineNotice(kMac, "d-OTHER")},
        {"another product's key", onlineNotice(kMac, kDid, kOtherPk)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = 0;
        daemon_.onDaemon([&](TevDaemonState&) { fd = TevWifiSDKGetLocalDeviceByMAC(kMac)->fd; });
        while (client_.read(100)) {
        }
        ASSERT_NO_FATAL_FAILURE(fromThePurifier(c.notice));
        daemon_.onDaemon([&](TevDaemonState& st) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->fd, fd) << "the same session";
            EXPECT_EQ(n->deviceInfo.status, 2);
            EXPECT_STREQ(n->deviceInfo.did, kDid);
            EXPECT_STREQ(n->deviceInfo.productKey, kPk);
            EXPECT_STREQ(n->deviceInfo.passcode, "PC1");
            EXPECT_EQ(n->subscriberCount, 1u);
            EXPECT_STREQ(n->ip, kIp);
            EXPECT_FALSE(st.deviceListPushAll || !st.deviceListPushTokens.empty()) << "a list waits";
        });
        while (auto frame = client_.read(300)) EXPECT_NE(frame->value("cmd", 0), 2001) << frame->dump();
        ASSERT_NO_FATAL_FAILURE(keepAliveFor(5));
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
        EXPECT_EQ(fleet_.stats(kMac).value("lastBusiness", ""), ownEncoding) << "encoded with the purifier's own file";
    }
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1) << "one session all along";
}

// A module really reset (a new did and passcode) announces its new did while its session
// lives, keeps the connection a while, drops it and answers discovery with the new did. The
// session formed meanwhile under the old did is dropped once the old did has not been heard
// for 30 s, and the module is listed with its new did, its session formed again under it (the
// client also holds it without a did), within 45 s of dropping its connection.
TEST_F(LanClaimTest, AResetModuleIsFollowedWithItsNewDidWithin45sOfDroppingItsConnection) {
    ASSERT_EQ(subscribe("").value("errorCode", -1), 0);
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"did", "d-RESET"}, {"passcode", "PC2"}});
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_NO_FATAL_FAILURE(keepAliveFor(10));
    fleet_.cmd({{"op", "closeSessions"}, {"mac", kMac}});
    auto underNewDid = [](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == 2 && std::string(n->deviceInfo.did) == "d-RESET";
    };
    bool followed = false;
    // Second by second, each one's pass seen, until its session is formed under the new did;
    // a login begun meanwhile is waited for, so no second runs out under it.
    for (int s = 1; s <= 45 && !followed; ++s) {
        clock_->advance(std::chrono::seconds(1));
        if (s % 10 == 5) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        daemon_.waitPasses(2);
        const int logins = fleet_.count(kMac, "connections");
        daemon_.onDaemon([&](TevDaemonState& st) { followed = underNewDid(st); });
        if (!followed && logins > 0) followed = daemon_.waitUntil(underNewDid, 3000);
    }
    ASSERT_TRUE(followed) << "the reset module under its new did within 45 s";
    client_.send(json{{"cmd", 1015}, {"sn", ++sn_}});
    auto list = client_.readCmd(1016, 30000);
    ASSERT_TRUE(list);
    std::string listed;
    for (const auto& d : list->value("devices", json::array())) {
        if (d.value("mac", "") == kMac) listed = d.value("did", "");
    }
    EXPECT_EQ(listed, "d-RESET") << list->dump();
}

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

TEST_F(LanStrangerTest, TheSessionRestartsWithThePurifier) {
    ASSERT_EQ(unsubscribe().value("errorCode", -1), 0);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac)->fd == 0; }));
    announce("stranger");
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    expectGBackInSession(10);
}

TEST_F(LanStrangerTest, ThePurifierRestartedIsLoggedInAgain) {
    // G restarts: its connection drops and for five seconds nothing listens at its address.
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac)->fd == 0; }));
    for (int s = 0; s < 5; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        daemon_.waitPasses(1);
    }
    addPurifier();
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    expectGBackInSession(15);
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1);
}

// G in session stops answering (a power cut: no close) while the stranger names it every
// second. The session ends and the record goes at 14 s, and the stranger's next notice makes
// a record again; what the daemon learned of G outlives it: no login, no passcode question and
// no write reach the stranger, and G is controlled again within 45 s of its return.
TEST_F(LanStrangerTest, AFrozenSessionGivesTheStrangerNothingAndThePurifierIsBackOnItsReturn) {
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}, {"answerDiscovery", false}});
    const int writesBefore = writesReceived();
    for (int s = 1; s <= 20; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        daemon_.waitPasses(2);
    }
    daemon_.onDaemon([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        EXPECT_TRUE(n == nullptr || n->fd == 0) << "the frozen session ended";
    });
    // A write while G is not controlled is refused, it reaches nobody.
    client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", true}}}});
    auto refused = client_.readCmd(1036, 30000);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->value("errorCode", 0), 0) << refused->dump();
    EXPECT_EQ(strangerLogins(), 0) << "no login reached the stranger while G was frozen";
    EXPECT_EQ(fleet_.stats("stranger").value("business", 0), 0);
    // G returns: it answers again and announces itself. A login begun while it was frozen
    // waited for an answer in vain; it ends first (its pause after a failure is virtual).
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", false}, {"answerDiscovery", true}});
    ASSERT_TRUE(tev::test::eventually([&] {
        bool running = false;
        daemon_.onDaemon([&](TevDaemonState&) { running = TevWifiSDKIsLoginThreadRunning(kMac); });
        if (running && clock_->sleepers() > 0) clock_->advance(std::chrono::seconds(1));
        return !running;
    }));
    EXPECT_EQ(strangerLogins(), 0);
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 45, [this](int s) {
        announce("stranger");
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    })) << "G controlled again within 45 s of its return";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    EXPECT_GT(writesReceived(), writesBefore);
    EXPECT_EQ(strangerLogins(), 0) << "no login and no passcode reached the stranger";
    EXPECT_EQ(fleet_.stats("stranger").value("business", 0), 0) << "no write reached the stranger";
}

// G moves to a new address (its old one silent) while the stranger names it every second: the
// daemon holds G's passcode, so the address that gives it is logged in, G at its new address,
// while the stranger still names the MAC; the stranger gets no login.
TEST_F(LanStrangerTest, APurifierMovingWhileAStrangerNamesItGivesTheStrangerNothing) {
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    addPurifier(kNewIp);
    ASSERT_NO_FATAL_FAILURE(expectGBackAt(kNewIp));
}

// A socket at G's own address names G's MAC with another real product's key again and again
// while G closes its session and keeps listening: the next session uses the product G gives
// over TCP, and every write is encoded with G's own file.
TEST_F(LanClaimTest, AForgedProductKeyBetweenSessionsLeavesEveryWriteEncodedWithThePurifiersFile) {
    writeOtherProductFile();
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    const std::string ownEncoding = fleet_.stats(kMac).value("lastBusiness", "");
    ASSERT_FALSE(ownEncoding.empty());
    LanHost forger(kIp);
    forger.send(onlineNotice(kMac, kDid, kOtherPk));
    fleet_.cmd({{"op", "closeSessions"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd == 0;
    }));
    forger.send(onlineNotice(kMac, kDid, kOtherPk));
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 30, [&](int) {
        for (int i = 0; i < 3; ++i) forger.send(onlineNotice(kMac, kDid, kOtherPk));
    }));
    for (int i = 0; i < 4; ++i) {
        forger.send(onlineNotice(kMac, kDid, kOtherPk));
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
        EXPECT_EQ(fleet_.stats(kMac).value("lastBusiness", ""), ownEncoding) << "encoded with the purifier's own file";
    }
    daemon_.onDaemon([](TevDaemonState&) { EXPECT_STREQ(TevWifiSDKGetLocalDeviceByMAC(kMac)->deviceInfo.productKey, kPk); });
    EXPECT_GE(fleet_.count(kMac, "hwReqs"), 1) << "the session asked the module for its product";
}

// G moves to another address: once its old one has been silent for 30 s, the record follows
// it and the daemon logs in there, within 45 s.
TEST_F(LanClaimTest, APurifierThatMovedIsLoggedInAtItsNewAddress) {
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    addPurifier(kNewIp);
    ASSERT_TRUE(secondsUntilSessionAt(kNewIp, 45, [this](int s) {
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    }));
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
}

// A client holding the purifier with its did and without one: a recount (subscribing what it
// holds) counts both, so one unsubscribe leaves the other and the session stays.
TEST_F(LanClaimTest, ARecountCountsAsSubscribingDoesSoOneUnsubscribeLeavesTheOther) {
    ASSERT_EQ(subscribe("").value("errorCode", -1), 0);
    ASSERT_EQ(subscribe(kDid).value("errorCode", -1), 0);  // held already: the record is recounted
    ASSERT_EQ(unsubscribe("").value("errorCode", -1), 0);
    daemon_.onDaemon([](TevDaemonState&) { EXPECT_EQ(TevWifiSDKGetLocalDeviceByMAC(kMac)->subscriberCount, 1u); });
    ASSERT_NO_FATAL_FAILURE(keepAliveFor(10));
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1);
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

// A subscription already waits when the stranger answers first and G a moment later: the
// record is not logged in at the stranger's word; both are heard before the first login may
// go, so nothing goes to either while both are; once the stranger is silent, G is logged in.
TEST_F(LanAddressTest, ASubscriptionWaitingWhenAStrangerAnswersFirstGivesTheStrangerNothing) {
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    addPurifier();
    addStranger();
    announce("stranger");
    announce(kMac);
    for (int s = 1; s <= 35; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        if (s % 2 == 0) announce(kMac);
        daemon_.waitPasses(2);
    }
    EXPECT_EQ(strangerContacts(), 0) << "the stranger answered first and got nothing";
    // Reached neither way (no cloud binding): the subscription hears a failed login.
    bool answered = false;
    while (auto event = client_.readCmd(2008, 3000)) {
        if (event->value("eventID", 0) == 8031 && event->value("eventSource", "") == std::string(kMac) + "+" + kDid) {
            answered = true;
            break;
        }
    }
    EXPECT_TRUE(answered) << "no device event for the held-back login";
    fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 45, [this](int s) {
        if (s % 2 == 0) announce(kMac);
    })) << "G is logged in once the stranger is silent";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
}

// G and a stranger both announcing G's MAC and did at a fresh start: no login and no passcode
// question go out while both are heard (one line names both); once the stranger has been
// silent for 30 s, G is logged in, within 45 s of its last word.
TEST_F(LanAddressTest, TwoAddressesNamingOneMacGetNoLoginUntilOneIsSilent) {
    addPurifier();
    addStranger();
    announce("stranger");
    announce(kMac);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    for (int s = 1; s <= 40; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        if (s % 2 == 0) announce(kMac);
        daemon_.waitPasses(1);
    }
    EXPECT_EQ(strangerContacts(), 0);
    auto g = fleet_.stats(kMac);
    EXPECT_EQ(g.value("connections", 0) + g.value("passcodeReqs", 0), 0) << g.dump();
    fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 45, [this](int s) {
        if (s % 2 == 0) announce(kMac);
    })) << "G is logged in once the stranger is silent";
    EXPECT_EQ(fleet_.count(kMac, "passcodeReqs"), 1) << "G answered the passcode question";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    EXPECT_TRUE(tev::test::eventually([&] { return count(readFile(sysPath()), "is announced from") == 1; }))
        << "one line names both addresses: " << count(readFile(sysPath()), "is announced from");
}

// G switched off for 30 s while the stranger names it every second: the stranger is asked for
// its passcode, gives its own, and is sent nothing more, neither a login nor G's passcode. G is
// controlled again on its return, at its old address or a new one.
TEST_F(LanStrangerTest, APurifierAway30sGivesTheStrangerNothingAndIsControlledOnItsReturn) {
    const struct {
        const char* name;
        const char* returnsAt;
    } cases[] = {
        {"back at its old address", kIp},
        {"back at a new address", kNewIp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(switchOff());
        ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(30));
        EXPECT_EQ(strangerLogins(), 0) << "no login and no passcode while G was away";
        addPurifier(c.returnsAt);
        ASSERT_NO_FATAL_FAILURE(expectGBackAt(c.returnsAt));
    }
    EXPECT_GT(fleet_.stats("stranger").value("passcodeReqs", 0), 0) << "the stranger was asked, and failed";
}

// About 2,100 notices of made-up MACs (more than the book holds) leave what the daemon learned of
// G: its memory is held (its passcode is), so G's freeze or a 15-s restart afterwards hands the
// stranger nothing and G is controlled again.
TEST_F(LanStrangerTest, AfterAFloodOfMadeUpMacsThePurifiersMemoryHoldsAndAFreezeOrRestartGivesTheStrangerNothing) {
    LanHost flood("127.0.0.90");
    for (int i = 0; i < 2100; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "FE%010X", i);
        flood.send(onlineNotice(mac, std::string("d-") + mac));
    }
    daemon_.onDaemon([](TevDaemonState&) {
        LanIdentityBook& book = TevWifiSDKLanIdentity();
        EXPECT_EQ(book.learnedPasscode(kMac, kDid), "PC1") << "G's memory was not evicted";
        ASSERT_NE(book.confirmed(kMac), nullptr);
        EXPECT_STREQ(book.confirmed(kMac)->did, kDid);
    });
    const struct {
        const char* name;
        bool freeze;
        int awaySeconds;
    } cases[] = {
        {"a freeze", true, 20},
        {"a 15-s restart", false, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.freeze) {
            fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}, {"answerDiscovery", false}});
        } else {
            ASSERT_NO_FATAL_FAILURE(switchOff());
        }
        ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(c.awaySeconds));
        EXPECT_EQ(strangerLogins(), 0);
        if (c.freeze) {
            fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", false}, {"answerDiscovery", true}});
            ASSERT_NO_FATAL_FAILURE(waitForLoginsToEnd());
        } else {
            addPurifier();
        }
        ASSERT_NO_FATAL_FAILURE(expectGBackAt(kIp));
    }
}

// The window minimised for 60 s: the session ends meanwhile, and listening time stood still, so
// on the return nothing counts as silent at once. The stranger heard first is asked for its
// passcode and gets nothing more; G, announcing itself later, is controlled.
TEST_F(LanStrangerTest, AMinuteInTheBackgroundThenTheStrangerFirstGivesItNothing) {
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", false}});
    TevWifiSDKUpdateBackgroundToDaemon(1);
    for (int s = 1; s <= 60; ++s) {
        clock_->advance(std::chrono::seconds(1));
        daemon_.waitPasses(1);
    }
    TevWifiSDKUpdateBackgroundToDaemon(0);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState& st) { return st.deviceUDPListenFd >= 1; }));
    announce("stranger");
    ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(10));
    EXPECT_EQ(strangerLogins(), 0) << "the first host heard after the background got nothing";
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", true}});
    ASSERT_NO_FATAL_FAILURE(expectGBackAt(kIp));
}

// An unbound purifier logged in once this run, and one stranger's notice every 25 s: the
// daemon holds G's passcode, so no contest holds its logins back. Its session restarted twice
// in a minute (the client subscribing again, G dropping its connection), G is controlled each
// time and every write reaches it.
TEST_F(LanClaimTest, AStrangersNoticeEvery25sLeavesAPurifierLoggedInThisRunControlled) {
    addStranger();
    const int writesBefore = writesReceived();
    int writes = 0;
    for (int s = 1; s <= 60; ++s) {
        clock_->advance(std::chrono::seconds(1));
        if (s % 25 == 1) announce("stranger");
        if (s % 2 == 0) announce(kMac);
        if (s == 10) {
            ASSERT_EQ(unsubscribe().value("errorCode", -1), 0);
            ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac)->fd == 0; }));
            ASSERT_EQ(subscribe().value("errorCode", -1), 0);
        }
        if (s == 35) fleet_.cmd({{"op", "closeSessions"}, {"mac", kMac}});
        if (s == 10 || s == 35) {
            ASSERT_TRUE(secondsUntilSessionAt(kIp, 10, [this](int t) {
                if (t % 2 == 0) announce(kMac);
            })) << "G controlled again at second " << s;
        }
        if (s % 5 == 0) {
            ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(s));
            ++writes;
        }
        daemon_.waitPasses(1);
    }
    EXPECT_EQ(writesReceived() - writesBefore, writes) << "every write reached G";
    EXPECT_EQ(strangerLogins(), 0);
}

}  // namespace
