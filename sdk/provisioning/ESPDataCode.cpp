/*
 * Packs one byte and its index into three lengths. The constructor splits the value and a CRC-8
 * into nibbles, getBytes pairs them with marker bytes, and getU16s turns the pairs into lengths.
 */
#include "ESPDataCode.h"

#include "ESP_ByteUtil.h"
#include "ESP_CRC8.h"
#include "provisioningError.h"

namespace tev {

ESPDataCode::ESPDataCode(std::uint8_t value, int index)
{
    if (index < 0 || index > INDEX_MAX)
        throw ProvisioningInputError("ESPDataCode: index " + std::to_string(index) + " > INDEX_MAX");
    const auto [dh, dl] = ESP_ByteUtil::splitUint8To2Bytes(value);
    ESP_CRC8 crc;
    crc.updateWithValue(value);
    // The index goes into the CRC too, so a value paired with the wrong index can be detected.
    crc.updateWithValue(index);
    const auto [ch, cl] = ESP_ByteUtil::splitUint8To2Bytes(crc.getValue());
    dataHigh_ = dh;
    dataLow_ = dl;
    crcHigh_ = ch;
    crcLow_ = cl;
    seqHeader_ = std::uint8_t(index);
}

std::array<std::uint8_t, 6> ESPDataCode::getBytes() const
{
    return {0x00, ESP_ByteUtil::combine2bytesToOneWithHigh(crcHigh_, dataHigh_), 0x01, seqHeader_, 0x00,
            ESP_ByteUtil::combine2bytesToOneWithHigh(crcLow_, dataLow_)};
}

std::array<std::uint16_t, 3> ESPDataCode::getU16s() const
{
    const auto b = getBytes();
    std::array<std::uint16_t, 3> out{};
    // The marker bytes keep the ranges apart: outer lengths lie in 40 to 295, middle ones in 296
    // to 423. Index 5 gives 256 + 5 + 40 = 301.
    for (std::size_t i = 0; i < 3; i++)
        out[i] = std::uint16_t(ESP_ByteUtil::combine2bytesToU16WithHigh(b[2 * i], b[2 * i + 1]) + kLengthOffset);
    return out;
}

std::string ESPDataCode::description() const
{
    return "ESPDataCode index " + std::to_string(seqHeader_) + " (value masked)";
}

}  // namespace tev
