// Client settings: the network flags and their reactions, log level, cloud services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coreData/daemonState.h"
#include "process/processClientSettings.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "tool/TevSDKLog.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

namespace {

// Shared log of the reactions in the order they ran. The tests compare it as a whole, so a
// missing, extra or reordered reaction fails.
std::vector<std::string> gTrace;
// Number of local devices the stub pretends to have. recordDeleteAll zeroes it, so each case has
// to set it again.
int gDevicesPresent = 0;

void recordDiscover() { gTrace.push_back("discover"); }
// Returns how many devices were dropped. The network state code uses that result: with 1 device
// "pushList" follows in the trace, with 0 it does not.
int recordDeleteAll() {
    gTrace.push_back("dropDevices");
    int had = gDevicesPresent;
    gDevicesPresent = 0;
    return had;
}
void recordCloseCloud() { gTrace.push_back("closeCloud"); }
void recordPush() { gTrace.push_back("pushList"); }
void recordFetch() { gTrace.push_back("fetchBound"); }
void recordDns() { gTrace.push_back("clearDns"); }

// Plain ints rather than the bytes of systemInfo_t, so the same type can also carry -1, "keep this
// flag", as an argument.
struct Flags {
    int netFree, disableLan, netDisable, reachable;
};

// Writes the flags straight into the system info, so no reaction runs. Pass only 0 or 1 here: the
// "keep" value -1 would be stored as 255.
void setFlags(const Flags& f) {
    systemInfo_t* i = TevWifiSDKGetSystemInfo();
    i->netFree = static_cast<std::uint8_t>(f.netFree);
    i->disableLan = static_cast<std::uint8_t>(f.disableLan);
    i->netDisable = static_cast<std::uint8_t>(f.netDisable);
    i->internetReachable = static_cast<std::uint8_t>(f.reachable);
}

Flags flags() {
    const systemInfo_t* i = TevWifiSDKGetSystemInfo();
    return {i->netFree, i->disableLan, i->netDisable, i->internetReachable};
}

// Swaps the real network reactions for recorders, so a transition can be judged by its trace
// alone, without a running daemon.
class NetworkStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        TevNetworkStateActions& a = TevWifiSDKNetworkStateActions();
        // The position decides which reaction each recorder stands for. Five of the six share one
        // signature, so a swapped pair would show up only as wrong names in the trace.
        a = TevNetworkStateActions{recordDiscover, recordDeleteAll, recordCloseCloud,
                                   recordPush,     recordFetch,     recordDns};
        gTrace.clear();
    }
    // Actions and flags outlive the test, so both are put back: real reactions, then a free
    // network, LAN allowed, not disabled, Internet reachable.
    void TearDown() override {
        TevWifiSDKResetNetworkStateActions();
        setFlags({1, 0, 0, 1});
    }
};

}  // namespace

TEST_F(NetworkStateTest, EachTransitionHasItsReaction) {
    struct Case {
        const char* name;
        Flags before;
        int devices;  // local devices present before
        Flags args;   // -1 keeps
        Flags after;
        std::vector<std::string> trace;
    };
    // Disabling the network also clears netFree and reachable: {1,0,0,1} with {-1,-1,1,-1} becomes
    // {0,0,1,0}. An explicit 0 for disableLan differs from -1: on a free network it triggers
    // "discover" even when LAN was already enabled, while -1 leaves it alone. "fetchBound" follows
    // a change of network as well as a change of reachability: leaving the free network with
    // reachable staying 1 still fetches, after the drop, the close and the push.
    const std::vector<Case> cases = {
        {"nothing changes", {1, 0, 0, 1}, 1, {1, -1, 0, 1}, {1, 0, 0, 1}, {}},
        {"network lost", {1, 0, 0, 1}, 1, {-1, -1, 1, -1}, {0, 0, 1, 0},
         {"clearDns", "dropDevices", "closeCloud", "pushList"}},
        {"network lost without devices", {1, 0, 0, 1}, 0, {-1, -1, 1, -1}, {0, 0, 1, 0},
         {"clearDns", "dropDevices", "closeCloud"}},
        {"network back, free and reachable", {0, 0, 1, 0}, 0, {1, -1, 0, 1}, {1, 0, 0, 1},
         {"discover", "fetchBound"}},
        {"network back, LAN disabled, no Internet", {0, 1, 1, 0}, 0, {1, -1, 0, 0}, {1, 1, 0, 0}, {}},
        {"free network left", {1, 0, 0, 1}, 2, {0, -1, 0, 1}, {0, 0, 0, 1},
         {"dropDevices", "closeCloud", "pushList", "fetchBound"}},
        {"free network joined", {0, 0, 0, 0}, 0, {1, -1, 0, 0}, {1, 0, 0, 0}, {"discover", "closeCloud"}},
        {"free network joined, LAN disabled", {0, 1, 0, 1}, 0, {1, -1, 0, 1}, {1, 1, 0, 1},
         {"closeCloud", "fetchBound"}},
        {"Internet comes back", {1, 0, 0, 0}, 0, {-1, -1, -1, 1}, {1, 0, 0, 1}, {"fetchBound"}},
        {"Internet goes", {1, 0, 0, 1}, 0, {-1, -1, -1, 0}, {1, 0, 0, 0}, {}},
        {"LAN disabled with devices", {1, 0, 0, 1}, 3, {-1, 1, -1, -1}, {1, 1, 0, 1}, {"dropDevices", "pushList"}},
        {"LAN disabled without devices", {1, 0, 0, 1}, 0, {-1, 1, -1, -1}, {1, 1, 0, 1}, {"dropDevices"}},
        {"LAN enabled again while enabled, free", {1, 0, 0, 1}, 0, {-1, 0, -1, -1}, {1, 0, 0, 1}, {"discover"}},
        {"LAN enabled on a network that is not free", {0, 1, 0, 1}, 0, {-1, 0, -1, -1}, {0, 0, 0, 1}, {}},
    };
    // Cases are independent: flags, device count and trace are all set afresh before the call, so
    // rows can be added or reordered freely.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setFlags(c.before);
        gDevicesPresent = c.devices;
        gTrace.clear();
        TevWifiSDKSetNetworkState(c.args.netFree, c.args.disableLan, c.args.netDisable, c.args.reachable);
        Flags f = flags();
        EXPECT_EQ(f.netFree, c.after.netFree);
        EXPECT_EQ(f.disableLan, c.after.disableLan);
        EXPECT_EQ(f.netDisable, c.after.netDisable);
        EXPECT_EQ(f.reachable, c.after.reachable);
        EXPECT_EQ(gTrace, c.trace);
    }
}

// Runs requests against a started daemon over a real client channel. The order is fixed: start,
// connect, then handshake, since the tests send their requests on a channel that has already
// passed it. The -1 default makes an answer without errorCode fail.
class SettingsRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.start();
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    }
    void TearDown() override { EXPECT_EQ(daemon_.stop(), 0); }
    // An answer carries the request's number plus one, so 1003 is answered by 1004. With no answer
    // the result is a null json, which matches no expected reply.
    json ask(const json& request) {
        client_.send(request);
        return client_.readCmd(request["cmd"].get<int>() + 1).value_or(json());
    }
    DaemonRunner daemon_;
    ChannelClient client_;
};

TEST_F(SettingsRequestTest, LogLevelIsStoredOnlyWhenAccepted) {
    struct Case {
        json level;
        int code;
        int stored;
    };
    // The rows depend on their order, because a refused level must leave the previous one in
    // place: 4 and -1 come after 2 and still read 2, and 1.5 comes after 3 and still reads 3.
    const std::vector<Case> cases = {{2, 0, 2}, {4, 8006, 2}, {-1, 8006, 2}, {0, 0, 0}, {3, 0, 3}, {1.5, 8006, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.dump());
        json reply = ask({{"cmd", 1003}, {"sn", 5}, {"logPrintLevel", c.level}});
        EXPECT_EQ(reply.value("errorCode", -1), c.code);
        // Starts at -1, a level no row expects to be stored, so a read that never happened cannot
        // pass.
        int level = -1;
        daemon_.onDaemon([&](TevDaemonState&) { level = TevSDKLogGetPrintLevel(); });
        EXPECT_EQ(level, c.stored);
    }
}

TEST_F(SettingsRequestTest, AppStatusSetsTheFlagsAndTheBackgroundMark) {
    // Only netDisable is sent, yet the other two flags must read 0 afterwards, as a disabled
    // network is neither free nor reachable.
    EXPECT_EQ(ask({{"cmd", 1005}, {"sn", 1}, {"background", false}, {"netDisable", true}}).value("errorCode", -1), 0);
    Flags f{};
    daemon_.onDaemon([&](TevDaemonState&) { f = flags(); });
    EXPECT_EQ(f.netDisable, 1);
    EXPECT_EQ(f.netFree, 0);
    EXPECT_EQ(f.reachable, 0);
    EXPECT_EQ(ask({{"cmd", 1005},
                   {"sn", 2},
                   {"background", false},
                   {"netDisable", false},
                   {"netFree", true},
                   {"internetReachable", true}})
                  .value("errorCode", -1),
              0);
    daemon_.onDaemon([&](TevDaemonState&) { f = flags(); });
    EXPECT_EQ(f.netDisable, 0);
    EXPECT_EQ(f.netFree, 1);
    EXPECT_EQ(f.reachable, 1);
    // The LAN flag has its own request, 1007; the 1005 requests above do not carry it.
    EXPECT_EQ(ask({{"cmd", 1007}, {"sn", 3}, {"disableLan", true}}).value("errorCode", -1), 0);
    daemon_.onDaemon([&](TevDaemonState&) { f = flags(); });
    EXPECT_EQ(f.disableLan, 1);
    EXPECT_EQ(ask({{"cmd", 1007}, {"sn", 4}, {"disableLan", false}}).value("errorCode", -1), 0);
}

// What decides between keeping and signing out is openAPIDomain: the first 1101 repeats the
// current host with its own ports and site and keeps the user, the second names another host and
// clears uid and token.
TEST_F(SettingsRequestTest, CloudServicesKeepTheUserForTheSameHostAndSignOutForANewOne) {
    json current = ask({{"cmd", 1103}, {"sn", 1}});
    ASSERT_EQ(current.value("errorCode", -1), 0);
    // Taken from the daemon instead of written out, so "same host" holds whatever host it starts
    // with.
    const std::string host = current.value("openAPIDomain", "");
    // A signed-in user with one subscription.
    client_.send({{"cmd", 1015}, {"sn", 2}, {"uid", "uid-1"}, {"token", "token-1"}});
    // No answer to 1015 is read, so this gives the daemon time to handle the sign-in before the
    // subscription is requested.
    daemon_.waitPasses(2);
    ASSERT_EQ(ask({{"cmd", 1029}, {"sn", 3}, {"mac", "AABBCCDDEEFF"}, {"did", "d1"}}).value("errorCode", -1), 0);

    json same = ask({{"cmd", 1101},
                     {"sn", 4},
                     {"openAPIDomain", host},
                     {"openAPIPort", 8080},
                     {"siteDomain", "site.tev.test"},
                     {"sitePort", 8081},
                     {"pushDomain", "push.tev.test"}});
    // The whole text is compared, so the answer must not contain the pushDomain that was sent;
    // that value is checked in the daemon's state below.
    EXPECT_EQ(same.dump(), json({{"cmd", 1102},
                                 {"sn", 4},
                                 {"errorCode", 0},
                                 {"openAPIDomain", host},
                                 {"openAPIPort", 8080},
                                 {"siteDomain", "site.tev.test"},
                                 {"sitePort", 8081}})
                               .dump());
    std::string uid;
    std::string pushDomain;
    daemon_.onDaemon([&](TevDaemonState& s) {
        uid = s.clientList->uid;
        pushDomain = s.clientList->cloudServiceInfo.pushDomain;
    });
    EXPECT_EQ(uid, "uid-1");
    EXPECT_EQ(pushDomain, "push.tev.test");

    // Sent without ask() because the next message is not the answer: the lost subscription is
    // announced first, as 2005 with subScribed false, and 1102 follows.
    client_.send({{"cmd", 1101},
                  {"sn", 5},
                  {"openAPIDomain", "openapi.tev.test"},
                  {"openAPIPort", 80},
                  {"siteDomain", "site.tev.test"},
                  {"sitePort", 80}});
    auto pushed = client_.read();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->dump(), R"({"cmd":2005,"mac":"AABBCCDDEEFF","did":"d1","subScribed":false})");
    auto reply = client_.readCmd(1102);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("openAPIDomain", ""), "openapi.tev.test");
    std::string token;
    daemon_.onDaemon([&](TevDaemonState& s) {
        uid = s.clientList->uid;
        token = s.clientList->token;
        pushDomain = s.clientList->cloudServiceInfo.pushDomain;
    });
    EXPECT_EQ(uid, "");
    EXPECT_EQ(token, "");
    EXPECT_EQ(pushDomain, "push.tev.test") << "no pushDomain keeps the push host";
    // Reads the services back with a separate request, to show that the new host was stored and
    // not merely echoed.
    json read = ask({{"cmd", 1103}, {"sn", 6}});
    EXPECT_EQ(read.dump(), json({{"cmd", 1104},
                                 {"sn", 6},
                                 {"errorCode", 0},
                                 {"openAPIDomain", "openapi.tev.test"},
                                 {"openAPIPort", 80},
                                 {"siteDomain", "site.tev.test"},
                                 {"sitePort", 80}})
                               .dump());
}

TEST_F(SettingsRequestTest, CloudServicesRefusals) {
    // A complete, valid request without the optional push fields. Each case spoils one field of
    // it, so the code returned can be put down to that field.
    json ok = {{"cmd", 1101}, {"sn", 9}, {"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", 80},
               {"siteDomain", "site.tev.test"}, {"sitePort", 80}};
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        int code;
    };
    // A missing required field or a wrong type gives 8001; a value of the right type that is not
    // acceptable gives 8006. So port "80" as text is 8001, while 0, -5 and 65536, one above the
    // highest port number, are 8006.
    const std::vector<Case> cases = {
        {"openAPIDomain as number", [](json& r) { r["openAPIDomain"] = 1; }, 8001},
        {"empty openAPIDomain", [](json& r) { r["openAPIDomain"] = ""; }, 8006},
        {"openAPIDomain of 129", [](json& r) { r["openAPIDomain"] = std::string(129, 'h'); }, 8006},
        {"no openAPIPort", [](json& r) { r.erase("openAPIPort"); }, 8001},
        {"openAPIPort 0", [](json& r) { r["openAPIPort"] = 0; }, 8006},
        {"openAPIPort 65536", [](json& r) { r["openAPIPort"] = 65536; }, 8006},
        {"openAPIPort -5", [](json& r) { r["openAPIPort"] = -5; }, 8006},
        {"no siteDomain", [](json& r) { r.erase("siteDomain"); }, 8001},
        {"siteDomain with /", [](json& r) { r["siteDomain"] = "a/b"; }, 8006},
        {"siteDomain ..", [](json& r) { r["siteDomain"] = ".."; }, 8006},
        {"sitePort as text", [](json& r) { r["sitePort"] = "80"; }, 8001},
        {"empty pushDomain", [](json& r) { r["pushDomain"] = ""; }, 8006},
        {"pushDomain as number", [](json& r) { r["pushDomain"] = 3; }, 8001},
        {"pushPort 0", [](json& r) { r["pushPort"] = 0; }, 8006},
        {"pushPort as text", [](json& r) { r["pushPort"] = "1"; }, 8001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, otherwise the edits would pile up and an earlier fault could
        // hide a later one.
        json request = ok;
        c.edit(request);
        json reply = ask(request);
        // A refusal carries only cmd, sn and errorCode, with none of the service fields echoed.
        EXPECT_EQ(reply.dump(), json({{"cmd", 1102}, {"sn", 9}, {"errorCode", c.code}}).dump());
    }
    std::string site;
    // In the "a/b" case every other field was valid, so this shows that a refused siteDomain did
    // not reach the client's settings.
    daemon_.onDaemon([&](TevDaemonState& s) { site = s.clientList->cloudServiceInfo.siteDomain; });
    EXPECT_NE(site, "a/b");
}
