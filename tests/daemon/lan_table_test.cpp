// Discovery, datagrams and the local device table, against fake purifiers in the test
// namespace and on virtual time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "daemon/support/lan_harness.h"
#include "tool/TevDaemonSettings.h"
#include "support/fake_purifier_client.h"

namespace {

using tev::test::FakePurifierFleet;
using tev::test::LanHarness;
using namespace std::chrono_literals;

// A listener on the discovery port that counts the discovery requests reaching it.
class DiscoveryListener {
public:
    // Binds UDP port 12414 on all local addresses, since the zeroed sin_addr is INADDR_ANY. A
    // listener has to exist before the broadcast it is to count: UDP keeps nothing for a socket
    // that is not yet bound.
    DiscoveryListener() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        // Has to come before bind, where the option takes effect; it lets this socket share the
        // port with another one that sets it too.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(12414);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~DiscoveryListener() { close(fd_); }
    // Reads until 50 ms pass with no datagram and returns how many were exact discovery requests.
    // The wait is real time in the kernel, so it ends even while the virtual clock stands still. A
    // datagram counted once is gone, and the next call starts from zero.
    int drain() {
        int n = 0;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 50) == 1) {
            // Larger than the 8 bytes wanted, so a longer datagram shows its greater length in r
            // and is not cut down to something that matches.
            unsigned char buf[64];
            ssize_t r = recv(fd_, buf, sizeof(buf), 0);
            // 00 00 00 03 03 00 00 03 is the whole discovery request
            const unsigned char want[8] = {0, 0, 0, 3, 3, 0, 0, 3};
            if (r == 8 && memcmp(buf, want, 8) == 0) ++n;
        }
        return n;
    }

private:
    int fd_;
};

// Steps a virtual minute second by second and records the seconds in which a request went out. Ten
// sends at 0 to 9 use up the fast phase; from then on each send comes ten seconds after the last,
// so 9 is followed by 19 and the last one seen is 59.
TEST(LanDiscoveryTest, OneSecondForTenSendsThenTenSeconds) {
    tev::clock::ScopedVirtualClock clock;
    LanHarness h;
    DiscoveryListener listener;
    std::vector<int> sendSeconds;
    for (int s = 0; s <= 60; ++s) {
        TevWifiSDKAutoDiscoverDevice(&h.discoverFd, 0);
        TevWifiSDKAutoDiscoverDevice(&h.discoverFd, 0);  // a second pass in the same second sends nothing
        if (listener.drain() > 0) sendSeconds.push_back(s);
        clock->advance(1s);
    }
    EXPECT_EQ(sendSeconds, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 19, 29, 39, 49, 59}));

    // A forced call restarts the one-second phase.
    TevWifiSDKAutoDiscoverDevice(&h.discoverFd, 1);
    // The loop left the clock at 61, and the slow phase would next send at 69. A request now can
    // therefore come only from the force argument, and the one at 62 only from a restarted fast
    // phase.
    EXPECT_EQ(listener.drain(), 1);
    clock->advance(1s);
    TevWifiSDKAutoDiscoverDevice(&h.discoverFd, 0);
    EXPECT_EQ(listener.drain(), 1);
}

// Each row after the first changes a single condition of the row that sends, so a zero points at
// that condition alone. The calls are forced, which shows that force overrides the timing but none
// of these four gates.
TEST(LanDiscoveryTest, NoBroadcastUnlessForegroundFreeWifiAndLanEnabled) {
    tev::clock::ScopedVirtualClock clock;
    const struct { const char* name; bool fg, free, lanOff, netOff; int sends; } cases[] = {
        {"all well", true, true, false, false, 1},
        {"background", false, true, false, false, 0},
        {"not a free Wi-Fi", true, false, false, false, 0},
        {"LAN disabled", true, true, true, false, 0},
        {"network disabled", true, true, false, true, 0},
    };
    for (const auto& c : cases) {
        // Harness and listener are new for each row, so neither flags nor unread datagrams carry
        // over to the next one.
        LanHarness h;
        DiscoveryListener listener;
        h.foreground = c.fg;
        h.netFree = c.free;
        h.lanDisabled = c.lanOff;
        h.netDisabled = c.netOff;
        TevWifiSDKAutoDiscoverDevice(&h.discoverFd, 1);
        EXPECT_EQ(listener.drain(), c.sends) << c.name;
        clock->advance(10s);
    }
    // Zero is the value for a descriptor that is not open, which is also why the tests here check
    // a live socket with a greater-than-zero comparison.
    int closed = 0;
    TevWifiSDKAutoDiscoverDevice(&closed, 1);  // no socket: nothing, no crash
}

// gtest builds a new fixture object for each test. The fleet exists before the test body creates
// its LanHarness and is destroyed after it, so the fake devices are there for the whole life of
// the harness.
class LanTableTest : public ::testing::Test {
protected:
    FakePurifierFleet fleet{TEV_SOURCE_DIR};
};

// Follows records from the first broadcast into the table. Three fakes answer discovery and give
// their MAC in different forms, yet all are found under the upper-case text; the fourth stays
// silent until it is told to announce itself.
TEST_F(LanTableTest, DevicesAppearFromAnswersAndAnnouncements) {
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", "ACCF23010203"}, {"did", "didText"}, {"productKey", "pk1"}});
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", "ACCF23040506"}, {"macForm", "binary"}, {"did", ""},
               {"type", 1}});
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.4"}, {"mac", "ACCF23070809"}, {"macForm", "lower"}});
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.5"}, {"mac", "ACCF230A0B0C"}, {"answerDiscovery", false}});
    LanHarness h;
    // Waits for three although four fakes exist, because the one with answerDiscovery false must
    // not show up from the broadcast.
    ASSERT_TRUE(h.passUntil([] { return TevWifiSDKCountLocalDevices() == 3; }));
    const struct { const char* mac; const char* ip; const char* did; int type; } want[] = {
        {"ACCF23010203", "127.0.0.2", "didText", 0},
        {"ACCF23040506", "127.0.0.3", "", 1},
        {"ACCF23070809", "127.0.0.4", "", 0},
    };
    for (const auto& w : want) {
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(w.mac);
        ASSERT_NE(n, nullptr) << w.mac;
        EXPECT_STREQ(n->ip, w.ip);
        EXPECT_STREQ(n->deviceInfo.did, w.did);
        EXPECT_EQ(n->deviceInfo.type, w.type);
        EXPECT_EQ(n->deviceInfo.status, 1);
        EXPECT_EQ(n->deviceInfo.snSupport, -1);
    }
    // A lower bound only: each new device pushes the list at least once, and how many further
    // pushes occur is left open.
    EXPECT_GE(h.deviceListPushes, 3);

    // The silent one only announces itself.
    fleet.cmd({{"op", "announce"}, {"mac", "ACCF230A0B0C"}});
    ASSERT_TRUE(h.passUntil([] { return TevWifiSDKGetLocalDeviceByMAC("ACCF230A0B0C") != nullptr; }));
    EXPECT_STREQ(TevWifiSDKGetLocalDeviceByMAC("ACCF230A0B0C")->ip, "127.0.0.5");

    // An unchanged answer pushes nothing more.
    int pushes = h.deviceListPushes;
    // A copy of the stored record is the surest unchanged input, as each field matches what the
    // table holds. The insert then returns 0, where a new or changed record gives 1.
    deviceInfo_t same = TevWifiSDKGetLocalDeviceByMAC("ACCF23010203")->deviceInfo;
    EXPECT_EQ(TevWifiSDKInsertLocalDevice(&same, "127.0.0.2"), 0);
    EXPECT_EQ(h.deviceListPushes, pushes);
}

// Sends broken datagrams one at a time through the same socket and checks after each that the
// table is still empty. The closing valid datagram shows that the earlier zeros came from
// rejection and not from a socket that had stopped reading.
TEST_F(LanTableTest, MalformedDatagramsAreDropped) {
    // Silent on discovery, so no well-formed answer can fill the table and hide what a bad
    // datagram did.
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", "ACCF23010203"}, {"answerDiscovery", false}});
    LanHarness h;
    // Text fields are a two-byte length, high byte first, followed by the bytes: 000C announces
    // the 12 characters of the MAC. The did comes with its length already in front, so a case can
    // choose that length freely.
    auto record = [](const std::string& didHex) {
        // did field given, then MAC text, firmware "V2", productKey "pk", attributes
        return didHex + "000C414343463233303130323033" + "00025632" + "0002706B" + "0000000000000000";
    };
    // Puts the header before a payload given in hex. Two hex digits make one byte, and the extra 3
    // counts the 00 byte and the two command bytes that follow the length. The 22-byte did makes a
    // 54-byte record, so its length byte is 57, or 39 in hex.
    auto packet = [](const std::string& cmd, const std::string& payloadHex) {
        size_t len = payloadHex.size() / 2 + 3;
        char head[32];
        if (len < 128) {
            snprintf(head, sizeof(head), "00000003%02zX00%s", len, cmd.c_str());
        } else {
            // From 128 on the length takes two bytes, the low seven bits first with the top bit
            // set to say that another byte follows. A length of 200 becomes C8 01: 200 & 7F is 48,
            // with the top bit C8, and 200 >> 7 is 1.
            snprintf(head, sizeof(head), "00000003%02zX%02zX00%s", (len & 0x7F) | 0x80, len >> 7, cmd.c_str());
        }
        return std::string(head) + payloadHex;
    };
    // The two sides of the limit: 23 characters are refused and 22 accepted, which with the
    // terminating zero fill a 23-byte buffer such as the one eventDevice uses. Byte 66 is the
    // letter f, hence the 22 f's expected at the end.
    std::string did23 = "0017" + std::string(46, '6');
    std::string did22 = "0016" + std::string(44, '6');
    // Each row breaks one rule. Some lengths promise more than arrives: 0040 claims a did of 64
    // bytes where 2 follow, and the header length 20 claims 32 where 5 follow. FFFFFFFF01 never
    // ends its length within four bytes. The oversize row keeps a correct header and record and
    // adds 5000 bytes behind them.
    const struct { const char* name; std::string hex; } bad[] = {
        {"did 23", packet("0005", record(did23))},
        {"did past the datagram", packet("0005", "0040" "4142")},
        {"header len past the datagram", "00000003200000050002"},
        {"three bytes", "000000"},
        {"len field of five bytes", "00000003FFFFFFFF0100000005"},
        {"oversize datagram", packet("0005", record("0000")) + std::string(2 * 5000, '0')},
        {"record without attributes", packet("0005", "0000000C414343463233303130323033000000" "00")},
    };
    for (const auto& b : bad) {
        fleet.cmd({{"op", "udpRaw"}, {"mac", "ACCF23010203"}, {"hex", b.hex}});
        // There is no event to wait for when a datagram is dropped, so a few passes give the
        // daemon code the chance to read it before the count is checked.
        for (int i = 0; i < 5; ++i) h.pass();
        EXPECT_EQ(TevWifiSDKCountLocalDevices(), 0u) << b.name;
    }
    fleet.cmd({{"op", "udpRaw"}, {"mac", "ACCF23010203"}, {"hex", packet("0005", record(did22))}});
    ASSERT_TRUE(h.passUntil([] { return TevWifiSDKCountLocalDevices() == 1; })) << "did of 22 is accepted";
    EXPECT_EQ(std::string(TevWifiSDKGetLocalDeviceByMAC("ACCF23010203")->deviceInfo.did), std::string(22, 'f'));
    EXPECT_GT(h.deviceUDPFd, 0) << "a bad datagram never closes the socket";
}

// Times the removal on the virtual clock. The first notice comes at 0 and the record is still
// there at 59; a second notice at 59 restarts the count, so it survives 118 and goes at 119,
// exactly 60 seconds after the last datagram.
TEST_F(LanTableTest, DeviceSilentOnUdpFor60sLeavesTheTable) {
    tev::clock::ScopedVirtualClock clock;
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", "ACCF23010203"}, {"did", "d1"}, {"answerDiscovery", false}});
    LanHarness h;
    h.subscribers["ACCF23010203"] = 0;
    fleet.cmd({{"op", "announce"}, {"mac", "ACCF23010203"}});
    ASSERT_TRUE(h.passUntil([] { return TevWifiSDKCountLocalDevices() == 1; }));
    clock->advance(59s);
    h.pass();
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 1u);
    fleet.cmd({{"op", "announce"}, {"mac", "ACCF23010203"}});  // refreshes the UDP time
    // The count is 1 already and cannot show that the second notice was read. The time stamp can,
    // since it moves from 0 to 59 seconds on this clock; advancing before that would measure from
    // the old stamp.
    ASSERT_TRUE(h.passUntil([&] { return TevWifiSDKGetLocalDeviceByMAC("ACCF23010203")->lastUDPTime ==
                                         TevWifiSDKLocalNow(); }));
    clock->advance(59s);
    h.pass();
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 1u);
    h.subscribers["ACCF23010203"] = 1;  // the last 2003 reaches a subscriber
    clock->advance(1s);
    h.pass();
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 0u);
    // The last push is the one of interest, because status messages with the same number may have
    // gone out while the device was online.
    auto pushes = h.sentWithCmd(2003);
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back()["netStatus"], "offline");
    EXPECT_EQ(pushes.back()["mac"], "ACCF23010203");
}

// Feeds the table directly, without datagrams, to compare two repeats of a known MAC: with the
// same did the controlled state is kept, with a new did the record is treated as a reset device
// and loses what belonged to the old one.
TEST_F(LanTableTest, DidChangesAndControlledDevicesStayControlled) {
    LanHarness h;
    h.subscribers["ACCF23010203"] = 2;
    deviceInfo_t d{};
    d.status = 1;
    snprintf(d.mac, sizeof(d.mac), "ACCF23010203");
    snprintf(d.did, sizeof(d.did), "old");
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&d, "127.0.0.2"), 1);
    localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC("ACCF23010203");
    // The count is taken from the harness's subscribers when the record is made, so clients that
    // subscribed before the device appeared are included.
    EXPECT_EQ(n->subscriberCount, 2u);
    // Puts the record by hand into the state of a controlled device, a passcode together with
    // status 2, so that the next inserts have something to keep or to clear.
    snprintf(n->deviceInfo.passcode, sizeof(n->deviceInfo.passcode), "secret");
    n->deviceInfo.status = 2;
    size_t before = h.sentWithCmd(2003).size();
    EXPECT_EQ(TevWifiSDKInsertLocalDevice(&d, "127.0.0.2"), 0) << "an online notice never lowers a controlled device";
    EXPECT_EQ(n->deviceInfo.status, 2);
    EXPECT_EQ(h.sentWithCmd(2003).size(), before);
    snprintf(d.did, sizeof(d.did), "new");
    h.subscribers["ACCF23010203"] = 0;  // the clients' subscriptions name the old did
    // The record is changed in place: n still points to it and shows the recount of subscribers,
    // now 0, and the emptied passcode.
    EXPECT_EQ(TevWifiSDKInsertLocalDevice(&d, "127.0.0.2"), 1);
    EXPECT_EQ(n->subscriberCount, 0u) << "a reset device loses its subscribers";
    EXPECT_STREQ(n->deviceInfo.passcode, "");
    // Without a device or without an address there is nothing to store, and the result is the same
    // 0 as for an unchanged record.
    EXPECT_EQ(TevWifiSDKInsertLocalDevice(nullptr, "127.0.0.2"), 0);
    EXPECT_EQ(TevWifiSDKInsertLocalDevice(&d, ""), 0);
}

// Runs one device through three kinds of datagram. A config notice marks the waiting worker and is
// pushed to the onboarding client but adds no record; an announcement marks the worker and adds
// the record; a log message is acknowledged.
TEST_F(LanTableTest, OnboardingNoticesAndModuleLogs) {
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", "ACCF23010203"}, {"did", "d1"}, {"productKey", "pk"},
               {"macForm", "lower"}, {"answerDiscovery", false}});
    LanHarness h;
    // An onboarding worker waiting for its module.
    threadShareBuf_t* job = TevWifiSDKNewThreadShareBuf(ThreadTypeConfigDevice, sizeof(configDeviceIn_t));
    TevWifiSDKInsertThreadNode(job);
    h.configClientFd = 9;
    fleet.cmd({{"op", "configSuccess"}, {"mac", "ACCF23010203"}});
    ASSERT_TRUE(h.passUntil([&] { return !h.sentWithCmd(2010).empty(); }));
    auto push = h.sentWithCmd(2010).front();
    // Compares the whole object, so a missing or additional key fails as well. The fake sends its
    // MAC in lower case, and the push carries it in upper case.
    EXPECT_EQ(push, (nlohmann::json{{"cmd", 2010}, {"mac", "ACCF23010203"}, {"productKey", "pk"}, {"did", "d1"}}));
    EXPECT_EQ(h.sent.back().to, "client:9");
    auto* in = static_cast<configDeviceIn_t*>(job->inBuf);
    EXPECT_EQ(in->isSuccess.load(), 1);
    EXPECT_STREQ(in->ip, "127.0.0.2");
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 0u) << "a config notice does not change the table";

    // After the deadline (no onboarding client): no 2010, the worker is still marked.
    in->isSuccess = 0;
    fleet.cmd({{"op", "announce"}, {"mac", "ACCF23010203"}, {"firmware", "V1.0"}});
    ASSERT_TRUE(h.passUntil([] { return TevWifiSDKCountLocalDevices() == 1; }));
    EXPECT_EQ(in->isSuccess.load(), 1);
    // Still the single push from the config notice, so the announcement added none.
    EXPECT_EQ(h.sentWithCmd(2010).size(), 1u);
    job->isRunning = 0;

    // Module logs are answered with 0x001B whatever their size; the MAC stays as it came.
    for (int len : {10, 1024}) {
        // Zeroes the fake's counters, so each length has to earn its own acknowledgement;
        // otherwise the one for 10 bytes would satisfy the check for 1024.
        fleet.cmd({{"op", "resetStats"}});
        fleet.cmd({{"op", "transLog"}, {"mac", "ACCF23010203"}, {"logLen", len}});
        // The acknowledgement is counted where it arrives, at the fake, so its statistics are
        // polled between passes. The check after the wait asks again and names the length if none
        // came.
        h.passUntil([&] { return fleet.cmd({{"op", "stats"}})["stats"].value("transLogResps", 0) == 1; }, 100);
        EXPECT_EQ(fleet.cmd({{"op", "stats"}})["stats"].value("transLogResps", 0), 1) << len;
    }
}

}  // namespace

namespace {

TEST_F(LanTableTest, ABurstOfAnswersFromManyDevicesFitsOneBroadcast) {
    // 600 answers at once overflow a receive buffer of the system's default size; time stands
    // still, so there is no second broadcast to make up for lost answers.
    tev::clock::ScopedVirtualClock clock;
    fleet.cmd({{"op", "addMany"}, {"count", 600}, {"firstIp", "127.0.8.1"}, {"tcp", false}});
    LanHarness h;
    ASSERT_TRUE(h.passUntil([] { return TevWifiSDKCountLocalDevices() == 600; }, 1000, 20));
    // One request for 600 records proves that no answer was lost and then made good by a later
    // broadcast.
    EXPECT_EQ(fleet.cmd({{"op", "stats"}})["stats"].value("discoverReqs", 0), 1);
}

}  // namespace

namespace {

// Offers an online device to the table and hands back the result: 1 when a record was added or
// changed, 0 when it was unchanged or turned away. The address is the same for all, so records
// here differ by MAC and did alone.
int insertDevice(const char* mac, const char* did) {
    deviceInfo_t d{};
    d.status = 1;
    snprintf(d.mac, sizeof(d.mac), "%s", mac);
    snprintf(d.did, sizeof(d.did), "%s", did);
    return TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
}

// Turns a missing record into the text "none", so found and not found can be compared in the same
// table of cases. The pointer returned leads into the record and is good only as long as that
// record exists.
const char* macOf(const localDeviceNode_t* n) { return n != nullptr ? n->deviceInfo.mac : "none"; }

// Looks up an event source of the form MAC+did and joins the two parts found with a slash, which
// keeps the place of the split visible when the parts themselves contain a plus.
std::string eventDevice(const char* source) {
    char mac[33] = "", did[23] = "";
    if (!TevWifiSDKFindLocalDeviceOfEvent(source, mac, did)) return "none";
    return std::string(mac) + "/" + did;
}

// Checks that lookup by did, by MAC and did, and by event source agree after each kind of change:
// insert, change of did, and removal. Two records share a did on purpose, since that is where an
// index can lose one of them.
TEST(LanTableIndexTest, LookupsFollowInsertsDidChangesAndRemovals) {
    LanHarness h;
    ASSERT_EQ(insertDevice("ACCF23000001", "shared"), 1);
    ASSERT_EQ(insertDevice("ACCF23000002", "shared"), 1);
    ASSERT_EQ(insertDevice("ACCF23000003", "own"), 1);
    ASSERT_EQ(insertDevice("AC+F23000004", "x+y"), 1);

    // A did held twice answers with the newer record, as a walk from the head finds it.
    const struct { const char* did; const char* mac; } byDid[] = {
        {"shared", "ACCF23000002"}, {"own", "ACCF23000003"}, {"x+y", "AC+F23000004"}, {"none", "none"}, {"", "none"}};
    for (const auto& c : byDid) EXPECT_STREQ(macOf(TevWifiSDKGetLocalDeviceByDid(c.did)), c.mac) << c.did;
    // Both parts must belong to the same record: a known MAC with the did of another device finds
    // nothing, and neither does a known did with an unknown MAC.
    const struct { const char* mac; const char* did; const char* found; } byBoth[] = {
        {"ACCF23000001", "shared", "ACCF23000001"}, {"ACCF23000001", "own", "none"}, {"ACCF23000009", "own", "none"}};
    for (const auto& c : byBoth) {
        EXPECT_STREQ(macOf(TevWifiSDKGetLocalDeviceByMACAndDid(c.mac, c.did)), c.found) << c.mac << "+" << c.did;
    }
    // A plus may occur in either part, so the source cannot simply be cut at the first or last
    // one. For AC+F23000004+x+y those cuts give AC or AC+F23000004+x as the MAC; only the cut
    // between them names a stored record.
    const struct { const char* source; const char* found; } events[] = {
        {"ACCF23000001+shared", "ACCF23000001/shared"}, {"ACCF23000001+own", "none"},
        {"AC+F23000004+x+y", "AC+F23000004/x+y"},       {"ACCF23000003", "none"}, {"+own", "none"}};
    for (const auto& c : events) EXPECT_EQ(eventDevice(c.source), c.found) << c.source;

    // A did that changes moves the record in the index.
    EXPECT_EQ(insertDevice("ACCF23000003", "moved"), 1);
    EXPECT_STREQ(macOf(TevWifiSDKGetLocalDeviceByDid("own")), "none");
    EXPECT_STREQ(macOf(TevWifiSDKGetLocalDeviceByDid("moved")), "ACCF23000003");
    EXPECT_EQ(eventDevice("ACCF23000003+moved"), "ACCF23000003/moved");

    // Subscriber counts change on the record of the MAC when the did matches or is empty.
    TevWifiSDKChangeLocalSubscriberCount("ACCF23000001", "shared", 1);
    TevWifiSDKChangeLocalSubscriberCount("ACCF23000001", "other", 1);
    TevWifiSDKChangeLocalSubscriberCount("ACCF23000001", "", 1);
    EXPECT_EQ(TevWifiSDKGetLocalDeviceByMAC("ACCF23000001")->subscriberCount, 2u);
    EXPECT_EQ(TevWifiSDKGetLocalDeviceByMAC("ACCF23000002")->subscriberCount, 0u);

    // A removed record leaves every index; the older holder of its did answers again.
    TevWifiSDKProcessLocalDeviceStatusChanged(TevWifiSDKGetLocalDeviceByMAC("ACCF23000002"), 1);
    TevWifiSDKReleaseDeletedLocalDevices();
    EXPECT_STREQ(macOf(TevWifiSDKGetLocalDeviceByDid("shared")), "ACCF23000001");
    EXPECT_STREQ(macOf(TevWifiSDKGetLocalDeviceByMACAndDid("ACCF23000002", "shared")), "none");
    EXPECT_EQ(eventDevice("ACCF23000002+shared"), "none");
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 3u);
}

// A full table lets a newcomer in in place of its oldest record heard only once; records heard
// again, subscribed, logged in to or bound stay. So made-up MACs cannot keep out a purifier
// that answers again and again, and with nothing heard once left a newcomer is dropped. A
// device the user holds (bound or subscribed) gets in all the same, in place of the oldest
// record not in use however often that one was heard.
TEST(LanTableIndexTest, AFullTableMakesRoomFromRecordsHeardOnceAndForHeldDevicesFromAnyNotInUse) {
    // Reloads the settings when the test ends, also when an ASSERT leaves it early, so the limit
    // of 8 does not reach later tests. Being declared before the harness, it runs after the
    // harness is gone.
    struct Restore {
        ~Restore() { TevDaemonSettingsReload(); }
    } restore;
    TevDaemonSettingsSetLocalDeviceMax(8);
    LanHarness h;
    // Calls a device bound only when MAC and did both match, which lets a later case offer a bound
    // did under a foreign MAC.
    TevWifiSDKLocalDeviceLinks().isBoundDevice = [](const char* mac, const char* did) {
        return (std::strcmp(mac, "ACCF230000A4") == 0 && std::strcmp(did, "bound") == 0) ||
               (std::strcmp(mac, "ACCF230000B1") == 0 && std::strcmp(did, "bound-2") == 0);
    };
    // Each of the four is protected for a different reason: heard twice, subscribed, logged in,
    // bound. They take half of the 8 places and leave four for the flood to fight over.
    const char* const kept[] = {"ACCF230000A1", "ACCF230000A2", "ACCF230000A3", "ACCF230000A4"};
    ASSERT_EQ(insertDevice(kept[0], "again"), 1);
    EXPECT_EQ(insertDevice(kept[0], "again"), 0);
    ASSERT_EQ(insertDevice(kept[1], "subscribed"), 1);
    TevWifiSDKChangeLocalSubscriberCount(kept[1], "subscribed", 1);
    ASSERT_EQ(insertDevice(kept[2], "loggedIn"), 1);
    std::snprintf(TevWifiSDKGetLocalDeviceByMAC(kept[2])->deviceInfo.passcode, 33, "%s", "LEARNT");
    ASSERT_EQ(insertDevice(kept[3], "bound"), 1);
    // Inserts made-up device number i and returns its MAC with the insert's result. FE and ten
    // digits give the usual 12 characters. A number used twice would count as heard again and
    // become protected, so the flood takes a new one each time.
    auto fake = [](int i) {
        char mac[13], did[16];
        std::snprintf(mac, sizeof mac, "FE%010d", i);
        std::snprintf(did, sizeof did, "fake-%d", i);
        return std::pair<std::string, int>(mac, insertDevice(mac, did));
    };
    auto present = [](const std::string& mac) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; };

    // Numbers 0 to 3 fill the free places, and from 4 on each newcomer pushes out the oldest
    // made-up one. After 99 the table holds 96 to 99, so number 100 takes the place of 96.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(fake(i).second, 1) << i;
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 8u);
    for (const char* mac : kept) EXPECT_TRUE(present(mac)) << mac;
    EXPECT_TRUE(present(fake(100).first));
    EXPECT_FALSE(present("FE0000000096")) << "the oldest heard once made room";

    // A purifier answering in the middle of the flood: in at once, kept from its second answer.
    EXPECT_EQ(insertDevice("ACCF23000099", "genuine"), 1);
    fake(101);
    fake(102);
    EXPECT_EQ(insertDevice("ACCF23000099", "genuine"), 0);
    for (int i = 103; i < 200; ++i) fake(i);
    EXPECT_TRUE(present("ACCF23000099"));
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 8u);

    // Every record heard again: the next newcomer finds no room.
    for (localDeviceNode_t* n = TevWifiSDKGetLocalDeviceList(); n != nullptr; n = n->next) {
        insertDevice(n->deviceInfo.mac, n->deviceInfo.did);
    }
    auto dropped = fake(500);
    EXPECT_EQ(dropped.second, 0);
    EXPECT_FALSE(present(dropped.first));
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 8u);

    // Devices the user holds still get in; a newcomer nobody holds stays out, also one that
    // carries a bound did from another MAC.
    h.subscribers["ACCF230000B2"] = 1;
    // The rows build on each other. The first held device replaces kept[0], the oldest record not
    // in use although it was heard often; with that one gone, the next oldest is ACCF23000099. A
    // null in replaces means that the newcomer has to stay out.
    const struct { const char* mac; const char* did; const char* replaces; } newcomers[] = {
        {"ACCF230000B1", "bound-2", kept[0]},  // bound
        {"FE00000000B1", "bound-2", nullptr},
        {"ACCF230000B2", "mine", "ACCF23000099"},  // subscribed
        {"FE00000000B2", "fake", nullptr},
    };
    for (const auto& c : newcomers) {
        const bool held = c.replaces != nullptr;
        const std::string replaced = held ? c.replaces : "";
        // Confirms that the record to be replaced is still there beforehand, so its absence
        // afterwards is the work of this row.
        EXPECT_TRUE(!held || present(replaced)) << c.mac;
        EXPECT_EQ(insertDevice(c.mac, c.did), held ? 1 : 0) << c.mac;
        EXPECT_EQ(present(c.mac), held) << c.mac;
        EXPECT_TRUE(!held || !present(replaced)) << c.mac << " in place of " << replaced;
    }
    for (const char* mac : {kept[1], kept[2], kept[3]}) EXPECT_TRUE(present(mac)) << mac;
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 8u);
}

// Calls the drain directly, as its return value is what counts here: the number of datagrams read.
// With five waiting and a bound of 3 the first call returns 3 and leaves two; the second returns 2
// because the socket runs empty.
TEST_F(LanTableTest, ADrainTakesAtMostItsBoundAndStopsQuietlyAtAnEmptySocket) {
    fleet.cmd({{"op", "addMany"}, {"count", 5}, {"firstIp", "127.0.9.1"}, {"tcp", false}, {"answerDiscovery", false}});
    // Created before the announcements, so that its socket is there to hold them until the drain.
    LanHarness h;
    for (int i = 0; i < 5; ++i) {
        char mac[13];
        // Has to give the MACs that addMany assigned, ACCF23 and the index in six hex digits,
        // because announce picks the device by its MAC.
        snprintf(mac, sizeof(mac), "ACCF23%06X", i);
        fleet.cmd({{"op", "announce"}, {"mac", mac}});
    }
    // Loopback delivers at once: the five notices wait in the socket.
    EXPECT_EQ(TevWifiSDKDrainDeviceUDPFd(&h.deviceUDPFd, 3), 3);
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 3u);
    EXPECT_EQ(TevWifiSDKDrainDeviceUDPFd(&h.deviceUDPFd, 3), 2);
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), 5u);
    EXPECT_GT(h.deviceUDPFd, 0) << "an empty socket after a datagram is no failure";
}

}  // namespace
