#pragma once
// A sub-device list as one line of text, "subdid:subProductKey:netStatus" per sub-device.
#include <string>

#include "interfaces/TevWifiCentralControlDevice.h"

inline std::string tevSubDeviceLine(const TevWifiSubDeviceList& list) {
    std::string out;
    for (const auto& s : list) {
        out += (out.empty() ? "" : " ") + s->subDid() + ":" + s->subProductKey() + ":" + std::to_string(s->netStatus());
    }
    return out;
}
