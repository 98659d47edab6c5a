// The BL engine in the test's namespace: the length code against an independent bit reader,
// whole runs on virtual time seen at the seam and on the wire, a loopback module's answer,
// stop and time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "Driftset.h"
#include "DriftsetCode.h"
#include "provisioning/support/capture.h"
#include "provisioning/support/eventClock.h"

using namespace std::chrono_literals;
using tevtest::EventClock;
using tevtest::RecordingNetwork;

namespace {

// SSID "home", key "0123456789": N = 18, checksum 18 + bytes 2..17.
std::vector<uint8_t> homeMessage() {
    // Length, checksum, then SSID and key with a zero after each: 2 + 5 + 11 = 18 bytes. The
    // checksum stays 0 here until the rest is summed.
    std::vector<uint8_t> m = {18, 0, 'h', 'o', 'm', 'e', 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0};
    unsigned sum = 18;
    // The sum starts with the length byte and skips index 1, its own place. Here 18 + 425 + 525 =
    // 968, of which the low byte, 200, is stored.
    for (std::size_t i = 2; i < m.size(); ++i) sum += m[i];
    m[1] = static_cast<uint8_t>(sum);
    return m;
}

// The groups read the slow way: the message as a string of bits, three at a time.
std::vector<uint16_t> groupsOf(const std::vector<uint8_t>& m) {
    std::string bits;
    for (uint8_t b : m)
        for (int i = 0; i < 8; ++i) bits.push_back(((b >> i) & 1) ? '1' : '0');
    while (bits.size() % 3) bits.push_back('0');
    std::vector<uint16_t> out;
    for (std::size_t g = 0; g * 3 < bits.size(); ++g) {
        // The bits were written lowest first, so the first of three has weight 1. Byte 18 reads
        // 0,1,0,0,1,0,0,0, which makes both group 0 and group 1 equal to 2.
        int v = (bits[3 * g] - '0') | (bits[3 * g + 1] - '0') << 1 | (bits[3 * g + 2] - '0') << 2;
        // A group value is at most 7 and the bases lie 8 apart, so a length tells both the index
        // and the value: value 2 gives 52 in group 0 and 60 in group 1. The list therefore ascends
        // strictly, which the sorted comparison of a pass relies on.
        out.push_back(static_cast<uint16_t>(v + 50 + 8 * g));
    }
    return out;
}

// One round of the send loop. The start and destination are those of its first datagram, and the
// sends include the four of the preamble.
struct Pass {
    std::chrono::microseconds start;
    std::string dst;
    std::vector<tevtest::Sent> sends;
};

// Passes begin with the preamble 5, 25, 5, 25.
std::vector<Pass> passesOf(const std::vector<tevtest::Sent>& sent) {
    std::vector<Pass> out;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The preamble holds the pair 5, 25 twice. Requiring four sends in the current pass keeps
        // the second pair from opening another one. Group lengths start at 50, so they cannot be
        // taken for a preamble.
        if (i + 1 < sent.size() && sent[i].length == 5 && sent[i + 1].length == 25 &&
            (out.empty() || out.back().sends.size() >= 4))
            out.push_back({sent[i].at, sent[i].dst, {}});
        // The datagram that opened the pass is added here as well; anything before the first
        // preamble is dropped.
        if (!out.empty()) out.back().sends.push_back(sent[i]);
    }
    return out;
}

// Builds an answer that is accepted at 48 bytes. The length must be at least 47, since index 46 is
// written. Bytes 36 and 37 hold 0x1234 with the low byte first, and 38 carries one marker; the
// other, at 34, is the zero left by the fill.
std::vector<uint8_t> ack(std::size_t len) {
    std::vector<uint8_t> a(len, 0);
    a[38] = 14;
    a[36] = 0x34;
    a[37] = 0x12;
    a[42] = 1;
    a[46] = 7;
    return a;
}

// The run blocks its caller until it ends, so it gets a thread of its own while the test steers
// the clock and the shared status.
struct DriftRun {
    EventClock clock;
    std::shared_ptr<RecordingNetwork> net = std::make_shared<RecordingNetwork>(clock.mono());
    std::atomic<int> status{tev::kDriftsetRunning};
    tev::DriftsetRunResult result;
    // A value no test expects, so a run that never returned cannot pass for a result.
    std::atomic<int> rc{99};
    std::atomic<bool> done{false};
    std::thread t;

    void start(int timeout, const char* gateway = "192.168.77.1") {
        // The gateway pointer is copied, not its text, so the string must outlive the thread's
        // start; the literals passed here do.
        t = std::thread([this, timeout, gateway] {
            tev::DriftsetRunInput in{};
            std::snprintf(in.ssid, sizeof(in.ssid), "home");
            std::snprintf(in.key, sizeof(in.key), "0123456789");
            std::snprintf(in.gateway, sizeof(in.gateway), "%s", gateway);
            rc = tev::driftsetRunConfig(in, result, timeout, status, *net);
            // Set after the return code and result are written, so whoever sees it true can read
            // both.
            done = true;
        });
    }
    // Destroying a thread that is still joinable would terminate the program, for example after an
    // assertion has left the test early.
    ~DriftRun() {
        if (t.joinable()) t.join();
    }
};

}  // namespace

TEST(DriftsetCode, MessageChecksumAndGroupsMatchAnIndependentReading) {
    auto m = tev::driftsetMessage("home", "0123456789");
    EXPECT_EQ(m, homeMessage());
    auto g = tev::driftsetGroupLengths(m);
    // 18 bytes are 144 bits, which is 48 groups of three with no padding.
    ASSERT_EQ(g.size(), 48u);
    EXPECT_EQ(g, groupsOf(homeMessage()));
    for (std::size_t i = 0; i < g.size(); ++i) {
        EXPECT_GE(g[i], 50 + 8 * i);
        EXPECT_LE(g[i], 57 + 8 * i);
    }
}

TEST(DriftsetCode, ThirtyTwoByteFieldsHaveNoTerminatorAndLongerOnesAreCut) {
    std::string s32(32, 's'), k32(32, 'k');
    auto m = tev::driftsetMessage(s32, k32);
    // 2 + 32 + 32: with both fields full no byte is left for a terminator, so the key begins right
    // after the SSID, at index 34.
    ASSERT_EQ(m.size(), 66u);
    EXPECT_EQ(m[0], 66);
    EXPECT_EQ(m[2 + 32], 'k');
    EXPECT_EQ(tev::driftsetMessage(s32 + "xx", k32 + "yy"), m);
    EXPECT_EQ(tev::driftsetGroupLengths(m).size(), 176u);
    EXPECT_EQ(tev::driftsetGroupLengths(m).back(), groupsOf(m).back());
}

TEST(DriftsetCode, AnAnswerNeedsFortyEightBytesAndItsTwoMarkers) {
    auto a = ack(48);
    EXPECT_TRUE(tev::isDriftsetAck(a.data(), a.size()));
    // The same bytes with a shorter length given: only the size check can refuse them.
    EXPECT_FALSE(tev::isDriftsetAck(a.data(), 47));
    a[38] = 13;
    EXPECT_FALSE(tev::isDriftsetAck(a.data(), a.size()));
    // The first marker is put back so that the next refusal is due to byte 34 alone.
    a[38] = 14;
    a[34] = 1;
    EXPECT_FALSE(tev::isDriftsetAck(a.data(), a.size()));
}

TEST(DriftsetRun, EightSecondsOnTheWireGroupThenGatewayEveryGroupOncePerPass) {
    tevtest::WireCapture wire;
    ASSERT_TRUE(wire.ok());
    DriftRun run;
    run.start(8);
    run.t.join();
    EXPECT_EQ(run.rc, tev::kDriftsetRunning) << "a time-out returns -1000";

    const auto sent = run.net->sent();
    const auto expected = groupsOf(homeMessage());
    auto passes = passesOf(sent);
    // A pass is 52 datagrams of 1.2 ms, or 62.4 ms, so 8 s hold about 128 of them.
    ASSERT_GT(passes.size(), 100u);
    for (std::size_t p = 0; p < passes.size(); ++p) {
        const Pass& pass = passes[p];
        ASSERT_EQ(pass.sends.size(), 4 + expected.size()) << p;
        std::vector<uint16_t> lens;
        for (std::size_t i = 0; i < pass.sends.size(); ++i) {
            const auto& s = pass.sends[i];
            ASSERT_EQ(s.dst, pass.dst);
            ASSERT_EQ(s.port, 15000);
            ASSERT_EQ(s.first, 0);
            // 1.2 ms after each datagram, nothing else takes virtual time.
            ASSERT_EQ(s.at, pass.start + std::chrono::microseconds(1200) * static_cast<int>(i));
            if (i >= 4) lens.push_back(static_cast<uint16_t>(s.length));
        }
        EXPECT_EQ(pass.sends[0].length, 5u);
        EXPECT_EQ(pass.sends[1].length, 25u);
        EXPECT_EQ(pass.sends[2].length, 5u);
        EXPECT_EQ(pass.sends[3].length, 25u);
        // The groups go out in a changing order; sorted, they must equal the ascending expected
        // list, which shows a missing or doubled group.
        std::sort(lens.begin(), lens.end());
        ASSERT_EQ(lens, expected) << "every group once, in some order";
        long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(pass.start).count());
        // Seconds 0 to 5 of each 30 go to the group, the rest to the gateway. The pass's start
        // decides: one begun just before 6 s still ends at the group.
        EXPECT_EQ(pass.dst, secs % 30 < 6 ? "224.0.0.251" : "192.168.77.1") << pass.start.count();
    }
    EXPECT_LT(passes.back().start, 8s);
    EXPECT_GE(run.clock.sinceStart(), 8s);
    EXPECT_LT(run.clock.sinceStart(), 8s + 100ms) << "no pass starts once the time-out is reached";

    // What reached the wire is what the seam recorded, in order; the capture may miss some.
    auto onWire = wire.drain();
    // The capture may hold traffic on other ports, which would break the comparison with the
    // record.
    std::erase_if(onWire, [](const tevtest::WirePacket& w) { return w.port != 15000; });
    ASSERT_FALSE(onWire.empty());
    EXPECT_LE(onWire.size(), sent.size());
    std::string mismatch;
    EXPECT_TRUE(tevtest::wireIsSubsequenceOf(onWire, sent, &mismatch)) << mismatch;
}

TEST(DriftsetRun, SecondsThirtyToThirtyFiveGoToTheGroupAgainAndWithoutGatewayAllDo) {
    DriftRun run;
    run.start(40);
    run.t.join();
    std::map<long, std::string> bySecond;
    // Later passes of a second overwrite earlier ones, so one destination per second remains. A
    // second without a pass reads back as an empty string and fails the checks below.
    for (const auto& p : passesOf(run.net->sent()))
        bySecond[static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(p.start).count())] = p.dst;
    for (long s : {0L, 5L, 30L, 35L}) EXPECT_EQ(bySecond[s], "224.0.0.251") << s;
    for (long s : {6L, 29L, 36L, 39L}) EXPECT_EQ(bySecond[s], "192.168.77.1") << s;

    DriftRun none;
    none.start(8, "224.0.0.251");
    none.t.join();
    for (const auto& p : passesOf(none.net->sent())) ASSERT_EQ(p.dst, "224.0.0.251");
}

TEST(DriftsetRun, AModuleAnswerEndsTheRunWithZeroAndIsEchoed) {
    // The socket is not bound; its first sendto gives it a port, and that is where the echo must
    // arrive.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    DriftRun run;
    run.clock.holdAt(1s);
    run.start(60);
    ASSERT_TRUE(run.clock.waitHeld());
    auto shortAck = ack(47);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The run listens on 15001, while its own datagrams go to 15000.
    to.sin_port = htons(15001);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(peer, shortAck.data(), shortAck.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    run.clock.holdAt(2s);
    run.clock.release();
    run.clock.holdAt(2s);
    // Virtual time has moved from 1 s to 2 s since the short answer was sent, so the run had its
    // chance to react to it.
    ASSERT_TRUE(run.clock.waitHeld());
    EXPECT_FALSE(run.done) << "47 bytes are not an answer";
    auto good = ack(48);
    sendto(peer, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    run.clock.release();
    run.t.join();
    EXPECT_EQ(run.rc, tev::kDriftsetAcknowledged);
    EXPECT_EQ(run.status, 0);
    // Bytes 0x34 and 0x12, read low byte first.
    EXPECT_EQ(run.result.word36, 0x1234);
    EXPECT_EQ(run.result.word46, 7);
    EXPECT_EQ(run.result.sender, "127.0.0.1");
    EXPECT_LT(run.clock.sinceStart(), 2s + 100ms);
    uint8_t echo[64];
    // The run has been joined, so its echo should already be waiting. Without MSG_DONTWAIT a
    // missing echo would hang the test instead of failing it.
    ssize_t n = recv(peer, echo, sizeof(echo), MSG_DONTWAIT);
    ASSERT_EQ(n, 48);
    EXPECT_EQ(std::vector<uint8_t>(echo, echo + n), good);
    close(peer);
}

TEST(DriftsetRun, AStopEndsTheRunAfterItsPassAndANegativeTimeOutAtOnce) {
    DriftRun run;
    run.clock.holdAt(3s);
    run.start(60);
    ASSERT_TRUE(run.clock.waitHeld());
    // Writing the shared status is how a run is stopped; it returns that same value.
    run.status = tev::kDriftsetStopped;
    run.clock.release();
    run.t.join();
    EXPECT_EQ(run.rc, tev::kDriftsetStopped);
    // The pass in progress is completed, which takes at most 62.4 ms.
    EXPECT_LT(run.net->sent().back().at, 3s + 100ms);

    DriftRun negative;
    negative.start(-1);
    negative.t.join();
    EXPECT_EQ(negative.rc, tev::kDriftsetRunning);
    // The time-out has passed before the first pass, so nothing is sent and the result is that of
    // an ordinary time-out.
    EXPECT_EQ(negative.net->count(), 0u);
}

TEST(DriftsetManager, OneStopEndsEveryRunThatIsActive) {
    EventClock clock;
    auto net = std::make_shared<RecordingNetwork>(clock.mono());
    net->setNoGateway();
    tev::setProvisioningNetwork(net);
    tev::Driftset engine;
    clock.setParticipants([&] { return engine.activeRuns(); });
    clock.holdAt(1s);
    engine.start("home", "0123456789", 60);
    // The second start does not end the first, so two runs are active when the single stop comes.
    engine.start("home", "0123456789", 60);
    ASSERT_TRUE(clock.waitHeld());
    EXPECT_TRUE(engine.isRunning());
    engine.stop();
    clock.release();
    ASSERT_TRUE(tevtest::waitFor([&] { return engine.activeRuns() == 0; }));
    EXPECT_FALSE(engine.isRunning());
    EXPECT_LT(clock.sinceStart(), 1s + 200ms) << "both runs ended after their pass";
    for (const auto& s : net->sent()) ASSERT_EQ(s.dst, "224.0.0.251") << "no default route: the group only";
    EXPECT_EQ(engine.version(), "23-20170111153834");
    tev::setProvisioningNetwork(nullptr);
}

TEST(WireComparison, TheWireMayMissDatagramsButNeverReorderOrAddThem) {
    const std::vector<tevtest::Sent> sent = {{{}, "224.0.0.251", 15000, 5, 0},
                                             {{}, "224.0.0.251", 15000, 25, 0},
                                             {{}, "192.168.77.1", 15000, 5, 0},
                                             {{}, "192.168.77.1", 15000, 30, 0}};
    using W = std::vector<tevtest::WirePacket>;
    // The times in the sent list are left empty, as a captured packet has only destination, port
    // and length. "One twice" fails because a sent datagram can be matched once; in "one never
    // sent" the first packet matches, but no length is 26.
    const struct {
        const char* what;
        W wire;
        bool agrees;
    } cases[] = {
        {"all of it", {{"224.0.0.251", 15000, 5}, {"224.0.0.251", 15000, 25}, {"192.168.77.1", 15000, 5},
                       {"192.168.77.1", 15000, 30}}, true},
        {"some lost", {{"224.0.0.251", 15000, 25}, {"192.168.77.1", 15000, 30}}, true},
        {"reordered", {{"192.168.77.1", 15000, 5}, {"224.0.0.251", 15000, 25}}, false},
        {"one never sent", {{"224.0.0.251", 15000, 5}, {"192.168.77.1", 15000, 26}}, false},
        {"one twice", {{"192.168.77.1", 15000, 30}, {"192.168.77.1", 15000, 30}}, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(tevtest::wireIsSubsequenceOf(c.wire, sent, &why), c.agrees) << c.what << " " << why;
    }
}
