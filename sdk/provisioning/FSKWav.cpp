/*
 * Encodes an SSID and key as PCM sound. The text is checked, framed with a length and a CRC, and
 * cut into nibbles that become symbol numbers; each number selects a precomputed chord from a
 * table. fskWavEncode lays down the lead-in, start symbol, frame symbols and end symbol with gaps
 * between them, moving one sample position through a buffer that fskWavLength sizes exactly. A
 * change to the symbol sequence must therefore be matched in fskWavLength.
 */
#include "FSKWav.h"

#include "provisioningError.h"

#include <array>
#include <cmath>
#include <memory>
#include <string>

namespace tev {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTones[6] = {5000, 5250, 5500, 5750, 6000, 6250};
constexpr double kGapTone = 4000, kGapAmplitude = 100, kSymbolPeak = 29000;
// Each row names three tones by index. The 20 rows are all the possible triples of six tones, so
// no two symbols share a chord; rows 0 to 15 stand for nibble values and the rest for control
// symbols.
constexpr std::uint8_t kChords[kFskSymbolCount][3] = {
    {0, 1, 2}, {0, 1, 3}, {0, 1, 4}, {0, 1, 5}, {0, 2, 3}, {0, 2, 4}, {0, 2, 5}, {0, 3, 4}, {0, 3, 5}, {1, 2, 3},
    {1, 2, 4}, {1, 2, 5}, {1, 3, 4}, {1, 3, 5}, {1, 4, 5}, {2, 3, 4}, {2, 3, 5}, {2, 4, 5}, {0, 4, 5}, {3, 4, 5},
};
constexpr std::uint8_t kLeadIn[] = {0, 9, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The angular step per sample is held as a 32-bit float; the sine itself runs in double.
// That float step is what makes the 4000 Hz gap come out as exactly 0, 99, 0, -99: with a
// double step sin(pi/2) * 100 would truncate to 100 and sin(pi) to a stray sign.
float angularStep(double hz) { return static_cast<float>(2.0 * kPi * hz / kFskSampleRate); }

std::array<std::uint16_t, 256> makeCrcTable()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = i;
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
        t[i] = static_cast<std::uint16_t>(r);
    }
    return t;
}

void checkText(std::size_t n, std::size_t S)
{
    // This test comes first because n - S below is unsigned and would wrap if S were larger.
    if (S > n)
        throw ProvisioningInputError("FSKWav: SSID length " + std::to_string(S) + " beyond the text");
    if (S > kMaxSsidBytes)
        throw ProvisioningInputError("FSKWav: SSID of " + std::to_string(S) + " bytes, at most 32");
    if (n - S > kMaxKeyBytes)
        throw ProvisioningInputError("FSKWav: key of " + std::to_string(n - S) + " bytes, at most 64");
}

void copySamples(std::span<std::int16_t> wave, std::size_t& pos, std::span<const std::int16_t> from)
{
    // The position is tested before the subtraction so that it cannot wrap. A refused copy leaves
    // both the wave and pos unchanged.
    if (pos > wave.size() || from.size() > wave.size() - pos)
        throw ProvisioningInputError("FSKWav: wave buffer too short");
    std::copy(from.begin(), from.end(), wave.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += from.size();
}

std::span<const std::int16_t> symbolOf(std::span<const std::int16_t> table, std::uint8_t s)
{
    // The full table is required even for a low symbol number.
    if (table.size() < kFskSymbolCount * kFskSymbolSamples || s >= kFskSymbolCount)
        throw ProvisioningInputError("FSKWav: symbol table too short");
    return table.subspan(std::size_t(s) * kFskSymbolSamples, kFskSymbolSamples);
}

}  // namespace

std::uint16_t fskWavCrc16(const std::uint8_t* data, std::size_t count)
{
    // Built on the first call and shared afterwards; the initialisation of a static local is
    // thread-safe.
    static const auto table = makeCrcTable();
    std::uint16_t crc = 0x0101;
    for (std::size_t i = 0; i < count; i++)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

void fskWavBuildTones(std::span<std::int16_t, kFskSymbolCount * kFskSymbolSamples> symbolTable,
                      std::span<std::int16_t, kFskGapSamples> gap)
{
    float step[6];
    for (int k = 0; k < 6; k++)
        step[k] = angularStep(kTones[k]);
    std::array<double, kFskSymbolSamples> window{};
    // Half a sine period as envelope: each symbol rises from 0 and falls back towards it, which
    // avoids clicks where it meets a gap.
    for (std::size_t i = 0; i < kFskSymbolSamples; i++)
        window[i] = std::sin(kPi * double(i) / double(kFskSymbolSamples));

    std::array<double, kFskSymbolSamples> x{};
    for (std::size_t s = 0; s < kFskSymbolCount; s++) {
        // Chords reach different heights, so each symbol is scaled by its own peak. All then reach
        // 29000, inside the 16-bit limit of 32767.
        double peak = 0;
        for (std::size_t i = 0; i < kFskSymbolSamples; i++) {
            double sum = 0;
            for (std::uint8_t tone : kChords[s])
                sum += std::sin(double(i) * double(step[tone]));
            x[i] = window[i] * sum;
            peak = std::max(peak, std::fabs(x[i]));
        }
        std::int16_t* out = symbolTable.data() + s * kFskSymbolSamples;
        for (std::size_t i = 0; i < kFskSymbolSamples; i++) {
            // The peak sample itself is exactly +-29000; x * 29000 / x may round just below.
            const double v = std::fabs(x[i]) == peak ? std::copysign(kSymbolPeak, x[i]) : x[i] * kSymbolPeak / peak;
            out[i] = static_cast<std::int16_t>(v);  // truncation toward zero
        }
    }
    const float gapStep = angularStep(kGapTone);
    for (std::size_t i = 0; i < kFskGapSamples; i++)
        gap[i] = static_cast<std::int16_t>(std::sin(double(i) * double(gapStep)) * kGapAmplitude);
}

std::vector<std::uint8_t> fskWavFrame(const std::uint8_t* text, std::size_t n)
{
    if (n > kFskMaxTextBytes)
        throw ProvisioningInputError("FSKWav: text of " + std::to_string(n) + " bytes, at most 96");
    std::vector<std::uint8_t> frame;
    frame.reserve(n + 4);
    // The length counts the whole frame, itself and the CRC included: 5 bytes of text give 9, sent
    // as 09 00.
    const auto len = static_cast<std::uint16_t>(n + 4);
    frame.push_back(std::uint8_t(len & 0xFF));
    frame.push_back(std::uint8_t(len >> 8));
    frame.insert(frame.end(), text, text + n);
    // Taken after the length and text are in place, since the CRC covers both.
    const std::uint16_t crc = fskWavCrc16(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    return frame;
}

std::vector<std::uint8_t> fskWavSymbols(std::span<const std::uint8_t> frame, std::size_t S)
{
    std::vector<std::uint8_t> out;
    out.reserve(frame.size() * 2 + 1);
    int previous = -1;    // the first nibble never counts as a repeat
    bool nextIsA = true;  // a run's repeats go 16, 17, 16, ...
    auto nibble = [&](std::uint8_t v) {
        // A repeated nibble gets a substitute symbol, so neighbouring symbols always differ: 3 3 3
        // 3 5 5 becomes 3 16 17 16 5 16.
        if (v == previous) {
            out.push_back(nextIsA ? kFskSymbolRepeatA : kFskSymbolRepeatB);
            nextIsA = !nextIsA;
        } else {
            out.push_back(v);
            nextIsA = true;
        }
        // Holds the nibble value, not the symbol sent, so a third equal nibble is still seen as a
        // repeat.
        previous = v;
    };
    for (std::size_t k = 0; k < frame.size(); k++) {
        // The 2 skips the length bytes, which puts the separator just after the SSID. With an
        // empty key it comes right before the CRC.
        if (k == S + 2)
            out.push_back(kFskSymbolStart);  // separator; does not break a run of equal nibbles
        nibble(frame[k] >> 4);
        nibble(frame[k] & 0x0F);
    }
    return out;
}

std::size_t fskWavPutSymbols(std::span<const std::uint8_t> frame, std::span<std::int16_t> wave, std::size_t pos,
                             std::span<const std::int16_t> symbolTable, std::span<const std::int16_t> gap,
                             std::size_t S)
{
    for (std::uint8_t s : fskWavSymbols(frame, S)) {
        copySamples(wave, pos, gap);
        copySamples(wave, pos, symbolOf(symbolTable, s));
    }
    // The closing gap separates the last frame symbol from whatever the caller writes next.
    copySamples(wave, pos, gap);
    return pos;
}

// Symbols: 12 lead-in, start, 2(n + 4) nibbles, separator and end make 2n + 23. Gaps: 12 in the
// lead-in, one before each of the 2n + 9 frame symbols and one after them make 2n + 22. A gap
// takes 256 bytes and a symbol 2048.
std::size_t fskWavLength(std::size_t n) { return (2 * n + 22) * 256 + (2 * n + 23) * 2048; }

std::vector<std::uint8_t> fskWavEncode(const std::uint8_t* text, std::size_t n, std::size_t S)
{
    checkText(n, S);
    const auto frame = fskWavFrame(text, n);
    // About 40 KB of samples, kept on the heap rather than the stack.
    auto table = std::make_unique<std::array<std::int16_t, kFskSymbolCount * kFskSymbolSamples>>();
    std::array<std::int16_t, kFskGapSamples> gap{};
    fskWavBuildTones(*table, gap);

    std::vector<std::int16_t> wave(fskWavLength(n) / 2, 0);
    std::size_t pos = 0;
    for (std::uint8_t s : kLeadIn) {
        copySamples(wave, pos, symbolOf(*table, s));
        copySamples(wave, pos, gap);
    }
    copySamples(wave, pos, symbolOf(*table, kFskSymbolStart));
    pos = fskWavPutSymbols(frame, wave, pos, *table, gap, S);
    copySamples(wave, pos, symbolOf(*table, kFskSymbolEnd));

    std::vector<std::uint8_t> bytes(wave.size() * 2);
    for (std::size_t i = 0; i < wave.size(); i++) {
        // The unsigned copy keeps the two's complement bits for splitting: -99 is 0xFF9D and goes
        // out as 9D FF.
        const auto v = static_cast<std::uint16_t>(wave[i]);
        bytes[2 * i] = std::uint8_t(v & 0xFF);
        bytes[2 * i + 1] = std::uint8_t(v >> 8);
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> FSKWav::generateWithSSID(std::string_view ssid,
                                                                  std::optional<std::string_view> password)
{
    if (ssid.empty() || !password)
        return std::nullopt;
    checkText(ssid.size() + password->size(), ssid.size());
    std::vector<std::uint8_t> text(ssid.begin(), ssid.end());
    text.insert(text.end(), password->begin(), password->end());
    auto wave = fskWavEncode(text.data(), text.size(), ssid.size());
    std::fill(text.begin(), text.end(), 0);
    return wave;
}

std::int32_t FSKWav::getTimeSSID(std::string_view ssid, std::optional<std::string_view> password)
{
    if (ssid.empty() || !password)
        return 0;
    checkText(ssid.size() + password->size(), ssid.size());
    // 16 samples of 2 bytes make 32 bytes a millisecond. For 13 bytes of text, 112640 / 32 = 3520
    // ms.
    return static_cast<std::int32_t>(fskWavLength(ssid.size() + password->size()) / 32);
}

}  // namespace tev
