// GlidewirePlus: lengths, delays and block indices of the broadcast list.
#include "GlidewirePlus.h"
#include "provisioningError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tev;

namespace {

std::vector<std::uint64_t> lengths(const GlidewirePlusList& list)
{
    // Keeps just the length of each entry, in list order, so a whole build can be compared in one
    // assertion; delay and the fixed flag have their own test.
    std::vector<std::uint64_t> out;
    for (const auto& e : list)
        out.push_back(e.length);
    return out;
}

// Reference built straight from the value table, not through the builder's helpers.
std::vector<std::uint64_t> referenceLengths(const std::string& s, const std::string& p, const std::string& i)
{
    // The 5 counts the three leading values and the two checksum values, so the first value is the
    // number of all values sent. The info size is not listed, because it is the total minus 5 and
    // the other two sizes.
    std::vector<unsigned> values = {unsigned(s.size() + p.size() + i.size() + 5), unsigned(s.size()),
                                    unsigned(p.size())};
    // Read as unsigned char, so that a byte such as 0xff adds 255; a negative char would wrap to a
    // huge unsigned value.
    for (const auto* part : {&s, &p, &i})
        for (unsigned char ch : *part)
            values.push_back(ch);
    unsigned sum = 0;
    for (unsigned v : values)
        sum += v;
    // The sum is taken before the checksum itself is appended. For "ab" it is 7 + 2 + 0 + 97 + 98
    // = 204, which is sent as the two values 0 and 204.
    sum &= 0xFFFF;
    values.push_back(sum >> 8);
    values.push_back(sum & 0xFF);
    std::vector<std::uint64_t> out = {1450, 1451, 1452};
    unsigned block = 0;
    for (std::size_t q = 0; q < values.size(); q++) {
        // Each position in a group of four has its own band of 256 lengths, starting at 256, 512,
        // 768 and 1024. The 97 in fourth place of "ab" becomes 97 + 1024 = 1121, and the 98 after
        // it starts the next group as 98 + 256 = 354.
        out.push_back(values[q] + 256 * (1 + q % 4));
        // A block index closes full groups only, so a trailing partial group has none. Indices
        // start at 1281, just above the highest value length of 1279.
        if (q % 4 == 3)
            out.push_back(1280 + ++block);
    }
    return out;
}

}  // namespace

TEST(GlidewirePlus, WorkedExamples)
{
    // The expected lists are literals, so they also pin down the first three lengths and the bands
    // without relying on referenceLengths.
    struct Case {
        std::string ssid, password, info;
        std::vector<std::uint64_t> lengths;
    } cases[] = {
        {"ab", "", "", {1450, 1451, 1452, 263, 514, 768, 1121, 1281, 354, 512, 972}},
        {"", "", "", {1450, 1451, 1452, 261, 512, 768, 1024, 1281, 261}},
        // M = 8, checksum 305 = 0x131: ends with a block index.
        {"abc", "", "", {1450, 1451, 1452, 264, 515, 768, 1121, 1281, 354, 611, 769, 1073, 1282}},
    };
    for (const auto& c : cases) {
        GlidewirePlusCode code;
        code.prepareGlidewirePlus(c.ssid, c.password, c.info);
        EXPECT_EQ(lengths(code.broadcastList()), c.lengths) << c.ssid;
    }
}

TEST(GlidewirePlus, MatchesTheValueTableForManyInputs)
{
    const struct {
        std::string s, p, i;
    } cases[] = {
        {"home", "12345678", ""},
        {"home", "12345678", std::string("\x01\x02\x03\x04", 4)},
        {std::string(32, '\xff'), std::string(64, '\xfe'), std::string(154, '\xfd')},  // M = 255
        {"\xe5\xae\xb6", "", "info"},
    };
    for (const auto& c : cases) {
        GlidewirePlusCode code;
        code.prepareGlidewirePlus(c.s, c.p, c.i);
        const std::size_t M = c.s.size() + c.p.size() + c.i.size() + 5;
        // Three head entries, M values and one block index per full group; the integer division
        // drops a partial group. M = 255 gives 3 + 255 + 63 = 321.
        EXPECT_EQ(code.broadcastList().size(), 3 + M + M / 4);
        EXPECT_EQ(lengths(code.broadcastList()), referenceLengths(c.s, c.p, c.i)) << M;
    }
}

TEST(GlidewirePlus, DelaysAndFixedBlockEntries)
{
    GlidewirePlusCode code;
    code.prepareGlidewirePlus("ab", "", "");
    const auto& list = code.broadcastList();
    ASSERT_EQ(list.size(), 11u);
    for (std::size_t k = 0; k < list.size(); k++) {
        // Entry 6 is the fourth value after the three head entries. The longer delay sits on that
        // value, just before the block index in entry 7, and the block index itself has the
        // ordinary delay.
        EXPECT_FLOAT_EQ(list[k].delay, k == 6 ? 0.06f : 0.005f) << k;
        EXPECT_EQ(list[k].fixed, k == 7) << k;
    }
    EXPECT_EQ(list[7].sendData(), std::vector<std::uint8_t>(1281, 0));
}

TEST(GlidewirePlus, DelayChangesApplyToTheNextBuildOnly)
{
    GlidewirePlusCode code;
    code.prepareGlidewirePlus("ab", "", "");
    // This has to be a copy, because the second build replaces the list that broadcastList()
    // refers to.
    const auto first = code.broadcastList();
    code.setGlidewirePlusDelayPerByte(0.01f);
    code.setGlidewirePlusDelayPerBlock(0.2f);
    // The setters leave entries that are already built alone; their delays were stored when the
    // list was made.
    EXPECT_FLOAT_EQ(code.broadcastList()[0].delay, 0.005f);
    code.prepareGlidewirePlus("abcdefgh", "", "");
    const auto& second = code.broadcastList();
    EXPECT_FLOAT_EQ(second[0].delay, 0.01f);
    EXPECT_FLOAT_EQ(second[6].delay, 0.2f);
    // A second build replaces the list; block indices start again at 1281.
    EXPECT_EQ(second[7].length, 1281u);
    // M is 8 + 5 = 13, which holds three full groups.
    EXPECT_EQ(second.size(), 3 + 13 + 3u);
    EXPECT_EQ(first.size(), 11u);
}

TEST(GlidewirePlus, CountsAboveAByteAreRefusedAndTheListKept)
{
    GlidewirePlusCode code;
    code.prepareGlidewirePlus("ab", "", "");
    // 100 + 100 + 51 + 5 = 256 is one more than the first value can hold in a byte. The last call
    // of this test uses 50 info bytes and lands exactly on 255.
    EXPECT_THROW(code.prepareGlidewirePlus(std::string(100, 's'), std::string(100, 'p'), std::string(51, 'i')),
                 ProvisioningInputError);
    EXPECT_THROW(code.prepareGlidewirePlus("", std::string(256, 'p'), ""), ProvisioningInputError);
    // Still the 11 entries of "ab": a refused build must throw before it touches the previous
    // list.
    EXPECT_EQ(code.broadcastList().size(), 11u);
    EXPECT_NO_THROW(code.prepareGlidewirePlus(std::string(100, 's'), std::string(100, 'p'), std::string(50, 'i')));
}

TEST(GlidewirePlusList, BlockIndexOnlyAfterEveryFourthValue)
{
    GlidewirePlusList list;
    std::uint32_t counter = 0;
    insertGlidewirePlusData(list, 300, 0.005f);
    // None of these sequence numbers leaves a remainder of 3 when divided by 4, so neither the
    // list nor the counter may change.
    for (std::uint32_t seq : {0u, 1u, 2u, 4u, 6u})
        insertGlidewirePlusBlockIndex(list, counter, seq, 0.005f, 0.06f);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(counter, 0u);
    // Sequence 7 ends a group. The call raises the counter through its reference, gives the entry
    // already at the end the block delay of 0.5, and appends the index entry with the byte delay
    // of 0.001.
    insertGlidewirePlusBlockIndex(list, counter, 7, 0.001f, 0.5f);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(counter, 1u);
    EXPECT_FLOAT_EQ(list[0].delay, 0.5f);
    EXPECT_EQ(list[1].length, 1281u);
    EXPECT_FLOAT_EQ(list[1].delay, 0.001f);
    EXPECT_TRUE(list[1].fixed);
    EXPECT_FALSE(list[0].fixed);
}
