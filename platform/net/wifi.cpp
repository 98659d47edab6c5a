/*
 * Answers which Wi-Fi network is joined, from a JSON file or an installed provider.
 * currentNetworkValue() takes the shared provider, walks its interfaces and looks the key up in
 * the first one that has any information. The file provider caches nothing, so an edited file
 * counts from the next call.
 */
#include "net/wifi.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tev::net {
namespace {

// Never destroyed: timer and worker threads (the Internet probe's tick) may ask for the
// provider while the process exits and runs its static destructors.
struct ProviderSlot {
    std::mutex mutex;
    std::shared_ptr<WifiInfoProvider> provider;
};
ProviderSlot& slot() {
    static auto* s = new ProviderSlot;
    return *s;
}

nlohmann::ordered_json readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return nlohmann::ordered_json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends as the empty object below.
    auto doc = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
    return doc.is_object() ? doc : nlohmann::ordered_json::object();
}

}  // namespace

std::vector<std::string> FileWifiInfoProvider::supportedInterfaces() {
    std::vector<std::string> names;
    // items() refers to the document, so it must outlive the loop.
    const auto doc = readFile(path_);
    for (const auto& [name, value] : doc.items()) {
        if (value.is_object()) names.push_back(name);
    }
    return names;
}

NetworkInfo FileWifiInfoProvider::currentNetworkInfo(const std::string& interfaceName) {
    NetworkInfo info;
    auto doc = readFile(path_);
    auto it = doc.find(interfaceName);
    if (it == doc.end() || !it->is_object()) return info;
    for (const auto& [key, value] : it->items()) {
        // Other value types are left out: {"SSID": "home", "channel": 6} yields only SSID.
        if (value.is_string()) info[key] = value.get<std::string>();
    }
    return info;
}

std::shared_ptr<WifiInfoProvider> wifiInfoProvider() {
    ProviderSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.mutex);
    if (!s.provider) {
        // The variable is read when the provider is created, so a later change to it counts only
        // after a reset with nullptr.
        const char* path = std::getenv("TEV_WIFI_INFO_FILE");
        s.provider = std::make_shared<FileWifiInfoProvider>(path != nullptr ? path : "");
    }
    return s.provider;
}

void setWifiInfoProvider(std::shared_ptr<WifiInfoProvider> provider) {
    ProviderSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.provider = std::move(provider);
}

std::optional<std::string> currentNetworkValue(const std::string& key) {
    // This reference keeps the provider alive if another is installed during the loop.
    auto provider = wifiInfoProvider();
    for (const auto& name : provider->supportedInterfaces()) {
        NetworkInfo info = provider->currentNetworkInfo(name);
        if (info.empty()) continue;
        auto it = info.find(key);
        // The first joined interface settles the answer: if it lacks the key, later ones are not
        // asked even if they have it.
        if (it == info.end()) return std::nullopt;
        return it->second;
    }
    return std::nullopt;
}

}  // namespace tev::net
