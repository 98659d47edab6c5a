/*
 * Builds the whole datum as a list of data codes and flattens it to bytes or lengths. The
 * constructor checks the sizes, computes the CRCs and adds the codes in index order, except for
 * the XOR check, which comes last and is moved into place. The getters only join what each code
 * yields.
 */
#include "ESPDatumCode.h"

#include "ESP_CRC8.h"
#include "ESP_NetUtil.h"
#include "provisioningError.h"

namespace tev {

ESPDatumCode::ESPDatumCode(std::string_view ssid, std::string_view apBssid, std::string_view apPwd,
                           const Bytes& inetAddrData, bool isSsidHidden)
{
    const Bytes ssidBytes = ESP_ByteUtil::getBytesByNSString(ssid);
    const Bytes pwdBytes = ESP_ByteUtil::getBytesByNSString(apPwd);
    const Bytes bssidBytes = ESP_NetUtil::parseBssid2bytes(apBssid);

    // The SSID counts here even when it is not sent. With a 4-byte address, an 8-byte password and
    // a 10-byte SSID the total is 27, while 17 codes are sent, or 27 for a hidden SSID.
    const std::size_t total = 5 + inetAddrData.size() + pwdBytes.size() + ssidBytes.size();
    if (total > 255)
        throw ProvisioningInputError("ESPDatumCode: total length " + std::to_string(total) + ", at most 255");
    const std::size_t codes = 5 + inetAddrData.size() + pwdBytes.size() + (isSsidHidden ? ssidBytes.size() : 0);
    if (codes > std::size_t(ESPDataCode::INDEX_MAX) + 1)
        throw ProvisioningInputError("ESPDatumCode: " + std::to_string(codes) + " data codes, index > INDEX_MAX");

    ESP_CRC8 crc;
    crc.updateWithBuf(ssidBytes.data(), std::ptrdiff_t(ssidBytes.size()));
    const std::uint8_t ssidCrc = crc.getValue();
    // Without the reset the BSSID's CRC would continue from the SSID's.
    crc.reset();
    crc.updateWithBuf(bssidBytes.data(), std::ptrdiff_t(bssidBytes.size()));
    const std::uint8_t bssidCrc = crc.getValue();

    const auto totalLen = std::uint8_t(total);
    const auto pwdLen = std::uint8_t(pwdBytes.size());
    dataCodes_.reserve(codes);
    dataCodes_.emplace_back(totalLen, 0);
    dataCodes_.emplace_back(pwdLen, 1);
    dataCodes_.emplace_back(ssidCrc, 2);
    dataCodes_.emplace_back(bssidCrc, 3);

    std::uint8_t x = totalLen ^ pwdLen ^ ssidCrc ^ bssidCrc;
    // Index 4 is kept free for the XOR check, which is not known until every byte has been folded
    // in.
    int index = 5;
    for (std::uint8_t b : inetAddrData) {
        x ^= b;
        dataCodes_.emplace_back(b, index++);
    }
    for (std::uint8_t b : pwdBytes) {
        x ^= b;
        dataCodes_.emplace_back(b, index++);
    }
    for (std::uint8_t b : ssidBytes) {
        // The check covers the SSID in both modes, although its codes are added only for a hidden
        // one.
        x ^= b;
        if (isSsidHidden)
            dataCodes_.emplace_back(b, index++);
    }
    // Puts the check between the four header codes and the address, so that position and index
    // agree throughout the list.
    dataCodes_.insert(dataCodes_.begin() + 4, ESPDataCode(x, 4));
}

Bytes ESPDatumCode::getBytes() const
{
    Bytes out;
    out.reserve(dataCodes_.size() * 6);
    for (const auto& dc : dataCodes_) {
        const auto b = dc.getBytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<std::uint16_t> ESPDatumCode::getU16s() const
{
    std::vector<std::uint16_t> out;
    out.reserve(dataCodes_.size() * 3);
    for (const auto& dc : dataCodes_) {
        const auto u = dc.getU16s();
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::string ESPDatumCode::description() const
{
    return "ESPDatumCode of " + std::to_string(dataCodes_.size()) + " data codes (bytes masked)";
}

}  // namespace tev
