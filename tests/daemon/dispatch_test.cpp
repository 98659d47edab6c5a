// The request table: refusals per request number, unknown numbers dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

class DispatchTest : public tevtest::HandshakenClientTest {
protected:
    // Sends the request and returns the reply to it (other pushes dropped).
    json ask(const json& request) {
        client_.send(request);
        auto reply = client_.readCmd(request["cmd"].get<int>() + 1);
        return reply.value_or(json());
    }
};

namespace {
struct Refusal {
    const char* name;
    json request;
    int code;
};
std::string s(std::size_t n, char c = 'x') { return std::string(n, c); }
}  // namespace

TEST_F(DispatchTest, RefusalTablePerRequestNumber) {
    const std::vector<Refusal> cases = {
        {"1003 no level", {{"cmd", 1003}, {"sn", 1}}, 8006},
        {"1003 level as text", {{"cmd", 1003}, {"sn", 1}, {"logPrintLevel", "2"}}, 8001},
        {"1003 level 4", {{"cmd", 1003}, {"sn", 1}, {"logPrintLevel", 4}}, 8006},
        {"1003 level -1", {{"cmd", 1003}, {"sn", 1}, {"logPrintLevel", -1}}, 8006},
        {"1005 no background", {{"cmd", 1005}, {"sn", 1}, {"netDisable", false}}, 8006},
        {"1005 background as number", {{"cmd", 1005}, {"sn", 1}, {"background", 0}, {"netDisable", false}}, 8001},
        {"1005 no netDisable", {{"cmd", 1005}, {"sn", 1}, {"background", false}}, 8006},
        {"1005 no netFree", {{"cmd", 1005}, {"sn", 1}, {"background", false}, {"netDisable", false}}, 8006},
        {"1005 no internetReachable",
         {{"cmd", 1005}, {"sn", 1}, {"background", false}, {"netDisable", false}, {"netFree", true}},
         8006},
        {"1007 no disableLan", {{"cmd", 1007}, {"sn", 1}}, 8006},
        {"1007 disableLan as text", {{"cmd", 1007}, {"sn", 1}, {"disableLan", "true"}}, 8001},
        {"1011 no configMode", {{"cmd", 1011}, {"sn", 1}}, 8006},
        {"1011 configMode as number", {{"cmd", 1011}, {"sn", 1}, {"configMode", 1}}, 8001},
        {"1011 empty configMode", {{"cmd", 1011}, {"sn", 1}, {"configMode", ""}}, 8006},
        {"1011 configMode of 129", {{"cmd", 1011}, {"sn", 1}, {"configMode", s(129)}}, 8006},
        {"1011 timeout as text", {{"cmd", 1011}, {"sn", 1}, {"timeout", "30"}, {"configMode", "softap"}}, 8001},
        {"1011 negative timeout", {{"cmd", 1011}, {"sn", 1}, {"timeout", -1}, {"configMode", "softap"}}, 8006},
        {"1011 softap no ssid", {{"cmd", 1011}, {"sn", 1}, {"configMode", "softap"}, {"password", ""}}, 8006},
        {"1011 softap ssid of 1", {{"cmd", 1011}, {"sn", 1}, {"configMode", "softap"}, {"ssid", "a"}, {"password", ""}},
         8006},
        {"1011 softap ssid of 129",
         {{"cmd", 1011}, {"sn", 1}, {"configMode", "softap"}, {"ssid", s(129)}, {"password", ""}},
         8006},
        {"1011 softap ssid as number",
         {{"cmd", 1011}, {"sn", 1}, {"configMode", "softap"}, {"ssid", 12}, {"password", ""}},
         8001},
        {"1011 softap no password", {{"cmd", 1011}, {"sn", 1}, {"configMode", "softap"}, {"ssid", "ab"}}, 8006},
        {"1011 softap password of 129",
         {{"cmd", 1011}, {"sn", 1}, {"configMode", "softap"}, {"ssid", "ab"}, {"password", s(129)}},
         8006},
        {"1011 nuvantType as number", {{"cmd", 1011}, {"sn", 1}, {"configMode", "smartlink"}, {"nuvantType", 0}}, 8001},
        {"1011 MXChip key of 33",
         {{"cmd", 1011},
          {"sn", 1},
          {"configMode", "smartlink"},
          {"nuvantType", "MXChip"},
          {"ssid", "home"},
          {"password", s(33)}},
         8006},
        {"1011 MXChip ssid of 33",
         {{"cmd", 1011},
          {"sn", 1},
          {"configMode", "smartlink"},
          {"nuvantType", "MXChip"},
          {"ssid", s(33)},
          {"password", "k"}},
         8006},
        {"1015 uid as number", {{"cmd", 1015}, {"sn", 1}, {"uid", 5}, {"token", "t"}}, 8001},
        {"1015 token as array", {{"cmd", 1015}, {"sn", 1}, {"uid", "u"}, {"token", json::array()}}, 8001},
        {"1015 token of 33", {{"cmd", 1015}, {"sn", 1}, {"uid", "u"}, {"token", s(33)}}, 8006},
        {"1017 no productKey", {{"cmd", 1017}, {"sn", 1}}, 8006},
        {"1017 productKey as number", {{"cmd", 1017}, {"sn", 1}, {"productKey", 7}}, 8001},
        {"1017 empty productKey", {{"cmd", 1017}, {"sn", 1}, {"productKey", ""}}, 8006},
        {"1017 productKey of 33", {{"cmd", 1017}, {"sn", 1}, {"productKey", s(33, 'a')}}, 8006},
        {"1017 productKey with ..", {{"cmd", 1017}, {"sn", 1}, {"productKey", "..key"}}, 8006},
        {"1017 productKey with /", {{"cmd", 1017}, {"sn", 1}, {"productKey", "a/b"}}, 8006},
        {"1017 never downloaded", {{"cmd", 1017}, {"sn", 1}, {"productKey", "abc123"}}, 8201},
        {"1019 no mac", {{"cmd", 1019}, {"sn", 1}}, 8006},
        {"1019 mac as number", {{"cmd", 1019}, {"sn", 1}, {"mac", 1}}, 8001},
        {"1019 did as number", {{"cmd", 1019}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}, {"did", 1}}, 8001},
        {"1021 empty mac", {{"cmd", 1021}, {"sn", 1}, {"mac", ""}}, 8006},
        {"1023 no subdid", {{"cmd", 1023}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}}, 8006},
        {"1033 mac of 33", {{"cmd", 1033}, {"sn", 1}, {"mac", s(33, 'A')}}, 8006},
        {"1033 did of 23", {{"cmd", 1033}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}, {"did", s(23, 'd')}}, 8006},
        {"1033 empty subdid", {{"cmd", 1033}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}, {"subdid", ""}}, 8006},
        {"1035 no data", {{"cmd", 1035}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}}, 8006},
        {"1035 empty data", {{"cmd", 1035}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}, {"data", json::object()}}, 8006},
        {"1035 data as text", {{"cmd", 1035}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}, {"data", "on"}}, 8001},
        {"1037 subdid present", {{"cmd", 1037}, {"sn", 1}, {"mac", "AABBCCDDEEFF"}, {"subdid", ""}}, 8006},
        {"1037 no mac", {{"cmd", 1037}, {"sn", 1}}, 8006},
        {"1039 mac as bool", {{"cmd", 1039}, {"sn", 1}, {"mac", true}}, 8001},
        {"1101 no openAPIDomain", {{"cmd", 1101}, {"sn", 1}}, 8001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = ask(c.request);
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply.value("errorCode", -1), c.code);
        EXPECT_EQ(reply.value("sn", -1), 1);
        EXPECT_EQ(reply.size(), 3u) << reply.dump();
    }
}

TEST_F(DispatchTest, BeforeTheHandshakeEveryRequestGets8002) {
    for (int cmd : {1003, 1005, 1007, 1011, 1013, 1015, 1017, 1033, 1035, 1101, 1103}) {
        SCOPED_TRACE(cmd);
        ChannelClient c;
        ASSERT_TRUE(c.connect());
        c.send({{"cmd", cmd}, {"sn", 4}});
        auto reply = c.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->dump(), json({{"cmd", cmd + 1}, {"sn", 4}, {"errorCode", 8002}}).dump());
        EXPECT_TRUE(c.waitClosed());
    }
    // The application's connection is back for the next test.
}

TEST_F(DispatchTest, UnknownAndEvenNumbersGetNoReplyAndTheNextRequestIsAnswered) {
    const std::vector<json> dropped = {
        {{"cmd", 1009}, {"sn", 2}}, {{"cmd", 1047}, {"sn", 2}}, {{"cmd", 1049}, {"sn", 2}},
        {{"cmd", 1002}, {"sn", 2}}, {{"cmd", 1012}, {"sn", 2}}, {{"cmd", 0}, {"sn", 2}},
        {{"cmd", 1077}, {"sn", 2}}, {{"cmd", 1105}, {"sn", 2}}, {{"cmd", 999}, {"sn", 2}},
        {{"sn", 2}},                {{"cmd", "1003"}, {"sn", 2}},
    };
    for (const auto& request : dropped) client_.send(request);
    client_.sendBody("not json at all");
    client_.send({{"cmd", 1103}, {"sn", 3}});
    auto reply = client_.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd", -1), 1104);
    EXPECT_EQ(reply->value("sn", -1), 3);
    EXPECT_FALSE(client_.read(300)) << "nothing else may arrive";
}
