#pragma once
// The phone's current Wi-Fi network, as onboarding, its result and status detection need it.
#include <optional>
#include <string>

std::optional<std::string> tevGetCurrentSSID();
std::optional<std::string> tevGetCurrentBSSID();
// True for no SSID and for the carriers' public hotspots "CMCC", "ChinaNet", "ChinaUnicom".
bool tevIsCarrierSSID(const char* ssid);
