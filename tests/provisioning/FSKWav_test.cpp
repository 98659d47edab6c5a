// The sound-wave encoder: frame, CRC, symbol sequences, exact samples, wave length.
#include "FSKWav.h"
#include "provisioningError.h"
#include "support/soundWaveReference.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace tev;

namespace {

using Syms = std::vector<std::uint8_t>;

using test::crc16Bitwise;

// One symbol straight from its definition: chord of three tones under a half-sine,
// scaled so the peak is 29000, truncated toward zero; steps held as floats.
std::vector<std::int16_t> referenceSymbol(int s)
{
    // The row index is the symbol number: 0 to 15 are nibbles, 16 and 17 repeats, 18 the separator
    // and 19 the end. These are all 20 ways to pick three of six tones, but {0, 4, 5} stands out
    // of sorted order at 18, so sorting the rows would change the symbols.
    static const int chords[20][3] = {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}, {0, 1, 5}, {0, 2, 3}, {0, 2, 4}, {0, 2, 5},
                                      {0, 3, 4}, {0, 3, 5}, {1, 2, 3}, {1, 2, 4}, {1, 2, 5}, {1, 3, 4}, {1, 3, 5},
                                      {1, 4, 5}, {2, 3, 4}, {2, 3, 5}, {2, 4, 5}, {0, 4, 5}, {3, 4, 5}};
    const double pi = std::acos(-1.0);
    std::vector<double> x(1024);
    double peak = 0;
    for (int i = 0; i < 1024; i++) {
        double sum = 0;
        for (int t : chords[s]) {
            // Tone t lies at 5000 + 250 * t Hz for 16000 samples a second. The step is rounded to
            // float before it is multiplied by i; a double step would drift away over 1024 samples
            // and change some truncated values.
            const float w = float(2 * pi * (5000 + 250 * t) / 16000);
            sum += std::sin(i * double(w));
        }
        // The half-sine starts at 0 and reaches 1 at sample 512, which fades each chord in and
        // out.
        x[std::size_t(i)] = std::sin(pi * i / 1024) * sum;
        peak = std::max(peak, std::abs(x[std::size_t(i)]));
    }
    std::vector<std::int16_t> out(1024);
    // The peak sample is set to 29000 directly, because x * 29000 / peak may round to just below
    // 29000 and then truncate to 28999.
    for (std::size_t i = 0; i < 1024; i++)
        out[i] = std::abs(x[i]) == peak ? std::int16_t(x[i] > 0 ? 29000 : -29000) : std::int16_t(x[i] * 29000 / peak);
    return out;
}

std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& wave)
{
    std::vector<std::int16_t> out(wave.size() / 2);
    // Samples are stored low byte first, and the cast brings back the sign: bytes 0x9D 0xFF make
    // 0xFF9D, which is -99.
    for (std::size_t i = 0; i < out.size(); i++)
        out[i] = std::int16_t(wave[2 * i] | (wave[2 * i + 1] << 8));
    return out;
}

// Reads a wave back: checks every gap sample and matches every symbol to the reference
// table exactly. Returns the symbols after the start symbol, up to and including the end.
Syms decode(const std::vector<std::int16_t>& w)
{
    std::vector<std::vector<std::int16_t>> ref;
    for (int s = 0; s < 20; s++)
        ref.push_back(referenceSymbol(s));
    // Only an exact match of all 1024 samples counts, otherwise the result is -1. The caller must
    // make sure that 1024 samples remain from pos, as no bound is checked here.
    auto symbolAt = [&](std::size_t pos) -> int {
        for (int s = 0; s < 20; s++)
            if (std::equal(ref[std::size_t(s)].begin(), ref[std::size_t(s)].end(), w.begin() + std::ptrdiff_t(pos)))
                return s;
        return -1;
    };
    auto gapAt = [&](std::size_t pos) {
        for (std::size_t i = 0; i < 128; i++)
            if (w[pos + i] != std::array<int, 4>{0, 99, 0, -99}[i % 4])
                return false;
        return true;
    };
    std::size_t pos = 0;
    // Each lead-in symbol is followed by a gap, so one step is 1024 + 128 = 1152 samples.
    const int leadIn[12] = {0, 9, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    for (int s : leadIn) {
        EXPECT_EQ(symbolAt(pos), s) << "lead-in at " << pos;
        EXPECT_TRUE(gapAt(pos + 1024)) << pos;
        pos += 1152;
    }
    EXPECT_EQ(symbolAt(pos), 18);
    // Only the symbol itself is skipped here. From now on each step is read as gap then symbol,
    // which is why a wave ends with a symbol and has no gap after it.
    pos += 1024;
    Syms out;
    while (pos + 1152 <= w.size()) {
        EXPECT_TRUE(gapAt(pos)) << pos;
        const int s = symbolAt(pos + 128);
        EXPECT_GE(s, 0) << "no symbol at " << pos + 128;
        out.push_back(std::uint8_t(s));
        pos += 1152;
    }
    // The loop stops when less than a full step is left, so this catches a wave with stray samples
    // at its end.
    EXPECT_EQ(pos, w.size());
    return out;
}

// Undoes the repeat symbols and the separator: the frame bytes and where the separator stood.
std::vector<std::uint8_t> framesFromSymbols(const Syms& syms, std::size_t* separatorByte)
{
    std::vector<int> nibbles;
    for (std::uint8_t s : syms) {
        // The separator is no nibble. Its place is noted as the number of whole bytes before it,
        // the two length bytes included.
        if (s == 18) {
            *separatorByte = nibbles.size() / 2;
            continue;
        }
        if (s == 19)
            break;
        // Both repeat symbols stand for the nibble before them, so 1, 16, 17, 16 reads as 0x11
        // 0x11. A repeat must not come first, as back() needs an earlier nibble.
        nibbles.push_back(s == 16 || s == 17 ? nibbles.back() : s);
    }
    std::vector<std::uint8_t> bytes;
    // The high nibble comes first; a single nibble left over at the end is dropped.
    for (std::size_t k = 0; k + 1 < nibbles.size(); k += 2)
        bytes.push_back(std::uint8_t(nibbles[k] << 4 | nibbles[k + 1]));
    return bytes;
}

}  // namespace

TEST(FskWavCrc16, CheckValues)
{
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(fskWavCrc16(abc, 3), 0xC768);
    // No input gives 0x0101 and not 0, so an empty range still has a definite check value.
    EXPECT_EQ(fskWavCrc16(abc, 0), 0x0101);
    std::vector<std::uint8_t> all(256);
    // As 37 is odd, i * 37 + 11 modulo 256 takes each byte value exactly once, in a mixed order.
    for (int i = 0; i < 256; i++)
        all[std::size_t(i)] = std::uint8_t(i * 37 + 11);
    EXPECT_EQ(fskWavCrc16(all.data(), all.size()), crc16Bitwise(all));
}

TEST(FskWavFrame, LayoutAndCrc)
{
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The first two bytes are the length of the whole frame, 3 + 4 = 7, low byte first. The CRC
    // 0x6BB1 follows the text, also low byte first.
    EXPECT_EQ(fskWavFrame(abc, 3), (std::vector<std::uint8_t>{0x07, 0x00, 0x61, 0x62, 0x63, 0xB1, 0x6B}));
    // 96 bytes is the most a frame takes, a 32-byte SSID plus a 64-byte key, and 97 is refused.
    const std::vector<std::uint8_t> big(96, 0xAA);
    const auto frame = fskWavFrame(big.data(), 96);
    ASSERT_EQ(frame.size(), 100u);
    EXPECT_EQ(frame[0], 100);
    EXPECT_EQ(frame[1], 0);
    // The CRC covers the length bytes and the text, but not its own two bytes.
    const std::vector<std::uint8_t> head(frame.begin(), frame.end() - 2);
    EXPECT_EQ(frame[98] | frame[99] << 8, crc16Bitwise(head));
    EXPECT_THROW(fskWavFrame(std::vector<std::uint8_t>(97).data(), 97), ProvisioningInputError);
}

TEST(FskWavTones, GapIsExactly0_99_0_minus99)
{
    // The table is flat: symbol s occupies the 1024 samples from s * 1024.
    std::vector<std::int16_t> table(20 * 1024);
    std::array<std::int16_t, 128> gap{};
    fskWavBuildTones(std::span<std::int16_t, 20 * 1024>(table.data(), table.size()), gap);
    for (std::size_t i = 0; i < 128; i++)
        ASSERT_EQ(gap[i], (std::array<int, 4>{0, 99, 0, -99}[i % 4])) << i;
}

TEST(FskWavTones, ExactSymbolSamples)
{
    std::vector<std::int16_t> table(20 * 1024);
    std::array<std::int16_t, 128> gap{};
    fskWavBuildTones(std::span<std::int16_t, 20 * 1024>(table.data(), table.size()), gap);
    // These fixed numbers do not go through referenceSymbol, so a mistake shared by the encoder
    // and the reference would still show up here.
    struct Case {
        int symbol;
        std::size_t index;
        std::int16_t value;
    } cases[] = {
        {0, 0, 0},       {0, 1, 88},      {0, 2, -166},     {0, 3, -28},     {0, 4, 355},    {0, 5, -360},
        {0, 511, -28998}, {0, 512, -1},   {0, 513, 29000},  {0, 1021, 28},   {0, 1022, 166}, {0, 1023, -88},
        {9, 1, 80},      {9, 2, -177},    {9, 510, 29000},  {9, 511, -26352}, {9, 513, 26353},
        {16, 1, 69},     {16, 510, 29000}, {16, 511, -22501}, {18, 3, 119},   {18, 511, -24441},
        {19, 0, 0},      {19, 4, 0},      {19, 510, 29000}, {19, 1023, -63},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table[std::size_t(c.symbol) * 1024 + c.index], c.value) << c.symbol << "[" << c.index << "]";

    // Each chord is scaled by its own peak, so all 20 symbols must reach 29000 exactly, whatever
    // their tones add up to.
    for (int s = 0; s < 20; s++) {
        const auto ref = referenceSymbol(s);
        int peak = 0;
        for (std::size_t i = 0; i < 1024; i++) {
            ASSERT_EQ(table[std::size_t(s) * 1024 + i], ref[i]) << s << "[" << i << "]";
            peak = std::max(peak, std::abs(int(ref[i])));
        }
        EXPECT_EQ(peak, 29000) << s;
        EXPECT_EQ(table[std::size_t(s) * 1024], 0) << s;
    }
}

TEST(FskWavSymbols, RepeatsAndSeparator)
{
    // The separator goes in after S + 2 bytes, the two length bytes and S more; 99 lies past the
    // end of these frames and gives none. In a run of equal nibbles 16 and 17 take turns, so the
    // same symbol never stands twice in a row, and a different nibble starts the turn at 16 again.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        std::size_t S;
        Syms symbols;
    } cases[] = {
        {"0x11", {0x11}, 99, {1, 16}},
        {"0x11 0x11", {0x11, 0x11}, 99, {1, 16, 17, 16}},
        {"0x12 0x21", {0x12, 0x21}, 99, {1, 2, 16, 1}},
        {"run reset", {0x33, 0x43, 0x33}, 99, {3, 16, 4, 3, 16, 17}},
        {"first nibble is no repeat", {0x00}, 99, {0, 16}},
        {"abc, empty key", {0x07, 0x00, 0x61, 0x62, 0x63, 0xB1, 0x6B}, 3,
         {0, 7, 0, 16, 6, 1, 6, 2, 6, 3, 18, 11, 1, 6, 11}},
        // SSID "a", key "\x1f": the key's first nibble repeats the SSID's last across the separator.
        {"repeat across separator", {0x06, 0x00, 0x61, 0x1F}, 1, {0, 6, 0, 16, 6, 1, 18, 16, 15}},
        {"separator before the first key byte", {0x05, 0x00, 0x61, 0x62}, 0, {0, 5, 0, 16, 18, 6, 1, 6, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fskWavSymbols(c.frame, c.S), c.symbols) << c.what;
}

TEST(FskWav, AbcWithEmptyKeyDecodesBack)
{
    // An empty key is passed as a present but empty view; std::nullopt would mean a missing key
    // and give no wave.
    const auto wave = FSKWav::generateWithSSID("abc", std::string_view(""));
    ASSERT_TRUE(wave);
    // 12 lead-in steps of 1152, the start symbol of 1024 and 16 more steps of 1152 make 33280
    // samples, or 66560 bytes.
    EXPECT_EQ(wave->size(), 66560u);
    EXPECT_EQ(FSKWav::getTimeSSID("abc", std::string_view("")), 2080);
    const auto syms = decode(samples(*wave));
    EXPECT_EQ(syms, (Syms{0, 7, 0, 16, 6, 1, 6, 2, 6, 3, 18, 11, 1, 6, 11, 19}));
    const auto w = samples(*wave);
    EXPECT_EQ(w.front(), 0);
    EXPECT_EQ(w.back(), -63);  // the end symbol's last sample
}

TEST(FskWav, LengthAndDurationTable)
{
    // Each SSID or key byte adds two symbols: 2 * 1152 samples, 4608 bytes, 144 ms. "a" has two
    // bytes fewer than "abc", so 66560 - 2 * 4608 = 57344.
    struct Case {
        std::string ssid, key;
        std::size_t bytes;
        std::int32_t ms;
    } cases[] = {
        {"abc", "", 66560, 2080},
        {"a", "", 57344, 1792},                                   // n = 1
        {"home", "12345678", 66560 + 9 * 4608, 2080 + 9 * 144},  // n = 12
        {std::string(32, 'S'), std::string(64, 'K'), 495104, 15472},
    };
    for (const auto& c : cases) {
        const auto wave = FSKWav::generateWithSSID(c.ssid, std::string_view(c.key));
        ASSERT_TRUE(wave) << c.ssid;
        EXPECT_EQ(wave->size(), c.bytes) << c.ssid.size() << "+" << c.key.size();
        EXPECT_EQ(FSKWav::getTimeSSID(c.ssid, std::string_view(c.key)), c.ms);
        // 16000 samples of 2 bytes a second are 32 bytes per millisecond, which ties the announced
        // time to the real length of the wave.
        EXPECT_EQ(std::int64_t(wave->size()) / 32, c.ms);
    }
}

TEST(FskWav, LongestInputCarriesItsFrame)
{
    std::string ssid(32, '\0'), key(64, '\0');
    for (std::size_t i = 0; i < ssid.size(); i++)
        ssid[i] = char(0x20 + i);
    // The key bytes start at 0x80 and wrap past 0xFF, so a sign extension of char in the encoder
    // would spoil the frame.
    for (std::size_t i = 0; i < key.size(); i++)
        key[i] = char(0x80 + i * 3);
    const auto wave = FSKWav::generateWithSSID(ssid, std::string_view(key));
    ASSERT_TRUE(wave);
    const auto syms = decode(samples(*wave));
    ASSERT_FALSE(syms.empty());
    EXPECT_EQ(syms.back(), 19);
    std::size_t separator = 0;
    const auto frame = framesFromSymbols(syms, &separator);
    // 32 SSID bytes after the two length bytes put the separator at byte 34, right before the key.
    EXPECT_EQ(separator, 32u + 2);
    std::vector<std::uint8_t> expected = {100, 0};
    expected.insert(expected.end(), ssid.begin(), ssid.end());
    expected.insert(expected.end(), key.begin(), key.end());
    const std::uint16_t crc = crc16Bitwise(expected);
    expected.push_back(std::uint8_t(crc & 0xFF));
    expected.push_back(std::uint8_t(crc >> 8));
    EXPECT_EQ(frame, expected);
}

TEST(FskWav, NoWaveForEmptySsidOrMissingKey)
{
    // An empty SSID or a missing key is no error: there is no wave and the time is 0. Input that
    // is too long throws instead.
    EXPECT_FALSE(FSKWav::generateWithSSID("", std::string_view("key")));
    EXPECT_FALSE(FSKWav::generateWithSSID("net", std::nullopt));
    EXPECT_EQ(FSKWav::getTimeSSID("", std::string_view("key")), 0);
    EXPECT_EQ(FSKWav::getTimeSSID("net", std::nullopt), 0);
}

TEST(FskWav, InputBeyondTheBoundsIsRefused)
{
    EXPECT_THROW(FSKWav::generateWithSSID(std::string(33, 's'), std::string_view("")), ProvisioningInputError);
    EXPECT_THROW(FSKWav::generateWithSSID("s", std::string_view(std::string(65, 'k'))), ProvisioningInputError);
    EXPECT_THROW(FSKWav::getTimeSSID("s", std::string_view(std::string(65, 'k'))), ProvisioningInputError);
    const std::uint8_t text[4] = {1, 2, 3, 4};
    // The last argument may not exceed the number of bytes given, and 5 is more than 4.
    EXPECT_THROW(fskWavEncode(text, 4, 5), ProvisioningInputError);
}

TEST(FskWav, PutSymbolsRefusesAShortWave)
{
    // Two frame bytes make four symbols, while this wave has room for only two steps.
    std::vector<std::int16_t> table(20 * 1024), gap(128), wave(1152 * 2);
    const std::vector<std::uint8_t> frame = {0x12, 0x34};
    EXPECT_THROW(fskWavPutSymbols(frame, wave, 0, table, gap, 99), ProvisioningInputError);
    // Four steps plus the gap that stands before the end symbol: 4 * 1152 + 128 = 4736 samples.
    // The call returns the position after that gap, where the end symbol would start.
    std::vector<std::int16_t> enough(1152 * 4 + 128);
    EXPECT_EQ(fskWavPutSymbols(frame, enough, 0, table, gap, 99), enough.size());
}
