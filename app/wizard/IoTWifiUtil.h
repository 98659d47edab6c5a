#pragma once
// The phone's current Wi-Fi network, and the Wi-Fi passwords the wizard remembers per
// SSID in the secure store.
#include <optional>
#include <string>

#include "net/wifi.h"

class IoTWifiUtil {
public:
    // The first non-empty network record of the Wi-Fi interfaces, or nothing.
    static std::optional<tev::net::NetworkInfo> SSIDInfo();
    // The current "SSID", or an empty text.
    static std::string currentSSID();
    // Whether the current SSID starts with `prefix` (letter case included).
    static bool isSoftAPMode(const std::string& prefix);
    static bool isConnectedWifi();

    // The last password confirmed for `ssid` (absent when none was).
    static std::optional<std::string> rememberedPassword(const std::string& ssid);
    static void rememberPassword(const std::string& ssid, const std::string& password);
};

// Module access points are named with this prefix.
inline constexpr const char* kIoTSoftAPPrefix = "ZRN-Nuvant";
