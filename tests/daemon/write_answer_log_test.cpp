// A loud purifier without serial numbers answers the user's write behind reports it sent
// before it (still in its own send buffer when the write went out): the answer, the first
// report that shows the write, is the client's line and logged, however spent the purifier's
// own share of the log is.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "coreData/localDevice.h"
#include "support/controlledPurifier.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

constexpr const char* kPk = tevtest::kPurifierPk;  // app/resources/data.json
constexpr const char* kMac = "ACCF23EE0005";
constexpr const char* kDid = "d-ACCF23EE0005";
// CountDown_On_min 60 (bytes 1-2), then the rest of the purifier's status record.
constexpr const char* kStatus = tevtest::kPurifierStatus;
// The same once {"CountDown_On_min": 77} took effect.
constexpr const char* kWritten = "49004D05A003500101012C0102";
// That write: action 0x01, the attribute flags (CountDown_On_min is bit 6), the writable area.
constexpr const char* kWriteP0 = "01004000004d00000000";  // as the fake gives it

// The daemon and its client, and a module without serial numbers that takes writes but
// answers them later, behind its older reports; its record made.
void startWithLateAnswers(DaemonRunner& daemon, ChannelClient& client, tev::test::FakePurifierFleet& fleet) {
    daemon.start();
    storeProductFile(daemon, kPk, tevtest::kPurifierProductFile);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
               {"passcode", "PCW"}, {"status", kStatus}, {"sn", false}, {"noAnswer", json::array({0x90})}});
    fleet.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
}

TEST(WriteAnswerLogTest, TheReportShowingTheWriteIsLoggedBehindOlderReports) {
    DaemonRunner daemon;
    ChannelClient client;
    tev::test::FakePurifierFleet fleet{TEV_SOURCE_DIR};
    ASSERT_NO_FATAL_FAILURE(startWithLateAnswers(daemon, client, fleet));
    ASSERT_NO_FATAL_FAILURE(tevtest::subscribeUntilControlled(client, kMac, kDid));

    client.send(json{{"cmd", 1035}, {"sn", 9}, {"mac", kMac}, {"did", kDid}, {"data", {{"CountDown_On_min", 77}}}});
    ASSERT_TRUE(client.readCmd(1036));
    ASSERT_TRUE(tev::test::eventually([&] { return fleet.stats(kMac).value("lastBusiness", "") == kWriteP0; }, 5000))
        << fleet.stats(kMac).dump();
    // Reports sent before the write (far more than the purifier's share of the log), then the
    // answer.
    std::string hex;
    const std::string report = tevtest::toHex(tevtest::lanPacket(0x0091, tevtest::hexBytes(std::string("04") + kStatus)));
    for (int i = 0; i < 400; ++i) hex += report;
    hex += tevtest::toHex(tevtest::lanPacket(0x0091, tevtest::hexBytes(std::string("04") + kWritten)));
    ASSERT_EQ(fleet.cmd({{"op", "sessionRaw"}, {"mac", kMac}, {"hex", hex}}).value("sessions", 0), 1);
    bool answered = false;
    while (auto push = client.readCmd(2006, 10000)) {
        if ((*push)["attrStatus"]["data"].value("CountDown_On_min", 0) == 77) {
            answered = true;
            break;
        }
    }
    ASSERT_TRUE(answered) << "the answer reached the client";
    const bool logged = tev::test::eventually([&] {
        std::istringstream lines(tevtest::daemonLogText(daemon));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("jsonStr: {\"cmd\":2006") != std::string::npos &&
                line.find("\"CountDown_On_min\":77") != std::string::npos) {
                return true;
            }
        }
        return false;
    }, 5000);
    EXPECT_TRUE(logged) << "the write's answer is logged";
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace

namespace {

// A louder purifier without serial numbers: each of its writes is answered behind more of
// its older reports than any count of reports would wait for (a module that queues a
// second of reports at thousands a second). Every answer is still the client's line and
// logged, as an answer with a serial number is.
TEST(WriteAnswerLogTest, EveryWriteOfALoudPurifierWithoutSerialNumbersHasItsAnswerLogged) {
    DaemonRunner daemon;
    ChannelClient client;
    tev::test::FakePurifierFleet fleet{TEV_SOURCE_DIR};
    ASSERT_NO_FATAL_FAILURE(startWithLateAnswers(daemon, client, fleet));
    client.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    ASSERT_TRUE(client.readCmd(1030));
    for (;;) {
        auto st = client.readCmd(2003);
        ASSERT_TRUE(st) << "the purifier never turned controlled";
        if (st->value("netStatus", "") == "controlled") break;
    }
    auto hex4 = [](int v) {
        std::string out;
        for (int shift = 12; shift >= 0; shift -= 4) out += "0123456789abcdef"[(v >> shift) & 15];
        return out;
    };
    auto statusWith = [&](int minutes) { return "49" + hex4(minutes) + "05a003500101012c0102"; };
    const int values[] = {77, 78, 79};
    int previous = 60;
    for (int v : values) {
        SCOPED_TRACE("CountDown_On_min " + std::to_string(v));
        client.send(json{{"cmd", 1035}, {"sn", 10 + v}, {"mac", kMac}, {"did", kDid}, {"data", {{"CountDown_On_min", v}}}});
        ASSERT_TRUE(client.readCmd(1036));
        const std::string p0 = "01004000" + hex4(v) + "00000000";
        ASSERT_TRUE(tev::test::eventually([&] { return fleet.stats(kMac).value("lastBusiness", "") == p0; }, 5000))
            << fleet.stats(kMac).dump();
        std::string hex;
        const std::string older =
            tevtest::toHex(tevtest::lanPacket(0x0091, tevtest::hexBytes("04" + statusWith(previous))));
        for (int i = 0; i < 6000; ++i) hex += older;
        hex += tevtest::toHex(tevtest::lanPacket(0x0091, tevtest::hexBytes("04" + statusWith(v))));
        ASSERT_EQ(fleet.cmd({{"op", "sessionRaw"}, {"mac", kMac}, {"hex", hex}}).value("sessions", 0), 1);
        bool answered = false;
        while (auto push = client.readCmd(2006, 10000)) {
            if ((*push)["attrStatus"]["data"].value("CountDown_On_min", 0) == v) {
                answered = true;
                break;
            }
        }
        ASSERT_TRUE(answered) << "the answer reached the client";
        previous = v;
    }
    for (int v : values) {
        const std::string shown = "\"CountDown_On_min\":" + std::to_string(v);
        const bool logged = tev::test::eventually([&] {
            std::istringstream lines(tevtest::daemonLogText(daemon));
            std::string line;
            while (std::getline(lines, line)) {
                if (line.find("jsonStr: {\"cmd\":2006") != std::string::npos && line.find(shown) != std::string::npos) {
                    return true;
                }
            }
            return false;
        }, 5000);
        EXPECT_TRUE(logged) << "the answer of the write of " << v << " is logged";
    }
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
