// A gateway flooding its sub-device list (2002) while the client does not read, once from a
// session on the local network and once through a real mosquitto broker: the channel stays
// open, the newest list arrives, and a transparent-data report and a status report of the
// gateway that wait in the same queue both reach the client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coreData/localDevice.h"
#include "coreData/snRoute.h"
#include "support/controlledPurifier.h"
#include "support/namespaceSysctl.h"
#include "tool/TevLogLimit.h"
#include "tool/TevLogLine.h"

namespace {

using tevtest::Bytes;
using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
namespace fs = std::filesystem;

constexpr const char* kPk = tevtest::kPurifierPk;
constexpr const char* kStatus = tevtest::kPurifierStatus;  // Filter_Life 80
const std::string kAppID(32, 'c');
const std::string kUid = "uid-flood-3";
const std::string kToken = "tok-FLOOD-SECRET-3";
constexpr const char* kMac = "ACCF23CC0003";
constexpr const char* kDid = "floodDid00000000000003";
constexpr int kLists = 160;       // lists of ~40 KB each: far over the client's output limit
constexpr int kPerList = 300;
constexpr std::uint32_t kNewest = 999999;  // the sub-device only the last list holds

// A sub-device list report (P0 0x0F): one product group of kPerList sub-devices numbered from
// first, all online.
Bytes subListP0(std::uint32_t first) {
    Bytes p0 = {0x0F, 0x00, 0x01};
    std::string key(kPk);
    key.resize(32, '\0');
    p0.insert(p0.end(), key.begin(), key.end());
    p0.push_back(static_cast<unsigned char>(kPerList >> 8));
    p0.push_back(static_cast<unsigned char>(kPerList));
    for (int i = 0; i < kPerList; ++i) {
        std::uint32_t id = first + static_cast<std::uint32_t>(i);
        for (int shift : {24, 16, 8, 0}) p0.push_back(static_cast<unsigned char>(id >> shift));
        p0.push_back(0x01);
    }
    return p0;
}

using Path = tevtest::PurifierPath;

class PushFloodTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(tevtest::bringUpControlled(
            {GetParam(), kMac, kDid, "PCF", kAppID, kUid, kToken, {{"type", 1}}}, &broker_, fleet_, daemon_, client_));
    }
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }

    // The gateway sends these device packets (0x0091), in order, on its session or through
    // the broker.
    void gatewaySends(const std::vector<Bytes>& p0s) {
        if (GetParam() == Path::Broker) {
            for (const Bytes& p0 : p0s) {
                fleet_.cmd({{"op", "cloudRaw"}, {"mac", kMac}, {"topic", std::string("dev2app/") + kDid},
                            {"hex", tevtest::toHex(tevtest::lanPacket(0x0091, p0))}});
            }
            return;
        }
        std::string hex;
        for (const Bytes& p0 : p0s) hex += tevtest::toHex(tevtest::lanPacket(0x0091, p0));
        ASSERT_EQ(fleet_.cmd({{"op", "sessionRaw"}, {"mac", kMac}, {"hex", hex}}).value("sessions", 0), 1);
    }

    tevtest::PhoneSizedSocketBuffers buffers_;  // before any socket is made
    std::unique_ptr<tevtest::Mosquitto> broker_;
    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
};

// The daemon's log files, all of them, in bytes.
std::uintmax_t logBytes(const DaemonRunner& daemon) {
    std::uintmax_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(daemon.cachePath())) {
        if (e.is_regular_file() && e.path().string().find("TevSDKLog") != std::string::npos) n += e.file_size();
    }
    return n;
}

TEST_P(PushFloodTest, ASubDeviceListFloodKeepsTheChannelOpenAndReportKindsApart) {
    const std::uintmax_t logBefore = logBytes(daemon_);
    const auto floodStart = std::chrono::steady_clock::now();
    for (int batch = 0; batch < kLists; batch += 20) {
        std::vector<Bytes> lists;
        for (int n = batch; n < batch + 20; ++n) lists.push_back(subListP0(static_cast<std::uint32_t>(n) * 1000));
        ASSERT_NO_FATAL_FAILURE(gatewaySends(lists));
    }
    // Transparent data, then a status report, while the lists still wait; then the newest list.
    ASSERT_NO_FATAL_FAILURE(gatewaySends({tevtest::hexBytes("060102030405"), tevtest::hexBytes(std::string("04") + kStatus),
                                          subListP0(kNewest)}));
    // The client reads only once the daemon has taken in all of it.
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        return TevWifiSDKGetSubDeviceProductKey(kMac, kNewest) != nullptr;
    }, 120000));

    bool binary = false, status = false, newest = false;
    int lists = 0;
    while (!(binary && status && newest)) {
        auto f = client_.read();
        if (!f) break;
        if (f->value("cmd", 0) == 2002) {
            ++lists;
            EXPECT_EQ((*f)["centralDevice"], (json{{"mac", kMac}, {"did", kDid}}));
            newest = (*f)["subdevices"].size() == static_cast<std::size_t>(kPerList) &&
                     (*f)["subdevices"][0].value("subdid", "") == std::to_string(kNewest);
        }
        if (f->value("cmd", 0) == 2006) {
            const json& attr = (*f)["attrStatus"];
            binary |= attr.contains("binary") && attr["binary"] == "AQIDBAU=";
            status |= attr.contains("data") && attr["data"].value("Filter_Life", 0) == 80;
        }
    }
    EXPECT_FALSE(client_.closedByPeer()) << "the client's connection stays open";
    EXPECT_TRUE(newest) << "the newest sub-device list arrives (after " << lists << " lists)";
    EXPECT_TRUE(binary) << "the transparent data arrives";
    EXPECT_TRUE(status) << "the status report arrives";
    // The gateway pays for what its lists make the daemon write: its budget in each window
    // the flood lasted (160 lists of 40 KB, each logged as received and as pushed, were megabytes).
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count();
    const std::uintmax_t windows = static_cast<std::uintmax_t>(seconds) * 1000 / tev::log::kLimitWindowMs + 2;
    EXPECT_LE(logBytes(daemon_) - logBefore,
              windows * (tev::log::kLimitDeviceBytes + 2 * tev::log::kDataLineMax) + 128 * 1024)
        << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(LanAndBroker, PushFloodTest, ::testing::Values(Path::Lan, Path::Broker),
                         [](const auto& info) { return info.param == Path::Lan ? std::string("Lan") : std::string("Broker"); });

}  // namespace
