// Strangers on the LAN claiming a purifier, against the real daemon on virtual time: an
// online notice naming its MAC with another did or product, from any address the session's
// own included, a stranger announcing its MAC and did from an address of its own, junk from
// the session's own address. The session is the purifier's own connection: it stays, the
// user's writes reach the purifier, and what the strangers send is charged to the pool of
// unknown senders, never to the purifier's budget. Out of session, a login and its passcode go
// only where the purifier was heard.
#include <gtest/gtest.h>

#include <string>

#include "support/lanClaimFixture.h"

namespace {

using namespace tevtest::lanclaim;

// ... where the daemon has heard nothing yet. G is unbound and was never logged in during this
// run, so the daemon holds no passcode to ask for: the address rule stays. Two addresses naming
// the MAC hold every login back until one is silent; a host heard alone for the first-login
// wait is taken for G (the README says so).
class LanAddressTest : public LanDaemonFixture {};

// The purifier's MAC is in its own broadcasts: a notice naming it with another did, once or
// every two seconds, from any other address, neither ends the session nor re-keys or moves the
// record, and every write of the client reaches the purifier.
TEST_F(LanClaimTest, AnotherDidFromAnotherAddressLeavesTheSessionAndWritesReachThePurifier) {
    LanHost stranger(kStrangerIp);
    for (int i = 0; i < 8; ++i) {
        stranger.send(onlineNotice(kMac, "d-STRANGER" + std::to_string(i % 2)));
        ASSERT_NO_FATAL_FAILURE(keepAliveFor(5)) << "notice " << i;
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
    }
    daemon_.onDaemon([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->subscriberCount, 1u);
        EXPECT_STRNE(n->deviceInfo.passcode, "");
    });
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1) << "one session all along";
}

// A write sent right after a stranger's notice naming the purifier's MAC with another did
// (the notice taken by the daemon just before, or still on its way): each one is answered and
// reaches the purifier, and the session stays.
TEST_F(LanClaimTest, AWriteRightAfterAStrangersNoticeWithAnotherDidIsAnsweredAndApplied) {
    LanHost stranger(kStrangerIp);
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const std::string notice = onlineNotice(kMac, "d-STRANGER" + std::to_string(i % 3));
        if (i % 2 == 0) {
            stranger.send(notice);
        } else {
            stranger.post(notice);
        }
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
    }
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1) << "one session all along";
}

// A notice from the session's own address, with another did or another real product's key:
// the session, its secret, product and subscriber stay, it causes no list, and the user's
// writes reach the purifier encoded with its own product's file.
TEST_F(LanClaimTest, ANoticeFromTheSessionsOwnAddressChangesNothing) {
    writeOtherProductFile();
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    const std::string ownEncoding = fleet_.stats(kMac).value("lastBusiness", "");
    ASSERT_FALSE(ownEncoding.empty());
    const struct {
        const char* name;
        std::string notice;
    } cases[] = {
        {"another did", onlineNotice(kMac, "d-OTHER")},
        {"another product's key", onlineNotice(kMac, kDid, kOtherPk)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = 0;
        daemon_.onDaemon([&](TevDaemonState&) { fd = TevWifiSDKGetLocalDeviceByMAC(kMac)->fd; });
        while (client_.read(100)) {
        }
        ASSERT_NO_FATAL_FAILURE(fromThePurifier(c.notice));
        daemon_.onDaemon([&](TevDaemonState& st) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->fd, fd) << "the same session";
            EXPECT_EQ(n->deviceInfo.status, 2);
            EXPECT_STREQ(n->deviceInfo.did, kDid);
            EXPECT_STREQ(n->deviceInfo.productKey, kPk);
            EXPECT_STREQ(n->deviceInfo.passcode, "PC1");
            EXPECT_EQ(n->subscriberCount, 1u);
            EXPECT_STREQ(n->ip, kIp);
            EXPECT_FALSE(st.deviceListPushAll || !st.deviceListPushTokens.empty()) << "a list waits";
        });
        while (auto frame = client_.read(300)) EXPECT_NE(frame->value("cmd", 0), 2001) << frame->dump();
        ASSERT_NO_FATAL_FAILURE(keepAliveFor(5));
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
        EXPECT_EQ(fleet_.stats(kMac).value("lastBusiness", ""), ownEncoding) << "encoded with the purifier's own file";
    }
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1) << "one session all along";
}

// A module really reset (a new did and passcode) announces its new did while its session
// lives, keeps the connection a while, drops it and answers discovery with the new did. The
// session formed meanwhile under the old did is dropped once the old did has not been heard
// for 30 s, and the module is listed with its new did, its session formed again under it (the
// client also holds it without a did), within 45 s of dropping its connection.
TEST_F(LanClaimTest, AResetModuleIsFollowedWithItsNewDidWithin45sOfDroppingItsConnection) {
    ASSERT_EQ(subscribe("").value("errorCode", -1), 0);
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"did", "d-RESET"}, {"passcode", "PC2"}});
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_NO_FATAL_FAILURE(keepAliveFor(10));
    fleet_.cmd({{"op", "closeSessions"}, {"mac", kMac}});
    auto underNewDid = [](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == 2 && std::string(n->deviceInfo.did) == "d-RESET";
    };
    bool followed = false;
    // Second by second, each one's pass seen, until its session is formed under the new did;
    // a login begun meanwhile is waited for, so no second runs out under it.
    for (int s = 1; s <= 45 && !followed; ++s) {
        clock_->advance(std::chrono::seconds(1));
        if (s % 10 == 5) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        daemon_.waitPasses(2);
        const int logins = fleet_.count(kMac, "connections");
        daemon_.onDaemon([&](TevDaemonState& st) { followed = underNewDid(st); });
        if (!followed && logins > 0) followed = daemon_.waitUntil(underNewDid, 3000);
    }
    ASSERT_TRUE(followed) << "the reset module under its new did within 45 s";
    client_.send(json{{"cmd", 1015}, {"sn", ++sn_}});
    auto list = client_.readCmd(1016, 30000);
    ASSERT_TRUE(list);
    std::string listed;
    for (const auto& d : list->value("devices", json::array())) {
        if (d.value("mac", "") == kMac) listed = d.value("did", "");
    }
    EXPECT_EQ(listed, "d-RESET") << list->dump();
}

TEST_F(LanStrangerTest, TheSessionRestartsWithThePurifier) {
    ASSERT_EQ(unsubscribe().value("errorCode", -1), 0);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac)->fd == 0; }));
    announce("stranger");
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    expectGBackInSession(10);
}

TEST_F(LanStrangerTest, ThePurifierRestartedIsLoggedInAgain) {
    // G restarts: its connection drops and for five seconds nothing listens at its address.
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac)->fd == 0; }));
    for (int s = 0; s < 5; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        daemon_.waitPasses(1);
    }
    addPurifier();
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    expectGBackInSession(15);
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1);
}

// G in session stops answering (a power cut: no close) while the stranger names it every
// second. The session ends and the record goes at 14 s, and the stranger's next notice makes
// a record again; what the daemon learned of G outlives it: no login, no passcode question and
// no write reach the stranger, and G is controlled again within 45 s of its return.
TEST_F(LanStrangerTest, AFrozenSessionGivesTheStrangerNothingAndThePurifierIsBackOnItsReturn) {
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}, {"answerDiscovery", false}});
    const int writesBefore = writesReceived();
    for (int s = 1; s <= 20; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        daemon_.waitPasses(2);
    }
    daemon_.onDaemon([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        EXPECT_TRUE(n == nullptr || n->fd == 0) << "the frozen session ended";
    });
    // A write while G is not controlled is refused, it reaches nobody.
    client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", true}}}});
    auto refused = client_.readCmd(1036, 30000);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->value("errorCode", 0), 0) << refused->dump();
    EXPECT_EQ(strangerLogins(), 0) << "no login reached the stranger while G was frozen";
    EXPECT_EQ(fleet_.stats("stranger").value("business", 0), 0);
    // G returns: it answers again and announces itself. A login begun while it was frozen
    // waited for an answer in vain; it ends first (its pause after a failure is virtual).
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", false}, {"answerDiscovery", true}});
    ASSERT_TRUE(tev::test::eventually([&] {
        bool running = false;
        daemon_.onDaemon([&](TevDaemonState&) { running = TevWifiSDKIsLoginThreadRunning(kMac); });
        if (running && clock_->sleepers() > 0) clock_->advance(std::chrono::seconds(1));
        return !running;
    }));
    EXPECT_EQ(strangerLogins(), 0);
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 45, [this](int s) {
        announce("stranger");
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    })) << "G controlled again within 45 s of its return";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    EXPECT_GT(writesReceived(), writesBefore);
    EXPECT_EQ(strangerLogins(), 0) << "no login and no passcode reached the stranger";
    EXPECT_EQ(fleet_.stats("stranger").value("business", 0), 0) << "no write reached the stranger";
}

// G moves to a new address (its old one silent) while the stranger names it every second: no
// cloud and no link-layer address tell them apart, so once G's old address has been silent 30 s
// its learned passcode goes with it, and two addresses name the MAC: nobody is logged in. The
// stranger gets nothing; once it is silent, G at its new address is controlled.
TEST_F(LanStrangerTest, APurifierMovingWhileAStrangerNamesItGivesTheStrangerNothing) {
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    addPurifier(kNewIp);
    for (int s = 1; s <= 40; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        daemon_.waitPasses(2);
    }
    EXPECT_EQ(strangerLogins(), 0) << "no login and no passcode reached the stranger";
    fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});  // silent: it answers discovery no more
    ASSERT_TRUE(secondsUntilSessionAt(kNewIp, 45, [this](int s) {
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    })) << "G controlled within 45 s of the stranger's silence";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
}

// A socket at G's own address names G's MAC with another real product's key again and again
// while G closes its session and keeps listening: the next session uses the product G gives
// over TCP, and every write is encoded with G's own file.
TEST_F(LanClaimTest, AForgedProductKeyBetweenSessionsLeavesEveryWriteEncodedWithThePurifiersFile) {
    writeOtherProductFile();
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    const std::string ownEncoding = fleet_.stats(kMac).value("lastBusiness", "");
    ASSERT_FALSE(ownEncoding.empty());
    LanHost forger(kIp);
    forger.send(onlineNotice(kMac, kDid, kOtherPk));
    // Watched before the close: the daemon may log in again a pass after it saw the close.
    auto closed = daemon_.whenTrue([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd == 0;
    });
    fleet_.cmd({{"op", "closeSessions"}, {"mac", kMac}});
    ASSERT_EQ(closed.wait_for(std::chrono::milliseconds(tev::test::kPatienceMs)), std::future_status::ready);
    forger.send(onlineNotice(kMac, kDid, kOtherPk));
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 30, [&](int) {
        for (int i = 0; i < 3; ++i) forger.send(onlineNotice(kMac, kDid, kOtherPk));
    }));
    for (int i = 0; i < 4; ++i) {
        forger.send(onlineNotice(kMac, kDid, kOtherPk));
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
        EXPECT_EQ(fleet_.stats(kMac).value("lastBusiness", ""), ownEncoding) << "encoded with the purifier's own file";
    }
    daemon_.onDaemon([](TevDaemonState&) { EXPECT_STREQ(TevWifiSDKGetLocalDeviceByMAC(kMac)->deviceInfo.productKey, kPk); });
    EXPECT_GE(fleet_.count(kMac, "hwReqs"), 1) << "the session asked the module for its product";
}

// G moves to another address: once its old one has been silent for 30 s, the record follows
// it and the daemon logs in there, within 45 s.
TEST_F(LanClaimTest, APurifierThatMovedIsLoggedInAtItsNewAddress) {
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    addPurifier(kNewIp);
    ASSERT_TRUE(secondsUntilSessionAt(kNewIp, 45, [this](int s) {
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    }));
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
}

// A client holding the purifier with its did and without one: a recount (subscribing what it
// holds) counts both, so one unsubscribe leaves the other and the session stays.
TEST_F(LanClaimTest, ARecountCountsAsSubscribingDoesSoOneUnsubscribeLeavesTheOther) {
    ASSERT_EQ(subscribe("").value("errorCode", -1), 0);
    ASSERT_EQ(subscribe(kDid).value("errorCode", -1), 0);  // held already: the record is recounted
    ASSERT_EQ(unsubscribe("").value("errorCode", -1), 0);
    daemon_.onDaemon([](TevDaemonState&) { EXPECT_EQ(TevWifiSDKGetLocalDeviceByMAC(kMac)->subscriberCount, 1u); });
    ASSERT_NO_FATAL_FAILURE(keepAliveFor(10));
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1);
}

// A minute of 4 KiB junk, from a stranger that also claims the purifier's MAC and did from its
// own address, or from the session's own address: every keep-alive and report line of the
// purifier is written, the junk is the pool's (summarised as unknown senders'), and no device
// budget ran out.
TEST_F(LanClaimTest, AClaimedSessionAndJunkFromItsAddressLeaveThePurifiersLinesWhole) {
    const struct {
        const char* name;
        const char* from;
        bool claims;
    } cases[] = {
        {"a stranger claiming the session from its own address", kStrangerIp, true},
        {"junk from the session's own address", kIp, false},
    };
    const std::string sys = sysPath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanHost stranger(c.from);
        ASSERT_NO_FATAL_FAILURE(keepAliveFor(10));  // a window of its own for each case
        const std::size_t sysBefore = readFile(sys).size();
        const int keepAlivesBefore = fleet_.count(kMac, "keepAlives");
        constexpr int kWindows = 6, kJunkPerWindow = 20, kReportsPerWindow = 3;
        for (int w = 0; w < kWindows; ++w) {
            for (int i = 0; i < kJunkPerWindow; ++i) {
                if (c.claims && i % 5 == 0) stranger.send(onlineNotice(kMac, kDid));
                stranger.send(junk(w * kJunkPerWindow + i));
            }
            for (int r = 0; r < kReportsPerWindow; ++r) fleet_.cmd({{"op", "report"}, {"mac", kMac}});
            ASSERT_NO_FATAL_FAILURE(keepAliveFor(10)) << "window " << w;
        }
        // A report frame of this status is 22 bytes; nothing else the purifier sends is.
        const std::string reportLine = "recv 22 bytes data from deviceFd";
        EXPECT_TRUE(tev::test::eventually([&] {
            return count(readFile(sys).substr(sysBefore), reportLine) == static_cast<std::size_t>(kWindows * kReportsPerWindow);
        })) << "every report line";
        // The last answer may still be on its way: a report also keeps the session fresh.
        const std::size_t keepAlives = static_cast<std::size_t>(fleet_.count(kMac, "keepAlives") - keepAlivesBefore);
        const std::string keepAliveLine = std::string("keepalive with device<MAC:") + kMac;
        EXPECT_TRUE(tev::test::eventually([&] { return count(readFile(sys).substr(sysBefore), keepAliveLine) >= keepAlives; }))
            << "every keep-alive line: " << count(readFile(sys).substr(sysBefore), keepAliveLine) << " of " << keepAlives;
        const std::string text = readFile(sys).substr(sysBefore);
        EXPECT_NE(text.find("of unknown senders within 10 s"), std::string::npos) << "the junk is the pool's";
        EXPECT_EQ(text.find("line(s) of one device"), std::string::npos) << "no device paid for it";
        daemon_.onDaemon([](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            ASSERT_NE(n, nullptr);
            EXPECT_STREQ(n->ip, kIp) << "the record keeps the session's address";
        });
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    }
}

// A subscription already waits when the stranger answers first and G a moment later: the
// record is not logged in at the stranger's word; both are heard before the first login may
// go, so nothing goes to either while both are; once the stranger is silent, G is logged in.
TEST_F(LanAddressTest, ASubscriptionWaitingWhenAStrangerAnswersFirstGivesTheStrangerNothing) {
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    addPurifier();
    addStranger();
    announce("stranger");
    announce(kMac);
    for (int s = 1; s <= 35; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        if (s % 2 == 0) announce(kMac);
        daemon_.waitPasses(2);
    }
    EXPECT_EQ(strangerContacts(), 0) << "the stranger answered first and got nothing";
    // Reached neither way (no cloud binding): the subscription hears a failed login.
    bool answered = false;
    while (auto event = client_.readCmd(2008, 3000)) {
        if (event->value("eventID", 0) == 8031 && event->value("eventSource", "") == std::string(kMac) + "+" + kDid) {
            answered = true;
            break;
        }
    }
    EXPECT_TRUE(answered) << "no device event for the held-back login";
    fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 45, [this](int s) {
        if (s % 2 == 0) announce(kMac);
    })) << "G is logged in once the stranger is silent";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
}

// G and a stranger both announcing G's MAC and did at a fresh start: no login and no passcode
// question go out while both are heard (one line names both); once the stranger has been
// silent for 30 s, G is logged in, within 45 s of its last word.
TEST_F(LanAddressTest, TwoAddressesNamingOneMacGetNoLoginUntilOneIsSilent) {
    addPurifier();
    addStranger();
    announce("stranger");
    announce(kMac);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    for (int s = 1; s <= 40; ++s) {
        clock_->advance(std::chrono::seconds(1));
        announce("stranger");
        if (s % 2 == 0) announce(kMac);
        daemon_.waitPasses(1);
    }
    EXPECT_EQ(strangerContacts(), 0);
    auto g = fleet_.stats(kMac);
    EXPECT_EQ(g.value("connections", 0) + g.value("passcodeReqs", 0), 0) << g.dump();
    fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 45, [this](int s) {
        if (s % 2 == 0) announce(kMac);
    })) << "G is logged in once the stranger is silent";
    EXPECT_EQ(fleet_.count(kMac, "passcodeReqs"), 1) << "G answered the passcode question";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(0));
    EXPECT_TRUE(tev::test::eventually([&] { return count(readFile(sysPath()), "is announced from") == 1; }))
        << "one line names both addresses: " << count(readFile(sysPath()), "is announced from");
}

}  // namespace
