#pragma once
// One Wi-Fi network seen by a device in access-point mode.
#include <cstdint>
#include <memory>
#include <string>

#include "TevValue.h"

class TevWifiSSID {
public:
    // No object when "ssid" is not a text, or "rssi" is absent, not a number or exactly -1.
    static std::shared_ptr<TevWifiSSID> initWithDictionary(const tev::Value& dict);
    TevWifiSSID(std::string ssid, std::int64_t rssi) : ssid_(std::move(ssid)), rssi_(rssi) {}

    const std::string& ssid() const { return ssid_; }
    std::int64_t rssi() const { return rssi_; }
    const std::string& name() const { return ssid_; }
    std::string description() const;

private:
    std::string ssid_;
    std::int64_t rssi_;
};
