// Hardware information (1037/1038) and production-test exit (1039/1040) on connections of
// their own, against fake purifiers.
#include <string>

#include <gtest/gtest.h>

#include "coreData/localDevice.h"
#include "daemon/support/lan_harness.h"
#include "process/processLocalDevice.h"
#include "support/fake_purifier_client.h"
#include "tool/TevWifiErrorCode.h"

namespace {

using tev::test::FakePurifierFleet;
using tev::test::LanHarness;

constexpr const char* kMac = "ACCF23010203";
constexpr int kClientFd = 11;

// Each test starts with one fake purifier that the harness has already discovered, and drives the
// daemon by passes. A request returns at once and its result comes later as a message to the
// client, so tests start it, run passes and then read what was sent.
class LanQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", "d1"}, {"productKey", "pk1"},
                   {"hw", {{"wifiHard", "WH-1.0"}, {"wifiSoft", "WS-2.0"}, {"mcuHard", "MH"}, {"mcuSoft", "MS"},
                           {"protocol", "BP"}, {"firmwareId", "FW42"}, {"firmwareVer", "04020011"}}}});
        // Discovery must finish first: the requests look the purifier up by MAC, and an unknown
        // MAC is refused before anything is sent.
        ASSERT_TRUE(h.passUntil([] { return TevWifiSDKCountLocalDevices() == 1; }));
    }
    // Starts the request and passes until its reply reached the client.
    nlohmann::json ask(int cmd, int sn) {
        // Any command other than 1037 is taken as the production-test exit.
        int started = cmd == 1037 ? TevWifiSDKProcessGetDeviceHardwareInfo(kClientFd, sn, kMac)
                                  : TevWifiSDKProcessExitProductTestMode(kClientFd, sn, kMac);
        EXPECT_EQ(started, 0);
        // Replies pile up in the harness over a test, so the wait is for one more than before. In
        // the seventh case below, earlier 1040 replies are already there and must not count as
        // this one.
        size_t before = h.sentWithCmd(cmd + 1).size();
        // A module that does not answer is given up after the 5 s receive time-out.
        EXPECT_TRUE(h.passUntil([&] { return h.sentWithCmd(cmd + 1).size() > before; }, 600));
        EXPECT_EQ(h.sent.back().to, "client:" + std::to_string(kClientFd));
        EXPECT_TRUE(h.routes.empty()) << "the route is deleted with the reply";
        return h.sentWithCmd(cmd + 1).back();
    }

    // Declared before the harness, so it is destroyed after it and the purifiers outlast the
    // daemon side.
    FakePurifierFleet fleet{TEV_SOURCE_DIR};
    LanHarness h;
};

TEST_F(LanQueryTest, HardwareInformationAnswers) {
    // The whole object is compared, so an extra or missing field fails too. The product key comes
    // from the purifier's record, not its hardware block, and the block's protocol is not passed
    // on.
    nlohmann::json want = {{"cmd", 1038},
                           {"sn", 5},
                           {"errorCode", 0},
                           {"wifiHardVersion", "WH-1.0"},
                           {"wifiSoftVersion", "WS-2.0"},
                           {"mcuHardVersion", "MH"},
                           {"mcuSoftVersion", "MS"},
                           {"wifiFirmwareId", "FW42"},
                           {"wifiFirmwareVer", "04020011"},
                           {"productKey", "pk1"}};
    EXPECT_EQ(ask(1037, 5), want);
    EXPECT_EQ(fleet.count(kMac, "hwReqs"), 1);
}

TEST_F(LanQueryTest, WrongCommandNoAnswerAndEarlyCloseGiveTheirCodes) {
    // 0x13 is the hardware question and 0x17 the test exit. Silence and a wrong command give the
    // same code; a connection closed early gives another.
    const struct { const char* name; int cmd; nlohmann::json behaviour; int code; } cases[] = {
        {"hardware: another command", 1037, {{"replyCmd", {{"0x13", 0x99}}}}, TEV_SDK_DEVICE_NO_RESPONSE},
        {"hardware: no answer", 1037, {{"noAnswer", {0x13}}}, TEV_SDK_DEVICE_NO_RESPONSE},
        {"hardware: closed without answer", 1037, {{"closeOn", {0x13}}}, TEV_SDK_CONNECTION_ERROR},
        {"hardware: answer in pieces after stray bytes", 1037, {{"split", 4}, {"stray", "0102"}}, 0},
        {"test exit: answered", 1039, nlohmann::json::object(), 0},
        {"test exit: another command", 1039, {{"replyCmd", {{"0x17", 0x15}}}}, TEV_SDK_DEVICE_NO_RESPONSE},
        {"test exit: no answer", 1039, {{"noAnswer", {0x17}}}, TEV_SDK_DEVICE_NO_RESPONSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps its settings between cases, so each row starts from plain behaviour.
        // Otherwise the third row's close on 0x13 would still apply in the fourth, which expects
        // 0.
        nlohmann::json reset = {{"op", "set"}, {"mac", kMac}, {"replyCmd", nlohmann::json::object()},
                                {"noAnswer", nlohmann::json::array()}, {"closeOn", nlohmann::json::array()},
                                {"split", 1}, {"stray", ""}};
        fleet.cmd(reset);
        nlohmann::json set = c.behaviour;
        set["op"] = "set";
        set["mac"] = kMac;
        fleet.cmd(set);
        nlohmann::json reply = ask(c.cmd, 7);
        EXPECT_EQ(reply["errorCode"], c.code);
        EXPECT_EQ(reply["sn"], 7);
        if (c.code != 0) {
            // A failure carries only cmd, sn and errorCode, with no half-filled version fields.
            EXPECT_EQ(reply.size(), 3u) << reply.dump();
        }
    }
    // Three rows send 1039, so each asked the module exactly once, with no retry after a wrong or
    // absent answer.
    EXPECT_EQ(fleet.count(kMac, "exitTestReqs"), 3);
}

TEST_F(LanQueryTest, RefusedAtOnceForUnknownDevicesAndBadArguments) {
    EXPECT_EQ(TevWifiSDKProcessGetDeviceHardwareInfo(kClientFd, 1, "ACCF23FFFFFF"), TEV_SDK_DEVICE_MAC_INVALID);
    EXPECT_EQ(TevWifiSDKProcessExitProductTestMode(kClientFd, 1, "ACCF23FFFFFF"), TEV_SDK_DEVICE_MAC_INVALID);
    EXPECT_EQ(TevWifiSDKProcessGetDeviceHardwareInfo(0, 1, kMac), TEV_SDK_PARAM_INVALID);
    EXPECT_EQ(TevWifiSDKProcessExitProductTestMode(kClientFd, 1, ""), TEV_SDK_PARAM_INVALID);
    EXPECT_EQ(TevWifiSDKGetThreadNodeList(), nullptr) << "no worker started";
    EXPECT_TRUE(h.routes.empty());

    // The module gone from its address: the connect is refused.
    fleet.cmd({{"op", "remove"}, {"mac", kMac}});
    // The removed purifier is still listed, so the request starts with 0 and the refusal arrives
    // in the reply, not as the return value.
    nlohmann::json reply = ask(1037, 3);
    EXPECT_EQ(reply["errorCode"], TEV_SDK_CONNECTION_REFUSED);
}

TEST_F(LanQueryTest, PasscodeFetchForBinding) {
    char passcode[33] = {};
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int code = -1;
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"passcode", "BINDME01"}});
    // This one takes an address instead of a MAC and needs no passes: the passcode and code are
    // filled in when it returns.
    EXPECT_EQ(TevWifiSDKGetPasscodeFromLocalDevice("127.0.0.2", passcode, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(passcode, "BINDME01");
    EXPECT_EQ(TevWifiSDKGetPasscodeFromLocalDevice(nullptr, passcode, &code), TEV_SDK_PARAM_INVALID);
    EXPECT_EQ(TevWifiSDKGetPasscodeFromLocalDevice("127.0.0.9", passcode, &code), TEV_SDK_CONNECTION_REFUSED);
}

}  // namespace
