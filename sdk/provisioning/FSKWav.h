#pragma once
// The sound-wave code of FSK modules: SSID and key in one frame, played as chords of three
// of six tones (5000..6250 Hz), 16-bit little-endian mono PCM at 16 kHz.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tev {

inline constexpr int kFskSampleRate = 16000;
inline constexpr std::size_t kFskSymbolCount = 20;
inline constexpr std::size_t kFskSymbolSamples = 1024;  // 64 ms
inline constexpr std::size_t kFskGapSamples = 128;      // 8 ms
inline constexpr std::uint8_t kFskSymbolRepeatA = 16, kFskSymbolRepeatB = 17;
inline constexpr std::uint8_t kFskSymbolStart = 18, kFskSymbolEnd = 19;
// An SSID of at most 32 and a key of at most 64 bytes: Wi-Fi's own limits, and far below
// what the 16-bit length arithmetic of the frame could carry.
inline constexpr std::size_t kFskMaxTextBytes = 96;

// CRC-16/ARC table arithmetic (poly 0xA001 reflected) started from 0x0101.
std::uint16_t fskWavCrc16(const std::uint8_t* data, std::size_t count);

// Fills the 20 x 1024 symbol samples and the 128 gap samples (0, 99, 0, -99, ...).
void fskWavBuildTones(std::span<std::int16_t, kFskSymbolCount * kFskSymbolSamples> symbolTable,
                      std::span<std::int16_t, kFskGapSamples> gap);

// The frame: n + 4 (16-bit LE), the text, CRC-16 (LE) of the n + 2 bytes before it.
std::vector<std::uint8_t> fskWavFrame(const std::uint8_t* text, std::size_t n);

// The symbols that carry the frame (each sent after a gap): nibbles high first, repeats as
// 16/17 alternately, and the separator 18 before the frame byte at offset S + 2.
std::vector<std::uint8_t> fskWavSymbols(std::span<const std::uint8_t> frame, std::size_t S);

// Writes gap + symbol for each of fskWavSymbols(frame, S) from sample `pos` and returns the
// position after them. Refuses (ProvisioningInputError) to write past the wave.
std::size_t fskWavPutSymbols(std::span<const std::uint8_t> frame, std::span<std::int16_t> wave, std::size_t pos,
                             std::span<const std::int16_t> symbolTable, std::span<const std::int16_t> gap,
                             std::size_t S);

// Bytes of the wave for n bytes of text: (2n + 22) * 256 + (2n + 23) * 2048.
std::size_t fskWavLength(std::size_t n);

// The whole wave as S16LE bytes for the text (SSID then key) of n bytes, S of them SSID.
// Refuses S > 32, n - S > 64 or S > n (ProvisioningInputError).
std::vector<std::uint8_t> fskWavEncode(const std::uint8_t* text, std::size_t n, std::size_t S);

class FSKWav {
public:
    // The wave, or nothing for an empty SSID or a missing key (an empty key is allowed).
    // An SSID above 32 or a key above 64 bytes is refused (ProvisioningInputError).
    static std::optional<std::vector<std::uint8_t>> generateWithSSID(std::string_view ssid,
                                                                     std::optional<std::string_view> password);
    // Duration in ms of that wave; 0 for an empty SSID or a missing key.
    static std::int32_t getTimeSSID(std::string_view ssid, std::optional<std::string_view> password);
};

}  // namespace tev
