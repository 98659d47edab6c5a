// A purifier proves who it is with its passcode, against the real daemon on virtual time. Once
// the daemon holds G's passcode (its session gave it, or the cloud's binding), a stranger naming
// G's MAC and did is asked for its passcode, gives its own, and is sent nothing more: in every
// order of events (G away, a flood of made-up MACs, the background, a stranger's notice now and
// then), no login and no held passcode reach it, and G is controlled once it is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "entry/mainEntry.h"
#include "support/lanClaimFixture.h"

namespace {

using namespace tevtest::lanclaim;

// ... G logged in once (its passcode held), the stranger announcing.
class LanProofTest : public LanStrangerTest {};
// ... G logged in once, no stranger yet.
class LanProofUnboundTest : public LanClaimTest {};

// G switched off for 25 s while the stranger names it every second: G's address is heard
// within 30 s, so its learned passcode is held and the login goes to G's address alone; the
// stranger is sent nothing, neither a login nor G's passcode. G is controlled again on its
// return at its old address.
TEST_F(LanProofTest, APurifierAway25sGivesTheStrangerNothingAndIsControlledOnItsReturn) {
    ASSERT_NO_FATAL_FAILURE(switchOff());
    ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(25));
    EXPECT_EQ(strangerLogins(), 0) << "no login and no passcode while G was away";
    addPurifier(kIp);
    ASSERT_NO_FATAL_FAILURE(expectGBackAt(kIp));
}

// About 2,100 notices of made-up MACs (more than the book holds) leave what the daemon learned of
// G: its memory is held (its passcode is), so G's freeze or a 15-s restart afterwards hands the
// stranger nothing and G is controlled again.
TEST_F(LanProofTest, AfterAFloodOfMadeUpMacsThePurifiersMemoryHoldsAndAFreezeOrRestartGivesTheStrangerNothing) {
    LanHost flood("127.0.0.90");
    for (int i = 0; i < 2100; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "FE%010X", i);
        flood.send(onlineNotice(mac, std::string("d-") + mac));
    }
    daemon_.onDaemon([](TevDaemonState&) {
        LanIdentityBook& book = TevWifiSDKLanIdentity();
        EXPECT_EQ(book.learnedPasscode(kMac, kDid), "PC1") << "G's memory was not evicted";
        ASSERT_NE(book.confirmed(kMac), nullptr);
        EXPECT_STREQ(book.confirmed(kMac)->did, kDid);
    });
    const struct {
        const char* name;
        bool freeze;
        int awaySeconds;
    } cases[] = {
        {"a freeze", true, 20},
        {"a 15-s restart", false, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.freeze) {
            fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}, {"answerDiscovery", false}});
        } else {
            ASSERT_NO_FATAL_FAILURE(switchOff());
        }
        ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(c.awaySeconds));
        EXPECT_EQ(strangerLogins(), 0);
        if (c.freeze) {
            fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", false}, {"answerDiscovery", true}});
            ASSERT_NO_FATAL_FAILURE(waitForLoginsToEnd());
        } else {
            addPurifier();
        }
        ASSERT_NO_FATAL_FAILURE(expectGBackAt(kIp));
    }
}

// The window minimised for 60 s: the session ends meanwhile, and listening time stood still, so
// on the return nothing counts as silent at once. The stranger heard first is asked for its
// passcode and gets nothing more; G, announcing itself later, is controlled.
TEST_F(LanProofTest, AMinuteInTheBackgroundThenTheStrangerFirstGivesItNothing) {
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", false}});
    TevWifiSDKUpdateBackgroundToDaemon(1);
    for (int s = 1; s <= 60; ++s) {
        clock_->advance(std::chrono::seconds(1));
        daemon_.waitPasses(1);
    }
    TevWifiSDKUpdateBackgroundToDaemon(0);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState& st) { return st.deviceUDPListenFd >= 1; }));
    announce("stranger");
    ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(10));
    EXPECT_EQ(strangerLogins(), 0) << "the first host heard after the background got nothing";
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", true}});
    ASSERT_NO_FATAL_FAILURE(expectGBackAt(kIp));
}

// An unbound purifier logged in once this run, and one stranger's notice every 25 s: the
// daemon holds G's passcode, so no contest holds its logins back. G away for 20 s (its last
// session's address still heard within 30 s, the stranger's always is), then back: G is
// controlled within 10 s of its return, and every write while it is there reaches it.
TEST_F(LanProofUnboundTest, AStrangersNoticeEvery25sLeavesAPurifierLoggedInThisRunControlled) {
    addStranger();
    bool present = true;
    for (int s = 1; s <= 70; ++s) {
        clock_->advance(std::chrono::seconds(1));
        if (s % 25 == 1) announce("stranger");
        if (present && s % 2 == 0) announce(kMac);
        if (s == 10) {
            fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
            present = false;
        }
        if (s == 30) {
            addPurifier();
            present = true;
            announce(kMac);
            ASSERT_TRUE(secondsUntilSessionAt(kIp, 10, [this](int t) {
                if (t % 2 == 0) announce(kMac);
            })) << "G controlled within 10 s of its return";
        }
        // Each write answered 0 and received by G.
        if (present && s % 5 == 0) {
            ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(s));
        }
        daemon_.waitPasses(1);
    }
    EXPECT_EQ(strangerLogins(), 0);
}

}  // namespace
