/*
 * Computes any datagram of the cycle directly from its position, without state between calls.
 * glidewireV2At is the core: it sorts the position into sync, lengths, credentials, info length or
 * info and fills in the address and payload length. glidewireV2Cycle calls it for each position,
 * and glidewireV2Host turns the octets into text. Sizes are checked before they are narrowed to
 * one octet.
 */
#include "GlidewireV2Code.h"

#include <cstdio>

#include "provisioningError.h"

namespace tev {

namespace {

// Byte i of SSID-then-password; 0 past the end (the pad of an odd count).
std::uint8_t joined(std::string_view ssid, std::string_view password, std::size_t i) {
    // SSID "abc" and password "de" are read as ab, cd, e0: a pair may straddle the border between
    // the two.
    if (i < ssid.size()) return static_cast<std::uint8_t>(ssid[i]);
    i -= ssid.size();
    return i < password.size() ? static_cast<std::uint8_t>(password[i]) : 0;
}

std::uint8_t at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0; }

void set(GlidewireV2Datagram& d, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t e, std::uint32_t len) {
    d.octets[0] = a;
    d.octets[1] = b;
    d.octets[2] = c;
    d.octets[3] = e;
    d.length = len;
}

}  // namespace

std::size_t glidewireV2CycleLength(std::size_t ssidLen, std::size_t passwordLen, std::size_t infoLen) {
    // Seven datagrams are fixed: five sync, one with S and P, one with I. Adding 1 before halving
    // gives an odd byte its own datagram.
    return 7 + (ssidLen + passwordLen + 1) / 2 + (infoLen + 1) / 2;
}

bool glidewireV2At(std::string_view ssid, std::string_view password, std::string_view info, std::size_t k,
                   GlidewireV2Datagram& out) {
    if (ssid.size() > kGlidewireV2MaxField || password.size() > kGlidewireV2MaxField ||
        info.size() > kGlidewireV2MaxField) {
        return false;
    }
    const std::size_t kc = (ssid.size() + password.size() + 1) / 2;
    const std::size_t n = glidewireV2CycleLength(ssid.size(), password.size(), info.size());
    if (k >= n) return false;
    if (k < 5) {
        set(out, 239, 118, 0, 0, 20);
    } else if (k == 5) {
        set(out, 239, 126, static_cast<std::uint8_t>(ssid.size()), static_cast<std::uint8_t>(password.size()), 20);
    } else if (k < 6 + kc) {
        // With 5 credential bytes kc is 3, so k = 6, 7, 8 carry them in lengths 21, 22, 23 and k =
        // 9 carries the info length.
        std::size_t j = k - 6;
        set(out, 239, 126, joined(ssid, password, 2 * j), joined(ssid, password, 2 * j + 1),
            static_cast<std::uint32_t>(k + 15));
    } else if (k == 6 + kc) {
        set(out, 239, 126, static_cast<std::uint8_t>(info.size()), 0, static_cast<std::uint32_t>(k + 15));
    } else {
        std::size_t j = k - 7 - kc;
        set(out, 239, 126, at(info, 2 * j), at(info, 2 * j + 1), static_cast<std::uint32_t>(k + 15));
    }
    return true;
}

int glidewireV2Host(const GlidewireV2Datagram& d, char* buf, std::size_t size) {
    return std::snprintf(buf, size, "%u.%u.%u.%u", d.octets[0], d.octets[1], d.octets[2], d.octets[3]);
}

std::string glidewireV2Host(const GlidewireV2Datagram& d) {
    // Fits the longest address, 15 characters, and the terminating zero.
    char buf[16];
    glidewireV2Host(d, buf, sizeof(buf));
    return buf;
}

std::vector<GlidewireV2Datagram> glidewireV2Cycle(std::string_view ssid, std::string_view password,
                                                  std::string_view info) {
    if (ssid.size() > kGlidewireV2MaxField || password.size() > kGlidewireV2MaxField ||
        info.size() > kGlidewireV2MaxField) {
        throw ProvisioningInputError("GlidewireV2: SSID, password and info must each be at most 255 bytes");
    }
    const std::size_t n = glidewireV2CycleLength(ssid.size(), password.size(), info.size());
    std::vector<GlidewireV2Datagram> out(n);
    // The result needs no test: the sizes were checked above and k stays below n.
    for (std::size_t k = 0; k < n; ++k) glidewireV2At(ssid, password, info, k, out[k]);
    return out;
}

}  // namespace tev
