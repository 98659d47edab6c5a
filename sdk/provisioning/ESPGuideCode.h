#pragma once
// The guide: four lengths a module locks on to before the datum.
#include <array>
#include <cstdint>
#include <string>

namespace tev {

class ESPGuideCode {
public:
    static constexpr std::array<std::uint16_t, 4> kGuide = {515, 514, 513, 512};
    std::array<std::uint16_t, 4> getU16s() const { return kGuide; }
    // The lengths as big-endian byte pairs.
    std::array<std::uint8_t, 8> getBytes() const;
    std::string description() const;
};

}  // namespace tev
