// Device sessions: login, keep-alive, serial-number probe, silence, frames; against fake
// purifiers in the test namespace.
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "daemon/support/lan_harness.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/log_test_support.h"
#include "support/wait.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"

namespace {

using tev::test::FakePurifierFleet;
using tev::test::LanHarness;
using namespace std::chrono_literals;

constexpr const char* kMac = "ACCF23010203";

class LanSessionTest : public ::testing::Test {
protected:
    void addDevice(nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json c = {{"op", "add"},  {"ip", "127.0.0.2"},        {"mac", kMac},
                            {"did", "d1"},  {"passcode", "PASS1234"},   {"productKey", "pk"}};
        c.update(extra);
        fleet.cmd(c);
    }
    localDeviceNode_t* node() { return TevWifiSDKGetLocalDeviceByMAC(kMac); }
    bool discovered() { return h.passUntil([this] { return node() != nullptr; }); }
    bool controlled() { return h.passUntil([this] { return node() != nullptr && node()->deviceInfo.status == 2; }); }
    // Subscribes after discovery, so a test can prepare the record before the login starts.
    void subscribe() {
        h.subscribers[kMac] = 1;
        TevWifiSDKChangeLocalSubscriberCount(kMac, "", 1);
    }

    FakePurifierFleet fleet{TEV_SOURCE_DIR};
    LanHarness h;
};

TEST_F(LanSessionTest, SubscribedDeviceIsLoggedInWithPasscodeFromEachSource) {
    // Every module is asked first; a passcode held (the cloud's, or one a session of this run
    // gave) is sent only when the module gives that same one.
    const struct { const char* name; const char* cloud; const char* record; int passcodeReqs; } cases[] = {
        {"asked from the device", nullptr, nullptr, 1},
        {"from the cloud record", "PASS1234", nullptr, 1},
        {"already known to the record", nullptr, "PASS1234", 1},
    };
    // Every daemon line goes to the log file whatever the print level.
    tevtest::TempDir logDir;
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "0123456789abcdef0123456789abcdef", "phone", "model", "Linux",
                            "6.1", "2.02.16", logDir.path().c_str(), 3),
              0);
    bool added = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deleteAllLocalDeviceNode();
        if (added) fleet.cmd({{"op", "remove"}, {"mac", kMac}});
        addDevice();
        added = true;
        h.cloudPasscodes.clear();
        if (c.cloud) h.cloudPasscodes["d1"] = c.cloud;
        h.sent.clear();
        ASSERT_TRUE(discovered());
        if (c.record) snprintf(node()->deviceInfo.passcode, 33, "%s", c.record);
        subscribe();
        ASSERT_TRUE(controlled());
        EXPECT_GT(node()->fd, 0);
        EXPECT_STREQ(node()->deviceInfo.passcode, "PASS1234");
        auto pushes = h.sentWithCmd(2003);
        ASSERT_FALSE(pushes.empty());
        EXPECT_EQ(pushes.back(), (nlohmann::json{{"cmd", 2003}, {"mac", kMac}, {"did", "d1"}, {"netStatus", "controlled"}}));
        ASSERT_TRUE(h.passUntil([&] { return fleet.count(kMac, "statusQueries") == 1; }, 100))
            << "a status query follows the login";
        auto st = fleet.stats(kMac);
        EXPECT_EQ(st.value("passcodeReqs", 0), c.passcodeReqs);
        EXPECT_EQ(st.value("lastLoginPasscode", ""), "PASS1234");
        ASSERT_FALSE(h.droppedEventSources.empty());
        EXPECT_EQ(h.droppedEventSources.back(), "ACCF23010203+d1");
        h.subscribers[kMac] = 0;
    }
    std::string log = tev::test::allFileText(logDir.path());
    EXPECT_NE(log.find("login device<MAC:ACCF23010203"), std::string::npos);
    EXPECT_EQ(log.find("PASS1234"), std::string::npos) << "a passcode never reaches a log line";
    EXPECT_EQ(log.find("50=P 41=A 53=S 53=S 31=1 32=2"), std::string::npos) << "nor a dump of its bytes";
}

TEST_F(LanSessionTest, FailedLoginsReportTheirCodeAndLeaveTheDeviceOnline) {
    const struct { const char* name; nlohmann::json behaviour; const char* cloud; int code; } cases[] = {
        {"held passcode not the one the module gives", nlohmann::json::object(), "WRONG", TEV_SDK_DEVICE_PASSCODE_INVALID},
        {"login refused", {{"loginResult", 1}}, "PASS1234", TEV_SDK_DEVICE_LOGIN_VERIFY_FAILED},
        {"passcode of length 0", {{"passcodeLen", 0}}, nullptr, TEV_SDK_DEVICE_PASSCODE_INVALID},
        {"passcode followed by a non-zero byte", {{"passcodeTrailer", "07"}}, nullptr, TEV_SDK_DEVICE_PASSCODE_INVALID},
        {"login answered with another command", {{"replyCmd", {{"0x08", 0x99}}}}, "PASS1234", TEV_SDK_DEVICE_NO_RESPONSE},
        {"connection closed on the passcode request", {{"closeOn", {6}}}, nullptr, TEV_SDK_CONNECTION_ERROR},
        {"nothing listening", {{"tcp", false}}, nullptr, TEV_SDK_CONNECTION_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deleteAllLocalDeviceNode();
        try {
            fleet.cmd({{"op", "remove"}, {"mac", kMac}});
        } catch (...) {
        }
        addDevice(c.behaviour);
        h.cloudPasscodes.clear();
        if (c.cloud) h.cloudPasscodes["d1"] = c.cloud;
        h.events.clear();
        ASSERT_TRUE(discovered());
        subscribe();
        ASSERT_TRUE(h.passUntil([&] { return !h.events.empty(); }, 1000));
        EXPECT_EQ(h.events.front().first, c.code);
        EXPECT_EQ(h.events.front().second, "ACCF23010203+d1");
        EXPECT_EQ(node()->deviceInfo.status, 1);
        EXPECT_EQ(node()->fd, 0);
        h.subscribers[kMac] = 0;
        TevWifiSDKChangeLocalSubscriberCount(kMac, "", -1);
    }
}

TEST_F(LanSessionTest, KeepAliveEveryFourSecondsProbesSerialNumbersAndSilenceCloses) {
    tev::clock::ScopedVirtualClock clock;
    addDevice();
    h.subscribers[kMac] = 1;
    ASSERT_TRUE(discovered());
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    if (!controlled()) {
        h.finishWorkers(&*clock);
        FAIL() << "no login";
    }
    // The first pass after the login sends a keep-alive and the serial-number probe (0x0093 + 0x02).
    ASSERT_TRUE(h.passUntil([&] { return node()->deviceInfo.snSupport == 1; }, 200));
    EXPECT_EQ(fleet.count(kMac, "keepAlives"), 1);
    EXPECT_EQ(fleet.count(kMac, "statusQueriesSN"), 1);
    ASSERT_EQ(h.businessResps.size(), 1u) << "the probe's answer goes on to the data-point path";
    EXPECT_EQ(h.businessResps[0][4], 0x03);

    for (int second = 1; second <= 8; ++second) {
        clock->advance(1s);
        for (int i = 0; i < 5; ++i) h.pass();
    }
    EXPECT_EQ(fleet.count(kMac, "keepAlives"), 3) << "at 0, 4 and 8 s";

    // In the background no keep-alive goes out.
    h.foreground = false;
    clock->advance(4s);
    for (int i = 0; i < 5; ++i) h.pass();
    EXPECT_EQ(fleet.count(kMac, "keepAlives"), 3);
    h.foreground = true;

    // A device that stops answering is dropped 14 s after it was last heard.
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}});
    for (int i = 0; i < 5; ++i) h.pass();
    time_t lastHeard = node()->lastRecvTime;
    while (TevWifiSDKLocalNow() - lastHeard < 13) {
        clock->advance(1s);
        h.pass();
    }
    ASSERT_NE(node(), nullptr) << "still there at 13 s";
    clock->advance(1s);
    h.pass();
    EXPECT_EQ(node(), nullptr) << "removed at 14 s";
    auto pushes = h.sentWithCmd(2003);
    EXPECT_EQ(pushes.back()["netStatus"], "offline");
    h.finishWorkers(&*clock);
}

// The whole process stopped 20 s after a pass's wait: the upkeep that follows the resume
// judges a session whose answer waits unread as heard, and one with nothing waiting as silent.
TEST_F(LanSessionTest, APauseOfTheDaemonIsNoSilenceOfADeviceWhoseAnswerWaitsUnread) {
    tev::clock::ScopedVirtualClock clock;
    const struct {
        const char* what;
        bool answers;
    } cases[] = {
        {"keep-alive answer waiting", true},
        {"nothing waiting", false},
    };
    bool added = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deleteAllLocalDeviceNode();
        if (added) fleet.cmd({{"op", "remove"}, {"mac", kMac}});
        addDevice();
        added = true;
        h.subscribers[kMac] = 1;
        ASSERT_TRUE(discovered());
        clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
        if (!controlled()) {
            h.finishWorkers(&*clock);
            FAIL() << "no login";
        }
        ASSERT_TRUE(h.passUntil([&] { return node()->deviceInfo.snSupport == 1; }, 200));
        if (!c.answers) fleet.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}});
        const int keepAlives = fleet.count(kMac, "keepAlives");
        clock->advance(4s);
        h.pass();  // sends the keep-alive
        ASSERT_TRUE(tev::test::eventually([&] { return fleet.count(kMac, "keepAlives") > keepAlives; }));
        if (c.answers) {
            pollfd p{node()->fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "the answer arrived";
        }
        // The pause, then the rest of a pass whose wait ran before it.
        clock->advance(20s);
        TevWifiSDKTickLanIdentity();
        TevWifiSDKAutoLoginLocalDevice();
        if (!c.answers) {
            EXPECT_EQ(node(), nullptr) << "silent for 24 s";
            EXPECT_EQ(h.sentWithCmd(2003).back()["netStatus"], "offline");
            continue;
        }
        ASSERT_NE(node(), nullptr);
        EXPECT_GT(node()->fd, 0);
        EXPECT_EQ(node()->deviceInfo.status, 2);
        // The next pass reads the answer, and the session lives on as before.
        h.pass();
        EXPECT_EQ(node()->lastRecvTime, TevWifiSDKLocalNow());
        EXPECT_EQ(h.sentWithCmd(2003).back()["netStatus"], "controlled");
    }
    h.finishWorkers(&*clock);
}

TEST_F(LanSessionTest, NoLoginWhileEveryClientIsInTheBackground) {
    addDevice();
    ASSERT_TRUE(discovered());
    h.foreground = false;
    subscribe();
    for (int i = 0; i < 20; ++i) h.pass();
    EXPECT_EQ(fleet.count(kMac, "connections"), 0);
    EXPECT_EQ(node()->deviceInfo.status, 1);
    h.foreground = true;
    ASSERT_TRUE(controlled());
    EXPECT_EQ(fleet.count(kMac, "logins"), 1) << "one login, however many passes ran in that second";
}

TEST_F(LanSessionTest, DeviceWithoutSerialNumbersStaysBeingProbed) {
    addDevice({{"sn", false}});
    h.subscribers[kMac] = 1;
    ASSERT_TRUE(controlled());
    ASSERT_TRUE(h.passUntil([&] { return fleet.count(kMac, "statusQueriesSN") == 1; }, 200));
    for (int i = 0; i < 10; ++i) h.pass();
    EXPECT_EQ(node()->deviceInfo.snSupport, 0);
    EXPECT_TRUE(h.businessResps.empty());
}

TEST_F(LanSessionTest, StrayBytesAreSkippedAndSplitFramesReassembled) {
    addDevice();
    h.subscribers[kMac] = 1;
    ASSERT_TRUE(controlled());
    h.passUntil([&] { return h.business.size() == 1; }, 100);  // the answer to the first status query
    h.business.clear();
    std::string big(2 * 5000, 'a');  // a 5000-byte status, read over several passes
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"stray", "FFEE01"}, {"split", 3}, {"status", big}});
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    ASSERT_TRUE(h.passUntil([&] { return !h.business.empty(); }, 300));
    for (int i = 0; i < 10; ++i) h.pass();
    ASSERT_EQ(h.business.size(), 1u) << "delivered once";
    ASSERT_EQ(h.business[0].size(), 5001u);
    EXPECT_EQ(h.business[0][0], 0x04);
    EXPECT_EQ(h.business[0][5000], 0xAA);
    EXPECT_EQ(node()->deviceInfo.status, 2) << "the session survives";
}

// Stray bytes before each frame (a few KiB, zeros among them) are dropped in bulk and every
// frame after them still arrives, once.
TEST_F(LanSessionTest, StrayRunsBeforeFramesAreDroppedInBulk) {
    addDevice();
    h.subscribers[kMac] = 1;
    ASSERT_TRUE(controlled());
    h.passUntil([&] { return h.business.size() == 1; }, 100);
    h.business.clear();
    std::string stray;
    for (int i = 0; i < 500; ++i) stray += "A5000000";  // 2000 bytes, none of them a version field
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"stray", stray}});
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    ASSERT_TRUE(h.passUntil([&] { return h.business.size() == 2; }, 300));
    for (int i = 0; i < 5; ++i) h.pass();
    EXPECT_EQ(h.business.size(), 2u);
    EXPECT_EQ(node()->deviceInfo.status, 2) << "the session survives";
}

TEST_F(LanSessionTest, SessionsCloseOnOversizeFramesPeerCloseAndNoSubscriber) {
    const struct { const char* name; nlohmann::json action; } cases[] = {
        {"frame announcing 2 MiB", {{"op", "sessionRaw"}, {"hex", "00000003808080010000910400"}}},
        {"len field of five bytes", {{"op", "sessionRaw"}, {"hex", "00000003FFFFFFFF01000091"}}},
        {"junk beyond the bound", {{"op", "sessionRaw"}, {"hex", std::string(2 * 20000, 'A')}}},
        {"peer closes", {{"op", "closeSessions"}}},
    };
    addDevice();
    h.subscribers[kMac] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(controlled());
        h.events.clear();
        nlohmann::json a = c.action;
        a["mac"] = kMac;
        fleet.cmd(a);
        ASSERT_TRUE(h.passUntil([&] { return node()->fd == 0; }, 200));
        EXPECT_EQ(node()->deviceInfo.status, 1);
        ASSERT_FALSE(h.events.empty());
        EXPECT_EQ(h.events.front().first, TEV_SDK_CONNECTION_CLOSED);
        // The next login waits for a new second; let it happen.
        node()->lastLoginAttempt = 0;
    }
    ASSERT_TRUE(controlled());
    TevWifiSDKChangeLocalSubscriberCount(kMac, "d1", -1);
    h.pass();
    EXPECT_EQ(node()->fd, 0) << "no subscriber: the session is closed";
    EXPECT_EQ(node()->deviceInfo.status, 1);
}

TEST_F(LanSessionTest, SessionsAreReadOnlyWhenTheLoopsWaitFoundThemReadable) {
    addDevice();
    h.subscribers[kMac] = 1;
    ASSERT_TRUE(controlled());
    ASSERT_TRUE(h.passUntil([&] { return h.business.size() == 1 && node()->deviceInfo.snSupport == 1; }, 200));
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    pollfd p{node()->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, tev::test::kPatienceMs), 1);
    TevFdReadiness none;
    TevWifiSDKProcessLocalDevice(&none);
    EXPECT_EQ(h.business.size(), 1u) << "a session the loop's wait did not find readable is not read";
    TevFdReadiness ready;
    ready.markReadable(node()->fd);
    TevWifiSDKProcessLocalDevice(&ready);
    EXPECT_EQ(h.business.size(), 2u) << "a whole waiting frame is read in one step";
    // A session found readable with nothing left is no error: the state stays.
    TevWifiSDKProcessLocalDevice(&ready);
    EXPECT_EQ(node()->deviceInfo.status, 2);
    EXPECT_EQ(h.business.size(), 2u);
}

TEST_F(LanSessionTest, ASubscriptionBetweenTwoTicksStartsTheLoginOnTheNextPass) {
    tev::clock::ScopedVirtualClock clock;
    addDevice();
    ASSERT_TRUE(discovered());
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    for (int i = 0; i < 3; ++i) h.pass();  // this second's visit of the whole table is behind us
    subscribe();
    h.pass();
    EXPECT_TRUE(TevWifiSDKIsLoginThreadRunning(kMac) || node()->deviceInfo.status == 2)
        << "the record's change queued it for the next pass, the clock did not have to tick";
    EXPECT_TRUE(controlled());
    h.finishWorkers(&*clock);
}

// A module that gives another passcode than the one the daemon holds (learnt from its session,
// or the cloud's) is not the purifier the passcode belongs to: it gets no login, and the held
// passcode is never sent to it.
TEST_F(LanSessionTest, AModuleGivingAnotherPasscodeThanTheOneHeldGetsNoLogin) {
    const struct { const char* name; const char* cloud; } cases[] = {
        {"learnt from its session", nullptr},
        {"from the cloud record", "PASS1234"},
    };
    bool added = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deleteAllLocalDeviceNode();
        TevWifiSDKLanIdentity().clear();  // each case a run of its own: nothing learnt, nobody refused
        if (added) fleet.cmd({{"op", "remove"}, {"mac", kMac}});
        addDevice();
        added = true;
        h.cloudPasscodes.clear();
        if (c.cloud) h.cloudPasscodes["d1"] = c.cloud;
        h.events.clear();
        ASSERT_TRUE(discovered());
        subscribe();
        ASSERT_TRUE(controlled());
        EXPECT_STREQ(node()->deviceInfo.passcode, "PASS1234");
        const int logins = fleet.count(kMac, "logins");
        fleet.cmd({{"op", "set"}, {"mac", kMac}, {"passcode", "NEWPASS1"}, {"anyPasscode", true}});
        fleet.cmd({{"op", "closeSessions"}, {"mac", kMac}});
        ASSERT_TRUE(h.passUntil([&] { return node()->fd == 0; }, 200));
        h.events.clear();
        node()->lastLoginAttempt = 0;
        ASSERT_TRUE(h.passUntil([&] {
            for (auto& e : h.events) {
                if (e.first == TEV_SDK_DEVICE_PASSCODE_INVALID) return true;
            }
            return false;
        }, 1000)) << "the other passcode is no proof";
        EXPECT_NE(node()->deviceInfo.status, 2);
        EXPECT_GE(fleet.count(kMac, "passcodeReqs"), 2) << "asked first";
        EXPECT_EQ(fleet.count(kMac, "logins"), logins) << "no login, so no passcode went to it";
        h.subscribers[kMac] = 0;
        TevWifiSDKChangeLocalSubscriberCount(kMac, "", -1);
        h.pass();
    }
}

// A did a datagram names never fills the clients' subscriptions without a did: not from a
// notice while the session lives, not from an announcement alone, not at the login that
// follows it (the login carries no did). Those subscriptions keep matching by MAC.
TEST_F(LanSessionTest, ADidNamedByDatagramNeverFillsTheSubscriptionsWithoutADid) {
    tev::clock::ScopedVirtualClock clock;
    std::vector<std::string> filled;
    TevWifiSDKLocalDeviceLinks().fillSubscriptionDid = [&](const char* mac, const char* did) {
        filled.push_back(std::string(mac) + "/" + did);
    };
    addDevice({{"did", ""}});
    ASSERT_TRUE(discovered());
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    subscribe();
    ASSERT_TRUE(controlled());
    // In session: a notice from the session's own address with a did changes nothing.
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"did", "dX"}});
    fleet.cmd({{"op", "announce"}, {"mac", kMac}});
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"did", ""}});
    for (int i = 0; i < 10; ++i) h.pass();
    EXPECT_STREQ(node()->deviceInfo.did, "");
    EXPECT_EQ(node()->deviceInfo.status, 2);
    EXPECT_TRUE(filled.empty());
    // Out of session: the announcement gives the record its did, the subscriptions wait.
    h.subscribers[kMac] = 0;
    TevWifiSDKChangeLocalSubscriberCount(kMac, "", -1);
    ASSERT_TRUE(h.passUntil([&] { return node()->fd == 0; }, 200));
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"did", "d1"}, {"answerDiscovery", false}});
    // The did the session had is no longer heard: the announcement's counts.
    clock->advance(std::chrono::seconds(kLanHeardSeconds + 1));
    fleet.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(h.passUntil([&] { return std::string(node()->deviceInfo.did) == "d1"; }, 200));
    EXPECT_TRUE(filled.empty()) << "a datagram alone";
    node()->lastLoginAttempt = 0;
    subscribe();
    ASSERT_TRUE(controlled());
    EXPECT_TRUE(filled.empty()) << "the login proves no did";
    EXPECT_STREQ(node()->deviceInfo.did, "d1");
    h.finishWorkers(&*clock);
}

// A bind without a passcode asks the record carrying the did that had a session under it, not
// the newest one: a made-up MAC announced with the purifier's did after it gets nothing. With
// two records carrying a did and none proven, the bind is refused.
TEST_F(LanSessionTest, ABindWithoutAPasscodeAsksTheRecordThatHadTheSession) {
    tev::clock::ScopedVirtualClock clock;
    addDevice();
    ASSERT_TRUE(discovered());
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));
    subscribe();
    ASSERT_TRUE(controlled());
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", "FE0000000001"}, {"did", "d1"}, {"productKey", "pk"},
               {"tcp", false}});
    fleet.cmd({{"op", "announce"}, {"mac", "FE0000000001"}});
    ASSERT_TRUE(h.passUntil([] { return TevWifiSDKGetLocalDeviceByMAC("FE0000000001") != nullptr; }));
    EXPECT_EQ(TevWifiSDKGetLocalDeviceByDid("d1"), TevWifiSDKGetLocalDeviceByMAC("FE0000000001")) << "the newest";
    EXPECT_EQ(TevWifiSDKGetLocalDeviceToBind("d1"), node()) << "the one that had the session";
    // Two made-up MACs with another did, neither ever in session: nobody to ask.
    for (const char* mac : {"FE0000000002", "FE0000000003"}) {
        fleet.cmd({{"op", "add"}, {"ip", mac[11] == '2' ? "127.0.0.4" : "127.0.0.5"}, {"mac", mac}, {"did", "d9"},
                   {"productKey", "pk"}, {"tcp", false}});
        fleet.cmd({{"op", "announce"}, {"mac", mac}});
    }
    ASSERT_TRUE(h.passUntil([] {
        return TevWifiSDKGetLocalDeviceByMAC("FE0000000002") != nullptr &&
               TevWifiSDKGetLocalDeviceByMAC("FE0000000003") != nullptr;
    }));
    EXPECT_EQ(TevWifiSDKGetLocalDeviceToBind("d9"), nullptr);
    h.finishWorkers(&*clock);
}

// A session held back for its client (its transparent data waits beyond its bound) is not read;
// while the module keeps sending, what waits unread grows and counts as heard. Once the module
// stops sending, the session is judged silent like any other and ends at 14 s.
TEST_F(LanSessionTest, AHeldSessionWhoseModuleStopsSendingIsJudgedSilent) {
    tev::clock::ScopedVirtualClock clock;
    addDevice();
    h.subscribers[kMac] = 1;
    ASSERT_TRUE(discovered());
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    if (!controlled()) {
        h.finishWorkers(&*clock);
        FAIL() << "no login";
    }
    for (int i = 0; i < 5; ++i) h.pass();
    bool heldBack = true;
    TevWifiSDKLocalDeviceLinks().isDeviceDataHeld = [&](const char*) { return heldBack; };
    // Sending on: its reports wait unread, and the session lives past 14 s.
    int waiting = 0;
    for (int second = 1; second <= 20; ++second) {
        fleet.cmd({{"op", "report"}, {"mac", kMac}});
        ASSERT_TRUE(tev::test::eventually([&] {
            int unread = 0;
            if (node() == nullptr || ioctl(node()->fd, FIONREAD, &unread) != 0 || unread <= waiting) return false;
            waiting = unread;
            return true;
        })) << "second " << second;
        clock->advance(1s);
        for (int i = 0; i < 3; ++i) h.pass();
        ASSERT_NE(node(), nullptr) << "a held session whose module sends lives, second " << second;
    }
    // Silent now: nothing more arrives.
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}});
    for (int second = 1; second <= 15 && node() != nullptr; ++second) {
        clock->advance(1s);
        for (int i = 0; i < 3; ++i) h.pass();
    }
    EXPECT_EQ(node(), nullptr) << "the silent held session ended and the record went";
    heldBack = false;
}

// The cloud's binding names the module by MAC and did: what it confirms is the cloud record's
// product key and type. A first datagram naming the MAC and did with another product and type,
// from any address, is a claim only.
TEST_F(LanSessionTest, ABindingConfirmsTheCloudRecordsProductKeyAndTypeNotTheFirstDatagrams) {
    tev::clock::ScopedVirtualClock clock;
    localDeviceLinks_t& l = TevWifiSDKLocalDeviceLinks();
    auto isIt = [](const char* mac, const char* did) { return std::string(mac) == kMac && std::string(did) == "d1"; };
    l.isBoundDevice = isIt;
    l.getBoundDevice = [isIt](const char* mac, const char* did, deviceInfo_t* cloud) {
        if (!isIt(mac, did)) return false;
        *cloud = deviceInfo_t{};
        std::snprintf(cloud->productKey, sizeof cloud->productKey, "%s", "pk");
        cloud->type = 0;
        return true;
    };
    deviceInfo_t forged{};
    std::snprintf(forged.mac, sizeof forged.mac, "%s", kMac);
    std::snprintf(forged.did, sizeof forged.did, "%s", "d1");
    std::snprintf(forged.productKey, sizeof forged.productKey, "%s", "0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e");
    forged.type = 1;
    forged.status = DeviceStatusOnline;
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&forged, "127.0.0.9"), 1);
    ASSERT_NE(node(), nullptr);
    EXPECT_STREQ(node()->deviceInfo.productKey, "pk");
    EXPECT_EQ(node()->deviceInfo.type, 0);
    const lanIdentity_t* id = TevWifiSDKLanIdentity().confirmed(kMac);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id->productKey, "pk");
    EXPECT_EQ(id->type, 0);
}

}  // namespace
