// The channel against the real in-process daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "support/wait.h"
#include "clock/clock.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "support/FakeDaemon.h"
#include "support/channelClient.h"
#include "support/RecordingDelegate.h"

namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

// The same id goes to TevCommonData, to the channel's start and into the handshake written by hand
// below, so a refusal there cannot come from a differing appid.
const std::string kAppId = "0123456789abcdef0123456789abcdef";

using tev::test::eventually;

class RealDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static local makes the folder once per process. mkdtemp writes the chosen name over
        // the X's in place, so it needs a writable buffer and not a literal.
        static std::string dir = [] {
            std::string tmplPath = tev::test::tempBase() + "/tev-client-real-XXXXXX";
            char* tmpl = tmplPath.data();
            return std::string(::mkdtemp(tmpl));
        }();
        ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
    }
    void SetUp() override {
        TevCommonData::sharedInstance()->resetForTests();
        TevCommonData::sharedInstance()->setAppId(kAppId);
        // Takes out any substitute daemon table, so the channel talks to the real daemon.
        tevSetDaemonApi(nullptr);
        delegate_ = std::make_shared<RecordingDelegate>();
        TevTCP::setDelegate(delegate_);
    }
    void TearDown() override {
        TevTCP::willTerminate();
        EXPECT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
        // The sync returns only once the blocks queued before it have run, so leftover channel
        // work is done before the delegate is removed.
        TevTCP::channelQueue()->sync([] {});
        TevTCP::setDelegate({});
    }

    // Deadlines follow this clock, so the reconnect delay passes only when the test advances it.
    tev::clock::ScopedVirtualClock vc_;
    std::shared_ptr<RecordingDelegate> delegate_;
};

}  // namespace

TEST_F(RealDaemonTest, StartsHandshakesSubscribesAndReconnectsAfterTheDaemonClosesTheChannel) {
    bool initOk = false;
    TevTCP::initWithNetStatus(2, kAppId, [&](bool ok) { initOk = ok; });
    ASSERT_TRUE(delegate_->waitFor(1002));
    auto hs = delegate_->callsOf(1002).at(0);
    ASSERT_EQ(hs.message["errorCode"], 0) << hs.message.dump();
    EXPECT_EQ(hs.message["daemonVersion"], TevWifiSDKGetDaemonVersion());
    EXPECT_TRUE(initOk);
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));

    TevTCP::send({{"cmd", 1029}, {"sn", 5}, {"mac", "AABBCCDDEEFF"}, {"did", "did0000000000000000001"}});
    ASSERT_TRUE(delegate_->waitFor(1030));
    auto sub = delegate_->callsOf(1030).at(0);
    EXPECT_EQ(sub.message["errorCode"], 0) << sub.message.dump();
    EXPECT_EQ(sub.sn, 5u);
    EXPECT_EQ(sub.message["mac"], "AABBCCDDEEFF");

    // Another client handshaking with the key: the daemon hands the client record to it and
    // closes the channel's connection.
    tevtest::ChannelClient other;
    ASSERT_TRUE(other.connect());
    // With -1 as the default, a reply that lacks errorCode fails here and does not pass for
    // success.
    EXPECT_EQ(other.handshake(TevWifiSDKGetChannelKey()).value("errorCode", -1), 0);
    ASSERT_TRUE(eventually([] { return !TevTCP::isInited(); }));
    // about a second later, on the clock, the channel is back with a new handshake
    for (int i = 0; i < 10 && !TevTCP::isInited(); ++i) {
        // The retry must have its deadline set before the clock moves, or the step would not count
        // towards it. Ten steps of 100 ms make one second at most.
        ASSERT_TRUE(eventually([] { return td::pendingDeadlines() >= 1; }));
        vc_->advance(100ms);
    }
    ASSERT_TRUE(delegate_->waitFor(1002, 2));
    EXPECT_EQ(delegate_->callsOf(1002).at(1).message["errorCode"], 0);
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
    other.close();

    // The device was not subscribed again after the reconnect, so this 1031 rests on the 1029 sent
    // over the first connection.
    TevTCP::send({{"cmd", 1031}, {"sn", 6}, {"mac", "AABBCCDDEEFF"}, {"did", "did0000000000000000001"}});
    ASSERT_TRUE(delegate_->waitFor(1032));
    EXPECT_EQ(delegate_->callsOf(1032).at(0).message["errorCode"], 0) << "the subscription survived the takeover";
}

TEST_F(RealDaemonTest, AHandshakeWithoutTheKeyIsRefused) {
    // The channel's start brings up the daemon that the bare client below connects to.
    TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
    ASSERT_TRUE(delegate_->waitFor(1002));
    tevtest::ChannelClient c;
    ASSERT_TRUE(c.connect());
    // The key that the takeover client above passes to its handshake is left out here.
    ASSERT_TRUE(c.send({{"cmd", 1001}, {"sn", 1}, {"clientVersion", "02.16080518"}, {"daemonVersion", "02.16080311"},
                        {"appid", kAppId}}));
    auto reply = c.readCmd(1002, 30000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value("errorCode", 0), 8002) << reply->dump();
    EXPECT_TRUE(c.waitClosed(30000));
}
