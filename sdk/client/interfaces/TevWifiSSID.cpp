/*
 * Builds a network record from one dictionary entry, refusing unusable ones, and renders such a
 * record as text.
 */
#include "interfaces/TevWifiSSID.h"

#include <cstdio>

#include "plugins/TevDictionary.h"

std::shared_ptr<TevWifiSSID> TevWifiSSID::initWithDictionary(const tev::Value& dict) {
    if (!dict.is_object()) return nullptr;
    auto it = dict.find("ssid");
    if (it == dict.end() || !it->is_string()) return nullptr;
    long long rssi = tevGetIntegerFromDict(dict, "rssi", -1);
    if (rssi == -1) return nullptr;
    return std::make_shared<TevWifiSSID>(it->get<std::string>(), rssi);
}

std::string TevWifiSSID::description() const {
    // Only the fixed part and the pointer go through the buffer; the ssid is appended afterwards,
    // so its length cannot truncate anything.
    char head[64];
    std::snprintf(head, sizeof(head), "TevWifiSSID: <%p, ssid = \"", static_cast<const void*>(this));
    return std::string(head) + ssid_ + "\"\nrssi = \"" + std::to_string(rssi_) + "\">";
}
