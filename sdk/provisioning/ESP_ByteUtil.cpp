/*
 * Turns bytes into nibbles, 16-bit values, filler bodies and hex text, and reads hex text back
 * into a number. The functions are independent and keep no state between calls; the shorter
 * overloads forward to the ones taking a pointer and a length. Hex output is built byte by byte
 * through a small stack buffer.
 */
#include "ESP_ByteUtil.h"

#include <cctype>
#include <cstdio>

namespace tev {

std::pair<std::uint8_t, std::uint8_t> ESP_ByteUtil::splitUint8To2Bytes(std::uint8_t value)
{
    return {std::uint8_t(value >> 4), std::uint8_t(value & 0x0F)};
}

std::uint8_t ESP_ByteUtil::combine2bytesToOneWithHigh(std::uint8_t high, std::uint8_t low)
{
    // The low part is ORed in unmasked, so it must stay within 0..15 to leave the high nibble
    // intact: 0xA and 0x5 give 0xA5.
    return std::uint8_t((high << 4) | low);
}

std::uint16_t ESP_ByteUtil::combine2bytesToU16WithHigh(std::uint8_t high, std::uint8_t low)
{
    return std::uint16_t((high << 8) | low);
}

Bytes ESP_ByteUtil::genSpecBytesWithU16(std::uint16_t n) { return Bytes(n, 0x31); }

Bytes ESP_ByteUtil::genSpecBytesWithU8(std::uint8_t n) { return Bytes(n, 0x31); }

Bytes ESP_ByteUtil::getBytesByNSString(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ESP_ByteUtil::getHexStringByData(const std::uint8_t* data, std::size_t len)
{
    std::string out;
    // Five characters a byte, as in "0x1f ".
    out.reserve(len * 5);
    char buf[8];
    for (std::size_t i = 0; i < len; i++) {
        std::snprintf(buf, sizeof buf, "0x%.2x ", data[i]);
        out += buf;
    }
    return out;
}

std::string ESP_ByteUtil::getHexStringByData(const Bytes& data) { return getHexStringByData(data.data(), data.size()); }

std::string ESP_ByteUtil::parseBssid(const std::uint8_t* bytes, std::size_t offset, std::size_t count)
{
    std::string out;
    char buf[4];
    for (std::size_t i = offset; i < offset + count; i++) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

std::string ESP_ByteUtil::parseBssid(const std::uint8_t* bytes, std::size_t len) { return parseBssid(bytes, 0, len); }

std::uint32_t ESP_ByteUtil::intFromHexString(std::string_view text)
{
    auto hex = [&](std::size_t k) { return k < text.size() && std::isxdigit(static_cast<unsigned char>(text[k])); };
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        i++;
    // The prefix is skipped only when a hex digit follows it; "0xg" is read as the digit 0 and
    // stops at the x.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hex(i + 2))
        i += 2;
    std::uint64_t v = 0;
    for (; hex(i); i++) {
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        // v is at most 0x100000000 here, so multiplying by 16 cannot overflow 64 bits.
        v = v * 16 + std::uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
        if (v > 0xFFFFFFFFu)
            v = 0x100000000u;  // saturated; further digits keep it there
    }
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(v);
}

std::string ESP_ByteUtil::convertByte2HexString(std::uint8_t b)
{
    char buf[4];
    // Without padding: 0x0A gives "a", where parseBssid gives "0a".
    std::snprintf(buf, sizeof buf, "%x", b);
    return buf;
}

}  // namespace tev
