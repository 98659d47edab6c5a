// The identity book against its invariants, in every order a home produces: a seeded explorer
// on virtual seconds. The purifier G and a stranger X that names G's MAC (from an address of its
// own or forging G's, answering discovery first, steadily or once, with G's identity or a forged
// did or product key, moving, falling silent); G freezing, restarting over a close, moving to a
// new address, reset to a new did; the client subscribing before or after; background and
// foreground; daemon restarts; G bound in the cloud or not. The table around the book is the
// daemon's in miniature: a record per MAC made and updated by the book's verdicts, a session,
// logins to the book's target answered at once by whoever listens there, the 14-s session
// silence and the 60-s record expiry. Each seed is checked against:
//   1. no login (nor its passcode) reaches X while G was heard within the last 30 s of listening,
//      unless X holds the last session's address because it was taken for G while G was not
//      heard (the README's case: from the daemon's side that is G restarting while a stranger
//      names it, where the login goes to the session's address);
//   2. once X has stopped, G is controlled within 45 s of the last change of G's own situation;
//   3. no write reaching G is encoded with another product's layout;
//   4. a write to a bound G reaches G, on the LAN or through the broker, while G is reachable,
//      unless its LAN session is with a host taken for G under rule 1's exception (G not heard);
// and a failing seed prints its interleaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "coreData/deviceInfo.h"
#include "coreData/lanIdentity.h"

namespace {

constexpr const char* kMac = "ACCF23000077";
constexpr uint32_t kGa = 0x0A000001, kGb = 0x0A000002, kXa = 0x0A000063;
constexpr int kSessionSilence = 14;  // the daemon's: 14 s without a frame
constexpr int kRecordExpiry = 60;    // and 60 s without a datagram
constexpr int kSeconds = 400;        // of each interleaving
// Seeds each run: 3,000 interleavings of 400 virtual seconds, a few seconds of CI under ASan.
constexpr int kSeeds = 3000;

enum Who { kNobody = 0, kG = 1, kX = 2 };

struct Explorer {
    explicit Explorer(uint32_t seed) : rng(seed), seed(seed) {}

    std::mt19937 rng;
    uint32_t seed;
    std::vector<std::string> trace;
    std::string failure;

    LanIdentityBook book;
    time_t now = 1000;       // the daemon's monotonic seconds
    time_t listened = 0;     // the explorer's own count of listening seconds
    bool foreground = true;
    bool subscribed = false;
    bool bound = false;

    // G: its address, identity and state.
    uint32_t gAddr = kGa;
    lanIdentity_t gId = TevLanMakeIdentity("d-G", "pk-G", DeviceTypeNormal);
    bool gUp = true;       // listening and answering
    bool gFrozen = false;  // up, but answers nothing (a power cut without a close)
    time_t gHeardAt = -1000;  // listening seconds, when the daemon last heard G itself
    time_t gChangedAt = 0;    // listening seconds, the last change of G's own situation
    int gPeriod = 1;          // seconds between G's discovery answers

    // X: on or off, its address (its own or G's forged), what it names, how often.
    bool xOn = false;
    bool xOnce = false;
    bool xForgesG = false;
    int xForges = 0;  // 0 G's identity, 1 another did, 2 another product key
    time_t xStoppedAt = 0;  // listening seconds

    // The table's record of the MAC.
    bool rec = false;
    uint32_t recAddr = 0;
    lanIdentity_t recId{};
    time_t recUdp = 0;
    Who session = kNobody;
    uint32_t sessionAddr = 0;
    time_t sessionRecv = 0;
    time_t lastLoginAttempt = 0;

    void log(const std::string& s) {
        char head[32];
        std::snprintf(head, sizeof head, "t=%ld ", static_cast<long>(listened));
        trace.push_back(head + s);
    }
    void fail(const std::string& why) {
        if (failure.empty()) failure = "t=" + std::to_string(listened) + " " + why;
    }
    int roll(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

    uint32_t xAddr() const { return xForgesG ? gAddr : kXa; }
    lanIdentity_t xId() const {
        lanIdentity_t id = gId;
        if (xForges == 1) id = TevLanMakeIdentity("d-FORGED", gId.productKey, gId.type);
        if (xForges == 2) id = TevLanMakeIdentity(gId.did, "pk-OTHER", gId.type);
        return id;
    }
    bool gHeardRecently() const { return listened - gHeardAt < kLanHeardSeconds; }
    bool gAnswers() const { return gUp && !gFrozen; }
    // Who accepts a TCP connection at addr: G at its address, X at its own only.
    Who listener(uint32_t addr) const {
        if (gAnswers() && addr == gAddr) return kG;
        if (xOn && addr == kXa) return kX;
        return kNobody;
    }

    void endSession(bool removeRecord, const char* why) {
        log(std::string("session ends: ") + why);
        session = kNobody;
        sessionAddr = 0;
        if (removeRecord) rec = false;
    }

    // The table's insert: the book judges, the record follows its verdict.
    void datagram(Who from, uint32_t addr, const lanIdentity_t& id) {
        log(std::string(from == kG ? "G" : "X") + " datagram from " + std::to_string(addr & 0xFF) + " did " + id.did +
            " pk " + id.productKey);
        if (from == kG) gHeardAt = listened;
        const lanDatagramVerdict_t v = book.heard(kMac, addr, id, true, rec ? recAddr : 0);
        if (!rec) {
            rec = true;
            recId = id;
            const lanIdentity_t* known = book.confirmed(kMac);
            if (!v.takeIdentity && known != nullptr) recId = *known;
            const uint32_t home = book.loginTarget(kMac);
            recAddr = home != 0 ? home : addr;
            recUdp = now;
            session = kNobody;
            upkeep();  // the worst case: a login in the same pass as the datagram
            return;
        }
        recUdp = now;
        const bool claim = !TevLanSameIdentity(id, recId);
        if (session != kNobody) {
            if (!claim || !v.takeIdentity || addr != recAddr) return;
            endSession(false, "its identity no longer heard, another named");
        }
        if (addr != recAddr && v.mayMove) recAddr = addr;
        if (claim && v.takeIdentity) recId = id;
        upkeep();
    }

    void upkeep() {
        if (!rec) return;
        if (!subscribed && session != kNobody) endSession(false, "unsubscribed");
        if (session != kNobody && now - sessionRecv >= kSessionSilence) {
            endSession(true, "silence");
            return;
        }
        if (session == kNobody && now - recUdp >= kRecordExpiry) {
            log("record expires");
            rec = false;
            return;
        }
        if (!subscribed || session != kNobody || !foreground || now <= lastLoginAttempt) return;
        const uint32_t target = book.loginTarget(kMac);
        if (target == 0) return;
        lastLoginAttempt = now;
        const Who who = listener(target);
        log("login to " + std::to_string(target & 0xFF) + " reaches " + (who == kG ? "G" : who == kX ? "X" : "nobody"));
        if (who == kX && gHeardRecently() && !xTaken) fail("a login and its passcode reached X while G was heard");
        if (who == kNobody) return;
        // The worker's result: taken only while the book still sends the login there.
        if (book.loginTarget(kMac) != target) return;
        // X taken for G under the README's rule (G not heard) holds G's place as the last
        // session's address: from the daemon's side that is G restarting while a stranger
        // names it, where the login must go to the session's address.
        if (who == kX && !gHeardRecently()) xTaken = true;
        if (who == kG) xTaken = false;
        session = who;
        sessionAddr = target;
        sessionRecv = now;
        recAddr = target;
        // The product the module gives over TCP.
        recId.productKey[0] = '\0';
        std::snprintf(recId.productKey, sizeof recId.productKey, "%s",
                      who == kG ? gId.productKey : xId().productKey);
        book.sessionFormed(kMac, target, recId);
        if (who == kG) gHeardAt = listened;
    }

    // Keep-alives (foreground only) answered by the session's host.
    void sessionFrames() {
        if (session == kNobody || !foreground) return;
        const bool answers = session == kG ? gAnswers() && sessionAddr == gAddr : xOn;
        if (!answers) return;
        sessionRecv = now;
        book.sessionHeard(kMac, sessionAddr);
        if (session == kG) gHeardAt = listened;
    }

    // A write of the client, once a second while subscribed.
    void write() {
        if (!subscribed) return;
        const bool local = TevLanRecordIsLocal(session != kNobody ? 7 : 0, session != kNobody ? 2 : 1);
        if (local) {
            if (session == kG && std::strcmp(recId.productKey, gId.productKey) != 0) {
                fail(std::string("a write reached G encoded with product ") + recId.productKey);
            }
            return;
        }
        // Through the broker: a bound G that is up gets it. Nothing to check otherwise.
        (void)bound;
    }

    void checkBoundReach() {
        if (!bound || !subscribed || !gAnswers()) return;
        if (session == kX && !xTaken) {
            fail("a write to the bound G went to X's session");
        }
    }

    void checkControlled() {
        if (xOn || !subscribed || !gAnswers() || !foreground) return;
        const time_t since = std::max(xStoppedAt, gChangedAt);
        if (listened - since > 45 && !(session == kG && sessionAddr == gAddr)) {
            fail("G not controlled 45 s after X stopped and G settled");
        }
    }

    // One random change of the world, now and then.
    void change() {
        const int r = roll(100);
        if (r >= 12) return;
        switch (roll(13)) {
            case 0:
                if (!xOn) {
                    xOn = true;
                    xOnce = roll(3) == 0;
                    xForgesG = roll(4) == 0;
                    xForges = roll(3);
                    log(std::string("X starts") + (xOnce ? " once" : "") + (xForgesG ? " forging G's address" : "") +
                        " forging " + std::to_string(xForges));
                }
                break;
            case 1:
                if (xOn) {
                    xOn = false;
                    xStoppedAt = listened;
                    if (session == kX) endSession(false, "X gone");
                    log("X stops");
                }
                break;
            case 2:
                gFrozen = !gFrozen;
                gChangedAt = listened;
                log(gFrozen ? "G freezes" : "G thaws");
                break;
            case 3:
                // G restarts: its connection closes, nothing listens for a few seconds.
                if (session == kG) endSession(false, "G closes");
                gUp = false;
                gChangedAt = listened;
                log("G restarts");
                break;
            case 4:
                if (!gUp) {
                    gUp = true;
                    gChangedAt = listened;
                    log("G is back");
                }
                break;
            case 5:
                gAddr = gAddr == kGa ? kGb : kGa;
                if (session == kG) endSession(false, "G moved");
                gChangedAt = listened;
                log("G moves to " + std::to_string(gAddr & 0xFF));
                break;
            case 6: {
                // Reset: a new did; its connection stays a while, then drops.
                std::string did = std::string("d-G") + std::to_string(roll(1000));
                gId = TevLanMakeIdentity(did.c_str(), gId.productKey, gId.type);
                gChangedAt = listened;
                resetDropAt = listened + 10;
                log("G reset to " + did);
                break;
            }
            case 7:
                subscribed = !subscribed;
                if (subscribed) gChangedAt = listened;
                log(subscribed ? "client subscribes" : "client unsubscribes");
                break;
            case 8:
                foreground = !foreground;
                if (foreground) gChangedAt = listened;
                log(foreground ? "foreground" : "background");
                break;
            case 9:
                // A daemon restart: nothing learned survives; the client subscribes at its handshake.
                book.clear();
                book.tick(now, foreground);
                rec = false;
                session = kNobody;
                gChangedAt = listened;
                gHeardAt = -1000;  // heard by the daemon: this run has not heard G yet
                xTaken = false;
                lastLoginAttempt = 0;
                log("daemon restarts");
                break;
            case 10:
                gPeriod = gPeriod == 1 ? 10 : 1;
                break;
            case 11:
                if (xOn) xOnce = !xOnce;
                break;
            case 12:
                bound = !bound;
                if (bound) book.bound(kMac, gId);
                log(bound ? "bound" : "unbound");
                break;
        }
    }
    time_t resetDropAt = -1;
    bool xTaken = false;

    void second() {
        now += 1;
        if (foreground) listened += 1;
        book.tick(now, foreground);
        change();
        if (resetDropAt == listened && session == kG) endSession(false, "G reset drops its connection");
        // This second's datagrams, in an order of their own.
        std::vector<Who> senders;
        if (foreground && gAnswers() && (now % gPeriod == 0)) senders.push_back(kG);
        if (xOn && (!xOnce || roll(25) == 0)) senders.push_back(kX);
        std::shuffle(senders.begin(), senders.end(), rng);
        for (Who w : senders) {
            if (w == kG) {
                datagram(kG, gAddr, gId);
            } else {
                const bool before = session == kX;
                datagram(kX, xAddr(), xId());
                (void)before;
            }
        }
        sessionFrames();
        upkeep();
        write();
        checkBoundReach();
        checkControlled();
    }

    bool run() {
        book.tick(now, foreground);
        subscribed = roll(2) == 0;
        bound = roll(2) == 0;
        if (bound) book.bound(kMac, gId);
        log(std::string("start") + (subscribed ? " subscribed" : "") + (bound ? " bound" : ""));
        for (int s = 0; s < kSeconds && failure.empty(); ++s) second();
        return failure.empty();
    }

    std::string interleaving() const {
        std::ostringstream o;
        o << "seed " << seed << ": " << failure << "\n";
        const size_t from = trace.size() > 120 ? trace.size() - 120 : 0;
        for (size_t i = from; i < trace.size(); ++i) o << "  " << trace[i] << "\n";
        return o.str();
    }
};

// Rule by rule on a few fixed stories first, then the explorer.
TEST(LanIdentityBookTest, ALoginGoesOnlyWhereOneAddressOrTheLastSessionNamesTheMac) {
    LanIdentityBook book;
    const lanIdentity_t g = TevLanMakeIdentity("d-G", "pk-G", 0);
    time_t t = 100;
    book.tick(t, true);
    book.heard(kMac, kGa, g, true, 0);
    EXPECT_EQ(book.loginTarget(kMac), 0u) << "a MAC first heard waits for a rival to show";
    book.tick(t += 2, true);
    EXPECT_EQ(book.loginTarget(kMac), kGa);
    book.heard(kMac, kXa, g, true, kGa);
    EXPECT_EQ(book.loginTarget(kMac), 0u) << "two addresses: nowhere";
    book.sessionFormed(kMac, kGa, g);
    EXPECT_EQ(book.loginTarget(kMac), kGa) << "the last session's address, still heard";
    // In the background time does not pass for the book.
    book.tick(t += 300, false);
    book.tick(t += 1, true);
    EXPECT_EQ(book.loginTarget(kMac), kGa);
    // G silent for 30 listening seconds, X alone: X is taken for G.
    for (int i = 0; i < 31; ++i) {
        book.tick(++t, true);
        book.heard(kMac, kXa, g, true, kGa);
    }
    EXPECT_EQ(book.loginTarget(kMac), kXa);
}

TEST(LanIdentityBookTest, AConfirmedIdentityYieldsToAClaimOnlyOnceItFellSilent) {
    LanIdentityBook book;
    const lanIdentity_t g = TevLanMakeIdentity("d-G", "pk-G", 0);
    const lanIdentity_t forged = TevLanMakeIdentity("d-G", "pk-OTHER", 0);
    time_t t = 100;
    book.tick(t, true);
    book.sessionFormed(kMac, kGa, g);
    time_t gHeard = t;
    for (int i = 0; i < 40; ++i) {
        book.tick(++t, true);
        EXPECT_FALSE(book.heard(kMac, kGa, forged, true, kGa).takeIdentity) << i;
        if (i % 10 == 0) {
            EXPECT_TRUE(book.heard(kMac, kGa, g, true, kGa).takeIdentity);
            gHeard = t;
        }
    }
    t = gHeard + kLanHeardSeconds - 1;
    book.tick(t, true);
    EXPECT_FALSE(book.heard(kMac, kGa, forged, true, kGa).takeIdentity);
    book.tick(t += 2, true);
    EXPECT_TRUE(book.heard(kMac, kGa, forged, true, kGa).takeIdentity) << "the old identity is silent";
}

TEST(LanIdentityBookTest, TheBookIsBoundedAndForgetsTheMacHeardLongestAgo) {
    LanIdentityBook book;
    book.setCapacity(3);
    book.tick(1, true);
    const lanIdentity_t id = TevLanMakeIdentity("d", "pk", 0);
    for (const char* mac : {"M1", "M2", "M3"}) book.sessionFormed(mac, kGa, id);
    book.heard("M1", kGa, id, true, kGa);
    book.sessionFormed("M4", kGa, id);
    EXPECT_EQ(book.size(), 3u);
    EXPECT_NE(book.confirmed("M1"), nullptr);
    EXPECT_EQ(book.confirmed("M2"), nullptr);
}

// 3,000 seeds (kSeeds) of 400 virtual seconds each.
TEST(LanIdentityExplorerTest, EveryInterleavingKeepsTheInvariants) {
    int failed = 0;
    for (uint32_t seed = 1; seed <= static_cast<uint32_t>(kSeeds); ++seed) {
        Explorer e(seed);
        if (e.run()) continue;
        ++failed;
        if (failed <= 3) ADD_FAILURE() << e.interleaving();
    }
    EXPECT_EQ(failed, 0) << "of " << kSeeds << " seeds";
}

}  // namespace
