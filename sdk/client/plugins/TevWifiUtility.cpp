/*
 * Looks up the current network's name and BSSID and recognises carrier hotspots.
 */
#include "plugins/TevWifiUtility.h"

#include <cstring>

#include "net/wifi.h"

std::optional<std::string> tevGetCurrentSSID() { return tev::net::currentNetworkValue("SSID"); }

std::optional<std::string> tevGetCurrentBSSID() { return tev::net::currentNetworkValue("BSSID"); }

bool tevIsCarrierSSID(const char* ssid) {
    // Must precede strcmp, which cannot take null. Matching is exact, so "cmcc" is no carrier.
    if (ssid == nullptr) return true;
    return std::strcmp(ssid, "CMCC") == 0 || std::strcmp(ssid, "ChinaNet") == 0 ||
           std::strcmp(ssid, "ChinaUnicom") == 0;
}
