/*
 * Runs an 8-bit CRC through a 256-entry table, carrying the result in value_ so that data may
 * arrive in pieces.
 */
#include "ESP_CRC8.h"

#include <array>

namespace tev {
namespace {

// Built at compile time: nothing to initialise, nothing to race on.
constexpr std::array<std::uint8_t, 256> makeTable()
{
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        unsigned r = unsigned(i);
        // Each pass shifts out one low bit and folds in 0x8C if it was set; entry 1 becomes 0x5E.
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? (r >> 1) ^ 0x8C : r >> 1;
        t[std::size_t(i)] = std::uint8_t(r);
    }
    return t;
}
constexpr auto kTable = makeTable();

}  // namespace

void ESP_CRC8::updateWithBuf(const std::uint8_t* buf, std::ptrdiff_t off, std::ptrdiff_t nbytes)
{
    for (std::ptrdiff_t i = 0; i < nbytes; i++)
        value_ = kTable[std::uint8_t(value_ ^ buf[off + i])];
}

void ESP_CRC8::updateWithValue(int value) { value_ = kTable[std::uint8_t(value_ ^ std::uint8_t(value & 0xFF))]; }

}  // namespace tev
