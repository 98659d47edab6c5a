/*
 * Turns the SSID, key and address data into ready-to-send datagram bodies, guide codes in one list
 * and data codes in another, keeping code order because the task sends by position in them.
 */
#include "PulsecastGenerator.h"

#include "ESPDatumCode.h"
#include "ESPGuideCode.h"

namespace tev {

PulsecastGenerator::PulsecastGenerator(std::string_view ssid, std::string_view apBssid, std::string_view apPassword,
                                       const Bytes& inetAddrData, bool isSsidHidden)
{
    for (std::uint16_t n : ESPGuideCode().getU16s())
        gcBytes2_.push_back(ESP_ByteUtil::genSpecBytesWithU16(n));
    const ESPDatumCode datum(ssid, apBssid, apPassword, inetAddrData, isSsidHidden);
    for (std::uint16_t n : datum.getU16s())
        dcBytes2_.push_back(ESP_ByteUtil::genSpecBytesWithU16(n));
}

}  // namespace tev
