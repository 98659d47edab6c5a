// The channel against the real in-process daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "support/FakeDaemon.h"
#include "support/RecordingDelegate.h"

namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

const std::string kAppId = "0123456789abcdef0123456789abcdef";

template <class F>
bool eventually(F cond, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// Another client connecting with the key: the daemon hands the client record to it and
// closes the channel's connection.
int takeOver() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(20017);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

class RealDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::string dir = [] {
            char tmpl[] = "/tmp/tev-client-real-XXXXXX";
            return std::string(::mkdtemp(tmpl));
        }();
        ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
    }
    void SetUp() override {
        TevCommonData::sharedInstance()->resetForTests();
        TevCommonData::sharedInstance()->setAppId(kAppId);
        tevSetDaemonApi(nullptr);
        delegate_ = std::make_shared<RecordingDelegate>();
        TevTCP::setDelegate(delegate_);
    }
    void TearDown() override {
        TevTCP::willTerminate();
        EXPECT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
        TevTCP::channelQueue()->sync([] {});
        TevTCP::setDelegate({});
    }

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

    int other = takeOver();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(eventually([] { return !TevTCP::isInited(); }));
    // about a second later, on the clock, the channel is back with a new handshake
    for (int i = 0; i < 10 && !TevTCP::isInited(); ++i) {
        ASSERT_TRUE(eventually([] { return td::pendingDeadlines() >= 1; }));
        vc_->advance(100ms);
    }
    ASSERT_TRUE(delegate_->waitFor(1002, 2));
    EXPECT_EQ(delegate_->callsOf(1002).at(1).message["errorCode"], 0);
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
    ::close(other);

    TevTCP::send({{"cmd", 1031}, {"sn", 6}, {"mac", "AABBCCDDEEFF"}, {"did", "did0000000000000000001"}});
    ASSERT_TRUE(delegate_->waitFor(1032));
    EXPECT_EQ(delegate_->callsOf(1032).at(0).message["errorCode"], 0) << "the subscription survived the takeover";
}

TEST_F(RealDaemonTest, AHandshakeWithoutTheKeyIsRefused) {
    TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
    ASSERT_TRUE(delegate_->waitFor(1002));
    int fd = takeOver();
    ASSERT_GE(fd, 0);
    std::string f = FakeDaemon::frame(
        tev::Value{{"cmd", 1001}, {"sn", 1}, {"clientVersion", "02.16080518"}, {"daemonVersion", "02.16080311"},
                   {"appid", kAppId}}
            .dump());
    ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    char buf[4096];
    std::string got;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ASSERT_GE(got.size(), 4u);
    auto reply = tev::Value::parse(got.substr(4), nullptr, false);
    EXPECT_EQ(reply.value("errorCode", 0), 8002) << got.substr(4);
}
