#pragma once
// Reference arithmetic of the sound-wave frame for tests, written from the format and not
// from the encoder.
#include <cstdint>
#include <vector>

namespace tev::test {

// Bitwise CRC-16/ARC with the 0x0101 start, independent of the encoder's table.
inline std::uint16_t crc16Bitwise(const std::vector<std::uint8_t>& data)
{
    std::uint16_t c = 0x0101;
    for (std::uint8_t b : data) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? std::uint16_t((c >> 1) ^ 0xA001) : std::uint16_t(c >> 1);
    }
    return c;
}

}  // namespace tev::test
