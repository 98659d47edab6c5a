// Product files are read only from the daemon's own folders and only when they are its own:
// with the cache folder loose at every level, a product file planted there by another user
// never names a device in the list pushed to the clients, and an own file that others may
// write is narrowed before it is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "process/processMergerDeviceList.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/linkSwap.h"
#include "support/log_test_support.h"

namespace fs = std::filesystem;
using tevtest::ChannelClient;
using tevtest::DaemonRunner;

namespace {

constexpr uid_t kNobody = 65534;
const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(ProductFileOwnerTest, AFileOfAnotherUserInLooseFoldersNamesNoDeviceAndOwnFilesAreNarrowed) {
    const struct {
        const char* what;
        uid_t owner;  // of the planted product and ETags files, both of mode 0666
        bool named;
        unsigned after;  // their mode once read
    } cases[] = {
        {"the daemon's own file", 0, true, 0644},
        {"a file of another user", kNobody, false, 0666},
    };
    ASSERT_EQ(::geteuid(), 0u) << "tests run as root, so a file can be handed to another user";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonRunner daemon;
        daemon.start();
        ChannelClient client;
        ASSERT_TRUE(client.connect());
        ASSERT_EQ(client.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);

        std::string path;
        daemon.onDaemon([&](TevDaemonState&) { path = TevWifiSDKGetProductFilePath(kPk); });
        const fs::path site = fs::path(path).parent_path();
        fs::create_directories(site);
        std::ofstream(path) << R"({"name":"Planted purifier","ui":{},"entities":[{"id":0}]})";
        std::ofstream(site / "ETags.json") << "{\"" << kPk << "\":\"planted-etag\"}";
        const fs::path cache = daemon.cachePath();
        for (const fs::path& p : {fs::path(path), site / "ETags.json"}) {
            ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
        }
        for (const fs::path& p : {cache, cache / "productFile", site}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);

        // A purifier of that product appears on the LAN and the list goes to the clients.
        std::string eTag;
        daemon.onDaemon([&](TevDaemonState&) {
            deviceInfo_t d{};
            d.status = DeviceStatusOnline;
            std::snprintf(d.mac, sizeof d.mac, "%s", "ACCF23AA0001");
            std::snprintf(d.did, sizeof d.did, "%s", "did-owner");
            std::snprintf(d.productKey, sizeof d.productKey, "%s", kPk);
            TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
            TevWifiSDKGetLocalDeviceByMAC("ACCF23AA0001")->lastRecvTime = TevWifiSDKLocalNow();
            TevWifiSDKInsertProductFileNode(kPk);
            eTag = TevWifiSDKGetProductFileNode(kPk)->ETag;
            TevWifiSDKPushDeviceListChangedToAllClients();
        });
        auto list = client.readCmd(2001);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->dump().find("Planted purifier") != std::string::npos, c.named) << list->dump();
        EXPECT_EQ(eTag == "planted-etag", c.named);
        // Every folder from the cache folder down lost the write bits of group and others.
        for (const fs::path& p : {cache, cache / "productFile", site}) EXPECT_EQ(modeOf(p), 0755u) << p;
        for (const fs::path& p : {fs::path(path), site / "ETags.json"}) EXPECT_EQ(modeOf(p), c.after) << p;
        if (!c.named) {
            const std::string log = tev::test::allFileText(cache / "TevSDKLog");
            EXPECT_NE(log.find(path + " belongs to uid 65534, not to this user (uid 0), not read"), std::string::npos)
                << log;
            EXPECT_NE(log.find("ETags.json belongs to uid 65534"), std::string::npos) << log;
        }
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// The cache folder and the product-file levels below it go through the store's one-descriptor
// check: a link swapped in after a level was seen as a folder is never changed.
TEST(ProductFileOwnerTest, ALinkSwappedInAfterAProductFileFolderCheckIsNeverFollowed) {
    tevtest::TempDir dir;
    for (const char* level : {"cache", "cache/productFile"}) {
        SCOPED_TRACE(level);
        const fs::path root = fs::path(dir.path()) / (std::string(level) == "cache" ? "at-cache" : "at-files");
        TevWifiSDKSetProductFileSettings((root / "cache").c_str(), "site.tev.test");
        EXPECT_EQ(tev::test::victimModeAfterSwapRace(root / level, root / "victim",
                                                      [] { TevWifiSDKCreateProductFileFolder(); }),
                  0777u);
    }
    TevWifiSDKSetProductFileSettings(nullptr, nullptr);
}
