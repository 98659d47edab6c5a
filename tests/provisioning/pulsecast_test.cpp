// The packet-length engine in the test's namespace: a whole 30 s run against the codes and
// the engine's timeline (guide phases, data codes, 234.n.n.n destinations, 10 ms pace), on
// the wire too; a loopback module's reply; interrupt; the entry's checks and stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ESPUDPSocketClient.h"
#include "Pulsecast.h"
#include "PulsecastGenerator.h"
#include "PulsecastTask.h"
#include "net/wifi.h"
#include "provisioning/support/capture.h"
#include "provisioning/support/eventClock.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using tevtest::EventClock;
using tevtest::RecordingNetwork;
using tevtest::Sent;

namespace {

class OneNetwork final : public tev::net::WifiInfoProvider {
public:
    explicit OneNetwork(std::string ssid) : ssid_(std::move(ssid)) {}
    std::vector<std::string> supportedInterfaces() override { return {"en0"}; }
    tev::net::NetworkInfo currentNetworkInfo(const std::string&) override {
        return {{"SSID", ssid_}, {"BSSID", "00:11:22:33:44:55"}};
    }

private:
    std::string ssid_;
};

struct Fixture {
    EventClock clock;
    std::shared_ptr<RecordingNetwork> net = std::make_shared<RecordingNetwork>(clock.mono());
    Fixture() {
        tev::setProvisioningNetwork(net);
        tev::ESPTaskParameter::resetTargetCounterForTest();
        clock.setParticipants([] { return std::max(1, tev::PulsecastTask::liveSenders()); });
    }
    ~Fixture() {
        clock.release();
        tevtest::waitFor([] { return tev::PulsecastTask::liveThreads() == 0; });
        tev::setProvisioningNetwork(nullptr);
        tev::net::setWifiInfoProvider(nullptr);
    }
};

std::string target(int call) {
    int n = call % 100 + 1;
    return "234." + std::to_string(n) + "." + std::to_string(n) + "." + std::to_string(n);
}

// The timeline of one send pass of 15 s: 2 s guide phases every 6 s, data codes between,
// each datagram 10 ms after the one before.
std::vector<Sent> expectedPass(const std::vector<tev::Bytes>& gc, const std::vector<tev::Bytes>& dc) {
    std::vector<Sent> out;
    long t = 0, current = 0, lastGuide = -1;
    int call = 0;
    std::size_t index = 0;
    auto send = [&](const tev::Bytes& b, const std::string& dst) {
        out.push_back({std::chrono::microseconds(t * 1000), dst, 7001, b.size(), '1'});
        t += 10;
    };
    for (;;) {
        if (lastGuide < 0 || current - lastGuide >= 6000) {
            lastGuide = current;
            while (t - current < 2000) {
                std::string dst = target(call++);
                for (const auto& b : gc) send(b, dst);
                if (t > 15000) break;
            }
        } else {
            std::string dst = target(call++);
            for (int k = 0; k < 3; ++k) send(dc[index + k], dst);
            index = (index + 3) % dc.size();
        }
        current = t;
        if (t > 15000) break;
    }
    return out;
}

tev::Bytes reply(uint8_t first, std::size_t len = 11, uint8_t lastMacByte = 0xFF) {
    tev::Bytes r = {first, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, lastMacByte, 192, 168, 77, 50};
    r.resize(len, 0);
    return r;
}

// The engine's console lines go to the error stream: this sends it to a file of the run's
// temporary folder for the test's time, and counts the lines that hold a text.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        path_ = tev::test::tempBase() + "/pulsecast-stderr-XXXXXX";
        int fd = ::mkstemp(path_.data());
        saved_ = ::dup(2);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    int count(const std::string& needle) const {
        std::fflush(stderr);
        std::ifstream in(path_);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace

TEST(PulsecastTask, ThirtySecondsFifteenOfSendingThenFifteenOfListening) {
    tevtest::WireCapture wire;
    ASSERT_TRUE(wire.ok());
    Fixture f;
    auto task = tev::PulsecastTask::create("home", "00:11:22:33:44:55", "12345678", true, 30000);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->localInetAddrData(), (tev::Bytes{192, 168, 77, 2}));
    EXPECT_EQ(task->parameter().getWaitUdpSendingMillisecond(), 15000);
    std::vector<tev::PulsecastResult> results;
    std::thread t([&] { results = task->executeForResults(0); });
    t.join();

    tev::PulsecastGenerator gen("home", "00:11:22:33:44:55", "12345678", {192, 168, 77, 2}, true);
    ASSERT_EQ(gen.getGCBytes2().size(), 4u);
    ASSERT_EQ(gen.getGCBytes2()[0].size(), 515u);
    const auto expected = expectedPass(gen.getGCBytes2(), gen.getDCBytes2());
    const auto sent = f.net->sent();
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].at, expected[i].at) << i;
        ASSERT_EQ(sent[i].dst, expected[i].dst) << i;
        ASSERT_EQ(sent[i].port, 7001);
        ASSERT_EQ(sent[i].length, expected[i].length) << i;
        ASSERT_EQ(sent[i].first, '1');
    }
    EXPECT_EQ(sent.front().length, 515u);
    EXPECT_EQ(sent.front().dst, "234.1.1.1");
    EXPECT_EQ(sent[200].at, 2s) << "the first data code follows the 2 s guide phase";
    EXPECT_GE(f.clock.sinceStart(), 30s);
    EXPECT_LT(f.clock.sinceStart(), 30s + 200ms);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].isSuc);
    EXPECT_FALSE(results[0].isCancelled);

    // What reached the wire is what the seam recorded, in order; the capture may miss some.
    auto onWire = wire.drain();
    std::erase_if(onWire, [](const tevtest::WirePacket& w) { return w.port != 7001; });
    ASSERT_FALSE(onWire.empty());
    std::string mismatch;
    EXPECT_TRUE(tevtest::wireIsSubsequenceOf(onWire, sent, &mismatch)) << mismatch;
}

TEST(PulsecastTask, TheModulesReplyEndsTheRunWithItsMacAndAddress) {
    Fixture f;
    auto task = tev::PulsecastTask::create("home", "00:11:22:33:44:55", "12345678", true, 30000);
    ASSERT_TRUE(task);
    f.clock.holdAt(3s);
    std::vector<tev::PulsecastResult> results;
    std::thread t([&] { results = task->executeForResults(1); });
    ASSERT_TRUE(f.clock.waitHeld());
    // 4 + 8 + 9 = 21 is what a module that read "home" and its key sends first.
    for (const auto& bad : {reply(21, 12), reply(22), reply(21, 100)})
        tevtest::sendUdp("127.0.0.1", 18266, bad.data(), bad.size());
    auto good = reply(21);
    tevtest::sendUdp("127.0.0.1", 18266, good.data(), good.size());
    // The listener takes the reply and ends the run while the sender is paused.
    ASSERT_TRUE(tevtest::waitFor([] { return tev::PulsecastTask::liveThreads() == 1; }));
    f.clock.release();
    t.join();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].isSuc);
    EXPECT_EQ(results[0].bssid, "aabbccddeeff");
    EXPECT_EQ(results[0].ipAddrData, (tev::Bytes{192, 168, 77, 50}));
    EXPECT_EQ(results[0].description(), "[isSuc: YES,isCancelled: NO,bssid: aabbccddeeff,inetAddress: 192.168.77.50]");
    EXPECT_LE(f.net->sent().back().at, 3s + 40ms);
}

TEST(PulsecastTask, AnInterruptEndsSenderAndListenerAtOnce) {
    Fixture f;
    auto task = tev::PulsecastTask::create("home", "", "", true, 60000);
    ASSERT_TRUE(task);
    f.clock.holdAt(5s);
    std::vector<tev::PulsecastResult> results;
    std::thread t([&] { results = task->executeForResults(0); });
    ASSERT_TRUE(f.clock.waitHeld());
    task->interrupt();
    f.clock.release();
    t.join();
    ASSERT_TRUE(tevtest::waitFor([] { return tev::PulsecastTask::liveThreads() == 0; }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].isSuc);
    EXPECT_TRUE(results[0].isCancelled);
    EXPECT_TRUE(task->isCancelled());
    EXPECT_LE(f.net->sent().back().at, 5s + 40ms);
    EXPECT_LT(f.clock.sinceStart(), 5s + 100ms);
    EXPECT_TRUE(task->executeForResults(0).empty()) << "a task runs once";
}

TEST(PulsecastTask, WithoutAPrivateAddressItSpeaksIPv6) {
    Fixture f;
    f.net->setNoWifiAddress();
    auto task = tev::PulsecastTask::create("home", "", "pw", true, 30000);
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->parameter().getIsIPv4Supported());
    EXPECT_EQ(task->parameter().getPulsecastResultTotalLen(), 23);
    int port = task->parameter().getPortListening();
    EXPECT_GT(port, 0);
    EXPECT_EQ(task->localInetAddrData(), (tev::Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0xFF, 0xFF}));
    f.clock.holdAt(1s);
    std::thread t([&] { task->executeForResults(0); });
    ASSERT_TRUE(f.clock.waitHeld());
    task->interrupt();
    f.clock.release();
    t.join();
    auto sent = f.net->sent();
    ASSERT_FALSE(sent.empty());
    for (const auto& s : sent) {
        ASSERT_EQ(s.dst, "ff02::1");
        ASSERT_EQ(s.port, 7001);
    }
    EXPECT_FALSE(tev::PulsecastTask::create("", "", "pw", true)) << "an empty SSID makes no task";
}

TEST(Pulsecast, TheEntryRunsOnlyOnTheRequestedNetworkAndStopsItsRun) {
    Fixture f;
    auto& pc = tev::Pulsecast::sharedPulsecast();
    tev::net::setWifiInfoProvider(std::make_shared<OneNetwork>("other"));
    pc.start("home", "12345678", 30);
    EXPECT_FALSE(pc.isRunning()) << "another network: no run";
    pc.stop();

    tev::net::setWifiInfoProvider(std::make_shared<OneNetwork>("home"));
    // Time stands still until the start has taken its time stamp.
    f.clock.holdAt(0s);
    pc.start("home", "12345678", 30);
    EXPECT_TRUE(pc.isRunning());
    ASSERT_TRUE(f.clock.waitHeld());
    f.clock.holdAt(30s);
    ASSERT_TRUE(f.clock.waitHeld());
    EXPECT_TRUE(pc.isRunning()) << "until 30.1 s after the start";
    f.clock.release();
    ASSERT_TRUE(tevtest::waitFor([] { return tev::PulsecastTask::liveThreads() == 0; }));
    EXPECT_LT(f.clock.sinceStart(), 30s + 100ms) << "the run itself ended within its time-out";
    std::thread([] { tev::clock::sleepFor(200ms); }).join();
    EXPECT_FALSE(pc.isRunning());
    const std::size_t afterFirst = f.net->count();
    EXPECT_GT(afterFirst, 0u);

    // A second run, stopped a second later: nothing is sent after the stop's pause.
    f.clock.holdAt(31s + 300ms);
    pc.start("home", "12345678", 30);
    ASSERT_TRUE(f.clock.waitHeld());
    pc.stop();
    EXPECT_FALSE(pc.isRunning());
    f.clock.release();
    ASSERT_TRUE(tevtest::waitFor([] { return tev::PulsecastTask::liveThreads() == 0; }));
    EXPECT_LE(f.net->sent().back().at, 31s + 340ms);
}

TEST(PulsecastTask, TargetsCountFrom234_1To234_100AndWrap) {
    tev::ESPTaskParameter::resetTargetCounterForTest();
    tev::ESPTaskParameter p;
    p.setIsIPv4Supported(true);
    std::vector<std::string> got;
    for (int i = 0; i < 201; ++i) got.push_back(p.getTargetHostname());
    EXPECT_EQ(got[0], "234.1.1.1");
    EXPECT_EQ(got[98], "234.99.99.99");
    EXPECT_EQ(got[99], "234.100.100.100");
    EXPECT_EQ(got[100], "234.1.1.1") << "after 234.100 comes 234.1 again";
    EXPECT_EQ(got[200], "234.1.1.1");
    tev::ESPTaskParameter::resetTargetCounterForTest();
}

// Near the end of a run: a module that answers twice is one result (its count goes to 2);
// the reply sets the receive time-out to the 100 ms the run has left, a receive that waits
// that long ends as rubbish and the listener goes on, so a second module is still heard.
TEST(PulsecastTask, RepliesCountPerModuleAndTheListenerOutlastsItsReceiveTimeOut) {
    StderrCapture console;
    Fixture f;
    auto task = tev::PulsecastTask::create("home", "00:11:22:33:44:55", "12345678", true, 30000);
    ASSERT_TRUE(task);
    f.clock.holdAt(29900ms);
    std::vector<tev::PulsecastResult> results;
    std::thread t([&] { results = task->executeForResults(0); });
    ASSERT_TRUE(f.clock.waitHeld());
    const auto first = reply(21);
    for (int i = 0; i < 2; ++i) tevtest::sendUdp("127.0.0.1", 18266, first.data(), first.size());
    EXPECT_TRUE(tevtest::waitFor([&] { return console.count("__putPulsecastResult(): count = 2") == 1; }, 20s));
    EXPECT_EQ(console.count("put one more result"), 1);
    const int rubbish = console.count("receive rubbish message");
    EXPECT_TRUE(tevtest::waitFor([&] { return console.count("receive rubbish message") > rubbish; }, 20s))
        << "the receive time-out of 100 ms never ended a receive";
    const auto second = reply(21, 11, 0x01);
    tevtest::sendUdp("127.0.0.1", 18266, second.data(), second.size());
    EXPECT_TRUE(tevtest::waitFor([&] { return console.count("put one more result") == 2; }, 20s));
    f.clock.release();
    t.join();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].bssid, "aabbccddeeff");
    EXPECT_EQ(results[1].bssid, "aabbccddee01");
}

// The receiver alone: a receive with nothing to read ends once the socket's receive
// time-out has passed, and the next one still gets what arrives.
TEST(PulsecastSockets, AReceiveEndsAtTheSocketsReceiveTimeOut) {
    Fixture f;
    auto server = tev::ESPUDPSocketServer::create(f.net, 0, 150);
    ASSERT_TRUE(server);
    std::atomic<bool> ended{false};
    std::optional<tev::Bytes> got = tev::Bytes{1};
    std::thread t([&] {
        got = server->receiveSpecLenBytes4(11);
        ended = true;
    });
    const bool byTimeOut = tevtest::waitFor([&] { return ended.load(); }, 20s);
    if (!byTimeOut) server->close();  // ends the receive so the thread can be joined
    t.join();
    EXPECT_TRUE(byTimeOut) << "the receive waited past the socket's receive time-out";
    EXPECT_FALSE(got.has_value());
    if (!byTimeOut) return;
    const auto r = reply(21);
    tevtest::sendUdp("127.0.0.1", server->port(), r.data(), r.size());
    const std::optional<tev::Bytes> next = server->receiveSpecLenBytes4(11);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, r);
}

// A second start within the first run's time-out ends the first run before the second
// begins: from then on a single sender keeps the 10 ms pace.
TEST(Pulsecast, ASecondStartWithinTheTimeOutEndsTheFirstRun) {
    Fixture f;
    auto& pc = tev::Pulsecast::sharedPulsecast();
    tev::net::setWifiInfoProvider(std::make_shared<OneNetwork>("home"));
    f.clock.holdAt(1s);
    pc.start("home", "12345678", 30);
    ASSERT_TRUE(f.clock.waitHeld());
    ASSERT_TRUE(pc.isRunning());
    pc.start("home", "12345678", 30);  // time still stands at 1 s
    f.clock.holdAt(2s);
    ASSERT_TRUE(f.clock.waitHeld());
    EXPECT_TRUE(pc.isRunning());
    EXPECT_EQ(tev::PulsecastTask::liveSenders(), 1) << "the first run's sender has ended";
    std::size_t between = 0;
    for (const auto& s : f.net->sent()) between += s.at > 1s + 20ms && s.at <= 2s;
    EXPECT_GT(between, 50u);
    EXPECT_LE(between, 100u) << "two senders at once";
    pc.stop();
    f.clock.release();
    ASSERT_TRUE(tevtest::waitFor([] { return tev::PulsecastTask::liveThreads() == 0; }));
}
