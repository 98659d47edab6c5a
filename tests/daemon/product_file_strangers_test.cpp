// Strangers on the LAN announcing made-up modules, each with a product key of its own, against
// the real daemon and the fake product site: the site's error answer stored for each key and
// its ETag go once no record uses the key; a real product's file, answered 200, stays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "support/channelClient.h"
#include "support/controlledPurifier.h"
#include "support/daemonRunner.h"
#include "support/fake_cloud.h"
#include "support/mqttPeers.h"
#include "tool/TevDaemonSettings.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
namespace fs = std::filesystem;

constexpr const char* kPk = tevtest::kPurifierPk;  // app/resources/data.json
constexpr const char* kSite = "site.tev.test";

std::string field(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

// An online notice (0x0005) of a module, as the fixtures write the wire format.
std::string onlineNotice(const std::string& mac, const std::string& productKey) {
    const std::string payload = field("d" + mac) + field(mac) + field("V2.0") + field(productKey) + std::string(8, '\0');
    const tevtest::Bytes p = tevtest::lanPacket(0x0005, tevtest::Bytes(payload.begin(), payload.end()));
    return std::string(p.begin(), p.end());
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool sameJson(const std::string& a, const std::string& b) {
    return nlohmann::json::parse(a, nullptr, false) == nlohmann::json::parse(b, nullptr, false);
}

struct Stranger {
    std::string mac, productKey;
    int fd = -1;
};

class ProductFileStrangersTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (Stranger& s : strangers_) {
            if (s.fd >= 0) ::close(s.fd);
        }
        unsetenv("TEV_SITE_DOMAIN");
        TevDaemonSettingsReload();
    }
    // Each stranger speaks from an address of its own.
    void addStranger(int n, const std::string& productKey) {
        Stranger s;
        char mac[13];
        std::snprintf(mac, sizeof mac, "5E%010X", n);
        s.mac = mac;
        s.productKey = productKey;
        s.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F020000u + 1u + static_cast<unsigned>(n));
        ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        strangers_.push_back(s);
    }
    void announceAll() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2415);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const Stranger& s : strangers_) {
            const std::string d = onlineNotice(s.mac, s.productKey);
            ::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
    json etags() {
        const std::string text = tev::test::readFile(folder() + "ETags.json");
        return json::parse(text.empty() ? "{}" : text, nullptr, false);
    }
    std::string folder() { return daemon_.cachePath() + "/productFile/" + kSite + "/"; }

    std::vector<Stranger> strangers_;
    DaemonRunner daemon_;
};

TEST_F(ProductFileStrangersTest, KeysThatLeaveTheTableTakeTheirErrorDocumentsAndETagsButNotRealProducts) {
    tev::clock::ScopedVirtualClock clock;
    const std::string product = tev::test::readFile(tevtest::kPurifierProductFile);
    json seed = {{"products", {{kPk, {{"body", json::parse(product)}, {"etag", "etag-1"}}}}}};
    tev::test::FakeCloud cloud(false, seed.dump());
    setenv("TEV_SITE_DOMAIN", kSite, 1);
    TevDaemonSettingsSetSitePort(cloud.httpPort());
    daemon_.start({"-internetReachable", "true", "-netFree", "true"});
    ChannelClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    const int http = cloud.httpPort();
    daemon_.onDaemon([&](TevDaemonState&) {
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            std::snprintf(c->cloudServiceInfo.siteDomain, sizeof(c->cloudServiceInfo.siteDomain), "%s", kSite);
            c->cloudServiceInfo.sitePort = static_cast<uint32_t>(http);
        }
    });

    // Made-up keys the site does not know, and one stranger claiming the real product.
    constexpr int kMadeUp = 12;
    for (int n = 0; n < kMadeUp; ++n) {
        char pk[33];
        std::snprintf(pk, sizeof pk, "f00d%028d", n);
        addStranger(n, pk);
    }
    addStranger(kMadeUp, kPk);
    auto inTable = [&](TevDaemonState&) {
        for (const Stranger& s : strangers_) {
            auto* d = TevWifiSDKGetLocalDeviceByMAC(s.mac.c_str());
            if (d == nullptr || d->lastUDPTime < TevWifiSDKLocalNow()) return false;
        }
        return true;
    };
    announceAll();
    ASSERT_TRUE(daemon_.waitUntil(inTable));
    clock->advance(std::chrono::seconds(30));
    announceAll();  // kept fresh while their files come
    ASSERT_TRUE(daemon_.waitUntil(inTable));
    clock->advance(std::chrono::seconds(30));  // the refresh downloads every key in use

    auto stored = [&] {
        const json tags = etags();
        for (const Stranger& s : strangers_) {
            if (!fs::exists(folder() + s.productKey + ".json") || !tags.is_object() || !tags.contains(s.productKey)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(tev::test::waitUntil(stored, std::chrono::seconds(60)));
    for (int n = 0; n < kMadeUp; ++n) {
        EXPECT_NE(tev::test::readFile(folder() + strangers_[n].productKey + ".json").find("10003"), std::string::npos)
            << "the site's error answer is what is kept while the key is in use";
    }
    EXPECT_TRUE(sameJson(tev::test::readFile(folder() + kPk + ".json"), product));

    // The strangers fall silent and leave the table; their keys go with the next refresh.
    clock->advance(std::chrono::seconds(61));
    ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceList() == nullptr; }));
    auto cleared = [&] {
        const json tags = etags();
        if (!tags.is_object()) return false;
        for (int n = 0; n < kMadeUp; ++n) {
            const std::string& pk = strangers_[n].productKey;
            if (fs::exists(folder() + pk + ".json") || tags.contains(pk)) return false;
        }
        return true;
    };
    EXPECT_TRUE(tev::test::waitUntil(cleared, std::chrono::seconds(30)))
        << "left behind: " << tev::test::readFile(folder() + "ETags.json");
    // The real product's file and ETag stay for the next time it is met.
    EXPECT_TRUE(sameJson(tev::test::readFile(folder() + kPk + ".json"), product));
    EXPECT_NE(etags().value(kPk, "").find("etag-1"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(kPk) + ".json", "ETags.json"}));
    EXPECT_EQ(daemon_.stop(), 0);
}

// What earlier runs left in the product folder: an ETags file over four mebibytes (a long
// flood's), error documents saved just before a kill and so missing from it, and the
// temporary file of an ETags write a kill cut short. Once the folder is read (here a minute
// into the refresh, when the sweep starts) the temporary goes, and then the error documents,
// listed or not; the real product's file stays, and so does its ETag.
TEST_F(ProductFileStrangersTest, AnEarlierRunsLeftoversGoWhateverTheETagsFilesSize) {
    tev::clock::ScopedVirtualClock clock;
    setenv("TEV_SITE_DOMAIN", kSite, 1);
    TevDaemonSettingsReload();
    fs::create_directories(folder());
    auto key = [](char prefix, int n) {
        char pk[33];
        std::snprintf(pk, sizeof pk, "%c%031d", prefix, n);
        return std::string(pk);
    };
    std::string big = "{\"" + std::string(kPk) + "\":\"etag-1\"";
    for (int n = 0; n < 115000; ++n) big += ",\"" + key('e', n) + "\":\"\"";
    big += "}";
    ASSERT_GT(big.size(), 4u * 1024 * 1024);
    writeText(folder() + "ETags.json", big);
    const std::string error = R"({"error_code": 10003, "error_message": "product_key invalid"})";
    std::vector<std::string> errors;
    for (int n = 0; n < 16; ++n) errors.push_back(folder() + key('e', n) + ".json");
    for (int n = 0; n < 16; ++n) errors.push_back(folder() + key('c', n) + ".json");  // not listed
    for (const std::string& path : errors) writeText(path, error);
    const std::string product = tev::test::readFile(tevtest::kPurifierProductFile);
    writeText(folder() + kPk + ".json", product);
    const std::string cut = folder() + "ETags.json.tmpK1ll3d";
    writeText(cut, big.substr(0, 256 * 1024));

    daemon_.start({"-internetReachable", "true", "-netFree", "true"});
    ChannelClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    auto left = [&] {
        std::size_t n = fs::exists(cut) ? 1 : 0;
        for (const std::string& path : errors) n += fs::exists(path);
        return n;
    };
    clock->advance(std::chrono::seconds(61));
    for (int pass = 0; pass < 300 && left() > 0; ++pass) {
        daemon_.onDaemon([](TevDaemonState&) {});
        clock->advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(left(), 0u);
    EXPECT_TRUE(sameJson(tev::test::readFile(folder() + kPk + ".json"), product));
    EXPECT_EQ(daemon_.stop(), 0);
    EXPECT_NE(tev::test::readFile(folder() + "ETags.json").find(std::string("\"") + kPk + "\":\"etag-1\""),
              std::string::npos);
}

}  // namespace
