#pragma once
// GlidewireV2, the multicast-address code of one-step provisioning for MXCHIP modules: SSID,
// password and info ride two bytes at a time in the last two octets of the group address;
// the zero payload's length numbers the datagrams. Pure: addresses and lengths out, no
// sockets, so the daemon's sender and the phone-side engine share one definition.
//
//   k = 0..4          239.118.0.0              length 20
//   k = 5             239.126.S.P              length 20
//   k = 6+j           239.126.c[2j].c[2j+1]    length 21+j   (c = SSID bytes then password bytes)
//   k = 6+Kc          239.126.I.0              length 21+Kc
//   k = 7+Kc+j        239.126.u[2j].u[2j+1]    length 22+Kc+j (u = info bytes)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tev {

inline constexpr std::uint16_t kGlidewireV2Port = 65523;
// Each of S, P and I rides in one octet.
inline constexpr std::size_t kGlidewireV2MaxField = 255;

struct GlidewireV2Datagram {
    std::uint8_t octets[4];
    std::uint32_t length;  // payload bytes, all zero
};

// N = 7 + ceil((S + P) / 2) + ceil(I / 2).
std::size_t glidewireV2CycleLength(std::size_t ssidLen, std::size_t passwordLen, std::size_t infoLen);

// The datagram at position k of the cycle. False (out untouched) when k is outside the cycle
// or a length exceeds kGlidewireV2MaxField. Allocates nothing, so a sender may call it per datagram.
bool glidewireV2At(std::string_view ssid, std::string_view password, std::string_view info, std::size_t k,
                   GlidewireV2Datagram& out);

// Dotted-decimal text of the group address ("239.126.97.98").
std::string glidewireV2Host(const GlidewireV2Datagram& d);
// The same into a caller's buffer (at least 16 bytes); the number of characters written.
int glidewireV2Host(const GlidewireV2Datagram& d, char* buf, std::size_t size);

// One whole cycle in position order. Refuses a length over kGlidewireV2MaxField with
// ProvisioningInputError.
std::vector<GlidewireV2Datagram> glidewireV2Cycle(std::string_view ssid, std::string_view password,
                                                  std::string_view info);

}  // namespace tev
