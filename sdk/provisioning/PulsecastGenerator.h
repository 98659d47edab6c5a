#pragma once
// The datagram bodies of one Pulsecast run, built once before sending: four guide bodies
// and three bodies per data code, each body n bytes of "1" for the value n.
#include "ESP_ByteUtil.h"

#include <string_view>
#include <vector>

namespace tev {

class PulsecastGenerator {
public:
    PulsecastGenerator(std::string_view ssid, std::string_view apBssid, std::string_view apPassword,
                       const Bytes& inetAddrData, bool isSsidHidden);
    const std::vector<Bytes>& getGCBytes2() const { return gcBytes2_; }
    const std::vector<Bytes>& getDCBytes2() const { return dcBytes2_; }

private:
    std::vector<Bytes> gcBytes2_;
    std::vector<Bytes> dcBytes2_;
};

}  // namespace tev
