// The HF engine in the test's namespace: a whole 30 s run against the codes (every slot's
// datagrams, their 10 ms pace and the probes once a second), on the wire too; a loopback
// module answering; stop; the wrapper's restart.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "Brisklet.h"
#include "BriskletCodes.h"
#include "dispatch/dispatch.h"
#include "provisioning/support/capture.h"
#include "provisioning/support/eventClock.h"

using namespace std::chrono_literals;
using tevtest::EventClock;
using tevtest::RecordingNetwork;
using tevtest::Sent;

namespace {

// The V30 datagrams and the probes must go to this address; it is compared as text with the
// recorded destination.
constexpr const char* kBroadcast = "192.168.77.255";

// The callbacks append rather than overwrite, so a test can tell one report from two and check
// that a callback stayed silent.
struct Calls {
    std::mutex mu;
    std::vector<int> progress;
    std::vector<tev::BriskletDeviceInfo> success;
    std::vector<std::string> fail;
    std::vector<std::pair<std::string, bool>> stop;
    std::vector<std::map<std::string, tev::BriskletDeviceInfo>> end;
};

// The clock is declared before the network, which is built from it, and the engine comes after
// both. The callbacks write into the fixture's calls, so the destructor must outwait the loops
// before the members go.
struct Fixture {
    EventClock clock;
    std::shared_ptr<RecordingNetwork> net = std::make_shared<RecordingNetwork>(clock.mono());
    tev::Brisklet engine;
    Calls calls;

    Fixture() {
        tev::setProvisioningNetwork(net);
        // Passed as a callable so that the clock can ask for the present number of pausing loops
        // instead of keeping a fixed one.
        clock.setParticipants([this] { return engine.pausingLoops(); });
    }
    ~Fixture() {
        // The order matters. A test that failed early may leave time held, and a loop paused there
        // could not see the stop. Callbacks queued on the main queue run while the calls still
        // exist, and the network is withdrawn only once the loops have had time to end.
        clock.release();
        engine.stopWithBlock(nullptr);
        tevtest::waitFor([&] { return engine.activeLoops() == 0; });
        tev::dispatch::drainMain();
        tev::setProvisioningNetwork(nullptr);
    }
    void start(const std::string& ssid, const std::string& key) {
        engine.startWithSSID(
            ssid, key, true,
            [this](int p) {
                std::lock_guard<std::mutex> lk(calls.mu);
                calls.progress.push_back(p);
            },
            [this](const tev::BriskletDeviceInfo& d) { calls.success.push_back(d); },
            [this](const std::string& m) { calls.fail.push_back(m); },
            [this](const std::map<std::string, tev::BriskletDeviceInfo>& d) { calls.end.push_back(d); });
    }
    // Callbacks may still be queued when the last loop ends, so the main queue is drained before a
    // test looks at the calls.
    void waitEnd() {
        ASSERT_TRUE(tevtest::waitFor([&] { return engine.activeLoops() == 0; }));
        tev::dispatch::drainMain();
    }
};

// What the send loop must produce: per slot, the V70 datagram at the slot's start and the
// V30 datagram 10 ms later.
std::vector<Sent> expectedSlots(const std::string& ssid, const std::string& key, std::size_t passes) {
    auto cont = tev::briskletContent(ssid, key);
    std::vector<Sent> out;
    std::uint64_t c = 0;
    long slot = 0;
    for (std::size_t p = 0; p < passes; ++p) {
        for (const auto& s : tev::briskletPass(cont, key, c)) {
            // Slots are 10 ms apart and numbered through the passes: slot 3 starts at 30000 us.
            // Its V30 datagram is due at 40 ms, the same instant as the V70 of slot 4, and stands
            // before it in the list.
            auto t = std::chrono::microseconds(slot * 10000);
            if (s.v70) out.push_back({t, s.v70->groupText(), 49999, s.v70->payloadLength, 'a'});
            if (s.v30) out.push_back({t + 10ms, kBroadcast, 49999, *s.v30, 0x05});
            // A slot that lacks one of its datagrams still takes its 10 ms, so the count goes up
            // in either case.
            ++slot;
        }
        // The counter carries over to the next pass, with integer division: a content of size 9
        // would move it by 10 + 4 = 14.
        c += 10 + cont.size() / 2;
    }
    return out;
}

// Times are virtual, so they are compared exactly, with no tolerance.
bool same(const Sent& a, const Sent& b) {
    return a.at == b.at && a.dst == b.dst && a.port == b.port && a.length == b.length && a.first == b.first;
}

// Splits the record by port and keeps the order on both sides. The probes come from another loop
// and would otherwise shift the index by which sends and expected slots are paired; without a
// probes list they are dropped.
std::vector<Sent> withoutProbes(const std::vector<Sent>& all, std::vector<Sent>* probes = nullptr) {
    std::vector<Sent> out;
    for (const auto& s : all) {
        if (s.port == 48899) {
            if (probes) probes->push_back(s);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

TEST(BriskletRun, ThirtySecondsOfBothCodesProbesAndAFailWhenNoModuleAnswers) {
    // The capture opens before the run so that the first datagrams are in it too.
    tevtest::WireCapture wire;
    ASSERT_TRUE(wire.ok());
    Fixture f;
    f.start("home", "12345678");
    f.waitEnd();

    std::vector<Sent> probes;
    auto sends = withoutProbes(f.net->sent(), &probes);
    // The passes must yield at least as many datagrams as are compared below, because expected is
    // indexed without a bounds check. Raise the count if the run gets longer.
    auto expected = expectedSlots("home", "12345678", 100);
    // 30 s hold 3000 slots of at most two datagrams, 6000 in all, so this asks for more than three
    // quarters of them.
    ASSERT_GT(sends.size(), 4500u);
    std::size_t late = 0;
    for (std::size_t i = 0; i < sends.size(); ++i) {
        if (sends[i].at > 30s) {
            // The run ended at 30 s: the pass skips its remaining pairs and sends its tail.
            ++late;
            continue;
        }
        ASSERT_TRUE(same(sends[i], expected[i])) << i << " " << sends[i].dst << " " << sends[i].length << " at "
                                                 << sends[i].at.count();
    }
    EXPECT_GE(sends.back().at, 30s - 10ms);
    EXPECT_LE(sends.back().at, 30s + 100ms);
    EXPECT_LE(late, 10u);

    // One probe at each of the seconds 0 to 29, and none at 30 s, when the run is over.
    ASSERT_EQ(probes.size(), 30u);
    for (std::size_t k = 0; k < probes.size(); ++k) {
        EXPECT_EQ(probes[k].at, std::chrono::seconds(k));
        EXPECT_EQ(probes[k].dst, kBroadcast);
        EXPECT_EQ(probes[k].length, 13u);
        EXPECT_EQ(probes[k].first, 's');
    }
    std::vector<int> progress;
    // Integer division rounds down: the steps are 3, 6, 10 and so on up to 96 and 100.
    for (int k = 1; k <= 30; ++k) progress.push_back(100 * k / 30);
    EXPECT_EQ(f.calls.progress, progress);
    // A run without an answer reports one failure and still calls the end callback, with an empty
    // map; the stop callback belongs to an explicit stop.
    EXPECT_EQ(f.calls.fail, std::vector<std::string>{"smartLink fail ,no device is configed"});
    ASSERT_EQ(f.calls.end.size(), 1u);
    EXPECT_TRUE(f.calls.end[0].empty());
    EXPECT_TRUE(f.calls.stop.empty());

    // Two loops send at once: compare each loop's stream in its own order.
    auto onWire = wire.drain();
    auto all = f.net->sent();
    for (int port : {49999, 48899}) {
        std::vector<std::pair<std::string, std::size_t>> a, b;
        for (const auto& w : onWire)
            if (w.port == port) a.emplace_back(w.dst, w.length);
        for (const auto& s : all)
            if (s.port == port) b.emplace_back(s.dst, s.length);
        ASSERT_EQ(a, b) << port;
    }
    // The loop above looks at two ports only, so a captured datagram on another port shows up just
    // in this total.
    EXPECT_EQ(onWire.size(), all.size());
}

TEST(BriskletRun, TheFirstSmartConfigAnswerEndsTheRunWithItsMacAndAddress) {
    Fixture f;
    // Time stands still at 1 s while the answers are sent, so the run cannot time out in the
    // meantime.
    f.clock.holdAt(1s);
    f.start("home", "12345678");
    ASSERT_TRUE(f.clock.waitHeld());
    // A prefix without a MAC, a wrong first word and a missing space. They arrive before the good
    // answer, so accepting one would change the reported MAC or the number of successes.
    for (const char* bad : {"smart_config", "hello ACCF23000001", "smart_configACCF23000002"})
        tevtest::sendUdp("127.0.0.1", 49999, bad, std::strlen(bad));
    // The MAC is the second word; what follows it is ignored.
    const char* good = "smart_config ACCF23AABBCC extra words";
    tevtest::sendUdp("127.0.0.1", 49999, good, std::strlen(good));
    // The repeated answer must not lead to a second success or a second entry in the end map.
    tevtest::sendUdp("127.0.0.1", 49999, good, std::strlen(good));
    f.clock.release();
    f.waitEnd();
    ASSERT_EQ(f.calls.success.size(), 1u);
    EXPECT_EQ(f.calls.success[0].mac, "ACCF23AABBCC");
    EXPECT_EQ(f.calls.success[0].ip, "127.0.0.1");
    ASSERT_EQ(f.calls.end.size(), 1u);
    EXPECT_EQ(f.calls.end[0].size(), 1u);
    EXPECT_TRUE(f.calls.fail.empty());
    // The clock runs freely after the release, so a loaded machine may send a little longer.
    EXPECT_LT(f.net->sent().back().at, 30s) << "the run ended soon after the answer";
}

TEST(BriskletRun, AStopEndsEveryLoopWithinAPassAndReportsIt) {
    Fixture f;
    f.clock.holdAt(5s);
    f.start("home", "12345678");
    ASSERT_TRUE(f.clock.waitHeld());
    f.engine.stopWithBlock([&](const std::string& m, bool ok) { f.calls.stop.emplace_back(m, ok); });
    f.clock.release();
    f.waitEnd();
    // The loops may finish the pass they are in, hence the margin after the 5 s at which the stop
    // came.
    EXPECT_LE(f.net->sent().back().at, 5s + 350ms);
    ASSERT_EQ(f.calls.stop.size(), 1u);
    EXPECT_EQ(f.calls.stop[0], std::make_pair(std::string("stop connect ok"), true));
    EXPECT_TRUE(f.calls.fail.empty());
    EXPECT_EQ(f.calls.end.size(), 1u);
}

TEST(BriskletRun, WithoutAnAddressOnTheWifiInterfaceOnlyTheGroupDatagramsGoOut) {
    Fixture f;
    f.net->setNoWifiAddress();
    f.clock.holdAt(2s);
    f.start("abc", "");
    ASSERT_TRUE(f.clock.waitHeld());
    f.engine.stopWithBlock(nullptr);
    f.clock.release();
    f.waitEnd();
    auto sent = f.net->sent();
    ASSERT_FALSE(sent.empty());
    for (const auto& s : sent) {
        // rfind with position 0 is a prefix test. Broadcast V30 datagrams and probes would fail
        // it.
        ASSERT_EQ(s.dst.rfind("239.", 0), 0u) << s.dst;
        ASSERT_EQ(s.first, 'a');
    }
}

TEST(BriskletManager, ARestartIsNotRefusedAndTheOldRunLetsGoOfItsSockets) {
    EventClock clock;
    auto net = std::make_shared<RecordingNetwork>(clock.mono());
    tev::setProvisioningNetwork(net);
    clock.setParticipants([] {
        auto* e = tev::TevBriskletManager::engine();
        // There may be no engine before the first start; the clock is then told of one participant
        // rather than none.
        return e ? e->pausingLoops() : 1;
    });
    clock.holdAt(1s);
    tev::TevBriskletManager::stopSync();  // before the first start: nothing
    tev::TevBriskletManager::startSmartLink("home", "12345678", 60);
    tev::dispatch::drainMain();
    ASSERT_TRUE(clock.waitHeld());
    tev::TevBriskletManager::startSmartLink("home", "12345678", 60);
    tev::dispatch::drainMain();
    clock.release();
    clock.holdAt(2s);
    ASSERT_TRUE(clock.waitHeld());
    // Loops of the first run that lived on would push the count above three. They need a moment to
    // end, so the count is waited for.
    ASSERT_TRUE(tevtest::waitFor([&] { return tev::TevBriskletManager::engine()->activeLoops() == 3; }))
        << "the first run's loops ended, the second run's three run";
    EXPECT_TRUE(tev::TevBriskletManager::engine()->isConnecting());
    tev::TevBriskletManager::stop();
    tev::dispatch::drainMain();
    clock.release();
    ASSERT_TRUE(tevtest::waitFor([&] { return tev::TevBriskletManager::engine()->activeLoops() == 0; }));
    tev::dispatch::drainMain();
    EXPECT_FALSE(tev::TevBriskletManager::engine()->isConnecting());
    tev::setProvisioningNetwork(nullptr);
}
