#pragma once
// Input errors of the provisioning codes. Every code has bounds its wire format implies
// (a length in one byte, an index below 128, a fixed buffer); input beyond them is refused
// with this error instead of being cut or written past a buffer.
#include <cstddef>
#include <stdexcept>
#include <string>

namespace tev {

class ProvisioningInputError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Wi-Fi's own limits: an SSID is at most 32 octets, a WPA key at most 64 characters
// (63 of passphrase or 64 hex digits). Every code fits these.
inline constexpr std::size_t kMaxSsidBytes = 32;
inline constexpr std::size_t kMaxKeyBytes = 64;

}  // namespace tev
