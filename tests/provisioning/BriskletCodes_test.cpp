// Brisklet content, SmtlkV70 addresses, SmtlkV30 lengths and the slots of one pass.
#include "BriskletCodes.h"
#include "provisioningError.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

using namespace tev;

namespace {

// Derives the WPA2 pre-shared key straight from OpenSSL, with the SSID as the salt, 4096 rounds
// and 32 bytes out. The expected contents below are therefore built without help from the code
// under test.
std::vector<std::uint8_t> psk(const std::string& key, const std::string& ssid)
{
    std::vector<std::uint8_t> out(32);
    PKCS5_PBKDF2_HMAC_SHA1(key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(ssid.data()),
                           int(ssid.size()), 4096, 32, out.data());
    return out;
}


}  // namespace

TEST(BriskletContent, LayoutAndLengthTable)
{
    // Each contLen is 4 head bytes, the SSID, the key, 32 PSK bytes when there is a key, and one
    // pad byte if the sum is odd. For the empty SSID with key "k" that is 4 + 1 + 32 = 37, padded
    // to 38.
    struct Case {
        std::string ssid, key;
        std::size_t contLen;
    } cases[] = {
        {"home", "12345678", 48},                          // 4 + 4 + 8 + 32
        {"abc", "", 8},                                    // 7 + pad
        {"ab", "", 6},                                     // even, no pad
        {"", "", 4},                                       // head only
        {"", "k", 38},                                     // 4 + 1 + 32 + pad
        {std::string(32, 'S'), std::string(64, 'K'), 132}, // the largest
        {"\xe5\xae\xb6\xe9\x87\x8c", "pw", 44},            // 6 UTF-8 bytes: 4 + 6 + 2 + 32
    };
    for (const auto& c : cases) {
        const auto cont = briskletContent(c.ssid, c.key);
        ASSERT_EQ(cont.size(), c.contLen) << c.ssid << "/" << c.key.size();
        // The head holds the SSID length, the key length, the PSK length and a zero. Lengths count
        // bytes, not characters, so the two-character UTF-8 SSID is entered as 6.
        std::vector<std::uint8_t> expected = {std::uint8_t(c.ssid.size()), std::uint8_t(c.key.size()),
                                              std::uint8_t(c.key.empty() ? 0 : 32), 0};
        expected.insert(expected.end(), c.ssid.begin(), c.ssid.end());
        expected.insert(expected.end(), c.key.begin(), c.key.end());
        // Without a key the PSK is left out altogether, and the third head byte has to say 0 to
        // match.
        if (!c.key.empty()) {
            const auto k = psk(c.key, c.ssid);
            expected.insert(expected.end(), k.begin(), k.end());
        }
        // The address code takes the content two bytes at a time, so an odd length must be evened
        // out. The pad is not counted in any head byte.
        if (expected.size() % 2)
            expected.push_back(0);
        EXPECT_EQ(cont, expected) << c.ssid << "/" << c.key.size();
    }
}

TEST(BriskletContent, EmptyKeyExample)
{
    // The first byte stays 3 although a pad byte follows the SSID: a reader has to go by the head,
    // not by the content's size.
    EXPECT_EQ(briskletContent("abc", ""), (std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c', 0}));
}

TEST(BriskletContent, RefusesWhatTheBuffersCannotHold)
{
    // One byte over each limit: 33 against 32 for the SSID and 65 against 64 for the key. The
    // layout table holds the largest sizes that are accepted.
    EXPECT_THROW(briskletContent(std::string(33, 'S'), "k"), ProvisioningInputError);
    EXPECT_THROW(briskletContent("s", std::string(65, 'K')), ProvisioningInputError);
    // The explicit length 5 keeps the zero byte inside the string. Without it the literal would
    // end at "ab", a valid key, and nothing would be thrown.
    EXPECT_THROW(briskletContent("s", std::string("ab\0cd", 5)), ProvisioningInputError);
    // The key has 70 bytes and is refused for its length; the error text must not repeat it, since
    // messages tend to end up in logs.
    try {
        briskletContent("s", "secretpass" + std::string(60, 'x'));
        FAIL();
    } catch (const ProvisioningInputError& e) {
        EXPECT_EQ(std::string(e.what()).find("secretpass"), std::string::npos);
    }
}

TEST(SmtlkV70, LeadInAndPairAddresses)
{
    // 4 + 4 + 8 + 32 = 48 bytes, which makes 24 pairs with indices 0 to 23.
    const auto cont = briskletContent("home", "12345678");
    const auto lead = smtlkV70LeadIn();
    EXPECT_EQ(lead.groupText(), "239.48.0.0");
    EXPECT_EQ(lead.payloadLength, 30u);

    // Pair p puts content bytes 2p and 2p + 1 into the last two address octets and its index into
    // the payload length, 30 + p. Pair 2 reads bytes 4 and 5, 'h' = 104 and 'o' = 111, and is 32
    // long.
    struct Case {
        std::size_t pair;
        const char* group;
        std::size_t payload;
    } cases[] = {
        {0, "239.46.4.8", 30},     // S, K
        {1, "239.46.32.0", 31},    // PSK length, 0
        {2, "239.46.104.111", 32}, // "ho"
        {3, "239.46.109.101", 33}, // "me"
        {4, "239.46.49.50", 34},   // "12"
    };
    for (const auto& c : cases) {
        const auto d = smtlkV70Data(cont, c.pair);
        EXPECT_EQ(d.groupText(), c.group) << c.pair;
        EXPECT_EQ(d.payloadLength, c.payload) << c.pair;
    }
    // Pair 23 carries bytes 46 and 47, the end of the PSK, at length 30 + 23 = 53. Pair 24 would
    // start at byte 48, past the end, and must throw.
    const auto last = smtlkV70Data(cont, 23);
    EXPECT_EQ(last.group[2], cont[46]);
    EXPECT_EQ(last.group[3], cont[47]);
    EXPECT_EQ(last.payloadLength, 53u);
    EXPECT_THROW(smtlkV70Data(cont, 24), ProvisioningInputError);
}

TEST(SmtlkV70, LargestContentStaysInThePayloadBuffer)
{
    const auto cont = briskletContent(std::string(32, 'S'), std::string(64, 'K'));
    ASSERT_EQ(cont.size(), 132u);
    // 132 bytes give 66 pairs, so the last index is 65 and the longest payload is 30 + 65 = 95.
    EXPECT_EQ(smtlkV70Data(cont, 65).payloadLength, 95u);
}

TEST(SmtlkV30, CycleTable)
{
    // A cycle is 200 counts of lead-in plus 5 counts for each of 9 fixed slots and each key byte:
    // 200 + 5 * (9 + 8) = 285.
    EXPECT_EQ(smtlkV30CycleLength(8), 285u);
    EXPECT_EQ(smtlkV30CycleLength(0), 245u);
    EXPECT_EQ(smtlkV30CycleLength(64), 565u);

    using L = std::optional<std::uint16_t>;
    // Below 200 every count sends 76; from 200 on only every fifth count sends. The slots are
    // three of 89, one per key byte (value + 76), three of 86 and three of 332 + key length. An
    // empty L means that nothing is sent at that count.
    struct Case {
        std::string key;
        std::uint64_t c;
        L length;
    } cases[] = {
        {"", 0, 76},   {"", 199, 76}, {"", 200, 89},  {"", 201, L{}}, {"", 204, L{}}, {"", 205, 89},
        {"", 210, 89}, {"", 215, 86}, {"", 220, 86},  {"", 225, 86},  {"", 230, 332}, {"", 235, 332},
        {"", 240, 332}, {"", 244, L{}}, {"", 245, 76}, // the next cycle
        {"xyz", 215, 'x' + 76}, {"xyz", 220, 'y' + 76}, {"xyz", 225, 'z' + 76}, {"xyz", 230, 86},
        {"xyz", 240, 86}, {"xyz", 245, 335}, {"xyz", 255, 335}, {"xyz", 259, L{}}, {"xyz", 260, 76},
        {"xyz", 260 + 215, 'x' + 76},
        {"\xff", 215, 255 + 76}, // byte values are unsigned
        {std::string(64, 'K'), 200 + 5 * 69, 86}, {std::string(64, 'K'), 200 + 5 * 70, 396}, {std::string(64, 'K'), 200 + 5 * 72, 396},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smtlkV30Slot(c.key, c.c), c.length) << c.key << " c=" << c.c;
}

TEST(SmtlkV30, EmptyKeyCycleInFull)
{
    std::vector<std::uint16_t> seen;
    std::vector<std::uint64_t> at;
    // Lengths of 76 are sorted out as lead-in and must lie below 200. This works because the key
    // is empty: a zero key byte would also give 76.
    for (std::uint64_t c = 0; c < 245; c++)
        if (auto l = smtlkV30Slot("", c); l && *l != 76) {
            seen.push_back(*l);
            at.push_back(c);
        } else if (l) {
            EXPECT_LT(c, 200u);
        }
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{89, 89, 89, 86, 86, 86, 332, 332, 332}));
    EXPECT_EQ(at, (std::vector<std::uint64_t>{200, 205, 210, 215, 220, 225, 230, 235, 240}));
}

TEST(SmtlkV30, WithoutV3xNothingIsSent)
{
    // With the last argument false even counts that otherwise send stay silent: 0 is lead-in, 200
    // the first 89 and 215 the first key byte.
    for (std::uint64_t c : {0u, 200u, 215u})
        EXPECT_FALSE(smtlkV30Slot("key", c, false));
}

TEST(BriskletPass, SlotsOfOnePass)
{
    const std::string key = "12345678";
    const auto cont = briskletContent("home", key);
    // Starting at 195 puts the five lead-in slots on counts 195 to 199, so the first pair falls on
    // 200, where the V30 cycle leaves its own lead-in.
    const auto slots = briskletPass(cont, key, 195);
    ASSERT_EQ(slots.size(), 34u);  // 10 + 24 pairs, about 0.34 s
    for (std::size_t k = 0; k < slots.size(); k++) {
        const auto& s = slots[k];
        EXPECT_EQ(s.counter, 195 + k);
        // The V30 length depends on the running counter alone, not on the kind of slot, so it is
        // checked in the tail too, where there is no V70 datagram.
        EXPECT_EQ(s.v30, smtlkV30Slot(key, 195 + k));
        if (k < 5) {
            EXPECT_EQ(s.kind, BriskletSlot::Kind::LeadIn);
            EXPECT_EQ(s.v70->groupText(), "239.48.0.0");
        } else if (k < 29) {
            EXPECT_EQ(s.kind, BriskletSlot::Kind::Pair);
            EXPECT_EQ(*s.pair, k - 5);
            EXPECT_EQ(s.v70->payloadLength, 30 + k - 5);
        } else {
            EXPECT_EQ(s.kind, BriskletSlot::Kind::Tail);
            EXPECT_FALSE(s.v70);
        }
    }
    EXPECT_EQ(slots[5].v70->groupText(), "239.46.4.8");
    EXPECT_EQ(*slots[5].v30, 89);  // c = 200
    EXPECT_FALSE(slots[6].v30);    // c = 201
    // "abc" without a key is 8 bytes, so 4 pairs plus 5 lead-in and 5 tail slots make 14.
    EXPECT_EQ(briskletPass(briskletContent("abc", ""), "", 0).size(), 14u);
}
