// The handshake 1001/1002 and the channel key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "coreData/clientNode.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

// Each test opens its own ChannelClient instead of sharing one, because many of these exchanges
// end with the daemon closing the connection.
class HandshakeTest : public tevtest::SharedDaemonTest {
protected:
};

TEST_F(HandshakeTest, SuccessAnswersVersionAndProductPathThenPushesDeviceList) {
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    c.send(ChannelClient::handshakeRequest(DaemonRunner::kKey, 7));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    // The whole reply is compared as text, so an extra field fails the test as surely as a wrong
    // value.
    EXPECT_EQ(reply->dump(), json({{"cmd", 1002},
                                   {"sn", 7},
                                   {"errorCode", 0},
                                   {"daemonVersion", "02.16080311"},
                                   {"productFilePath", daemon_->cachePath() + "/productFile/"}})
                                 .dump());
    struct stat sb{};
    // The directory named in the reply must already exist when the client reads it, so it is
    // checked right after the answer.
    EXPECT_EQ(stat((daemon_->cachePath() + "/productFile").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    // Nothing was requested for this frame: the list follows the handshake reply on its own, and
    // is sent even with no devices.
    auto push = c.read();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->dump(), R"({"cmd":2001,"devices":[]})");
}

TEST_F(HandshakeTest, RefusalsTable) {
    struct Case {
        const char* name;
        // Changes one field of an otherwise complete request, so the code in the reply can only
        // come from that field.
        std::function<void(json&)> edit;
        int code;
    };
    // A missing or empty field gives 8006, a wrong JSON type 8001, an appid of the wrong length
    // 8007 and a malformed version 8003. The lengths sit on both sides of the accepted ones: 31
    // and 33 for the appid, seven and nine digits after the dot for a version.
    const Case cases[] = {
        {"no daemonVersion", [](json& r) { r.erase("daemonVersion"); }, 8006},
        {"daemonVersion not a string", [](json& r) { r["daemonVersion"] = 216080311; }, 8001},
        {"empty daemonVersion", [](json& r) { r["daemonVersion"] = ""; }, 8006},
        {"no appid", [](json& r) { r.erase("appid"); }, 8006},
        {"appid of 31", [](json& r) { r["appid"] = std::string(31, 'b'); }, 8007},
        {"appid of 33", [](json& r) { r["appid"] = std::string(33, 'b'); }, 8007},
        {"no clientVersion", [](json& r) { r.erase("clientVersion"); }, 8006},
        {"clientVersion of seven digits", [](json& r) { r["clientVersion"] = "02.1608031"; }, 8003},
        {"clientVersion of nine digits", [](json& r) { r["clientVersion"] = "02.160803111"; }, 8003},
        {"daemonVersion with a letter", [](json& r) { r["daemonVersion"] = "02.1608a311"; }, 8003},
        {"three digits before the dot", [](json& r) { r["clientVersion"] = "102.16080311"; }, 8003},
        {"uid a number", [](json& r) { r["uid"] = 5; }, 8001},
        {"token a number", [](json& r) { r["token"] = 5; }, 8001},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ChannelClient c;
        ASSERT_TRUE(c.connect());
        json req = ChannelClient::handshakeRequest(DaemonRunner::kKey, 3);
        tc.edit(req);
        c.send(req);
        auto reply = c.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->dump(), json({{"cmd", 1002}, {"sn", 3}, {"errorCode", tc.code}}).dump());
        // A refused handshake with the right key leaves the connection open for another try.
        EXPECT_EQ(c.handshake(DaemonRunner::kKey, 4).value("errorCode", -1), 0);
    }
}

TEST_F(HandshakeTest, WithoutTheRightKeyOnly8002AndClose) {
    struct Case {
        const char* name;
        std::string body;
    };
    json wrong = ChannelClient::handshakeRequest("not-the-key", 9);
    json missing = ChannelClient::handshakeRequest("", 9);
    missing.erase("channelKey");
    json emptyKey = ChannelClient::handshakeRequest("", 9);
    // A comparison that stopped at the end of the value sent would accept these first ten
    // characters.
    json prefix = ChannelClient::handshakeRequest(std::string(DaemonRunner::kKey).substr(0, 10), 9);
    json numberKey = ChannelClient::handshakeRequest("", 9);
    numberKey["channelKey"] = 12345;
    // The key, then an escaped NUL and more: the whole value counts, not its C-string head.
    json nulJunk = ChannelClient::handshakeRequest(std::string(DaemonRunner::kKey) + std::string(1, '\0') + "junk", 9);
    // The NUL needs the counted string constructor, as a literal would end at it. In the dumped
    // body it becomes an escape, so the frame itself carries no raw zero byte.
    json nulOnly = ChannelClient::handshakeRequest(std::string(DaemonRunner::kKey) + std::string(1, '\0'), 9);
    const Case cases[] = {
        {"key, NUL and junk", nulJunk.dump()},
        {"key and NUL", nulOnly.dump()},
        {"wrong key", wrong.dump()},
        {"missing key", missing.dump()},
        {"empty key", emptyKey.dump()},
        {"prefix of the key", prefix.dump()},
        {"key not a string", numberKey.dump()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ChannelClient c;
        ASSERT_TRUE(c.connect());
        c.sendBody(tc.body);
        auto reply = c.read();
        ASSERT_TRUE(reply);
        // The key is judged ahead of the other field rules: a missing key is not 8006 and a
        // numeric one not 8001, as they would be for other fields. All cases get the same bare
        // reply, which doesn't tell the peer what was wrong with its key.
        EXPECT_EQ(reply->dump(), json({{"cmd", 1002}, {"sn", 9}, {"errorCode", 8002}}).dump());
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(HandshakeTest, RequestsBeforeTheHandshakeGet8002AndClose) {
    // The record has handshaken before (earlier connections), but this connection has not.
    ChannelClient first;
    ASSERT_TRUE(first.connect());
    // This client stays open through the loop below, so the refusals happen while another
    // connection is properly handshaken.
    ASSERT_EQ(first.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    const std::string bodies[] = {
        R"({"cmd":1029,"sn":11,"mac":"AABBCCDDEEFF","did":"d1"})",
        R"({"cmd":1015,"sn":11})",
        R"({"cmd":1002,"sn":11})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        ChannelClient c;
        ASSERT_TRUE(c.connect());
        c.sendBody(body);
        auto reply = c.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("errorCode", -1), 8002);
        EXPECT_EQ(reply->value("sn", -1), 11);
        // The reply number is the request's plus one even for a cmd that is no request: 1029 is
        // answered with 1030, and 1002 with 1003.
        EXPECT_EQ(reply->value("cmd", -1), json::parse(body)["cmd"].get<int>() + 1);
        EXPECT_TRUE(c.waitClosed());
    }
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    // After a handshake such a body is skipped in silence; before it, the peer is refused and
    // closed. Only the errorCode is checked, since the body has no cmd or sn to echo.
    c.sendBody("this is not json");
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("errorCode", -1), 8002);
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(HandshakeTest, KeyNeverReachesTheLog) {
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    ChannelClient broken;  // a body that is not JSON is masked too
    ASSERT_TRUE(broken.connect());
    // The field name is in capitals, a space precedes the colon and the text breaks off after
    // appid, so masking can rely neither on a successful parse nor on the exact spelling of
    // channelKey.
    broken.sendBody(std::string(R"({"cmd":1001,"CHANNELKEY" : ")") + DaemonRunner::kKey + R"(", "appid":)");
    EXPECT_EQ(broken.read().value_or(json()).value("errorCode", -1), 8002);
    EXPECT_TRUE(broken.waitClosed());
    daemon_->waitPasses(1);
    FILE* f = std::fopen((daemon_->cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
    // Shows that the handshake traffic was logged at all; without this, an empty log would satisfy
    // the check for the key.
    EXPECT_NE(text.find("1001"), std::string::npos);
    EXPECT_EQ(text.find(DaemonRunner::kKey), std::string::npos);
}

TEST_F(HandshakeTest, UnknownRequestAfterHandshakeGetsNoReply) {
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    c.sendBody(R"({"cmd":1047,"sn":20})");
    c.sendBody(R"({"cmd":1029,"sn":21,"mac":"AABBCCDDEEFF","did":"d1"})");
    auto reply = c.read();
    ASSERT_TRUE(reply);
    // Requests on one connection are answered in order, so reading the ack of sn 21 first shows
    // that 1047 got nothing and left the connection usable.
    EXPECT_EQ(reply->dump(), R"({"cmd":1030,"sn":21,"errorCode":0})");
}
