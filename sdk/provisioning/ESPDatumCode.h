#pragma once
// The datum: total length, password length, SSID and BSSID CRCs, an XOR check, the phone's
// address, the password and (hidden-SSID mode) the SSID, one data code per byte.
#include "ESPDataCode.h"
#include "ESP_ByteUtil.h"

#include <string>
#include <string_view>
#include <vector>

namespace tev {

class ESPDatumCode {
public:
    // Lengths are UTF-8 byte counts. Refused (ProvisioningInputError) when the total length
    // 5 + address + password + SSID no longer fits its byte, or a data-code index would
    // reach 128: the module could not tell such a datum from the guide.
    ESPDatumCode(std::string_view ssid, std::string_view apBssid, std::string_view apPwd, const Bytes& inetAddrData,
                 bool isSsidHidden);

    const std::vector<ESPDataCode>& dataCodes() const { return dataCodes_; }
    Bytes getBytes() const;
    std::vector<std::uint16_t> getU16s() const;
    // The bytes carry the password: only the shape is described.
    std::string description() const;

private:
    std::vector<ESPDataCode> dataCodes_;
};

}  // namespace tev
