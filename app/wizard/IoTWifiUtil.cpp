/*
 * Reads the current network's name through the Wi-Fi info provider and keeps passwords in the
 * secure store by SSID. No record and a record without "SSID" both give an empty name, which
 * isConnectedWifi takes as not connected.
 */
#include "wizard/IoTWifiUtil.h"

#include "model/IoTLog.h"
#include "store/SecureStore.h"

namespace {
// The secure store's service for Wi-Fi passwords; the account is the SSID.
constexpr const char* kWifiPasswordService = "IoTProcessModule.WiFi";
}  // namespace

std::optional<tev::net::NetworkInfo> IoTWifiUtil::SSIDInfo() {
    auto provider = tev::net::wifiInfoProvider();
    for (const auto& name : provider->supportedInterfaces()) {
        auto info = provider->currentNetworkInfo(name);
        if (!info.empty()) return info;
    }
    return std::nullopt;
}

std::string IoTWifiUtil::currentSSID() {
    auto info = SSIDInfo();
    if (!info) return {};
    auto it = info->find("SSID");
    return it == info->end() ? std::string() : it->second;
}

// With the prefix "ZRN-Nuvant", "ZRN-Nuvant-12AB" matches and "zrn-nuvant-12AB" does not.
bool IoTWifiUtil::isSoftAPMode(const std::string& prefix) { return currentSSID().starts_with(prefix); }

bool IoTWifiUtil::isConnectedWifi() { return !currentSSID().empty(); }

std::optional<std::string> IoTWifiUtil::rememberedPassword(const std::string& ssid) {
    if (ssid.empty()) return std::nullopt;
    return tev::store::SecureStore::shared().stringFor(kWifiPasswordService, ssid);
}

void IoTWifiUtil::rememberPassword(const std::string& ssid, const std::string& password) {
    // An empty SSID names no network, so nothing is stored for it, just as rememberedPassword
    // finds nothing.
    if (ssid.empty()) return;
    // A failed write is only logged; the caller is not told.
    if (!tev::store::SecureStore::shared().setString(kWifiPasswordService, ssid, password))
        IoTLog("warning: the Wi-Fi password could not be remembered");
}
