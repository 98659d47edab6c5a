/*
 * Turns SSID, password and info into an ordered list of datagram lengths. Three sync lengths come
 * first, then the counts, the text bytes and a 16-bit sum, each byte as one value.
 * prepareGlidewirePlus passes every value through both insert functions, so a block index follows
 * each fourth value. The list is built locally and moved into place at the end.
 */
#include "GlidewirePlus.h"

#include "provisioningError.h"

#include <string>

namespace tev {

void insertGlidewirePlusData(GlidewirePlusList& list, std::uint64_t length, float delay)
{
    list.push_back({length, delay, false});
}

void insertGlidewirePlusBlockIndex(GlidewirePlusList& list, std::uint32_t& blockCounter, std::uint32_t seqNo,
                                   float delay, float blockDelay)
{
    if (seqNo % 4 != 3)
        return;
    blockCounter++;
    if (!list.empty())
        list.back().delay = blockDelay;
    list.push_back({1280u + blockCounter, delay, true});
}

void GlidewirePlusCode::prepareGlidewirePlus(std::string_view ssid, std::string_view password, std::string_view info)
{
    const std::size_t S = ssid.size(), P = password.size(), I = info.size();
    // The 5 extra values are M, S, P and the two sum bytes.
    const std::size_t M = S + P + I + 5;
    if (M > 255)
        throw ProvisioningInputError("GlidewirePlus: SSID, password and info of " + std::to_string(S + P + I) +
                                     " bytes, at most 250 in all");

    const float perByte = delayPerByte_, perBlock = delayPerBlock_;
    GlidewirePlusList list;
    list.reserve(3 + M + M / 4);
    std::uint32_t block = 0;
    std::uint32_t q = 0;
    // The position picks one of four length bands: byte 65 gives 321 at q = 0 and 1089 at q = 3,
    // after which block index 1281 is appended.
    auto value = [&](std::uint8_t v) {
        insertGlidewirePlusData(list, v + 256u * (1 + q % 4), perByte);
        insertGlidewirePlusBlockIndex(list, block, q, perByte, perBlock);
        q++;
    };

    for (std::uint64_t sync : {1450, 1451, 1452})
        insertGlidewirePlusData(list, sync, perByte);
    value(std::uint8_t(M));
    value(std::uint8_t(S));
    value(std::uint8_t(P));
    std::uint16_t sum = std::uint16_t(M + S + P);
    for (std::string_view part : {ssid, password, info})
        for (char ch : part) {
            const auto b = static_cast<std::uint8_t>(ch);
            value(b);
            sum = std::uint16_t(sum + b);
        }
    value(std::uint8_t(sum >> 8));
    value(std::uint8_t(sum & 0xFF));
    list_ = std::move(list);
}

}  // namespace tev
