// A LAN flood against the real daemon, on virtual time a minute long: junk, module logs
// naming made-up MACs, bad records, notices and discovery answers of made-up modules, from a
// thousand source addresses. What it makes the daemon write is held to the pool of unknown
// senders in every window, on the console as in the files, while the purifier in session
// keeps every keep-alive, notice and module line it sends, and the client's writes are
// answered and logged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "support/udpBacklog.h"
#include "support/textFile.h"
#include "support/channelClient.h"
#include "support/controlledPurifier.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"
#include "support/stderrCapture.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogLimit.h"
#include "tool/TevSDKLog.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
namespace fs = std::filesystem;

constexpr const char* kPk = tevtest::kPurifierPk;  // app/resources/data.json
constexpr const char* kStatus = tevtest::kPurifierStatus;

using tev::test::readFile;

using tev::test::count;

// One local-network packet (the fixtures' own writer of the wire format).
std::string packet(int cmd, const std::string& payload) {
    const tevtest::Bytes p = tevtest::lanPacket(cmd, tevtest::Bytes(payload.begin(), payload.end()));
    return std::string(p.begin(), p.end());
}

std::string field(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

std::string madeUpMac(int n) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "5E%010X", n);
    return mac;
}

// The n-th datagram of the mix.
std::string floodDatagram(int n) {
    const std::string mac = madeUpMac(n);
    switch (n % 5) {
        case 0: {
            std::string junk(4096, '\0');
            for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((n * 131 + i * 7) & 0xFF);
            return junk;
        }
        case 1: return packet(0x001A, field("d" + mac) + field(mac) + field(kPk) + std::string(300, 'L'));
        case 2: return packet(0x0004, field(std::string(99, 'x')));  // a did of 99 bytes
        case 3: return packet(0x0005, field("d" + mac) + field(mac) + field("V2.0") + field(kPk) + std::string(8, '\0'));
        default: return packet(0x0004, field("d" + mac) + field(mac) + field("V2.0") + field(kPk) + std::string(8, '\0'));
    }
}

using tev::test::waitingAt2415;


TEST(LanFloodTest, AThousandAddressesFloodingAMinuteAddOnlyThePoolAndTheSessionLosesNoLine) {
    tev::clock::ScopedVirtualClock clock;
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    DaemonRunner daemon;
    daemon.start();
    {
        std::string path;
        daemon.onDaemon([&](TevDaemonState&) { path = TevWifiSDKGetProductFilePath(kPk); });
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << readFile(tevtest::kPurifierProductFile);
    }
    ChannelClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    const std::string mac = "ACCF23000077", did = "d-" + mac;
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.77"}, {"mac", mac}, {"did", did}, {"productKey", kPk},
               {"passcode", "PC1"}, {"status", kStatus}});
    fleet.cmd({{"op", "announce"}, {"mac", mac}});
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; }));
    client.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", mac}, {"did", did}});
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    auto inSession = [&](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(mac.c_str());
        return n && n->fd > 0 && n->deviceInfo.status == 2 && n->lastRecvTime >= TevWifiSDKLocalNow();
    };
    ASSERT_TRUE(daemon.waitUntil(inSession));
    while (client.read(300)) {
    }

    std::vector<int> senders;
    for (int k = 0; k < 1000; ++k) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F010000u + static_cast<unsigned>(k / 250) * 256u + 1u + static_cast<unsigned>(k % 250));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        senders.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(2415);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    TevSDKLogSetPrintLevel(3);
    const std::string sys = daemon.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    tevtest::StderrCapture console(tev::test::tempBase() + "/lan-flood-console-" + std::to_string(::getpid()) + ".txt");
    const std::size_t sysBefore = readFile(sys).size();
    const int keepAlivesBefore = fleet.count(mac, "keepAlives");
    const std::string moduleMark = "][" + mac + "][" + did + "][" + kPk + "][";
    constexpr int kWindows = 6, kPerWindow = 1500, kChunk = 25;
    int n = 0, writes = 0;
    for (int w = 0; w < kWindows; ++w) {
        for (int i = 0; i < kPerWindow; ++i, ++n) {
            const std::string d = floodDatagram(n);
            ::sendto(senders[static_cast<std::size_t>(n) % senders.size()], d.data(), d.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
            // A chunk at a time, once the last is read: nothing the purifier sends is lost to a full socket.
            if (i % kChunk == kChunk - 1) {
                ASSERT_TRUE(tev::test::eventually([] { return waitingAt2415() == 0; }));
            }
        }
        fleet.cmd({{"op", "announce"}, {"mac", mac}});
        fleet.cmd({{"op", "transLog"}, {"mac", mac}, {"log", "genuine module line " + std::to_string(w)}});
        // The client writes in the flood: the request, its answer and the reply are logged.
        client.send(json{{"cmd", 1035}, {"sn", 500 + w}, {"mac", mac}, {"did", did}, {"data", {{"Switch", w % 2 == 0}}}});
        auto reply = client.readCmd(1036, 30000);
        ASSERT_TRUE(reply) << "window " << w;
        EXPECT_EQ(reply->value("errorCode", -1), 0);
        ++writes;
        // Module lines show the module's bytes in base64: they are told by the module's names.
        ASSERT_TRUE(tev::test::eventually([&] { return count(console.text(), moduleMark) == static_cast<std::size_t>(w + 1); }))
            << "window " << w;
        for (int step = 0; step < 2; ++step) {  // five seconds at a time: the keep-alive follows
            clock->advance(std::chrono::seconds(5));
            ASSERT_TRUE(daemon.waitUntil(inSession)) << "window " << w;
        }
    }
    const std::string text = readFile(sys);
    const std::size_t sysGrowth = text.size() - sysBefore;
    // One minute of flood: the pool a window, the purifier's and the client's own lines, the
    // daemon's own; the unbounded flood wrote megabytes.
    const std::uint64_t bound = kWindows * (tev::log::kLimitPoolBytes + tev::log::kLimitDeviceBytes) + 256 * 1024;
    EXPECT_LT(sysGrowth, bound);
    EXPECT_LT(console.size(), bound);
    EXPECT_LT(sysGrowth, 1500u * 1000u) << "at most 1.5 MB a minute";
    EXPECT_NE(text.find("of unknown senders within 10 s"), std::string::npos) << "the flood was summarised";

    // Every line the purifier in session caused is there.
    EXPECT_EQ(count(console.text(), moduleMark), static_cast<std::size_t>(kWindows));
    EXPECT_EQ(count(text.substr(sysBefore), "device<MAC:" + mac + ", productKey:" + kPk + ", did:" + did + ", IP:127.0.0.77, type:0> online"),
              static_cast<std::size_t>(kWindows));
    EXPECT_EQ(count(text.substr(sysBefore), "keepalive with device<MAC:" + mac),
              static_cast<std::size_t>(fleet.count(mac, "keepAlives") - keepAlivesBefore));
    EXPECT_EQ(count(text, "jsonStr: {\"cmd\":1036,"), static_cast<std::size_t>(writes)) << "every reply is logged";
    for (int fd : senders) ::close(fd);
}


// A socket of its own for each of `n` stranger addresses (127.1.x.y), and where they send to.
struct Strangers {
    std::vector<int> fds;
    sockaddr_in to{};
    explicit Strangers(int n) {
        for (int k = 0; k < n; ++k) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr =
                htonl(0x7F010000u + static_cast<unsigned>(k / 250) * 256u + 1u + static_cast<unsigned>(k % 250));
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            fds.push_back(fd);
        }
        to.sin_family = AF_INET;
        to.sin_port = htons(2415);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Strangers() {
        for (int fd : fds) ::close(fd);
    }
    // Sends the datagram and waits until the daemon has read every one waiting.
    void send(int from, const std::string& d) {
        ::sendto(fds[static_cast<std::size_t>(from) % fds.size()], d.data(), d.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        EXPECT_TRUE(tev::test::eventually([] { return waitingAt2415() == 0; }));
    }
};

std::string notice(const std::string& mac, const std::string& did) {
    return packet(0x0005, field(did) + field(mac) + field("V2.0") + field(kPk) + std::string(8, '\0'));
}

// The daemon's own lines are written whoever it was serving when it wrote them: with the
// pool of unknown senders spent by junk (and the clock standing still, so it stays spent),
// the full table's line, the line naming whom a held newcomer pushed out and a failed
// connect to the broker all reach the file.
TEST(LanFloodTest, TheDaemonsOwnLinesAreWrittenWhileStrangersSpendThePool) {
    struct Restore {
        ~Restore() { TevDaemonSettingsReload(); }
    } restore;
    constexpr int kCap = 16;
    TevDaemonSettingsSetLocalDeviceMax(kCap);
    tev::clock::ScopedVirtualClock clock;
    DaemonRunner daemon;
    daemon.start({"-internetReachable", "true", "-netFree", "true"});
    const std::string appID(32, 'f'), uid = "uid-own-lines", token = "tok-own-lines";
    ChannelClient client;
    ASSERT_NO_FATAL_FAILURE(tevtest::handshakeAsUser(client, uid, token, appID));
    Strangers strangers(50);
    const std::string sys = daemon.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    constexpr int kJunk = 100;
    for (int n = 0; n < kJunk; ++n) strangers.send(n, floodDatagram(n * 5));  // junk: every fifth of the mix
    EXPECT_LT(count(readFile(sys), "recv 4096 bytes UDP data"), static_cast<std::size_t>(kJunk / 2))
        << "the pool is spent";

    // Made-up modules fill the table, each heard twice; more find no room.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kCap; ++i) strangers.send(i, notice(madeUpMac(i), "d" + madeUpMac(i)));
    }
    for (int i = kCap; i < kCap + 4; ++i) strangers.send(i, notice(madeUpMac(i), "d" + madeUpMac(i)));
    // A device the user subscribes announces itself into the full table.
    const std::string held = "ACCF23000078", heldDid = "d-" + held;
    client.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", held}, {"did", heldDid}});
    ASSERT_TRUE(client.readCmd(1030));
    strangers.send(7, notice(held, heldDid));
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(held.c_str()) != nullptr; }));
    // A bound device behind a broker that is not there.
    tevtest::insertBoundRemote(daemon, {"ACCF23000079", "d-ACCF23000079", kPk, uid, token, appID, "m2m.tev.test", 1883});

    const struct {
        const char* what;
        std::string line;
    } own[] = {
        {"the full table", "local device table is full (" + std::to_string(kCap) + " devices)"},
        {"the held newcomer", "makes room for held device<MAC:" + held + ",did:" + heldDid + ">"},
        {"the broker's connect", "connect to 127.0.0.1 port 1883 failed"},
    };
    for (const auto& o : own) {
        EXPECT_TRUE(tev::test::eventually([&] { return readFile(sys).find(o.line) != std::string::npos; }, 10000))
            << o.what << ": " << o.line;
    }
}

// The daemon knowing the purifiers' product (so the client's site lists its modules) and a
// client past the handshake.
void startWithTheProductAndAClient(DaemonRunner& daemon, ChannelClient& client) {
    daemon.start();
    tevtest::storeProductFile(daemon, kPk, tevtest::kPurifierProductFile);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
}

// A loud purifier of the product at ip, announced, subscribed by the client and logged in
// (with serial numbers when sn), the client's mailbox emptied.
void subscribeAPurifier(DaemonRunner& daemon, ChannelClient& client, tev::test::FakePurifierFleet& fleet,
                        tev::clock::ScopedVirtualClock& clock, const std::string& ip, const std::string& mac,
                        bool sn) {
    const std::string did = "d-" + mac;
    fleet.cmd({{"op", "add"}, {"ip", ip}, {"mac", mac}, {"did", did}, {"productKey", kPk},
               {"passcode", "PC1"}, {"status", kStatus}, {"sn", sn}});
    fleet.cmd({{"op", "announce"}, {"mac", mac}});
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; }));
    client.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", mac}, {"did", did}});
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(mac.c_str());
        return n && n->fd > 0 && n->deviceInfo.status == 2 && n->deviceInfo.snSupport == (sn ? 1 : 0);
    }));
    while (client.read(300)) {
    }
}

// A status report (0x0091) of the given status bytes, as hex.
std::string reportHex(const std::string& status) {
    tevtest::Bytes p0 = {0x04};
    const tevtest::Bytes bytes = tevtest::hexBytes(status);
    p0.insert(p0.end(), bytes.begin(), bytes.end());
    return tevtest::toHex(tevtest::lanPacket(0x0091, p0));
}

// The client reads n pushed reports.
bool readReports(ChannelClient& client, int n) {
    for (int i = 0; i < n; ++i) {
        if (!client.readCmd(2006)) return false;
    }
    return true;
}

// The purifier's own budget spent: reports of its own on its session, far more than a
// window's worth of its lines, until the last (Filter_Life 78) reached the client. Reports
// the daemon read together reach it as one, the newest.
void spendThePurifiersBudget(tev::test::FakePurifierFleet& fleet, ChannelClient& client, const std::string& mac) {
    constexpr int kBurst = 1000;
    std::string burst;
    for (int i = 0; i < kBurst; ++i) burst += reportHex(kStatus);
    burst += reportHex("49003C05A0034E0101012C0102");
    fleet.cmd({{"op", "sessionRaw"}, {"mac", mac}, {"hex", burst}});
    bool last = false;
    while (!last) {
        auto r = client.readCmd(2006);
        ASSERT_TRUE(r) << "the burst's last report reached the client";
        last = (*r)["attrStatus"]["data"].value("Filter_Life", 0) == 78;
    }
}

// Made-up modules announced one after another, each changing the table: the client gets a
// full list at most once a second of the daemon's clock, each list is logged once, and the
// list after the second is over names them all.
TEST(LanFloodTest, StrangersTableChangesReachTheClientAtMostOnceASecondAndEachListIsLoggedOnce) {
    tev::clock::ScopedVirtualClock clock;
    DaemonRunner daemon;
    ChannelClient client;
    ASSERT_NO_FATAL_FAILURE(startWithTheProductAndAClient(daemon, client));
    int lists = 0;
    std::string last;
    auto drain = [&](int quietMs) {
        while (auto m = client.read(quietMs)) {
            if (m->value("cmd", 0) != 2001) continue;
            ++lists;
            last = m->dump();
        }
    };
    drain(300);
    const int before = lists;
    Strangers strangers(10);
    constexpr int kModules = 40;
    for (int i = 0; i < kModules; ++i) {
        strangers.send(i, notice(madeUpMac(i), "d" + madeUpMac(i)));
        ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(madeUpMac(i).c_str()); }));
        drain(20);
    }
    drain(300);
    EXPECT_LE(lists - before, 1) << "within one second of the daemon's clock";

    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(tev::test::eventually([&] {
        drain(50);
        return last.find(madeUpMac(kModules - 1)) != std::string::npos;
    })) << "the list after the second names every module";
    drain(300);
    EXPECT_LE(lists - before, 2);

    const std::string sys = readFile(daemon.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys");
    EXPECT_EQ(count(sys, "\"cmd\":2001,"), static_cast<std::size_t>(lists)) << "one line a list";
}

// Made-up modules change the table until the budget of the lists they cause is spent (their
// lists still reach the client, unlogged). Then a purifier the client subscribed announces
// itself: the list that first names it is news for the user, and is logged.
TEST(LanFloodTest, TheListThatFirstNamesASubscribedPurifierIsLoggedWhenStrangersListsAreSpent) {
    tev::clock::ScopedVirtualClock clock;
    DaemonRunner daemon;
    ChannelClient client;
    ASSERT_NO_FATAL_FAILURE(startWithTheProductAndAClient(daemon, client));
    const std::string held = "ACCF2300007B", heldDid = "d-" + held;
    client.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", held}, {"did", heldDid}});
    ASSERT_TRUE(client.readCmd(1030));
    int received = 0;
    // Reads lists until one names `mac`.
    auto listNaming = [&](const std::string& mac) {
        while (auto m = client.readCmd(2001)) {
            ++received;
            if (m->dump().find(mac) != std::string::npos) return true;
        }
        return false;
    };
    const std::string sysPath = daemon.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    const std::string listLine = "success, jsonStr: {\"cmd\":2001,";
    Strangers strangers(10);
    // Lists longer than a line, so each costs a whole line; a new module a second, well within
    // the minute of the lists' budget and the table's silence limit.
    constexpr int kFirst = 40, kMost = kFirst + 50;
    for (int i = 0; i < kFirst; ++i) strangers.send(i, notice(madeUpMac(i), "d" + madeUpMac(i)));
    bool spent = false;
    for (int i = kFirst; i < kMost && !spent; ++i) {
        strangers.send(i, notice(madeUpMac(i), "d" + madeUpMac(i)));
        clock->advance(std::chrono::seconds(1));  // strangers' lists go out once a second
        ASSERT_TRUE(listNaming(madeUpMac(i))) << "module " << i;
        // A list is logged just after it is written: one that stays unlogged was suppressed.
        spent = !tev::test::eventually(
            [&] { return count(readFile(sysPath), listLine) >= static_cast<std::size_t>(received); }, 3000);
    }
    ASSERT_TRUE(spent) << "the strangers' lists were never left unlogged";

    // A second on, so no wait for strangers' lists holds the next one back.
    clock->advance(std::chrono::seconds(1));
    daemon.waitPasses(2);
    const std::size_t before = count(readFile(sysPath), listLine);
    strangers.send(3, notice(held, heldDid));
    ASSERT_TRUE(listNaming(held));
    daemon.waitPasses(2);
    EXPECT_GT(count(readFile(sysPath), listLine), before) << "the list naming " << held << " is logged";
}

// A loud purifier with serial numbers, its own budget spent by its reports, sends reports of
// its own before each answer to the client's writes. An answer is matched by its serial
// number: each write's reply is logged at the client's cost, and neither the reports queued
// before it nor the report after it are taken for it (counted, the reports took the answers'
// places and the replies were lost with the purifier's budget).
TEST(LanFloodTest, AWritesAnswerBehindTheLoudPurifiersReportsIsLoggedAsItsAnswer) {
    tev::clock::ScopedVirtualClock clock;
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    DaemonRunner daemon;
    ChannelClient client;
    ASSERT_NO_FATAL_FAILURE(startWithTheProductAndAClient(daemon, client));
    const std::string mac = "ACCF2300007C", did = "d-" + mac;
    ASSERT_NO_FATAL_FAILURE(subscribeAPurifier(daemon, client, fleet, clock, "127.0.0.79", mac, true));
    ASSERT_NO_FATAL_FAILURE(spendThePurifiersBudget(fleet, client, mac));

    // Filter_Life is the seventh status byte: 44 in the reports queued before each answer, 55
    // in the answers, 33 in the report after the last.
    constexpr int kQueued = 3;
    std::string queued;
    for (int i = 0; i < kQueued; ++i) queued += reportHex("49003C05A0032C0101012C0102");
    fleet.cmd({{"op", "set"}, {"mac", mac}, {"status", "49003C05A003370101012C0102"}, {"stray", queued}});
    const std::vector<int> writes = {9, 10, 11, 12, 13};
    for (int sn : writes) {
        client.send(json{{"cmd", 1035}, {"sn", sn}, {"mac", mac}, {"did", did}, {"data", {{"Switch", sn % 2 == 0}}}});
        auto reply = client.readCmd(1036);
        ASSERT_TRUE(reply) << "write " << sn;
        EXPECT_EQ(reply->value("sn", 0), sn);
        EXPECT_EQ(reply->value("errorCode", -1), 0);
    }
    fleet.cmd({{"op", "set"}, {"mac", mac}, {"status", "49003C05A003210101012C0102"}, {"stray", ""}});
    fleet.cmd({{"op", "report"}, {"mac", mac}});
    ASSERT_TRUE(tev::test::eventually([&] {
        auto r = client.readCmd(2006, 200);
        return r && (*r)["attrStatus"]["data"].value("Filter_Life", 0) == 33;
    }));
    daemon.waitPasses(2);

    const std::string sys = readFile(daemon.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys");
    for (int sn : writes) {
        EXPECT_EQ(count(sys, "jsonStr: {\"cmd\":1036,\"sn\":" + std::to_string(sn) + ","), 1u)
            << "the answer to write " << sn << " is logged as the client's";
    }
    EXPECT_EQ(sys.find("\"Filter_Life\":44"), std::string::npos) << "the queued reports are the purifier's own";
    EXPECT_EQ(sys.find("\"Filter_Life\":33"), std::string::npos) << "the report after the answer is the purifier's own";
}

// A purifier without serial numbers answers a write with one report. Once that answer is
// logged at the client's cost, the purifier's next report is its own: with its own budget
// spent by a burst of reports, that report is not written.
TEST(LanFloodTest, APurifierWithoutSerialNumbersOwesOneAnswerAWrite) {
    tev::clock::ScopedVirtualClock clock;
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    DaemonRunner daemon;
    ChannelClient client;
    ASSERT_NO_FATAL_FAILURE(startWithTheProductAndAClient(daemon, client));
    const std::string mac = "ACCF2300007A", did = "d-" + mac;
    ASSERT_NO_FATAL_FAILURE(subscribeAPurifier(daemon, client, fleet, clock, "127.0.0.78", mac, false));
    ASSERT_NO_FATAL_FAILURE(spendThePurifiersBudget(fleet, client, mac));

    // Filter_Life is the seventh status byte: 55 in the answer to the write, 33 in the next report.
    fleet.cmd({{"op", "set"}, {"mac", mac}, {"status", "49003C05A003370101012C0102"}});
    client.send(json{{"cmd", 1035}, {"sn", 9}, {"mac", mac}, {"did", did}, {"data", {{"Switch", true}}}});
    auto reply = client.readCmd(1036);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("errorCode", -1), 0);
    ASSERT_TRUE(readReports(client, 1));
    fleet.cmd({{"op", "set"}, {"mac", mac}, {"status", "49003C05A003210101012C0102"}});
    fleet.cmd({{"op", "report"}, {"mac", mac}});
    ASSERT_TRUE(readReports(client, 1));
    daemon.waitPasses(2);

    const std::string sys = readFile(daemon.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys");
    EXPECT_NE(sys.find("\"Filter_Life\":55"), std::string::npos) << "the answer is the client's";
    EXPECT_EQ(sys.find("\"Filter_Life\":33"), std::string::npos) << "the next report is the purifier's own";
}

}  // namespace
