// Onboarding requests (1011): the window, which configurations the daemon sends itself, and
// the access-point worker's answer through the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "clock/clock.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

namespace {

// Leaves out ssid and password in every request it builds. A null timeout leaves the key out
// altogether, while hfRequest(6, 45) adds "timeout": 45.
json hfRequest(int sn, json timeout = nullptr) {
    json r = {{"cmd", 1011}, {"sn", sn}, {"configMode", "smartlink"}, {"nuvantType", "HF"}};
    if (!timeout.is_null()) r["timeout"] = timeout;
    return r;
}

class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon must be running before the client connects, and the handshake must give
        // errorCode 0 before a request is sent. A failed assertion here skips the test body, but
        // TearDown still stops the daemon.
        daemon_.start();
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    }
    void TearDown() override { EXPECT_EQ(daemon_.stop(), 0); }
    int ask(const json& request) {
        client_.send(request);
        // A reply without an errorCode yields -1, so it can't pass for the accepting 0.
        return client_.readCmd(1012).value_or(json()).value("errorCode", -1);
    }
    // Declared first so that virtual time is in place before the daemon is constructed and lasts
    // until the client and the daemon are destroyed.
    tev::clock::ScopedVirtualClock clock_;
    DaemonRunner daemon_;
    ChannelClient client_;
};

}  // namespace

TEST_F(OnboardingTest, TheWindowLastsAtLeastThirtySecondsAndOnlyAcceptedRequestsOpenIt) {
    EXPECT_EQ(ask({{"cmd", 1011}, {"sn", 1}}), 8006) << "no configMode";
    EXPECT_EQ(ask({{"cmd", 1011}, {"sn", 2}, {"configMode", "softap"}, {"ssid", "a"}, {"password", ""}}), 8006);
    // The refusals above left no window behind.
    EXPECT_EQ(ask(hfRequest(3, 10)), 0);
    // Request 3 asked for 10 s yet still blocks at 29 s. The refusals at 0 s and 29 s don't
    // restart its window, or request 6 at 31 s would be refused too.
    EXPECT_EQ(ask(hfRequest(4)), 8022);
    clock_->advance(std::chrono::seconds(29));
    EXPECT_EQ(ask(hfRequest(5)), 8022);
    clock_->advance(std::chrono::seconds(2));
    EXPECT_EQ(ask(hfRequest(6, 45)), 0);
    // Request 6 opened its 45 s window at 31 s, so 62 s is still inside it and 77 s, 46 s after
    // the opening, is past it.
    clock_->advance(std::chrono::seconds(31));
    EXPECT_EQ(ask(hfRequest(7)), 8022) << "a longer time-out keeps its own window";
    clock_->advance(std::chrono::seconds(15));
    EXPECT_EQ(ask(hfRequest(8)), 0);
}

TEST_F(OnboardingTest, ModesTheDaemonDoesNotSendOnlyGetAnAcknowledgement) {
    // No network fields are checked when the client's engines send.
    EXPECT_EQ(ask(hfRequest(1)), 0);
    // Steps past the 30 s minimum window, since the next request would otherwise get 8022.
    clock_->advance(std::chrono::seconds(31));
    EXPECT_EQ(ask({{"cmd", 1011}, {"sn", 2}, {"configMode", "smartlink"}}), 0);
    clock_->advance(std::chrono::seconds(31));
    EXPECT_EQ(ask({{"cmd", 1011}, {"sn", 3}, {"configMode", "airlink"}, {"nuvantType", "MXChip"}}), 0);
}

TEST_F(OnboardingTest, SoftAPIsSentByTheDaemonAndAnsweredWhenTheWorkerEnds) {
    int listener = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(12414);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Makes recv give up after 3 s of real time, so a datagram that doesn't come fails the length
    // check instead of hanging the test.
    timeval tv{3, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    client_.send({{"cmd", 1011}, {"sn", 9}, {"configMode", "softap"}, {"ssid", "ab"}, {"password", ""}});
    unsigned char buf[64];
    ssize_t n = recv(listener, buf, sizeof(buf), 0);
    ASSERT_EQ(n, 14);
    const std::vector<unsigned char> expected = {0x00, 0x00, 0x00, 0x03, 0x09, 0x00, 0x00,
                                                 0x01, 0x00, 0x02, 0x61, 0x62, 0x00, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + n), expected);
    EXPECT_FALSE(client_.read(200)) << "softap is answered when the worker ends";
    EXPECT_EQ(ask(hfRequest(10)), 8022);
    std::optional<json> reply;
    // Moves virtual time one second per pass and gives the reply a chance to arrive in between,
    // for at most 40 virtual seconds.
    for (int i = 0; i < 40 && !reply; ++i) {
        clock_->advance(std::chrono::seconds(1));
        reply = client_.readCmd(1012, 100);
    }
    ASSERT_TRUE(reply);
    // Comparing the whole text also rejects extra fields, and sn 9 ties the answer to the softap
    // request rather than to the refused request 10.
    EXPECT_EQ(reply->dump(), json({{"cmd", 1012}, {"sn", 9}, {"errorCode", 8023}}).dump());
    close(listener);
}

TEST_F(OnboardingTest, MulticastModeIsAcknowledgedAtOnce) {
    client_.send({{"cmd", 1011},
                  {"sn", 11},
                  {"configMode", "smartlink"},
                  {"nuvantType", "MXChip"},
                  {"ssid", "home"},
                  {"password", "k"}});
    auto reply = client_.readCmd(1012);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), json({{"cmd", 1012}, {"sn", 11}, {"errorCode", 0}}).dump());
    // The immediate acknowledgement doesn't end the window: a second request is still refused.
    EXPECT_EQ(ask(hfRequest(12)), 8022);
}
