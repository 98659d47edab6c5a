#pragma once
// The phone's captive-network information: the supported Wi-Fi interfaces and, for each,
// the network it is joined to. A desktop has no such call, so the default provider reads
// a small JSON file (a setting: TEV_WIFI_INFO_FILE) and tests install their own provider.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tev::net {

// Keys as the phone gives them: "SSID", "BSSID".
using NetworkInfo = std::map<std::string, std::string>;

class WifiInfoProvider {
public:
    virtual ~WifiInfoProvider() = default;
    virtual std::vector<std::string> supportedInterfaces() = 0;
    // Empty when the interface is not joined to a network.
    virtual NetworkInfo currentNetworkInfo(const std::string& interfaceName) = 0;
};

// The file-backed provider: {"en0": {"SSID": "...", "BSSID": "..."}, ...}, interfaces in
// file order. A missing or malformed file means no Wi-Fi interface.
class FileWifiInfoProvider final : public WifiInfoProvider {
public:
    explicit FileWifiInfoProvider(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> supportedInterfaces() override;
    NetworkInfo currentNetworkInfo(const std::string& interfaceName) override;

private:
    std::string path_;
};

// The process-wide provider (the file provider named by TEV_WIFI_INFO_FILE unless a test
// installed another); nullptr restores the default.
std::shared_ptr<WifiInfoProvider> wifiInfoProvider();
void setWifiInfoProvider(std::shared_ptr<WifiInfoProvider> provider);

// The value of `key` of the first supported interface whose network information is not empty.
std::optional<std::string> currentNetworkValue(const std::string& key);

}  // namespace tev::net
