#pragma once
// Byte helpers of the packet-length engine: nibbles, datagram bodies, UTF-8 bytes, hex texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tev {

using Bytes = std::vector<std::uint8_t>;

class ESP_ByteUtil {
public:
    // {high nibble, low nibble}
    static std::pair<std::uint8_t, std::uint8_t> splitUint8To2Bytes(std::uint8_t value);
    static std::uint8_t combine2bytesToOneWithHigh(std::uint8_t high, std::uint8_t low);
    static std::uint16_t combine2bytesToU16WithHigh(std::uint8_t high, std::uint8_t low);
    // A datagram body whose value is its length: n bytes of ASCII "1".
    static Bytes genSpecBytesWithU16(std::uint16_t n);
    static Bytes genSpecBytesWithU8(std::uint8_t n);
    static Bytes getBytesByNSString(std::string_view text);
    // Each byte as "0x%.2x " (a space after every byte).
    static std::string getHexStringByData(const Bytes& data);
    static std::string getHexStringByData(const std::uint8_t* data, std::size_t len);
    // Lowercase hex, two digits a byte, no separators.
    static std::string parseBssid(const std::uint8_t* bytes, std::size_t offset, std::size_t count);
    static std::string parseBssid(const std::uint8_t* bytes, std::size_t len);
    // The hex number at the start of the text (after blanks, an optional 0x); 0 when none.
    // Saturates at 0xFFFFFFFF like the platform's hex scanner.
    static std::uint32_t intFromHexString(std::string_view text);
    static std::int8_t convertUint8toByte(std::uint8_t v) { return static_cast<std::int8_t>(v); }
    static std::uint8_t convertByte2Uint8(std::int8_t b) { return static_cast<std::uint8_t>(b); }
    static std::string convertByte2HexString(std::uint8_t b);
};

}  // namespace tev
