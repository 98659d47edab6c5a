#pragma once
// DriftsetLengthCode: SSID and key of a BL module's network in the lengths of zero-filled
// UDP datagrams, three bits per datagram; and DriftsetAck, the module's answer. Pure.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tev {

inline constexpr std::size_t kDriftsetFieldMax = 32;
inline constexpr std::uint16_t kDriftsetPort = 15000;
inline constexpr std::uint16_t kDriftsetLocalPort = 15001;
inline constexpr const char* kDriftsetGroup = "224.0.0.251";
inline constexpr const char* kDriftsetGroup6 = "FF02::FB";
inline constexpr std::size_t kDriftsetAckMin = 48;

// N, checksum, SSID, 0 unless 32 bytes, key, 0 unless 32 bytes. SSID and key are cut to
// 32 bytes (the engine's input block holds no more).
std::vector<std::uint8_t> driftsetMessage(std::string_view ssid, std::string_view key);
// Group g of the message's bits (LSB first) as 3-bit value + 50 + 8g, ceil(8N/3) groups.
std::vector<std::uint16_t> driftsetGroupLengths(const std::vector<std::uint8_t>& message);
// The preamble before every pass.
inline constexpr std::uint16_t kDriftsetPreamble[4] = {5, 25, 5, 25};

// A DriftsetAck: at least 48 bytes, LE word at 34 is 0 and at 38 is 14.
bool isDriftsetAck(const std::uint8_t* data, std::size_t len);

}  // namespace tev
