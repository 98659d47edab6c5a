// A purifier behind a real mosquitto broker floods its status reports while the client writes,
// once in the middle of the flood and once right after its end: every write the purifier applied
// is answered, and after the flood's older reports the client is brought a report that shows
// the last write (the purifier answers a write with its receipt only, as modules may).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "coreData/remoteDevice.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"
#include "support/namespaceSysctl.h"


namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
using tevtest::Mosquitto;

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";  // app/resources/data.json
constexpr const char* kStatus = "49003C05A003500101012C0102";     // CountDown_On_min 60
constexpr const char* kHost = "m2m.tev.test";
constexpr int kBrokerPort = 1883;
const std::string kAppID(32, 'w');
const std::string kUid = "uid-write-flood-1";
const std::string kToken = "tok-WRITE-FLOOD-SECRET-1";
constexpr const char* kMac = "ACCF23DD0001";
constexpr const char* kDid = "writeFloodDid000000001";
constexpr int kBatches = 16;
constexpr int kPerBatch = 2000;

// The product's writable points in flag order, as the fake module applies a write.
json writableTable() {
    std::ifstream in(TEV_SOURCE_DIR "/app/resources/data.json");
    const json product = json::parse(in);
    json table = json::array();
    for (const auto& a : product["entities"][0]["attrs"]) {
        if (a.value("type", "") != "status_writable") continue;
        const auto& p = a["position"];
        table.push_back({p["byte_offset"], p["bit_offset"], p["len"], p["unit"]});
    }
    return table;
}

class BrokerWriteFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = std::make_unique<Mosquitto>(
            kBrokerPort, Mosquitto::Tls{},
            std::vector<Mosquitto::User>{{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "purifier-pass"}});
        ASSERT_TRUE(broker_->ready());
        daemon_.start({"-internetReachable", "true", "-netFree", "true"});
        storeProductFile(daemon_, kPk, TEV_SOURCE_DIR "/app/resources/data.json");
        ASSERT_NO_FATAL_FAILURE(handshakeAsUser(client_, kUid, kToken, kAppID));
        fleet_.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
                    {"status", kStatus}, {"writable", writableTable()}, {"tcp", false}, {"sn", true},
                    {"answerDiscovery", false}});
        ASSERT_TRUE(fleet_.cmd({{"op", "cloud"}, {"mac", kMac}, {"port", kBrokerPort}, {"user", "purifier"},
                                {"password", "purifier-pass"}})
                        .value("ok", false));
        tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, kBrokerPort});
        client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
        auto ack = client_.readCmd(1030);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->value("errorCode", -1), 0);
        for (;;) {
            auto st = client_.readCmd(2003);
            ASSERT_TRUE(st) << "the purifier never turned controlled";
            if (st->value("mac", "") == kMac && st->value("netStatus", "") == "controlled") break;
        }
        // Its first report has the daemon learn that it answers with serial numbers.
        fleet_.cmd({{"op", "cloudReport"}, {"mac", kMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
            auto* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(kToken.c_str(), kDid);
            return d != nullptr && d->deviceInfo.snSupport == 1;
        })) << fleet_.stats(kMac).dump();
    }
    void TearDown() override {
        if (flood_.joinable()) flood_.join();
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }

    void write(int sn, int minutes) {
        client_.send(json{{"cmd", 1035}, {"sn", sn}, {"mac", kMac}, {"did", kDid},
                          {"data", {{"CountDown_On_min", minutes}}}});
    }

    tevtest::PhoneSizedSocketBuffers buffers_;  // before any socket is made
    std::unique_ptr<Mosquitto> broker_;
    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
    std::thread flood_;
};

TEST_F(BrokerWriteFloodTest, EveryWriteAppliedIsAnsweredAndTheLastWriteIsReportedAfterTheFlood) {
    const std::string report = tevtest::toHex(tevtest::lanPacket(0x0091, tevtest::hexBytes(std::string("04") + kStatus)));
    std::atomic<int> batchesSent{0};
    flood_ = std::thread([&] {
        json hexes = json::array();
        for (int i = 0; i < kPerBatch; ++i) hexes.push_back(report);
        for (int b = 0; b < kBatches; ++b) {
            fleet_.cmd({{"op", "cloudRaw"}, {"mac", kMac}, {"topic", std::string("dev2app/") + kDid}, {"hexList", hexes}});
            ++batchesSent;
        }
    });
    bool inMiddle = false, atEnd = false, newestShown = false;
    int lastShown = -1;
    std::set<int> answered;
    // Read as a client does, writing in the middle of the flood and right after its end.
    for (;;) {
        if (!inMiddle && batchesSent.load() >= kBatches / 2) {
            write(21, 7);
            inMiddle = true;
        }
        if (!atEnd && batchesSent.load() == kBatches) {
            write(22, 9);
            atEnd = true;
        }
        auto f = client_.read(atEnd && answered.size() == 2 && newestShown ? 2000 : tev::test::kPatienceMs);
        if (!f) break;
        const int cmd = f->value("cmd", 0);
        if (cmd == 1036) {
            EXPECT_EQ(f->value("errorCode", -1), 0) << f->dump();
            answered.insert(f->value("sn", 0));
        }
        if (cmd == 2006 && f->value("mac", "") == kMac && atEnd) {
            lastShown = (*f)["attrStatus"]["data"].value("CountDown_On_min", -1);
            if (lastShown == 9) newestShown = true;
        }
    }
    flood_.join();
    EXPECT_FALSE(client_.closedByPeer()) << "the channel stays open";
    ASSERT_TRUE(atEnd);
    EXPECT_EQ(fleet_.count(kMac, "businessSN"), 2) << fleet_.stats(kMac).dump();
    EXPECT_EQ(answered, (std::set<int>{21, 22})) << "every write applied is answered";
    EXPECT_TRUE(newestShown) << "a report shows the last write; the purifier: " << fleet_.stats(kMac).dump();
    EXPECT_EQ(lastShown, 9) << "no older report comes after the one that shows it";
}

// A mode written a moment after the flood's end, while the flood's last reports may still be on
// their way: whatever the client is brought last shows the mode written, at every delay, though
// the purifier sends nothing more of its own (it answers the write with its receipt only).
TEST_F(BrokerWriteFloodTest, TheNewestReportAfterAFloodShowsTheModeWrittenAtEveryDelay) {
    struct Round {
        int delayMs;
        int mode;
    };
    // The purifier starts at Wind_Velocity 2; each round writes another.
    const Round rounds[] = {{50, 0}, {100, 1}, {200, 3}, {300, 0}};
    int sn = 40;
    for (const Round& round : rounds) {
        SCOPED_TRACE("written " + std::to_string(round.delayMs) + " ms after the flood");
        // The purifier's flood reports its state as it is now.
        const std::string status = fleet_.cmd({{"op", "status"}, {"mac", kMac}}).value("status", "");
        const std::string report = tevtest::toHex(tevtest::lanPacket(0x0091, tevtest::hexBytes("04" + status)));
        json hexes = json::array();
        for (int i = 0; i < kPerBatch; ++i) hexes.push_back(report);
        // A quarter of the big flood: on two loaded cores its backlog still drains well before a
        // write's effect stops being awaited.
        for (int b = 0; b < kBatches / 4; ++b)
            fleet_.cmd({{"op", "cloudRaw"}, {"mac", kMac}, {"topic", std::string("dev2app/") + kDid}, {"hexList", hexes}});
        const auto end = std::chrono::steady_clock::now();
        // Reads what came meanwhile, as a client does, until the moment of the write.
        auto readUntil = [&](std::chrono::steady_clock::time_point t) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
                if (left.count() <= 0 || !client_.read(static_cast<int>(left.count()))) return;
            }
        };
        readUntil(end + std::chrono::milliseconds(round.delayMs));
        const auto writtenAt = std::chrono::steady_clock::now();
        ++sn;
        client_.send(json{{"cmd", 1035}, {"sn", sn}, {"mac", kMac}, {"did", kDid},
                          {"data", {{"Wind_Velocity", round.mode}}}});
        bool answered = false;
        int lastShown = -1;
        double shownMs = -1;  // from the write to the report after which the mode shown held
        std::string lastReport;
        // Until the answer and a report showing the write are in and 3 s have passed without an
        // older one (long after the re-reads a write's effect is awaited with); on loaded cores the
        // flood's backlog may hold the client's frames back for seconds first.
        const auto deadline = writtenAt + std::chrono::seconds(60);
        auto lastAt = writtenAt;
        for (;;) {
            auto f = client_.read(200);
            const auto t = std::chrono::steady_clock::now();
            if (t >= deadline) break;
            if (answered && lastShown == round.mode && t >= lastAt + std::chrono::seconds(3)) break;
            if (!f) continue;
            lastAt = t;
            const int cmd = f->value("cmd", 0);
            if (cmd == 1036 && f->value("sn", 0) == sn) {
                EXPECT_EQ(f->value("errorCode", -1), 0) << f->dump();
                answered = true;
            }
            if (cmd != 2006 || f->value("mac", "") != kMac) continue;
            const json& status = (*f)["attrStatus"];
            const int mode = status.contains("enumData") && status["enumData"].contains("Wind_Velocity")
                                 ? status["enumData"]["Wind_Velocity"].value("value", -1)
                                 : -1;
            if (mode == round.mode && lastShown != round.mode) {
                shownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - writtenAt).count();
            }
            lastShown = mode;
            lastReport = f->dump();
        }
        std::printf("mode written %d ms after the flood: answered %d, shown (and held) after %.0f ms\n",
                    round.delayMs, answered ? 1 : 0, shownMs);
        EXPECT_TRUE(answered);
        EXPECT_EQ(lastShown, round.mode) << "the newest report the client was brought shows the mode written: " << lastReport << "; the purifier: "
                                         << fleet_.stats(kMac).dump();
        ASSERT_TRUE(fleet_.cmd({{"op", "status"}, {"mac", kMac}}).value("status", "") != status)
            << "the purifier applied the write";
    }
}

// The flood comes faster than the daemon reads it: when the purifier's last report has left,
// the broker and the sockets on the way still hold seconds of its older reports. A mode
// written then is applied at once and answered with a receipt alone. From the write on the
// client is brought no report of the state before it (the screen keeps the mode written), at
// every delay after the flood's end, and then one that shows it.
// A desktop's socket buffers (the kernel's own sizes), megabytes on each hop of the loopback.
class BrokerFastFloodTest : public BrokerWriteFloodTest {
protected:
    tevtest::NamespaceSysctl rmem_{"/proc/sys/net/ipv4/tcp_rmem", "4096 131072 6291456"};
    tevtest::NamespaceSysctl wmem_{"/proc/sys/net/ipv4/tcp_wmem", "4096 16384 4194304"};
};

TEST_F(BrokerFastFloodTest, AModeWrittenWhileTheFloodIsStillOnItsWayIsNotUndoneByItsOlderReports) {
    struct Round {
        int delayMs;
        int mode;
    };
    const Round rounds[] = {{50, 0}, {100, 1}, {200, 3}, {300, 0}};
    auto readUntil = [&](const std::function<bool()>& until) {
        while (!until()) client_.read(5);
    };
    // The purifier writes its reports back to back; the client reads all along. Returns when
    // the purifier's last report has left.
    auto floodOf = [&](int reports) {
        const std::string status = fleet_.cmd({{"op", "status"}, {"mac", kMac}}).value("status", "");
        const tevtest::Bytes report = tevtest::lanPacket(0x0091, tevtest::hexBytes("04" + status));
        std::atomic<bool> floodDone{false};
        std::thread flood([&] {
            fleet_.cmd({{"op", "cloudRaw"}, {"mac", kMac}, {"topic", std::string("dev2app/") + kDid},
                        {"hex", tevtest::toHex(report)}, {"repeat", reports}});
            floodDone = true;
        });
        readUntil([&] { return floodDone.load(); });
        flood.join();
        return status;
    };
    // The backlog a flood leaves depends on how much slower than the broker this machine's
    // daemon reads: a first flood measures it, and the rounds' floods are sized for a backlog
    // of about 1.5 s, well short of the time a write is given up in.
    constexpr int kProbe = 20000;
    floodOf(kProbe);
    const auto probeEnd = std::chrono::steady_clock::now();
    auto lastReport = probeEnd;
    while (auto f = client_.read(1000)) {
        if (f->value("cmd", 0) == 2006) lastReport = std::chrono::steady_clock::now();
    }
    const double drained = std::chrono::duration<double>(lastReport - probeEnd).count();
    const int kFlood = std::clamp(static_cast<int>(kProbe * 1.5 / std::max(drained, 0.01)), 10000, 150000);
    std::printf("a flood of %d reports left %.2f s to drain: the rounds send %d\n", kProbe, drained, kFlood);
    int sn = 60;
    std::string line = "mode written after a fast flood:";
    for (const Round& round : rounds) {
        SCOPED_TRACE("written " + std::to_string(round.delayMs) + " ms after the flood");
        const std::string status = floodOf(kFlood);
        const auto end = std::chrono::steady_clock::now();
        readUntil([&] { return std::chrono::steady_clock::now() >= end + std::chrono::milliseconds(round.delayMs); });
        const auto writtenAt = std::chrono::steady_clock::now();
        ++sn;
        client_.send(json{{"cmd", 1035}, {"sn", sn}, {"mac", kMac}, {"did", kDid},
                          {"data", {{"Wind_Velocity", round.mode}}}});
        // A request refused at once: what comes after its answer was pushed after the daemon
        // took the write (what comes before may have been on its way already).
        const int fenceSn = sn + 1000;
        client_.send(json{{"cmd", 1035}, {"sn", fenceSn}, {"mac", kMac}, {"did", kDid}, {"data", json::object()}});
        bool answered = false, fenced = false;
        int heldAtOneSecond = -2, lastShown = -1, older = 0;
        double lastOlderMs = 0, shownMs = -1;  // from the write
        // Until the answer and a report showing the write are in and a second has passed
        // without an older one; the backlog may hold the client's frames back for seconds.
        const auto deadline = writtenAt + std::chrono::seconds(60);
        auto shownAt = writtenAt;
        for (;;) {
            auto f = client_.read(200);
            const auto t = std::chrono::steady_clock::now();
            if (heldAtOneSecond == -2 && t >= writtenAt + std::chrono::seconds(1)) heldAtOneSecond = lastShown;
            if (t >= deadline) break;
            if (answered && fenced && shownMs >= 0 && lastShown == round.mode && t >= shownAt + std::chrono::seconds(1)) break;
            if (!f) continue;
            const int cmd = f->value("cmd", 0);
            if (cmd == 1036 && f->value("sn", 0) == sn) {
                EXPECT_EQ(f->value("errorCode", -1), 0) << f->dump();
                answered = true;
            }
            if (cmd == 1036 && f->value("sn", 0) == fenceSn) fenced = true;
            if (cmd != 2006 || f->value("mac", "") != kMac) continue;
            const json& st = (*f)["attrStatus"];
            if (!fenced) continue;
            lastShown = st.contains("enumData") && st["enumData"].contains("Wind_Velocity")
                            ? st["enumData"]["Wind_Velocity"].value("value", -1)
                            : -1;
            const double ms = std::chrono::duration<double, std::milli>(t - writtenAt).count();
            if (lastShown != round.mode) {
                lastOlderMs = ms;
                ++older;
            } else if (shownMs < 0) {
                shownMs = ms;
                shownAt = t;
            }
        }
        char buf[96];
        std::snprintf(buf, sizeof buf, " %d ms: older until %.2f s, shown after %.2f s;", round.delayMs, lastOlderMs / 1000,
                      shownMs / 1000);
        line += buf;
        EXPECT_TRUE(answered) << "the write is answered";
        EXPECT_TRUE(fenced);
        EXPECT_EQ(older, 0) << "reports of the state before the write reach the client after it, the last "
                            << lastOlderMs << " ms after";
        EXPECT_TRUE(heldAtOneSecond == -1 || heldAtOneSecond == round.mode)
            << "a second after the write the newest report the client was brought shows " << heldAtOneSecond;
        EXPECT_EQ(lastShown, round.mode) << "a report shows the write, and no older one comes after";
        ASSERT_NE(fleet_.cmd({{"op", "status"}, {"mac", kMac}}).value("status", ""), status) << "the purifier applied the write";
    }
    std::printf("%s\n", line.c_str());
}

// A write the purifier neither applies nor answers (its receipt lost, the write refused): the
// reports it sends meanwhile are held while the receipt may still come, and then reach the
// client after all, the newest one, showing the state the purifier kept.
TEST_F(BrokerWriteFloodTest, AReportHeldForAReceiptThatNeverComesReachesTheClientAfterAll) {
    while (client_.read(500)) {
    }  // what the purifier reported before
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"noAnswer", {0x0093}}, {"writable", json::array()}});
    client_.send(json{{"cmd", 1035}, {"sn", 71}, {"mac", kMac}, {"did", kDid}, {"data", {{"CountDown_On_min", 13}}}});
    // The write is on its way once the purifier saw it.
    ASSERT_TRUE(tev::test::eventually([&] { return fleet_.count(kMac, "businessSN") >= 1; }, tev::test::kPatienceMs))
        << fleet_.stats(kMac).dump();
    fleet_.cmd({{"op", "cloudReport"}, {"mac", kMac}});
    bool pushed = false;
    while (auto f = client_.read(tev::test::kPatienceMs)) {
        if (f->value("cmd", 0) != 2006 || f->value("mac", "") != kMac) continue;
        EXPECT_EQ((*f)["attrStatus"]["data"].value("CountDown_On_min", -1), 60) << "the state the purifier kept";
        pushed = true;
        break;
    }
    EXPECT_TRUE(pushed) << "the held report reaches the client";
}

// The purifier applies a write but its receipt is lost on the way (as a broker drops what a
// slow subscriber cannot take): the write is answered all the same, once a report shows it.
TEST_F(BrokerWriteFloodTest, AWriteWhoseReceiptIsLostIsAnsweredByTheReportThatShowsIt) {
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"noAnswer", {0x0093}}});
    write(31, 11);
    auto answer = client_.readCmd(1036, 20000);
    ASSERT_TRUE(answer) << "the write is answered; the purifier: " << fleet_.stats(kMac).dump();
    EXPECT_EQ(answer->value("sn", 0), 31);
    EXPECT_EQ(answer->value("errorCode", -1), 0);
    EXPECT_EQ(fleet_.count(kMac, "businessSN"), 1);
    // A receipt that comes after all is no second answer.
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"noAnswer", json::array()}});
    write(32, 12);
    auto second = client_.readCmd(1036, 20000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value("sn", 0), 32);
    EXPECT_FALSE(client_.readCmd(1036, 1500)) << "one answer a write";
}

}  // namespace
