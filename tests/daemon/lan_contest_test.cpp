// Who the purifier is when the passcode cannot tell: against the real daemon on virtual time,
// no cloud, every host on loopback (the neighbour table names nobody). A relaying stranger X
// gives G's own passcode when asked, so the proof alone would let it in; the address rule keeps
// the login at G's address while that address is heard. A stranger giving a passcode of its own
// is taken only while G has been silent long enough, and gives way once it falls silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process/processLocalDevice.h"
#include "support/lanClaimFixture.h"
#include "tool/TevWifiErrorCode.h"

namespace {

using namespace tevtest::lanclaim;

class LanContestTest : public LanStrangerTest {
protected:
    // The stranger made a relay: it answers the passcode question with G's passcode.
    void makeRelay() {
        fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
        fleet_.cmd({{"op", "add"}, {"name", "stranger"}, {"ip", kStrangerIp}, {"mac", kMac}, {"did", kDid},
                    {"productKey", kPk}, {"passcode", "PC1"}, {"stranger", true}, {"status", kStatus}});
        announce("stranger");
    }
    void freeze(bool on) {
        fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"silent", on}, {"answerDiscovery", !on}});
    }
    int strangerWrites() { return fleet_.stats("stranger").value("business", 0); }
    static bool sessionAt(const char* ip) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && std::string(n->ip) == ip;
    }
};

// G hangs (its session closes for silence) while a relay names it every second: G's address
// is heard within 30 s, so the login goes there alone and the relay, which would pass the proof,
// is never logged in. G is controlled again soon after it answers: a connection that failed
// while it hung is no refusal that would hold it back 10 s more.
TEST_F(LanContestTest, AFrozenPurifierKeepsTheLoginAgainstARelayAndIsControlledSoonAfterItAnswers) {
    ASSERT_NO_FATAL_FAILURE(makeRelay());
    const struct {
        const char* name;
        int seconds;
    } cases[] = {
        {"a 20-s freeze", 20},
        {"a 28-s freeze", 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freeze(true);
        ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(c.seconds));
        EXPECT_EQ(strangerLogins(), 0) << "the relay got no login while G hung";
        freeze(false);
        ASSERT_NO_FATAL_FAILURE(waitForLoginsToEnd());
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        ASSERT_TRUE(secondsUntilSessionAt(kIp, 3, [this](int) { announce("stranger"); }))
            << "G controlled within 3 s of answering again";
        for (int i = 0; i < 3; ++i) {
            announce("stranger");
            ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
        }
        EXPECT_EQ(strangerLogins(), 0);
        EXPECT_EQ(strangerWrites(), 0);
    }
}

// G away 40 s while a relay names it: G's learned passcode is forgotten with its address, the
// relay alone is taken for the purifier. G back at the address that held its session is asked
// while the relay holds it, gives the same passcode, and the passcode cannot tell them apart:
// the relay's session ends and nobody is served while both are heard; once the relay is
// silent 30 s, G is controlled.
TEST_F(LanContestTest, APurifierBackFromAnAbsenceBesideARelayEndsTheRelaysSessionAndWinsOnceTheRelayIsSilent) {
    ASSERT_NO_FATAL_FAILURE(makeRelay());
    ASSERT_NO_FATAL_FAILURE(switchOff());
    ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(40));
    ASSERT_TRUE(tev::test::eventually([&] {
        bool at = false;
        daemon_.onDaemon([&](TevDaemonState&) { at = sessionAt(kStrangerIp); });
        if (!at) strangerAnnouncesFor(1);
        return at;
    })) << "alone, the relay is taken for the purifier";
    addPurifier();
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    bool ended = false;
    for (int s = 0; s < 10 && !ended; ++s) {
        strangerAnnouncesFor(1);
        daemon_.onDaemon([&](TevDaemonState&) { ended = !sessionAt(kStrangerIp); });
    }
    EXPECT_TRUE(ended) << "the relay's session ends once G gives the same passcode";
    const int writesBefore = strangerWrites();
    client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", true}}}});
    auto reply = client_.readCmd(1036, 30000);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->value("errorCode", 0), 0) << "nobody is served during the contest";
    EXPECT_EQ(strangerWrites(), writesBefore);
    // The relay falls silent (it answers discovery no more): G, announcing every two seconds,
    // is controlled within 45 s.
    fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 45, [this](int s) {
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    })) << "G controlled within 45 s of the relay's silence";
    ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(1));
}

// No cloud, and a stranger naming G with a passcode of its own while G is away past 30 s: it is
// taken (the two orders look alike), and its passcode is held only while it is heard. G back
// and giving its own makes a contest; once the stranger is silent 30 s its passcode is
// forgotten and G is controlled, not refused for the rest of the run.
TEST_F(LanContestTest, AStrangersOwnPasscodeIsForgottenOnceItIsSilentAndThePurifierIsControlled) {
    ASSERT_NO_FATAL_FAILURE(switchOff());
    ASSERT_NO_FATAL_FAILURE(strangerAnnouncesFor(40));
    ASSERT_TRUE(tev::test::eventually([&] {
        bool at = false;
        daemon_.onDaemon([&](TevDaemonState&) { at = sessionAt(kStrangerIp); });
        if (!at) strangerAnnouncesFor(1);
        return at;
    })) << "alone, the stranger is taken for the purifier";
    daemon_.onDaemon([](TevDaemonState&) { EXPECT_EQ(TevWifiSDKHeldPasscode(kMac, kDid), "XPASS"); });
    addPurifier();
    bool early = false;
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 50, [this, &early](int s) {
        if (s <= 3) announce("stranger");
        // Then silent: it answers discovery no more.
        if (s == 3) fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
        if (s % 2 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        if (s < 10) daemon_.onDaemon([&](TevDaemonState&) { early = early || inSessionAt(kIp); });
    })) << "G controlled within 45 s of the stranger's silence";
    EXPECT_FALSE(early) << "while both were heard, nobody was served";
    daemon_.onDaemon([](TevDaemonState&) { EXPECT_EQ(TevWifiSDKHeldPasscode(kMac, kDid), "PC1"); });
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(i));
}

// The passcode step: only an answer with another passcode is a refusal; a question that failed
// (connection reset, no answer) sends nothing more and refuses nothing.
TEST(LanLoginWithProofTest, OnlyAnotherPasscodeIsARefusal) {
    const struct {
        const char* name;
        const char* held;
        int askCode;
        const char* answer;
        bool refused;
        bool loggedIn;
    } cases[] = {
        {"held given", "PC1", 0, "PC1", false, true},
        {"another given", "PC1", 0, "XPASS", true, false},
        {"the connection reset", "PC1", TEV_SDK_CONNECTION_ERROR, "", false, false},
        {"no answer", "PC1", TEV_SDK_DEVICE_NO_RESPONSE, "", false, false},
        {"none held", "", 0, "ANY", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool loggedIn = false, refused = false;
        char used[33];
        const int code = TevWifiSDKLoginWithProof(
            c.held,
            [&](char answer[33]) {
                std::snprintf(answer, 33, "%s", c.answer);
                return c.askCode;
            },
            [&](const char*) {
                loggedIn = true;
                return 0;
            },
            used, &refused);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(loggedIn, c.loggedIn);
        if (c.askCode != 0) {
            EXPECT_EQ(code, c.askCode);
        }
    }
}

}  // namespace

namespace {

uint32_t ip(int last) { return htonl(0x7F000000u | static_cast<uint32_t>(last)); }  // 127.0.0.last

// The book alone, on its own clock: a host forging a fresh source address on every datagram, four
// a second, while G is heard every 2 s. G's address, heard longest, keeps its slot; the forger
// takes at most a few new addresses a window; an address off every network the discovery
// reaches is never remembered. With G's passcode held G is asked and gets the login.
TEST(LanIdentityBookProofTest, ForgedSourcesNeitherPushThePurifierOutNorDecideWhereTheLoginGoes) {
    LanIdentityBook book;
    book.setReachCheck([](uint32_t addr) { return (ntohl(addr) >> 24) == 127; });
    const lanIdentity_t id = TevLanMakeIdentity(kDid, kPk, 0);
    time_t t = 100;
    book.tick(t, true);
    book.heard(kMac, ip(77), id, true, 0);
    int forged = 1000;
    for (int s = 1; s <= 60; ++s) {
        book.tick(++t, true);
        if (s % 2 == 0) book.heard(kMac, ip(77), id, true, ip(77));
        for (int i = 0; i < 4; ++i) {
            const uint32_t fake = ip(++forged % 250 + 2);
            if (fake == ip(77)) continue;
            book.heard(kMac, fake, id, true, ip(77));
        }
        // Far sources are dropped whatever their number.
        book.heard(kMac, htonl(0xCB007100u | static_cast<uint32_t>(s)), id, true, ip(77));
    }
    // G is among the addresses the plan goes through: ask until it is asked, answering as each
    // would (the forgers do not answer).
    book.learnPasscode(kMac, kDid, "PC1", ip(77), false);
    bool gLoggedIn = false;
    for (int round = 0; round < 20 && !gLoggedIn; ++round) {
        book.tick(++t, true);
        book.heard(kMac, ip(77), id, true, ip(77));
        const lanProofPlan_t plan = book.proofPlan(kMac, true);
        ASSERT_FALSE(plan.contest);
        if (plan.ask != 0 || plan.login != 0) {
            ASSERT_EQ(ntohl(plan.ask != 0 ? plan.ask : plan.login) >> 24, 127u) << "only reached networks";
        }
        if (plan.login == ip(77)) gLoggedIn = true;
        if (plan.ask != 0) {
            book.proofAsked(kMac, plan.ask);
            book.proofAnswered(kMac, plan.ask, plan.ask == ip(77) ? LanProofGave : LanProofNoAnswer, LanLinkUnknown);
        }
        if (plan.login != 0) {
            EXPECT_EQ(plan.login, ip(77)) << "the login goes to G alone";
        }
    }
    EXPECT_TRUE(gLoggedIn) << "G proved and given the login within 20 s";
}

// The book alone: at a run's start 127 hosts that never answer name a MAC the user holds, each
// heard before G in every second. All fit beside G and are asked together with it, so G, the
// last, is asked at once and logged in when the others' answer deadline passes.
TEST(LanIdentityBookProofTest, AHeldMacsSilentHostsAheadOfThePurifierAreAskedTogetherWithIt) {
    LanIdentityBook book;
    book.setHeldCheck([](const char* mac, const char*) { return std::string(mac) == kMac; });
    const lanIdentity_t id = TevLanMakeIdentity(kDid, kPk, 0);
    const auto silentHost = [](int i) { return htonl(0x0A000000u | static_cast<uint32_t>(i)); };  // 10.0.0.i
    const int silentHosts = static_cast<int>(kLanAddressesPerHeldMac) - 1;
    time_t t = 100;
    const auto second = [&] {
        book.tick(++t, true);
        for (int i = 1; i <= silentHosts; ++i) book.heard(kMac, silentHost(i), id, true, 0);
        book.heard(kMac, ip(77), id, true, 0);
    };
    for (int s = 0; s < 3; ++s) second();
    std::vector<uint32_t> asked;
    for (lanProofPlan_t plan = book.proofPlan(kMac, false); plan.ask != 0; plan = book.proofPlan(kMac, false)) {
        ASSERT_LE(asked.size(), kLanAddressesPerHeldMac) << "each address asked once";
        asked.push_back(plan.ask);
        book.proofAsked(kMac, plan.ask, true);
    }
    EXPECT_EQ(asked.size(), kLanAddressesPerHeldMac) << "every address asked side by side";
    EXPECT_NE(std::find(asked.begin(), asked.end(), ip(77)), asked.end()) << "G asked with them";
    book.proofAnswered(kMac, ip(77), LanProofGave, LanLinkUnknown);
    int seconds = 0;
    while (book.proofPlan(kMac, false).login == 0 && seconds < 10) {
        second();
        ++seconds;
    }
    EXPECT_EQ(book.proofPlan(kMac, false).login, ip(77)) << "G logged in";
    EXPECT_LE(seconds, static_cast<int>(kLanAskSilentAfter)) << "once the others' answer deadline passed";
}

// The book alone: orders in which a stranger relaying G's answer took the login while G, heard
// where the rules say it is asked, never was. G at .77 each time; the strangers at .2 to .4.
TEST(LanIdentityBookProofTest, ThePurifierIsAskedWhereverTheRulesNameItsAddress) {
    const lanIdentity_t id = TevLanMakeIdentity(kDid, kPk, 0);
    enum Order { AppStartOfFour, SessionAddressBackAfterASilence, ContestBesideAFailedAddress };
    for (const Order order : {AppStartOfFour, SessionAddressBackAfterASilence, ContestBesideAFailedAddress}) {
        SCOPED_TRACE(order);
        LanIdentityBook book;
        time_t t = 100;
        book.tick(t, true);
        const auto second = [&](const std::vector<int>& heard) {
            book.tick(++t, true);
            for (int h : heard) book.heard(kMac, ip(h), id, true, 0);
        };
        uint32_t asked = 0;
        switch (order) {
            case AppStartOfFour:
                // Three strangers answer the start's discovery first, G last: all four are kept,
                // and G is asked before the one that gave the cloud's passcode is logged in.
                second({2, 3, 4, 77});
                second({2, 3, 4, 77});
                second({2, 3, 4, 77});
                book.proofAnswered(kMac, ip(2), LanProofGave, LanLinkUnknown);
                book.proofAnswered(kMac, ip(3), LanProofNoAnswer, LanLinkUnknown);
                book.proofAnswered(kMac, ip(4), LanProofNoAnswer, LanLinkUnknown);
                asked = book.proofPlan(kMac, false).ask;
                break;
            case SessionAddressBackAfterASilence: {
                // G's session at .77; G silent 40 s while others name the MAC, a stranger's
                // session since: G heard again is asked.
                second({77});
                book.sessionFormed(kMac, ip(77), id);
                for (int s = 0; s < 40; ++s) second({2, 3, 4, 5 + s % 3 * 50});
                book.proofAnswered(kMac, ip(2), LanProofGave, LanLinkUnknown);
                book.sessionFormed(kMac, ip(2), id);
                for (int s = 0; s < 11; ++s) second({2});
                second({2, 77});
                asked = book.proofPlan(kMac, false).ask;
                break;
            }
            case ContestBesideAFailedAddress:
                // G's address failed once (G was elsewhere); two others gave the passcode: while
                // nobody is served, G's address is asked again.
                second({2, 3, 77});
                second({2, 3, 77});
                second({2, 3, 77});
                book.proofAnswered(kMac, ip(77), LanProofNoAnswer, LanLinkUnknown);
                book.proofAnswered(kMac, ip(2), LanProofGave, LanLinkUnknown);
                book.proofAnswered(kMac, ip(3), LanProofGave, LanLinkUnknown);
                second({2, 3, 77});
                second({2, 3, 77});
                second({2, 3, 77});
                EXPECT_TRUE(book.proofPlan(kMac, false).contest);
                asked = book.proofPlan(kMac, false).ask;
                break;
        }
        EXPECT_EQ(asked, ip(77)) << "G's address is asked";
        EXPECT_EQ(book.proofPlan(kMac, false).login, 0u) << "no login before it answers";
    }
}

}  // namespace
