/*
 * Exercises the TevTCP channel end to end against an in-process fake daemon, plus two small checks
 * of the daemon option words and the serial number counter. The fixture installs the fake's API
 * table and a recording delegate, and each test then follows a request from TevTCP to the fake and
 * its outcome back to the delegate. Time-outs and reconnect delays run on a virtual clock, so
 * tests advance it by hand, while thread hand-offs are awaited in real time. The channel, its
 * queues and the common data are process-wide state, which is why setup resets them and teardown
 * waits for the daemon to end.
 */
#include <sys/utsname.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "support/FakeDaemon.h"
#include "support/RecordingDelegate.h"
#include "clock/clock.h"
#include "communication/TevSNManager.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"

namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

const std::string kAppId = "0123456789abcdef0123456789abcdef";

using tev::test::eventually;

class ChannelTest : public ::testing::Test {
protected:
    // The API table and the delegate are in place before a test calls start(), because the
    // handshake already needs both. Resetting the common data first drops state left by an earlier
    // test, such as the background flag.
    void SetUp() override {
        TevCommonData::sharedInstance()->resetForTests();
        TevCommonData::sharedInstance()->setAppId(kAppId);
        api_ = fake_.api();
        tevSetDaemonApi(&api_);
        delegate_ = std::make_shared<RecordingDelegate>();
        TevTCP::setDelegate(delegate_);
    }
    // Order matters: the daemon must have ended and the queues must be drained before the API
    // pointer and the delegate are withdrawn, since queued work may still use them. It also runs
    // after the termination test, so willTerminate() has to accept a second call.
    void TearDown() override {
        TevTCP::willTerminate();
        EXPECT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
        flushLanes();
        tevSetDaemonApi(nullptr);
        TevTCP::setDelegate({});
    }

    // Network status 2 yields the 16-word option list. With waitHandshake false it returns at
    // once, which a test needs when its fake never answers 1001, as the wait for 1002 would
    // otherwise fail.
    void start(bool waitHandshake = true) {
        TevTCP::initWithNetStatus(2, kAppId, [this](bool ok) { initResults_.push_back(ok); });
        if (waitHandshake) {
            ASSERT_TRUE(delegate_->waitFor(1002));
            ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
            // The handshake is followed by a status report on the send queue; once the fake
            // has it, "nothing pending" can be waited for without racing its sending.
            ASSERT_TRUE(fake_.waitRequest(1005).has_value());
            flushLanes();
        }
    }
    // Everything already handed to the timer queue, the send queue and the lane has run.
    static void flushLanes() {
        // Two rounds, because a block run on the channel queue in the first round may post back to
        // the timer queue; the second round picks that up.
        for (int i = 0; i < 2; ++i) {
            TevTCPQueue::timerQueue()->sync([] {});
            TevTCP::channelQueue()->sync([] {});
        }
    }
    // Sends and waits until the fake daemon has the request (its time-out is armed by then).
    tev::Value sendAndSee(const tev::Value& req, std::optional<double> timeout = std::nullopt,
                          const tev::Value& custom = {}) {
        long cmd = req.value("cmd", 0L);
        // The count taken before sending serves as the index of the next request with this cmd, so
        // an earlier identical request can't satisfy the wait. With two 1051s already seen, it
        // waits for index 2, the third.
        std::size_t before = fake_.countOf(cmd);
        TevTCP::send(req, timeout, custom);
        auto got = fake_.waitRequest(cmd, before);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from void
        // functions. On failure the caller gets an empty value.
        EXPECT_TRUE(got.has_value());
        return got.value_or(tev::Value());
    }
    // Advances virtual time in steps, each once the recovery loop is parked on the clock.
    void advanceParked(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
        // Waits until the channel has noticed the lost connection and nothing is pending, so the
        // deadlines seen below belong to the recovery loop and not to a request time-out.
        ASSERT_TRUE(eventually([] { return TevTCPQueue::count() == 0 && !TevTCP::isInited(); }));
        // A single big jump would wake the loop only once, so time moves in steps and the loop
        // must park again before each. 900ms takes nine steps of 100ms; a total that isn't a
        // multiple of the step is rounded up, so 250ms would advance 300ms.
        for (auto done = 0ms; done < total; done += step) {
            ASSERT_TRUE(eventually([] { return td::pendingDeadlines() >= 1; })) << "parked before " << done.count() << " of " << total.count();
            vc_->advance(step);
        }
    }

    // Declared first, so the virtual clock is in force before the other members are built and
    // outlives them on destruction.
    tev::clock::ScopedVirtualClock vc_;
    FakeDaemon fake_;
    TevDaemonApi api_;
    std::shared_ptr<RecordingDelegate> delegate_;
    std::vector<bool> initResults_;
};

}  // namespace

TEST(ChannelOptionsTest, DaemonOptionWordsFollowTheNetworkStatus) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    struct Case {
        long status;
        std::size_t size;
        // The words after the ten common ones: two when the network is disabled (10 + 2 = 12),
        // otherwise three flag and value pairs (10 + 6 = 16).
        std::vector<std::string> tail;
    } cases[] = {
        {-1, 12, {"-netDisable", "true"}},
        {0, 16, {"-netDisable", "false", "-netFree", "false", "-internetReachable", "false"}},
        {1, 16, {"-netDisable", "false", "-netFree", "false", "-internetReachable", "true"}},
        {2, 16, {"-netDisable", "false", "-netFree", "true", "-internetReachable", "true"}},
    };
    for (const auto& c : cases) {
        auto o = TevTCP::daemonOptions(c.status, "/cache/TevWifiSDK");
        // Must stop the test on a mismatch, since the fixed indexes and begin() + 10 below rely on
        // this size.
        ASSERT_EQ(o.size(), c.size) << c.status;
        EXPECT_EQ(o[0], "-phoneOS");
        EXPECT_EQ(o[1], "Linux");
        EXPECT_EQ(o[2], "-phoneOSVersion");
        EXPECT_EQ(o[3], u.release);
        EXPECT_EQ(o[4], "-phoneID");
        EXPECT_EQ(o[6], "-phoneModel");
        EXPECT_FALSE(o[7].empty());
        EXPECT_EQ(o[8], "-fileCachePath");
        EXPECT_EQ(o[9], "/cache/TevWifiSDK");
        EXPECT_EQ(std::vector<std::string>(o.begin() + 10, o.end()), c.tail) << c.status;
    }
}

TEST(SerialNumberTest, StartsAtOneAndSkipsZeroOnWrap) {
    TevSNManager::setCounterForTests(0);
    EXPECT_EQ(TevSNManager::clientSN(), 1u);
    EXPECT_EQ(TevSNManager::clientSN(), 2u);
    // The counter holds the last number issued. Adding one to UINT64_MAX wraps to 0, which is
    // skipped, so the next number is 1 again. Zero is the number the daemon's pushes carry in
    // these tests.
    TevSNManager::setCounterForTests(UINT64_MAX);
    EXPECT_EQ(TevSNManager::clientSN(), 1u);
}

TEST_F(ChannelTest, StartsTheDaemonAndHandshakesWithTheChannelKey) {
    start();
    auto hs = fake_.waitRequest(1001);
    ASSERT_TRUE(hs);
    EXPECT_EQ((*hs)["clientVersion"], "02.16080518");
    EXPECT_EQ((*hs)["daemonVersion"], FakeDaemon::kVersion);
    EXPECT_EQ((*hs)["appid"], kAppId);
    EXPECT_EQ((*hs)["channelKey"], FakeDaemon::kKey);
    EXPECT_NE((*hs)["sn"], 0);
    EXPECT_FALSE(hs->contains("uid"));
    auto args = fake_.lastArgs();
    ASSERT_EQ(args.size(), 16u);
    EXPECT_EQ(args[1], "Linux");
    EXPECT_EQ(initResults_, std::vector<bool>{true});
    EXPECT_EQ(TevTCP::getDaemonVersion(), FakeDaemon::kVersion);
    // the follow-up status report goes out once initialised
    EXPECT_TRUE(fake_.waitRequest(1005));
}

TEST_F(ChannelTest, RequestsBeforeTheHandshakeFailWith8002) {
    // Leaving 1001 unanswered keeps the channel connected but not initialised, the state in which
    // a send must be refused.
    fake_.setResponder([](const tev::Value& r) -> std::optional<tev::Value> {
        if (r.value("cmd", 0L) == 1001) return std::nullopt;  // the daemon is slow to answer
        return FakeDaemon::defaultAnswer(r);
    });
    start(false);
    ASSERT_TRUE(fake_.waitRequest(1001));
    TevTCP::send(tev::Value{{"cmd", 1051}, {"sn", 3}, {"username", "u"}});
    ASSERT_TRUE(delegate_->waitFor(1052));
    auto c = delegate_->callsOf(1052).at(0);
    EXPECT_EQ(c.message["errorCode"], 8002);
    EXPECT_EQ(c.sn, 3u);
    // Draining the queues first makes the zero count meaningful: the refusal was made locally and
    // the request never reached the daemon.
    flushLanes();
    EXPECT_EQ(fake_.countOf(1051), 0u);
}

TEST_F(ChannelTest, LocalRefusalsAndSerialNumberRoundTrip) {
    start();
    struct Case {
        tev::Value request;
        long reply;
        long code;
    } cases[] = {
        {{{"cmd", 1036}, {"sn", 4}}, 1036, 8001},
        {{{"sn", 5}}, 0, 8001},
    };
    for (const auto& c : cases) {
        TevTCP::send(c.request);
        ASSERT_TRUE(delegate_->waitFor(c.reply));
        auto call = delegate_->callsOf(c.reply).back();
        EXPECT_EQ(call.message["errorCode"], c.code);
        EXPECT_EQ(call.sn, c.request["sn"].get<std::uint64_t>());
    }
    auto onWire = sendAndSee({{"cmd", 1029}, {"sn", 7}, {"mac", "M"}, {"did", "D"}});
    // The channel replaces the caller's number with its own on the wire and keeps the mapping.
    // Here 7 goes out as clientSN, and the reply carrying clientSN reaches the delegate as 7
    // again.
    std::uint64_t clientSN = onWire["sn"];
    EXPECT_NE(clientSN, 7u);
    EXPECT_NE(clientSN, 0u);
    fake_.sendMessage({{"cmd", 1030}, {"sn", clientSN}, {"errorCode", 0}});
    ASSERT_TRUE(delegate_->waitFor(1030));
    auto call = delegate_->callsOf(1030).at(0);
    EXPECT_EQ(call.sn, 7u);
    // The fake's reply held neither mac nor did, so both were filled in from the stored request.
    EXPECT_EQ(call.message["mac"], "M");
    EXPECT_EQ(call.message["did"], "D");
    // a second reply to the same request is dropped
    fake_.sendMessage({{"cmd", 1030}, {"sn", clientSN}, {"errorCode", 0}});
    fake_.sendMessage({{"cmd", 1030}, {"sn", 99999}, {"errorCode", 0}});
    // A dropped message leaves nothing to wait for, so the test allows real time for a wrong
    // delivery to appear. The reply with the unknown number 99999 must vanish as well.
    std::this_thread::sleep_for(50ms);
    flushLanes();
    EXPECT_EQ(delegate_->callsOf(1030).size(), 1u);
}

TEST_F(ChannelTest, DefaultAndCallerTimeoutsEndIn8308) {
    start();
    struct Case {
        tev::Value request;
        std::optional<double> timeout;
        std::chrono::milliseconds expires;
        bool deviceKeys;
    } cases[] = {
        {{{"cmd", 1003}, {"sn", 11}, {"logPrintLevel", 2}}, std::nullopt, 5s, false},
        {{{"cmd", 1029}, {"sn", 12}, {"mac", "M"}, {"did", "D"}}, std::nullopt, 5s, true},
        {{{"cmd", 1031}, {"sn", 13}, {"mac", "M"}, {"did", "D"}, {"subdid", "S"}}, std::nullopt, 5s, true},
        {{{"cmd", 1051}, {"sn", 14}, {"username", "u"}}, std::nullopt, 80s, false},
        {{{"cmd", 1051}, {"sn", 15}}, 0.0, 80s, false},
        {{{"cmd", 1051}, {"sn", 16}}, 0.5, 80s, false},
        {{{"cmd", 1035}, {"sn", 17}, {"mac", "M"}, {"did", "D"}}, 20.0, 20s, true},
    };
    // Installed after start(), so the handshake and its status report were still answered
    // normally.
    fake_.setResponder([](const tev::Value& r) -> std::optional<tev::Value> {
        long cmd = r.value("cmd", 0L);
        if (cmd == 1003 || cmd == 1005) return std::nullopt;  // let them time out
        return FakeDaemon::defaultAnswer(r);
    });
    for (const auto& c : cases) {
        long reply = c.request["cmd"].get<long>() + 1;
        std::size_t before = delegate_->callsOf(reply).size();
        sendAndSee(c.request, c.timeout);
        // Checks both sides of the deadline: for a 5s case nothing may arrive at 4999ms, and the
        // time-out must follow at exactly 5000ms. This works only because sendAndSee returns with
        // the time-out already armed.
        vc_->advance(c.expires - 1ms);
        flushLanes();
        EXPECT_EQ(delegate_->callsOf(reply).size(), before) << c.request.dump();
        vc_->advance(1ms);
        ASSERT_TRUE(delegate_->waitFor(reply, before + 1)) << c.request.dump();
        auto call = delegate_->callsOf(reply).back();
        EXPECT_EQ(call.message["errorCode"], 8308);
        EXPECT_EQ(call.sn, c.request["sn"].get<std::uint64_t>());
        EXPECT_EQ(call.message["cmd"], reply);
        EXPECT_EQ(call.message.contains("mac"), c.deviceKeys) << call.message.dump();
        if (c.deviceKeys) {
            EXPECT_EQ(call.message["did"], "D");
        } else {
            EXPECT_EQ(call.message.size(), 3u) << call.message.dump();
        }
    }
}

TEST_F(ChannelTest, AReplyRacingItsTimeoutGivesExactlyOneOutcome) {
    start();
    for (int i = 0; i < 20; ++i) {
        // A distinct number per round, 100 to 119, lets outcomes be told apart in the delegate's
        // growing list.
        std::uint64_t userSN = 100 + i;
        auto wire = sendAndSee({{"cmd", 1051}, {"sn", userSN}});
        std::thread replier([&] { fake_.sendMessage({{"cmd", 1052}, {"sn", wire["sn"]}, {"errorCode", 0}}); });
        // The reply and the expiry now compete on different threads. Either may win, so the test
        // accepts a reply or a time-out and checks only that there is one outcome.
        vc_->advance(80s);
        replier.join();
        ASSERT_TRUE(eventually([&] {
            flushLanes();
            for (auto& c : delegate_->callsOf(1052)) {
                if (c.sn == userSN) return true;
            }
            return false;
        }));
        std::this_thread::sleep_for(20ms);  // a second outcome, if any, would arrive now
        flushLanes();
        int n = 0;
        for (auto& c : delegate_->callsOf(1052)) n += c.sn == userSN;
        EXPECT_EQ(n, 1) << i;
    }
}

TEST_F(ChannelTest, SplitFramesAreJoinedAndBadLengthsReconnect) {
    start();
    auto wire = sendAndSee({{"cmd", 1051}, {"sn", 21}});
    std::string f = FakeDaemon::frame(tev::Value{{"cmd", 1052}, {"sn", wire["sn"]}, {"errorCode", 0}}.dump());
    // Sending one byte at a time with a pause splits both the length prefix and the body across
    // reads, so the receiver must keep partial data between them.
    for (char ch : f) {
        fake_.sendRaw(std::string(1, ch));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(delegate_->waitFor(1052));
    EXPECT_EQ(delegate_->callsOf(1052).at(0).sn, 21u);

    int connections = fake_.connections();
    std::size_t handshakes = 1;
    // The explicit length 4 is needed because a string built from a plain literal would end at the
    // first zero byte. The two prefixes claim a zero length and one far beyond the two bytes that
    // follow.
    for (std::string bad : {std::string("\x00\x00\x00\x00", 4), std::string("\x00\x00\xff\xff", 4)}) {
        // Each handshake is followed by a status report; it must be answered before the
        // stream breaks, or it would wait out its time-out on a clock that stands still.
        ASSERT_TRUE(fake_.waitRequest(1005, handshakes - 1).has_value());
        ASSERT_TRUE(eventually([] { return TevTCPQueue::count() == 0; }));
        fake_.sendRaw(bad + "{}");
        advanceParked(1000ms);
        ASSERT_TRUE(fake_.waitConnections(++connections));
        ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
        ++handshakes;
    }
    // One handshake from start() plus one for each of the two broken streams.
    EXPECT_EQ(fake_.countOf(1001), 3u);
}

TEST_F(ChannelTest, ZeroConfigAckAndEmptyStatusStayPendingUntilTheirPush) {
    start();
    auto onboarding = sendAndSee({{"cmd", 1011}, {"sn", 31}, {"ssid", "home"}});
    fake_.sendMessage({{"cmd", 1012}, {"sn", onboarding["sn"]}, {"errorCode", 0}});
    auto a1 = sendAndSee({{"cmd", 1033}, {"sn", 32}, {"mac", "A"}, {"did", "a"}});
    auto b = sendAndSee({{"cmd", 1033}, {"sn", 33}, {"mac", "B"}, {"did", "b"}});
    auto a2 = sendAndSee({{"cmd", 1033}, {"sn", 34}, {"mac", "A"}, {"did", "a"}});
    // An empty attrStatus counts as an acknowledgement only, like the 1012 above, so all four
    // requests remain pending: one 1011 and three 1033s.
    fake_.sendMessage({{"cmd", 1034}, {"sn", a1["sn"]}, {"errorCode", 0}, {"attrStatus", tev::Value::object()}});
    std::this_thread::sleep_for(30ms);
    flushLanes();
    EXPECT_TRUE(delegate_->callsOf(1012).empty());
    EXPECT_TRUE(delegate_->callsOf(1034).empty());
    EXPECT_EQ(TevTCPQueue::count(), 4u);

    // The push for device A completes the oldest 1033 for that device, number 32, and leaves 34
    // waiting. The 2010 push completes the onboarding request, so the pending count drops from
    // four to two. Both pushes reach the delegate under their own cmd, without an extra 1034 or
    // 1012.
    fake_.sendMessage({{"cmd", 2006}, {"sn", 0}, {"mac", "A"}, {"did", "a"}, {"attrStatus", {{"power", true}}}});
    fake_.sendMessage({{"cmd", 2010}, {"sn", 0}, {"mac", "C"}, {"did", "c"}});
    ASSERT_TRUE(delegate_->waitFor(2010));
    flushLanes();
    EXPECT_EQ(delegate_->callsOf(2006).size(), 1u);
    EXPECT_TRUE(delegate_->callsOf(2006)[0].isEvent);
    EXPECT_EQ(TevTCPQueue::count(), 2u);

    vc_->advance(80s);
    ASSERT_TRUE(delegate_->waitFor(1034, 2));
    flushLanes();
    std::vector<std::uint64_t> timedOut;
    for (auto& c : delegate_->callsOf(1034)) timedOut.push_back(c.sn);
    // Both requests expire in the same advance, so their order of arrival is not relied on.
    std::sort(timedOut.begin(), timedOut.end());
    EXPECT_EQ(timedOut, (std::vector<std::uint64_t>{33, 34})) << "only device A's oldest request was completed";
    EXPECT_TRUE(delegate_->callsOf(1012).empty());
}

TEST_F(ChannelTest, ReconnectsAboutOnceASecondInTheForegroundOnly) {
    start();
    // The status report must be answered before the connection closes, because advanceParked needs
    // an empty pending queue and no time passes to expire the request.
    ASSERT_TRUE(eventually([] { return TevTCPQueue::count() == 0; }));
    fake_.closeConnection();
    advanceParked(900ms);
    EXPECT_EQ(fake_.connections(), 1);
    advanceParked(100ms);
    ASSERT_TRUE(fake_.waitConnections(2));
    ASSERT_TRUE(fake_.waitRequest(1001, 1));
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
    EXPECT_GE(fake_.foregroundMarks(), 1);

    TevCommonData::sharedInstance()->setIsAppBackground(true);
    ASSERT_TRUE(fake_.waitRequest(1005, 1).has_value());  // the new handshake's status report
    ASSERT_TRUE(eventually([] { return TevTCPQueue::count() == 0; }));
    fake_.closeConnection();
    // Five times the foreground interval, yet the connection count stays at 2, since the recovery
    // loop keeps waking but doesn't connect in the background.
    advanceParked(5000ms);
    EXPECT_EQ(fake_.connections(), 2);
    EXPECT_FALSE(TevTCP::isInited());
    ASSERT_TRUE(eventually([] { return td::pendingDeadlines() >= 1; }));  // the last pass has looked
    TevCommonData::sharedInstance()->setIsAppBackground(false);
    advanceParked(1000ms);
    ASSERT_TRUE(fake_.waitConnections(3));
    ASSERT_TRUE(fake_.waitRequest(1001, 2));
}

TEST_F(ChannelTest, AnEndedDaemonThreadIsStartedAgainThenConnected) {
    start();
    ASSERT_TRUE(eventually([] { return TevTCPQueue::count() == 0; }));
    fake_.endRun();
    // The channel must have registered the daemon's end before time moves, so that the next
    // recovery pass restarts it instead of only reconnecting. One 1000ms interval then covers both
    // restart and connection.
    ASSERT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
    advanceParked(1000ms);
    ASSERT_TRUE(fake_.waitConnections(2));
    EXPECT_EQ(fake_.runs(), 2);
    ASSERT_TRUE(fake_.waitRequest(1001, 1));
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
}

TEST_F(ChannelTest, TerminationStopsTheDaemonAndAnswersPendingRequestsOnce) {
    start();
    sendAndSee({{"cmd", 1051}, {"sn", 41}});
    sendAndSee({{"cmd", 1035}, {"sn", 42}, {"mac", "M"}, {"did", "D"}});
    TevTCP::willTerminate();
    EXPECT_TRUE(fake_.stopCalled());
    // The instance is gone as soon as willTerminate() returns, whereas the daemon thread ends
    // later and has to be waited for.
    EXPECT_EQ(TevTCP::sharedInstance(), nullptr);
    EXPECT_FALSE(TevTCP::isInited());
    ASSERT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
    ASSERT_TRUE(delegate_->waitFor(1052));
    ASSERT_TRUE(delegate_->waitFor(1036));
    EXPECT_EQ(delegate_->callsOf(1052).at(0).message["errorCode"], 8304);
    EXPECT_EQ(delegate_->callsOf(1036).at(0).message["mac"], "M");
    // Goes past the 80s default of the pending 1051, proving that its time-out was cancelled and
    // can't add a second outcome after the 8304.
    vc_->advance(100s);
    flushLanes();
    EXPECT_EQ(delegate_->callsOf(1052).size(), 1u);
    EXPECT_EQ(TevTCPQueue::count(), 0u);
    // no instance: a send is dropped
    TevTCP::send({{"cmd", 1051}, {"sn", 43}});
    flushLanes();
    EXPECT_EQ(delegate_->callsOf(1052).size(), 1u);
}
