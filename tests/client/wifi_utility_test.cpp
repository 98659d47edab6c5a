// Current SSID/BSSID through the platform's network information, and the carrier test.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "net/wifi.h"
#include "plugins/TevWifiUtility.h"

namespace {

class FakeWifi : public tev::net::WifiInfoProvider {
public:
    // A vector rather than a map, so names are offered in the order the test lists them.
    std::vector<std::pair<std::string, tev::net::NetworkInfo>> interfaces;
    std::vector<std::string> supportedInterfaces() override {
        std::vector<std::string> names;
        for (auto& i : interfaces) names.push_back(i.first);
        return names;
    }
    tev::net::NetworkInfo currentNetworkInfo(const std::string& name) override {
        for (auto& i : interfaces) {
            if (i.first == name) return i.second;
        }
        // An unknown name looks the same as an interface without information.
        return {};
    }
};

// The provider is global to the process; clearing it on scope exit keeps one test's provider from
// staying installed for the next.
struct ProviderGuard {
    ~ProviderGuard() { tev::net::setWifiInfoProvider(nullptr); }
};

}  // namespace

TEST(WifiUtility, FirstInterfaceWithInformationWins) {
    ProviderGuard guard;
    auto fake = std::make_shared<FakeWifi>();
    tev::net::setWifiInfoProvider(fake);
    EXPECT_FALSE(tevGetCurrentSSID().has_value());
    // The provider is shared, so filling it after installation is seen by the next lookup. p2p0
    // has no information and is passed over, and en0 comes before en1, giving "home".
    fake->interfaces = {{"p2p0", {}}, {"en0", {{"SSID", "home"}, {"BSSID", "aa:bb:cc:dd:ee:ff"}}},
                        {"en1", {{"SSID", "other"}}}};
    EXPECT_EQ(tevGetCurrentSSID(), std::optional<std::string>("home"));
    EXPECT_EQ(tevGetCurrentBSSID(), std::optional<std::string>("aa:bb:cc:dd:ee:ff"));
}

TEST(WifiUtility, FileProvider) {
    ProviderGuard guard;
    std::string path = ::testing::TempDir() + "/wifi.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // lookup.
    std::ofstream(path) << R"({"wlan0": {}, "wlan1": {"SSID": "ZRN-Nuvant-1234", "BSSID": "01:02"}})";
    tev::net::setWifiInfoProvider(std::make_shared<tev::net::FileWifiInfoProvider>(path));
    EXPECT_EQ(tevGetCurrentSSID(), std::optional<std::string>("ZRN-Nuvant-1234"));
    // Same provider, new content: the lookup must read the file again and take unparsable text as
    // no network.
    std::ofstream(path) << "not json";
    EXPECT_FALSE(tevGetCurrentSSID().has_value());
    std::remove(path.c_str());
}

TEST(WifiUtility, CarrierHotspots) {
    // A null SSID counts as a carrier's but an empty one does not. Names match whole and by case,
    // so "cmcc" and "CMCC-EDU" fail.
    const struct {
        const char* ssid;
        bool carrier;
    } cases[] = {{nullptr, true},     {"CMCC", true},        {"ChinaNet", true}, {"ChinaUnicom", true},
                 {"cmcc", false},     {"CMCC-EDU", false},   {"", false},        {"home", false}};
    for (const auto& c : cases) EXPECT_EQ(tevIsCarrierSSID(c.ssid), c.carrier) << (c.ssid ? c.ssid : "null");
}
