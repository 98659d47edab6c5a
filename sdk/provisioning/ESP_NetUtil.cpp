/*
 * Classifies dotted IPv4 texts and converts addresses, ports and BSSIDs between text and raw
 * bytes. Text input is cut by split and each part is read as a decimal or hex number, of which the
 * low 8 bits are kept. Wrongly sized input yields an empty result, while a byte range outside its
 * data throws.
 */
#include "ESP_NetUtil.h"

#include "provisioningError.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <vector>

namespace tev {
namespace {

// Empty parts are kept, so the result has one part more than there are separators, and an empty
// text gives one empty part. The parts are views and must not outlive the text.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The platform's intValue: blanks, optional sign, digits; saturating; 0 when no number.
int intValue(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++) {
        v = v * 10 + (s[i] - '0');
        // Clamping at INT_MAX + 1 rather than INT_MAX keeps the magnitude of INT_MIN representable
        // until the sign is applied.
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg)
        return v > INT_MAX ? INT_MIN : -static_cast<int>(v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

bool ESP_NetUtil::isIPv4Addr(std::string_view text) { return split(text, '.').size() == 4; }

bool ESP_NetUtil::isIPv4PrivateAddr(std::optional<std::string_view> text)
{
    if (!text)
        return false;
    const auto parts = split(*text, '.');
    if (parts.size() < 2)
        return false;
    // Parts wrap at 256 before the test, so 266 counts as 10.
    const int a = intValue(parts[0]) % 256, b = intValue(parts[1]) % 256;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

Bytes ESP_NetUtil::getLocalInetAddress4ByAddr(std::string_view text)
{
    const auto parts = split(text, '.');
    if (parts.size() != 4)
        return {};
    Bytes out;
    for (auto p : parts)
        out.push_back(static_cast<std::uint8_t>(intValue(p)));
    return out;
}

Bytes ESP_NetUtil::getLocalInetAddress6ByPort(std::uint16_t port)
{
    return {std::uint8_t(port >> 8), std::uint8_t(port & 0xFF), 0xFF, 0xFF};
}

Bytes ESP_NetUtil::parseInetAddrByData(const Bytes& data, std::size_t offset, std::size_t count)
{
    // Subtracting after the offset test avoids offset + count, which could wrap for large values.
    if (offset > data.size() || count > data.size() - offset)
        throw ProvisioningInputError("parseInetAddrByData: range outside the data");
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

std::optional<std::string> ESP_NetUtil::descriptionInetAddr4ByData(const Bytes& data)
{
    if (data.size() != 4)
        return std::nullopt;
    char buf[20];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", data[0], data[1], data[2], data[3]);
    return std::string(buf);
}

std::optional<std::string> ESP_NetUtil::descriptionInetAddr6ByData(const Bytes& data)
{
    if (data.size() != 16)
        return std::nullopt;
    std::string out;
    char buf[8];
    // Eight groups of four digits, with zeros written out and no "::" shortening, so the text has
    // 39 characters.
    for (std::size_t i = 0; i < 16; i += 2) {
        std::snprintf(buf, sizeof buf, "%s%02x%02x", i ? ":" : "", data[i], data[i + 1]);
        out += buf;
    }
    return out;
}

Bytes ESP_NetUtil::parseBssid2bytes(std::string_view bssid)
{
    // Without this, split would return one empty part and the result would be a single zero byte.
    if (bssid.empty())
        return {};
    Bytes out;
    for (auto part : split(bssid, ':'))
        out.push_back(static_cast<std::uint8_t>(ESP_ByteUtil::intFromHexString(part) & 0xFF));
    return out;
}

}  // namespace tev
