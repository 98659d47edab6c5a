/*
 * Splits the guide lengths into byte pairs, high byte first, so 515 becomes 2 and 3, and gives
 * them as hex text for the description.
 */
#include "ESPGuideCode.h"

#include "ESP_ByteUtil.h"

namespace tev {

std::array<std::uint8_t, 8> ESPGuideCode::getBytes() const
{
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < kGuide.size(); i++) {
        out[2 * i] = std::uint8_t(kGuide[i] >> 8);
        out[2 * i + 1] = std::uint8_t(kGuide[i] & 0xFF);
    }
    return out;
}

std::string ESPGuideCode::description() const
{
    const auto b = getBytes();
    return ESP_ByteUtil::getHexStringByData(b.data(), b.size());
}

}  // namespace tev
