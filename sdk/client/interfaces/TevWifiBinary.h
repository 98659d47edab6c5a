#pragma once
// Conversion between raw bytes and standard Base64 text (RFC 4648 alphabet, "=" padding),
// the form binary data points take on the channel.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TevWifiBinary {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Nothing when the text is not Base64: a length that is not a positive multiple of 4, a
    // character outside the alphabet, or padding anywhere but at the end.
    static std::optional<Bytes> decode(const std::string& text);
    // Nothing for no bytes.
    static std::optional<std::string> encode(const Bytes& data);
};
