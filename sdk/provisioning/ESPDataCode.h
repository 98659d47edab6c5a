#pragma once
// One byte of the datum with its index: value and CRC-8 nibbles in three lengths.
#include <array>
#include <cstdint>
#include <string>

namespace tev {

class ESPDataCode {
public:
    static constexpr int INDEX_MAX = 127;
    static constexpr std::uint16_t kLengthOffset = 40;

    // An index above 127 would push the middle length into the guide's band (296 + index
    // reaches 512): refused with ProvisioningInputError.
    ESPDataCode(std::uint8_t value, int index);

    // 0x00, crcHigh<<4 | dataHigh, 0x01, index, 0x00, crcLow<<4 | dataLow
    std::array<std::uint8_t, 6> getBytes() const;
    // Each byte pair of getBytes, high byte first, plus 40.
    std::array<std::uint16_t, 3> getU16s() const;
    // Only the index: the value may be a key byte, and the CRC would give it away.
    std::string description() const;

private:
    std::uint8_t dataHigh_, dataLow_, crcHigh_, crcLow_, seqHeader_;
};

}  // namespace tev
