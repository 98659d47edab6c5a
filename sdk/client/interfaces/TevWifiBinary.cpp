/*
 * Turns Base64 text into bytes and back, working in groups of four characters to three bytes
 * through one 24-bit number. Neither direction keeps state between calls. Both answer empty input
 * with nothing, and decode gives up at the first bad group rather than returning the bytes read so
 * far.
 */
#include "interfaces/TevWifiBinary.h"

#include "interfaces/TevDeviceSupport.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: the two must keep the same order, or encoded text would decode to other
// bytes. '=' also gives -1, so padding has to be recognised before this is asked.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<TevWifiBinary::Bytes> TevWifiBinary::decode(const std::string& text) {
    TEV_CLIENT_LOG_TRACE("decode start: %s", text.c_str());
    const std::size_t n = text.size();
    if (n == 0 || n % 4 != 0) {
        TEV_CLIENT_LOG_TRACE("decode end: length %zu", n);
        return std::nullopt;
    }
    Bytes out;
    out.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int a = valueOf(text[i]), b = valueOf(text[i + 1]);
        // A padded place counts as six zero bits. "TQ==" gives a = 19 and b = 16, so v is 0x4D0000
        // and only the byte 0x4D is kept. '=' in the first two places is not looked for here and
        // is refused as -1.
        bool pad3 = text[i + 2] == '=', pad4 = text[i + 3] == '=';
        int c = pad3 ? 0 : valueOf(text[i + 2]);
        int d = pad4 ? 0 : valueOf(text[i + 3]);
        // A stray character used to decode as 63 and gave wrong bytes; refuse it instead.
        if (a < 0 || b < 0 || c < 0 || d < 0 || (pad3 && !pad4) || ((pad3 || pad4) && !last)) {
            TEV_CLIENT_LOG_TRACE("decode end: not Base64 at %zu", i);
            return std::nullopt;
        }
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (!pad3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (!pad4) out.push_back(static_cast<std::uint8_t>(v));
    }
    TEV_CLIENT_LOG_TRACE("decode end: %zu bytes", out.size());
    return out;
}

std::optional<std::string> TevWifiBinary::encode(const Bytes& data) {
    TEV_CLIENT_LOG_TRACE("encode start: %zu bytes", data.size());
    if (data.empty()) return std::nullopt;
    std::string out;
    // Rounded up to whole groups: four bytes need eight characters.
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::size_t left = data.size() - i;
        // Bytes absent from the last group stay zero in v. 0x4D 0x61 gives 0x4D6100, written as
        // "TWE=".
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (left > 1) v |= std::uint32_t(data[i + 1]) << 8;
        if (left > 2) v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[v & 63] : '=';
    }
    TEV_CLIENT_LOG_TRACE("encode end: %s", out.c_str());
    return out;
}
