// The channel's frame reader, seen from a client over real TCP.
#include <gtest/gtest.h>

#include <string>

#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

namespace {

// A subscribe request whose body is exactly `size` bytes.
std::string subscribeBody(int sn, std::size_t size) {
    std::string head = R"({"cmd":1029,"sn":)" + std::to_string(sn) + R"(,"mac":"AABBCCDDEEFF","did":"d1","pad":")";
    std::string tail = R"("})";
    // The padding fills what head and tail leave: with sn 31 the head takes 59 bytes and the tail
    // 2, so a size of 80 gets 19 x's. A size smaller than head plus tail would wrap the unsigned
    // subtraction.
    std::string body = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    return body;
}

std::string ackOf(int sn) { return R"({"cmd":1030,"sn":)" + std::to_string(sn) + R"(,"errorCode":0})"; }

}  // namespace

class FramesTest : public tevtest::HandshakenClientTest {
protected:
};

TEST_F(FramesTest, FrameDribbledOneBytePerPassIsAnsweredOnce) {
    std::string frame = tevtest::frameOf(R"({"cmd":1029,"sn":5,"mac":"AABBCCDDEEFF","did":"d1"})");
    // Stops one byte short, because the last byte completes the frame and the partial count
    // watched below no longer applies.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        // The next byte is sent only once the daemon has taken this one in a pass of its own.
        auto taken = daemon_->whenTrue([i](TevDaemonState& s) {
            return s.clientList != nullptr && s.clientList->readLen == i + 1 && s.clientList->readState == 1;
        });
        // The watch is set before the byte goes out, so the pass that takes it cannot be missed.
        ASSERT_TRUE(client_.sendRaw(frame.substr(i, 1)));
        ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "byte " << i;
    }
    ASSERT_TRUE(client_.sendRaw(frame.substr(frame.size() - 1)));
    auto reply = client_.readBody();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, ackOf(5));
    // A second answer to sn 5 would be read here in place of this 1032, which is how "once" is
    // checked.
    client_.sendBody(R"({"cmd":1031,"sn":6,"mac":"AABBCCDDEEFF","did":"d1"})");
    EXPECT_EQ(client_.readBody().value_or(""), R"({"cmd":1032,"sn":6,"errorCode":0})");
}

TEST_F(FramesTest, BodiesAroundTheInlineBufferAndTheLimit) {
    // The sizes step across 4096 and end at 65534, the longest body still answered; the next test
    // sends one byte more.
    const std::size_t sizes[] = {4091, 4092, 4095, 4096, 65534};
    int sn = 100;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string body = subscribeBody(sn, size);
        ASSERT_EQ(body.size(), size);
        ASSERT_TRUE(client_.sendBody(body));
        EXPECT_EQ(client_.readBody().value_or(""), ackOf(sn));
        ++sn;
    }
}

TEST_F(FramesTest, DeclaredLengthOver65534IsSkippedAndTheNextFrameAnswered) {
    std::string junk(65535, 'j');
    // The skipped body arrives in pieces over several passes.
    ASSERT_TRUE(client_.sendRaw(tevtest::frameWithLength(65535, junk.substr(0, 1000))));
    daemon_->waitPasses(1);
    ASSERT_TRUE(client_.sendRaw(junk.substr(1000)));
    // This frame is found only if exactly 65535 bytes were dropped; one more or one less and its
    // length would be read from the wrong place.
    ASSERT_TRUE(client_.sendBody(subscribeBody(31, 80)));
    EXPECT_EQ(client_.readBody().value_or(""), ackOf(31));
    EXPECT_FALSE(client_.closedByPeer());
}

TEST_F(FramesTest, BodyThatIsNotJsonGetsNoReplyAndKeepsTheConnection) {
    const std::string bodies[] = {"not json at all", "{\"cmd\":1029,", "[1,2,3]", ""};
    int sn = 40;
    for (const auto& b : bodies) {
        SCOPED_TRACE(b);
        ASSERT_TRUE(client_.sendBody(b));
        // The valid request makes silence visible without waiting for a timeout: its ack must be
        // the first thing read after the bad body.
        ASSERT_TRUE(client_.sendBody(subscribeBody(sn, 90)));
        EXPECT_EQ(client_.readBody().value_or(""), ackOf(sn));
        ++sn;
    }
}

TEST_F(FramesTest, SubscriptionChecks) {
    struct Case {
        std::string body;
        std::string reply;
    };
    // The order matters, since all cases share one connection. M1 is subscribed without a did at
    // sn 5, so sn 7 can remove it under the did "any", and sn 8 then finds nothing left and gets
    // 8029, as M2 did at sn 6. A missing or empty mac gives 8006, a wrong type 8001.
    const Case cases[] = {
        {R"({"cmd":1029,"sn":1,"did":"d1"})", R"({"cmd":1030,"sn":1,"errorCode":8006})"},
        {R"({"cmd":1029,"sn":2,"mac":5})", R"({"cmd":1030,"sn":2,"errorCode":8001})"},
        {R"({"cmd":1029,"sn":3,"mac":""})", R"({"cmd":1030,"sn":3,"errorCode":8006})"},
        {R"({"cmd":1029,"sn":4,"mac":"M1","did":7})", R"({"cmd":1030,"sn":4,"errorCode":8001})"},
        {R"({"cmd":1029,"sn":5,"mac":"M1"})", R"({"cmd":1030,"sn":5,"errorCode":0})"},
        {R"({"cmd":1031,"sn":6,"mac":"M2","did":"x"})", R"({"cmd":1032,"sn":6,"errorCode":8029})"},
        {R"({"cmd":1031,"sn":7,"mac":"M1","did":"any"})", R"({"cmd":1032,"sn":7,"errorCode":0})"},
        {R"({"cmd":1031,"sn":8,"mac":"M1"})", R"({"cmd":1032,"sn":8,"errorCode":8029})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        ASSERT_TRUE(client_.sendBody(tc.body));
        EXPECT_EQ(client_.readBody().value_or(""), tc.reply);
    }
}
