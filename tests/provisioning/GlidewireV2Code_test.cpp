// GlidewireV2: the cycle of group addresses and payload lengths, checked against tables
// written out by hand.
#include "GlidewireV2Code.h"
#include "provisioningError.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace tev;

namespace {

using Row = std::pair<std::string, unsigned>;

// Turns each datagram into its printable group address and payload length, so a mismatch shows up
// as a readable table row.
std::vector<Row> rows(const std::vector<GlidewireV2Datagram>& cycle) {
    std::vector<Row> out;
    for (const auto& d : cycle) out.emplace_back(glidewireV2Host(d), d.length);
    return out;
}

struct CycleCase {
    const char* name;
    std::string ssid;
    std::string password;
    std::string info;
    std::vector<Row> expected;
};

// Every cycle opens with the same five datagrams, whatever the fields hold. Their length 20 is
// used once more by the datagram after them, so that one differs from the head by address only.
const std::vector<Row> kHead = {{"239.118.0.0", 20}, {"239.118.0.0", 20}, {"239.118.0.0", 20},
                                {"239.118.0.0", 20}, {"239.118.0.0", 20}};

std::vector<Row> withHead(std::vector<Row> tail) {
    std::vector<Row> out = kHead;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

TEST(GlidewireV2Code, CyclesMatchTheTable) {
    // After the head comes an address with the SSID and password lengths, then their bytes in
    // pairs, then the info length, then the info bytes in pairs. An odd last byte is paired with
    // 0. Info starts a pair of its own, while the password may share one with the SSID.
    const std::vector<CycleCase> cases = {
        {"ssid ab, no key", "ab", "", "", withHead({{"239.126.2.0", 20}, {"239.126.97.98", 21}, {"239.126.0.0", 22}})},
        {"odd ssid abc", "abc", "", "",
         withHead({{"239.126.3.0", 20}, {"239.126.97.98", 21}, {"239.126.99.0", 22}, {"239.126.0.0", 23}})},
        // The password continues the SSID's pairs: "a" + "bc" pairs as (a,b) (c,0).
        {"pair straddles ssid and key", "a", "bc", "",
         withHead({{"239.126.1.2", 20}, {"239.126.97.98", 21}, {"239.126.99.0", 22}, {"239.126.0.0", 23}})},
        // '#' and four identifier bytes, as the phone-side engine sends its info block.
        {"info block of 5 bytes", "ab", "", std::string("#\x01\x02\x03\x04", 5),
         withHead({{"239.126.2.0", 20},
                   {"239.126.97.98", 21},
                   {"239.126.5.0", 22},
                   {"239.126.35.1", 23},
                   {"239.126.2.3", 24},
                   {"239.126.4.0", 25}})},
        {"high bytes stay unsigned", std::string("\xff\x80", 2), "", "",
         withHead({{"239.126.2.0", 20}, {"239.126.255.128", 21}, {"239.126.0.0", 22}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cycle = glidewireV2Cycle(c.ssid, c.password, c.info);
        EXPECT_EQ(rows(cycle), c.expected);
        // The computed length must agree with the cycle really built: for "ab" with 5 info bytes
        // that is 5 + 1 + 1 + 1 + 3 = 11.
        EXPECT_EQ(cycle.size(), glidewireV2CycleLength(c.ssid.size(), c.password.size(), c.info.size()));
    }
}

TEST(GlidewireV2Code, LongFieldsNumberEveryDatagram) {
    std::string ssid(32, 's');
    std::string key(40, 'k');
    auto cycle = glidewireV2Cycle(ssid, key, "");
    // Seven datagrams are fixed: five in the head and one for each of the two length addresses.
    // The 32 + 40 = 72 field bytes fill 36 pairs.
    ASSERT_EQ(cycle.size(), 7u + 36u);
    EXPECT_EQ(glidewireV2Host(cycle[5]), "239.126.32.40");
    // Lengths go up by one per datagram from the first pair on, 21 at position 6 to 57 at position
    // 42, without starting again at any field boundary.
    for (std::size_t k = 6; k < cycle.size(); ++k) EXPECT_EQ(cycle[k].length, k + 15) << k;
    // Pair 16 holds SSID byte 32 (none: the key's first) -> (k, k).
    EXPECT_EQ(glidewireV2Host(cycle[6 + 16]), "239.126.107.107");
    // The info length comes last even when there is no info, so the cycle ends with a zero pair.
    EXPECT_EQ(glidewireV2Host(cycle.back()), "239.126.0.0");
}

TEST(GlidewireV2Code, PositionsOutsideTheCycleOrOversizeFieldsAreRefused) {
    // Filled with recognisable contents, so the check after the failed call can tell that the
    // output was left alone.
    GlidewireV2Datagram d{{1, 2, 3, 4}, 7};
    // The cycle for "ab" has 8 datagrams, so 7 is the last valid position and 8 the first one
    // refused.
    EXPECT_FALSE(glidewireV2At("ab", "", "", 8, d));
    EXPECT_EQ(d.length, 7u);
    EXPECT_TRUE(glidewireV2At("ab", "", "", 7, d));
    EXPECT_EQ(glidewireV2Host(d), "239.126.0.0");
    std::string big(256, 'x');
    // Position 0 lies in the head, which does not depend on the fields, yet an oversize SSID is
    // refused there too. glidewireV2At reports this by returning false, whereas glidewireV2Cycle
    // throws.
    EXPECT_FALSE(glidewireV2At(big, "", "", 0, d));
    EXPECT_THROW(glidewireV2Cycle(big, "", ""), ProvisioningInputError);
    EXPECT_THROW(glidewireV2Cycle("ab", big, ""), ProvisioningInputError);
    EXPECT_THROW(glidewireV2Cycle("ab", "", big), ProvisioningInputError);
    // 255 is the largest length that fits in one octet of the address.
    EXPECT_NO_THROW(glidewireV2Cycle(std::string(255, 'x'), "", ""));
}
