// Product-file records and files: lookups, saves with their ETags and pushes, atomic
// writes, refresh rules on virtual time, and path safety of outside names.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "support/wait.h"
#include "clock/clock.h"
#include "coreData/daemonState.h"
#include "coreData/productFile.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogSite.h"
#include "tool/TevSDKLog.h"

namespace {

const char* kSite = "site.tev.test";
const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
const char* kDefined = R"({"name":"净化器","ui":{"x":1},"entities":[{"id":0}]})";
const char* kRenamed = R"({"name":"新名字","ui":{"x":1},"entities":[{"id":0}]})";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

struct Download {
    std::string domain;
    int port;
    std::string productKey;
    std::string eTag;
};

class ProductFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dirPath = tev::test::tempBase() + "/tev_productfile_XXXXXX";
        char* dir = dirPath.data();
        ASSERT_NE(mkdtemp(dir), nullptr);
        cache_ = dir;
        TevWifiSDKSetProductFileSettings(cache_.c_str(), kSite);
        ASSERT_EQ(TevWifiSDKCreateProductFileFolder(), 0);
        hooks_.notifyProductNameChanged = [this](const char* pk) { nameChanged_.push_back(pk); };
        hooks_.notifyDeviceDatapointChanged = [this](const char* pk, const char* path) {
            datapointChanged_.push_back(std::string(pk) + " " + path);
        };
        hooks_.canRefresh = [this] { return canRefresh_; };
        hooks_.isFreeWifi = [this] { return freeWifi_; };
        hooks_.isProductKeyInUse = [this](const char* pk) { return inUse_.empty() || inUse_ == pk; };
        hooks_.productFileWorkerCount = [this] { return workers_; };
        hooks_.cloudSiteList = [] {
            return std::vector<productFileSite_t>{{"site.tev.test", 80}, {"m2m.tev.test", 8080}};
        };
        hooks_.startDownload = [this](const char* d, int port, const char* pk, const char* tag) {
            downloads_.push_back(Download{d, port, pk, tag});
            ++workers_;
            return true;
        };
        TevWifiSDKSetProductFileHooks(hooks_);
    }
    void TearDown() override {
        TevWifiSDKFreeAllProductFileNodes();
        // An ETags writer may still be finishing a large file off the test's thread.
        std::string cmd = "rm -rf " + cache_ + " 2>/dev/null";
        EXPECT_TRUE(tev::test::eventually([&] { return std::system(cmd.c_str()) == 0; }, 30000));
    }
    std::string siteDir(const char* site = kSite) { return cache_ + "/productFile/" + site + "/"; }

    std::string cache_;
    productFileHooks_t hooks_;
    std::vector<std::string> nameChanged_, datapointChanged_;
    std::vector<Download> downloads_;
    bool canRefresh_ = true, freeWifi_ = true;
    std::string inUse_;
    int workers_ = 0;
};

TEST_F(ProductFileTest, FolderAndNewRecordWithoutFile) {
    struct stat st {};
    ASSERT_EQ(stat((cache_ + "/productFile/").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(std::string(TevWifiSDKGetProductFileFolder()), cache_ + "/productFile/");

    TevWifiSDKInsertProductFileNode(kPk);
    TevWifiSDKInsertProductFileNode(kPk);  // once only
    TevWifiSDKInsertProductFileNode("");
    productFileNode_t* n = TevWifiSDKGetProductFileList();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->next, nullptr);
    EXPECT_STREQ(n->productKey, kPk);
    EXPECT_STREQ(n->productName, "");
    EXPECT_STREQ(n->siteDomain, "");
    EXPECT_FALSE(TevWifiSDKDefinedDataPoint(kPk));
    EXPECT_FALSE(TevWifiSDKIsProductFileExist(kPk));
    EXPECT_EQ(TevWifiSDKGetProductJsonStr(kPk), nullptr);
}

TEST_F(ProductFileTest, RecordReadsAStoredFileAndItsETag) {
    mkdir(siteDir().c_str(), 0775);
    writeFile(siteDir() + kPk + ".json", kDefined);
    writeFile(siteDir() + "ETags.json", std::string(R"({")") + kPk + R"(":"\"etag-1\""})");
    TevWifiSDKInsertProductFileNode(kPk);
    productFileNode_t* n = TevWifiSDKGetProductFileNode(kPk);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->productName, "净化器");
    EXPECT_TRUE(TevWifiSDKDefinedDataPoint(kPk));
    EXPECT_STREQ(n->siteDomain, kSite);
    EXPECT_EQ(n->sitePort, 80u);
    EXPECT_STREQ(n->ETag, "\"etag-1\"");
    char* text = TevWifiSDKGetProductJsonStr(kPk);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kDefined);
    std::free(text);
    char name[129] = {};
    TevWifiSDKGetProductName(kPk, name);
    EXPECT_STREQ(name, "净化器");
}

// A file stored before a restart came from the default site: its record refreshes from that
// site's port, also when the site is not served on 80.
TEST_F(ProductFileTest, RecordRebuiltFromAStoredFileTakesTheDefaultSitePort) {
    tev::clock::ScopedVirtualClock clock;
    TevWifiSDKSetProductFileSettings(cache_.c_str(), kSite, 8081);
    mkdir(siteDir().c_str(), 0775);
    writeFile(siteDir() + kPk + ".json", kDefined);
    writeFile(siteDir() + "ETags.json", std::string(R"({")") + kPk + R"(":"e-1"})");
    TevWifiSDKInsertProductFileNode(kPk);
    productFileNode_t* n = TevWifiSDKGetProductFileNode(kPk);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->siteDomain, kSite);
    EXPECT_EQ(n->sitePort, 8081u);
    clock->advance(std::chrono::seconds(60));
    TevWifiSDKAutoUpdateProductFile();
    ASSERT_EQ(downloads_.size(), 1u);
    EXPECT_EQ(downloads_[0].domain, kSite);
    EXPECT_EQ(downloads_[0].port, 8081);
    EXPECT_EQ(downloads_[0].eTag, "e-1");
}

// Following the running daemon, the default site's host and port both come from the default
// cloud-service settings.
TEST_F(ProductFileTest, FollowingTheDaemonTheDefaultSitePortIsTheSetting) {
    setenv("TEV_SITE_DOMAIN", "site2.tev.test", 1);
    TevDaemonSettingsSetSitePort(8082);
    EXPECT_EQ(TevWifiSDKDefaultCloudServiceInfo().sitePort, 8082u);
    TevWifiSDKSetPhoneInfo(nullptr, nullptr, nullptr, nullptr, cache_.c_str());
    TevWifiSDKSetProductFileSettings(nullptr, nullptr);
    mkdir(siteDir("site2.tev.test").c_str(), 0775);
    writeFile(siteDir("site2.tev.test") + kPk + ".json", kDefined);
    TevWifiSDKInsertProductFileNode(kPk);
    productFileNode_t* n = TevWifiSDKGetProductFileNode(kPk);
    std::string site = n != nullptr ? n->siteDomain : "";
    uint32_t port = n != nullptr ? n->sitePort : 0;
    TevWifiSDKFreeAllProductFileNodes();
    TevWifiSDKSetPhoneInfo(nullptr, nullptr, nullptr, nullptr, "");
    TevWifiSDKSetProductFileSettings(cache_.c_str(), kSite);
    unsetenv("TEV_SITE_DOMAIN");
    TevDaemonSettingsReload();
    EXPECT_EQ(site, "site2.tev.test");
    EXPECT_EQ(port, 8082u);
}

TEST_F(ProductFileTest, SaveWritesFileETagsAndPushes) {
    TevWifiSDKInsertProductFileNode(kPk);
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "\"v1\"", kSite, 80), 0);
    std::string path = siteDir() + kPk + ".json";
    EXPECT_EQ(readFile(path), kDefined);
    EXPECT_EQ(readFile(siteDir() + "ETags.json"), std::string(R"({")") + kPk + R"(":"\"v1\""})");
    productFileNode_t* n = TevWifiSDKGetProductFileNode(kPk);
    EXPECT_STREQ(n->siteDomain, kSite);
    EXPECT_STREQ(n->productName, "净化器");
    EXPECT_STREQ(n->ETag, "\"v1\"");
    EXPECT_EQ(n->fileLen, static_cast<int>(std::strlen(kDefined)));
    EXPECT_EQ(nameChanged_, std::vector<std::string>{kPk});
    EXPECT_EQ(datapointChanged_, std::vector<std::string>{std::string(kPk) + " " + path});

    // Only the ETag changes: 2004 again, no device-list push.
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "\"v2\"", kSite, 80), 0);
    EXPECT_EQ(nameChanged_.size(), 1u);
    EXPECT_EQ(datapointChanged_.size(), 2u);
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, kRenamed, "\"v3\"", kSite, 80), 0);
    EXPECT_EQ(nameChanged_.size(), 2u);

    // Another site does not match a record whose site is known: dropped.
    EXPECT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "\"v4\"", "m2m.tev.test", 80), -1);
    // No temporary file is left behind.
    std::vector<std::string> names = listDir(siteDir());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(kPk) + ".json", "ETags.json"}));
}

TEST_F(ProductFileTest, SaveRefusesBadArguments) {
    TevWifiSDKInsertProductFileNode(kPk);
    EXPECT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "e", kSite, 0), -1);
    EXPECT_EQ(TevWifiSDKSaveProductFile(nullptr, kDefined, "e", kSite, 80), -1);
    EXPECT_EQ(TevWifiSDKSaveProductFile(kPk, nullptr, "e", kSite, 80), -1);
    EXPECT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, nullptr, kSite, 80), -1);
    EXPECT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "e", "../../etc", 80), -1);
    EXPECT_EQ(TevWifiSDKSaveProductFile("unknownkey", kDefined, "e", kSite, 80), -1);
    EXPECT_TRUE(datapointChanged_.empty());
}

TEST_F(ProductFileTest, FailedWriteLeavesRecordAndOldFile) {
    TevWifiSDKInsertProductFileNode(kPk);
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "\"v1\"", kSite, 80), 0);
    // Make the rename fail: the target becomes a non-empty folder.
    std::string path = siteDir() + kPk + ".json";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0775), 0);
    writeFile(path + "/keep", "x");
    EXPECT_EQ(TevWifiSDKSaveProductFile(kPk, kRenamed, "\"v2\"", kSite, 80), -1);
    productFileNode_t* n = TevWifiSDKGetProductFileNode(kPk);
    EXPECT_STREQ(n->productName, "净化器");
    EXPECT_STREQ(n->ETag, "\"v1\"");
    EXPECT_EQ(nameChanged_.size(), 1u);
    EXPECT_EQ(datapointChanged_.size(), 1u);
    for (const auto& name : listDir(siteDir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(ProductFileTest, Error10003DocumentDoesNotFixTheSite) {
    TevWifiSDKInsertProductFileNode(kPk);
    const char* err = R"({"error_code": 10003, "error_message": "product key invalid"})";
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, err, "", "m2m.tev.test", 81), 0);
    productFileNode_t* n = TevWifiSDKGetProductFileNode(kPk);
    EXPECT_STREQ(n->siteDomain, "");
    EXPECT_FALSE(TevWifiSDKDefinedDataPoint(kPk));
    // Stored in the default site's folder, where the next lookup finds it.
    EXPECT_EQ(readFile(siteDir() + kPk + ".json"), err);
    // A later good answer from any site fixes it.
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "t", "m2m.tev.test", 81), 0);
    EXPECT_STREQ(n->siteDomain, "m2m.tev.test");
    EXPECT_EQ(n->sitePort, 81u);
    EXPECT_EQ(readFile(siteDir("m2m.tev.test") + kPk + ".json"), kDefined);
}

TEST_F(ProductFileTest, TextHelpers) {
    const struct {
        const char* text;
        bool defined;
        bool notError10003;
    } cases[] = {
        {kDefined, true, true},
        {R"({"entities": []})", false, true},
        {R"({"entities": {}})", false, true},
        {R"({"error_code": 10003})", false, false},
        {R"({"error_code": "10003"})", false, false},
        {R"({"error_code": 10010})", false, true},
        {"not json", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TevWifiSDKIsProductJsonDefined(c.text), c.defined) << c.text;
        EXPECT_EQ(TevWifiSDKIsNotSiteError10003(c.text), c.notError10003) << c.text;
    }
    char* ui = TevWifiSDKGetProductUI(R"({"ui": {"a": [1, 2], "b": "x"}})");
    ASSERT_NE(ui, nullptr);
    EXPECT_STREQ(ui, R"({"a":[1,2],"b":"x"})");
    std::free(ui);
    EXPECT_EQ(TevWifiSDKGetProductUI(R"({"name": "n"})"), nullptr);
    char name[129];
    EXPECT_TRUE(TevWifiSDKGetProductNameFromJson(kDefined, name, sizeof(name)));
    EXPECT_STREQ(name, "净化器");
}

TEST_F(ProductFileTest, OutsideNamesNeverLeaveTheFolder) {
    const char* badKeys[] = {"../x", "a/b", "..", ".hidden", "", "k\n", "0123456789012345678901234567890123"};
    for (const char* k : badKeys) {
        EXPECT_FALSE(TevWifiSDKIsPlainProductKey(k)) << k;
        TevWifiSDKInsertProductFileNode(k);
        EXPECT_EQ(TevWifiSDKGetProductJsonStr(k), nullptr);
    }
    EXPECT_EQ(TevWifiSDKGetProductFileList(), nullptr);
    const char* badHosts[] = {"../../etc", "a/b", "..", "host name", ""};
    for (const char* h : badHosts) EXPECT_FALSE(TevWifiSDKIsPlainSiteHost(h)) << h;
    EXPECT_TRUE(TevWifiSDKIsPlainSiteHost("site.tev.test"));
    EXPECT_TRUE(TevWifiSDKIsPlainSiteHost("127.0.0.1"));
    EXPECT_EQ(saveJsonETagToFile(kSite, "../evil", "x"), -1);
}

TEST_F(ProductFileTest, ETagsFileStates) {
    cJSON* empty = getJsonETagFromFile(kSite);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(empty), 0);
    cJSON_Delete(empty);
    mkdir(siteDir().c_str(), 0775);
    writeFile(siteDir() + "ETags.json", "{broken");
    EXPECT_EQ(getJsonETagFromFile(kSite), nullptr);
    // A broken ETags file is replaced whole on the next save.
    ASSERT_EQ(saveJsonETagToFile(kSite, kPk, "e1"), 0);
    ASSERT_EQ(saveJsonETagToFile(kSite, "other", "e2"), 0);
    ASSERT_EQ(saveJsonETagToFile(kSite, kPk, "e3"), 0);
    EXPECT_EQ(readFile(siteDir() + "ETags.json"), std::string(R"({"other":"e2",")") + kPk + R"(":"e3"})");
}

TEST_F(ProductFileTest, RefreshRules) {
    tev::clock::ScopedVirtualClock clock;
    TevWifiSDKInsertProductFileNode(kPk);  // no file, no site
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_TRUE(downloads_.empty());  // just met: not due yet
    clock->advance(std::chrono::seconds(59));
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_TRUE(downloads_.empty());
    clock->advance(std::chrono::seconds(1));
    canRefresh_ = false;
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_TRUE(downloads_.empty());
    canRefresh_ = true;
    TevWifiSDKAutoUpdateProductFile();
    // Unknown site: one download per cloud site, unconditional.
    ASSERT_EQ(downloads_.size(), 2u);
    EXPECT_EQ(downloads_[0].domain, "site.tev.test");
    EXPECT_EQ(downloads_[1].domain, "m2m.tev.test");
    EXPECT_EQ(downloads_[1].port, 8080);
    EXPECT_EQ(downloads_[0].eTag, "");

    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, kDefined, "\"v1\"", "m2m.tev.test", 8080), 0);
    downloads_.clear();
    workers_ = 0;
    // Not on a free Wi-Fi network: 600 s.
    freeWifi_ = false;
    clock->advance(std::chrono::seconds(598));
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_TRUE(downloads_.empty());
    clock->advance(std::chrono::seconds(12));
    workers_ = 6;  // more than five download workers hold it back
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_TRUE(downloads_.empty());
    workers_ = 5;
    TevWifiSDKAutoUpdateProductFile();
    ASSERT_EQ(downloads_.size(), 1u);
    EXPECT_EQ(downloads_[0].domain, "m2m.tev.test");
    EXPECT_EQ(downloads_[0].eTag, "\"v1\"");

    // A stored file that went missing clears the ETag.
    downloads_.clear();
    workers_ = 0;
    unlink((siteDir("m2m.tev.test") + kPk + ".json").c_str());
    clock->advance(std::chrono::seconds(600));
    TevWifiSDKAutoUpdateProductFile();
    ASSERT_EQ(downloads_.size(), 1u);
    EXPECT_EQ(downloads_[0].eTag, "");

    // A record nothing uses any more is freed.
    inUse_ = "someotherkey";
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(TevWifiSDKGetProductFileList(), nullptr);
}

// A product the user holds and has no file of is fetched at the next pass; with a stored file,
// or only strangers' records using it, it keeps the refresh's cadence.
TEST_F(ProductFileTest, AHeldProductWithoutAFileIsFetchedAtOnce) {
    tev::clock::ScopedVirtualClock clock;
    ASSERT_EQ(saveJsonETagToFile(kSite, "pkKnown", "\"k1\""), 0);  // makes the site folder
    writeFile(siteDir() + "pkKnown.json", kDefined);
    hooks_.isProductKeyHeld = [](const char* pk) { return std::strcmp(pk, "pkStranger") != 0; };
    TevWifiSDKSetProductFileHooks(hooks_);
    for (const char* pk : {"pkHeld", "pkKnown", "pkStranger"}) TevWifiSDKInsertProductFileNode(pk);
    auto asked = [&](const char* pk) {
        return std::count_if(downloads_.begin(), downloads_.end(), [&](const Download& d) { return d.productKey == pk; });
    };

    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(asked("pkHeld"), 2);  // every cloud site, unconditional
    EXPECT_EQ(asked("pkKnown"), 0);
    EXPECT_EQ(asked("pkStranger"), 0);
    for (const auto& d : downloads_) EXPECT_EQ(d.eTag, "");

    // Once a file is stored, the product keeps the cadence like the others.
    ASSERT_EQ(TevWifiSDKSaveProductFile("pkHeld", kDefined, "\"h1\"", kSite, 80), 0);
    downloads_.clear();
    workers_ = 0;
    for (int s = 0; s < 50; ++s) {
        clock->advance(std::chrono::seconds(1));
        TevWifiSDKAutoUpdateProductFile();
    }
    EXPECT_TRUE(downloads_.empty());
    clock->advance(std::chrono::seconds(10));
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(asked("pkStranger"), 2);
    ASSERT_EQ(asked("pkKnown"), 1);  // its site, with its ETag
    auto known = std::find_if(downloads_.begin(), downloads_.end(), [](const Download& d) { return d.productKey == "pkKnown"; });
    EXPECT_EQ(known->domain, kSite);
    EXPECT_EQ(known->eTag, "\"k1\"");
}

// A held product's first fetch that brought no file (failed, or could not start) is tried
// again after 2, 4, 8... seconds, never more than the cadence apart, while no try of it still
// runs, until a file is stored. Off a free Wi-Fi network the back-off grows up to 600 s.
TEST_F(ProductFileTest, AFailedFirstFetchOfAHeldProductIsRetriedWithABackOff) {
    const struct {
        bool freeWifi;
        bool startFails;  // no worker could be started
        std::vector<int> gaps;
    } cases[] = {
        {true, false, {2, 4, 8, 16, 32, 59, 59}},
        {true, true, {2, 4, 8, 16, 32, 59}},
        {false, false, {2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "freeWifi " << c.freeWifi << ", startFails " << c.startFails);
        tev::clock::ScopedVirtualClock clock;
        freeWifi_ = c.freeWifi;
        bool running = false;
        std::vector<time_t> tries;
        hooks_.isProductKeyHeld = [](const char* pk) { return std::strcmp(pk, "pkHeld") == 0; };
        hooks_.cloudSiteList = [] { return std::vector<productFileSite_t>{{kSite, 80}}; };
        hooks_.isDownloadRunning = [&](const char*) { return running; };
        hooks_.startDownload = [&](const char*, int, const char* pk, const char*) {
            if (std::strcmp(pk, "pkHeld") == 0) tries.push_back(tev::clock::nowSeconds());
            return !c.startFails;
        };
        TevWifiSDKSetProductFileHooks(hooks_);
        TevWifiSDKInsertProductFileNode("pkHeld");
        const time_t start = tev::clock::nowSeconds();
        std::vector<int> gaps;
        while (gaps.size() < c.gaps.size() && tev::clock::nowSeconds() - start < 4000) {
            const std::size_t before = tries.size();
            TevWifiSDKAutoUpdateProductFile();
            if (tries.size() > before && before > 0) gaps.push_back(static_cast<int>(tries.back() - tries[before - 1]));
            clock->advance(std::chrono::seconds(1));
        }
        EXPECT_EQ(gaps, c.gaps);
        ASSERT_FALSE(tries.empty());
        EXPECT_EQ(tries.front(), start);  // the first at once

        // A try still running is waited for, however long: no second download beside it.
        running = true;
        const std::size_t whileRunning = tries.size();
        clock->advance(std::chrono::seconds(2000));
        TevWifiSDKAutoUpdateProductFile();
        EXPECT_EQ(tries.size(), whileRunning);
        running = false;
        TevWifiSDKAutoUpdateProductFile();
        EXPECT_EQ(tries.size(), whileRunning + 1);

        // Stored: no more tries before the cadence.
        ASSERT_EQ(TevWifiSDKSaveProductFile("pkHeld", kDefined, "\"h1\"", kSite, 80), 0);
        const std::size_t stored = tries.size();
        for (int s = 0; s < 50; ++s) {
            clock->advance(std::chrono::seconds(1));
            TevWifiSDKAutoUpdateProductFile();
        }
        EXPECT_EQ(tries.size(), stored);
        TevWifiSDKFreeAllProductFileNodes();
        unlink((siteDir() + "pkHeld.json").c_str());
        TevWifiSDKSetProductFileHooks(hooks_);
    }
}

// What a productKey no record uses leaves behind: the site's error answer stored as its file
// goes with its ETag, wherever the record kept it; a real product's file and ETag stay.
TEST_F(ProductFileTest, FreedRecordsTakeOnlyStoredErrorAnswersAlong) {
    const struct {
        const char* productKey;
        const char* text;  // nullptr: only an ETag, no file
        const char* site;
        bool kept;
    } cases[] = {
        {"pkUnknown", R"({"error_code": 10003, "error_message": "product_key invalid"})", "m2m.tev.test", false},
        {"pkUndefined", R"({"error_code": 10010, "error_message": "datapoints not defined"})", "m2m.tev.test", false},
        {"pkTextCode", R"({"error_code": "10003"})", kSite, false},
        {"pkReal", kDefined, "m2m.tev.test", true},
        {"pkRealNoEntities", R"({"name":"n","entities":[]})", kSite, true},
    };
    std::vector<std::string> inUse;
    hooks_.isProductKeyInUse = [&](const char* pk) { return std::find(inUse.begin(), inUse.end(), pk) != inUse.end(); };
    TevWifiSDKSetProductFileHooks(hooks_);
    for (const auto& c : cases) {
        TevWifiSDKInsertProductFileNode(c.productKey);
        ASSERT_EQ(TevWifiSDKSaveProductFile(c.productKey, c.text, "t", c.site, 80), 0) << c.productKey;
        inUse.emplace_back(c.productKey);
    }
    TevWifiSDKInsertProductFileNode("pkNoFile");
    ASSERT_EQ(saveJsonETagToFile(kSite, "pkNoFile", "t"), 0);
    inUse.emplace_back("pkStays");
    TevWifiSDKInsertProductFileNode("pkStays");
    ASSERT_EQ(TevWifiSDKSaveProductFile("pkStays", R"({"error_code": 10003})", "", kSite, 80), 0);
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(TevWifiSDKGetProductFilePath(c.productKey));

    inUse = {"pkStays"};
    TevWifiSDKAutoUpdateProductFile();
    auto etagsOf = [&](const char* site) { return readFile(siteDir(site) + "ETags.json"); };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(TevWifiSDKGetProductFileNode(c.productKey), nullptr);
        EXPECT_EQ(access(paths[i].c_str(), F_OK) == 0, c.kept) << c.productKey << " " << paths[i];
        bool tagged = etagsOf(kSite).find(c.productKey) != std::string::npos ||
                      etagsOf("m2m.tev.test").find(c.productKey) != std::string::npos;
        EXPECT_EQ(tagged, c.kept) << c.productKey;
    }
    // An ETag without a file goes; a key in use keeps its error answer, which tells the codec.
    EXPECT_EQ(etagsOf(kSite).find("pkNoFile"), std::string::npos);
    EXPECT_NE(etagsOf(kSite).find("pkStays"), std::string::npos);
    EXPECT_EQ(readFile(siteDir() + "pkStays.json"), R"({"error_code": 10003})");
}

// Keys an earlier run left in the ETags file go as the keys of freed records do, once the
// refresh has run a minute (this run's devices have announced their keys by then).
TEST_F(ProductFileTest, LeftoversOfAnEarlierRunGoAMinuteIntoTheRun) {
    tev::clock::ScopedVirtualClock clock;
    mkdir(siteDir().c_str(), 0775);
    const std::string error = R"({"error_code": 10003, "error_message": "product_key invalid"})";
    writeFile(siteDir() + "oldUnknown.json", error);
    writeFile(siteDir() + "oldReal.json", kDefined);
    writeFile(siteDir() + "inUse.json", error);
    writeFile(siteDir() + "ETags.json", R"({"oldUnknown":"","oldReal":"r1","oldNoFile":"x","inUse":""})");
    // Saved just before a kill, while their ETags waited to be written: files without an entry.
    writeFile(siteDir() + "cutUnknown.json", error);
    writeFile(siteDir() + "cutReal.json", kDefined);
    inUse_ = "inUse";
    TevWifiSDKInsertProductFileNode("inUse");
    TevWifiSDKAutoUpdateProductFile();
    clock->advance(std::chrono::seconds(59));
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(access((siteDir() + "oldUnknown.json").c_str(), F_OK), 0) << "not yet";

    clock->advance(std::chrono::seconds(1));
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_NE(access((siteDir() + "oldUnknown.json").c_str(), F_OK), 0);
    EXPECT_NE(access((siteDir() + "cutUnknown.json").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(siteDir() + "oldReal.json"), kDefined);
    EXPECT_EQ(readFile(siteDir() + "cutReal.json"), kDefined);
    EXPECT_EQ(readFile(siteDir() + "inUse.json"), error);
    EXPECT_EQ(readFile(siteDir() + "ETags.json"), R"({"oldReal":"r1","inUse":""})");
}

// ETags are read once and kept; a file of thousands of entries is written at most every two
// seconds (by a worker), and what waits is written by the refresh pass or the table's reset.
TEST_F(ProductFileTest, ALargeETagsFileIsWrittenAtMostEveryTwoSeconds) {
    tev::clock::ScopedVirtualClock clock;
    mkdir(siteDir().c_str(), 0775);
    std::string big = "{";
    for (int n = 0; n < 5000; ++n) big += (n ? ",\"old" : "\"old") + std::to_string(n) + "\":\"\"";
    writeFile(siteDir() + "ETags.json", big + "}");
    auto etags = [&] { return readFile(siteDir() + "ETags.json"); };
    for (const char* pk : {"pk1", "pk2", "pk3"}) TevWifiSDKInsertProductFileNode(pk);
    ASSERT_EQ(TevWifiSDKSaveProductFile("pk1", kDefined, "t1", kSite, 80), 0);
    EXPECT_TRUE(tev::test::eventually([&] { return etags().find("\"pk1\":\"t1\"") != std::string::npos; }))
        << "the first change is written at once";
    ASSERT_EQ(TevWifiSDKSaveProductFile("pk2", kDefined, "t2", kSite, 80), 0);
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(etags().find("pk2"), std::string::npos);
    clock->advance(std::chrono::seconds(2));
    TevWifiSDKAutoUpdateProductFile();
    // (A pass that finds the writer still at the first write leaves it to the next pass.)
    EXPECT_TRUE(tev::test::eventually([&] { return etags().find("\"pk2\":\"t2\"") != std::string::npos; },
                                      [] { TevWifiSDKAutoUpdateProductFile(); }));
    EXPECT_NE(etags().find("\"old4999\":\"\""), std::string::npos);

    ASSERT_EQ(TevWifiSDKSaveProductFile("pk3", kDefined, "t3", kSite, 80), 0);
    EXPECT_EQ(etags().find("pk3"), std::string::npos);
    TevWifiSDKFreeAllProductFileNodes();  // hands it over to land
    EXPECT_TRUE(tev::test::eventually([&] { return etags().find("\"pk3\":\"t3\"") != std::string::npos; }));
}

// The download of a key only strangers' records use is the pool's: the worker starts in the
// scope of its starter, and its result is applied in it.
TEST_F(ProductFileTest, DownloadsForStrangersKeysAreChargedToThePool) {
    tev::clock::ScopedVirtualClock clock;
    std::vector<std::pair<std::string, tev::log::Payer>> payers;
    hooks_.isProductKeyOfStrangers = [](const char* pk) { return std::strcmp(pk, "pkStranger") == 0; };
    hooks_.startDownload = [&](const char*, int, const char* pk, const char*) {
        payers.emplace_back(pk, tev::log::currentPayer());
        return true;
    };
    TevWifiSDKSetProductFileHooks(hooks_);
    TevWifiSDKInsertProductFileNode("pkStranger");
    TevWifiSDKInsertProductFileNode("pkUsers");
    clock->advance(std::chrono::seconds(60));
    TevWifiSDKAutoUpdateProductFile();
    ASSERT_EQ(payers.size(), 4u);  // two sites each
    for (const auto& [pk, payer] : payers) {
        EXPECT_EQ(payer.kind, pk == "pkStranger" ? tev::log::Payer::kPool : tev::log::Payer::kNone) << pk;
    }
    EXPECT_EQ(tev::log::currentPayer().kind, tev::log::Payer::kNone);
}

// A flood of keys an earlier run met leaves an ETags file over four mebibytes: it is read like
// any other (its ETags reach the records), kept by the next save, and its error documents go.
TEST_F(ProductFileTest, AnETagsFileOfAnySizeIsReadKeptAndSwept) {
    tev::clock::ScopedVirtualClock clock;
    mkdir(siteDir().c_str(), 0775);
    constexpr int kEntries = 110000;
    auto key = [](int n) {
        char pk[33];
        std::snprintf(pk, sizeof pk, "e%031d", n);
        return std::string(pk);
    };
    std::string big = "{";
    for (int n = 0; n < kEntries; ++n) big += (n ? ",\"" : "\"") + key(n) + "\":\"t" + std::to_string(n) + "\"";
    big += "}";
    ASSERT_GT(big.size(), 4u * 1024 * 1024);
    writeFile(siteDir() + "ETags.json", big);
    const std::string error = R"({"error_code": 10003, "error_message": "product_key invalid"})";
    constexpr int kErrors = 20;
    for (int n = 0; n < kErrors; ++n) writeFile(siteDir() + key(n) + ".json", error);
    writeFile(siteDir() + key(kErrors) + ".json", kDefined);

    const std::string used = key(kEntries / 2);
    inUse_ = used;
    TevWifiSDKInsertProductFileNode(used.c_str());
    productFileNode_t* n = TevWifiSDKGetProductFileNode(used.c_str());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n->ETag), "t" + std::to_string(kEntries / 2));
    ASSERT_EQ(TevWifiSDKSaveProductFile(used.c_str(), kDefined, "new", kSite, 80), 0);
    const std::string last = "\"" + key(kEntries - 1) + "\":\"t" + std::to_string(kEntries - 1) + "\"";
    EXPECT_TRUE(tev::test::eventually([&] {
        const std::string text = readFile(siteDir() + "ETags.json");
        return text.find("\"" + used + "\":\"new\"") != std::string::npos && text.find(last) != std::string::npos;
    })) << "the save keeps every entry";

    auto errorsLeft = [&] {
        int left = 0;
        for (int k = 0; k < kErrors; ++k) left += access((siteDir() + key(k) + ".json").c_str(), F_OK) == 0;
        return left;
    };
    clock->advance(std::chrono::seconds(60));
    for (int pass = 0; pass < 3600 && errorsLeft() > 0; ++pass) {
        TevWifiSDKAutoUpdateProductFile();
        clock->advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(errorsLeft(), 0);
    EXPECT_EQ(readFile(siteDir() + key(kErrors) + ".json"), kDefined);
}

// A write a kill cut short leaves its temporary file beside the one it was to replace: the
// next start removes it, and only it.
TEST_F(ProductFileTest, TemporaryFilesOfWritesCutShortGoAtTheNextStart) {
    mkdir(siteDir().c_str(), 0775);
    writeFile(siteDir() + "ETags.json", R"({"pk1":"t1"})");
    writeFile(siteDir() + "ETags.json.tmpA1b2C3", std::string(64 * 1024, 'x'));
    writeFile(siteDir() + "ETags.json.tmpZz9Yy8", "{");
    writeFile(siteDir() + "pk1.json.tmpQw3Er4", "{");
    for (const char* kept : {"notes.tmp", "ETags.json.bak", "ETags.json.tmp"}) writeFile(siteDir() + kept, "keep");
    TevWifiSDKInsertProductFileNode("pk1");
    productFileNode_t* n = TevWifiSDKGetProductFileNode("pk1");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->ETag, "t1");
    std::vector<std::string> names = listDir(siteDir());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ETags.json", "ETags.json.bak", "ETags.json.tmp", "notes.tmp"}));
}

// The user's save of a large ETags file is written with the next one a stranger's key causes:
// its write error is the user's line, written though the pool has spent its budget.
TEST_F(ProductFileTest, WriteErrorsOfTheUsersSavesAreNeverThePools) {
    tev::clock::ScopedVirtualClock clock;
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "p", "m", "Linux", "6", "1", cache_.c_str(), 0), 0);
    const std::string sys = cache_ + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    mkdir(siteDir().c_str(), 0775);
    std::string big = "{";
    for (int n = 0; n < 5000; ++n) big += (n ? ",\"old" : "\"old") + std::to_string(n) + "\":\"\"";
    writeFile(siteDir() + "ETags.json", big + "}");
    for (const char* pk : {"pkUser", "pkStranger"}) TevWifiSDKInsertProductFileNode(pk);
    {
        tev::log::ChargeTo own(tev::log::ownPayer());
        ASSERT_EQ(TevWifiSDKSaveProductFile("pkUser", kDefined, "t0", kSite, 80), 0);
    }
    const std::string etags = siteDir() + "ETags.json";
    ASSERT_TRUE(tev::test::eventually([&] { return readFile(etags).find("\"pkUser\":\"t0\"") != std::string::npos; }));
    // From now on the file cannot be replaced: a folder that is not empty stands in its place.
    ASSERT_EQ(unlink(etags.c_str()), 0);
    ASSERT_EQ(mkdir(etags.c_str(), 0775), 0);
    writeFile(etags + "/keep", "x");
    {
        tev::log::ChargeTo own(tev::log::ownPayer());
        ASSERT_EQ(TevWifiSDKSaveProductFile("pkUser", kDefined, "t1", kSite, 80), 0);  // waits for its interval
    }
    {
        tev::log::ChargeTo pool(tev::log::poolPayer());
        for (int i = 0; i < 4000; ++i) TEV_LOG_ERROR("a stranger's line %d", i);
    }
    const std::string failed = "rename " + etags + ".tmp";
    ASSERT_EQ(readFile(sys).find(failed), std::string::npos);
    clock->advance(std::chrono::seconds(2));
    {
        tev::log::ChargeTo pool(tev::log::poolPayer());
        ASSERT_EQ(TevWifiSDKSaveProductFile("pkStranger", R"({"error_code": 10010})", "", kSite, 80), 0);
    }
    // Should the writer still be at the first write, the loop's next passes write it.
    canRefresh_ = false;
    EXPECT_TRUE(tev::test::eventually([&] { return readFile(sys).find(failed) != std::string::npos; },
                                      [] { TevWifiSDKAutoUpdateProductFile(); }))
        << "the failed write of the user's ETag is not logged";
}

// Holds the ETags writer at its next write until the gate opens.
struct WriterGate {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
};
WriterGate* gGate = nullptr;

void holdWriter(const char*) {
    std::unique_lock<std::mutex> lock(gGate->m);
    ++gGate->entered;
    gGate->cv.notify_all();
    gGate->cv.wait_for(lock, std::chrono::seconds(120), [] { return gGate->open; });
}

// A settings change while the writer of a large ETags file is at work hands it what waits
// rather than waiting for it; nothing is lost: the folder read again meanwhile holds it.
TEST_F(ProductFileTest, TheLoopNeverWaitsForTheETagsWriter) {
    tev::clock::ScopedVirtualClock clock;
    mkdir(siteDir().c_str(), 0775);
    std::string big = "{";
    for (int n = 0; n < 5000; ++n) big += (n ? ",\"old" : "\"old") + std::to_string(n) + "\":\"\"";
    writeFile(siteDir() + "ETags.json", big + "}");
    WriterGate gate;
    gGate = &gate;
    TevWifiSDKSetETagsWriteProbe(holdWriter);
    for (const char* pk : {"pk1", "pk2"}) TevWifiSDKInsertProductFileNode(pk);
    ASSERT_EQ(TevWifiSDKSaveProductFile("pk1", kDefined, "t1", kSite, 80), 0);
    {
        std::unique_lock<std::mutex> lock(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.entered == 1; }));
    }
    ASSERT_EQ(TevWifiSDKSaveProductFile("pk2", kDefined, "t2", kSite, 80), 0);  // waits for its interval

    // Should the change wait for the writer, the gate opens after a long while.
    bool openedByWatchdog = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(gate.m);
        if (!gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.open; })) {
            openedByWatchdog = gate.open = true;
            gate.cv.notify_all();
        }
    });
    TevWifiSDKSetProductFileSettings(cache_.c_str(), kSite);
    ASSERT_EQ(saveJsonETagToFile(kSite, "pk4", "t4"), 0);
    {
        std::lock_guard<std::mutex> lock(gate.m);
        EXPECT_FALSE(openedByWatchdog) << "the settings change waited for the ETags writer";
        gate.open = true;
        gate.cv.notify_all();
    }
    watchdog.join();
    // The loop's passes write what waited for the writer.
    EXPECT_TRUE(tev::test::eventually(
        [&] {
            const std::string text = readFile(siteDir() + "ETags.json");
            return text.find("\"pk2\":\"t2\"") != std::string::npos &&
                   text.find("\"pk4\":\"t4\"") != std::string::npos &&
                   text.find("\"old4999\":\"\"") != std::string::npos;
        },
        [] { TevWifiSDKAutoUpdateProductFile(); }))
        << readFile(siteDir() + "ETags.json").substr(0, 200);
    TevWifiSDKSetETagsWriteProbe(nullptr);
    gGate = nullptr;
}

// The first write of the ETags writer fails: a folder that is not empty stands where the file goes.
std::atomic<int> gBlockedWrites{0};
void blockTheETagsFileOnce(const char* path) {
    if (gBlockedWrites.fetch_add(1) != 0) return;
    unlink(path);
    mkdir(path, 0775);
    writeFile(std::string(path) + "/keep", "x");
}

// A background write of a large ETags file fails and a settings change comes before the loop
// wrote it again: the folder read again holds the failed text's changes (not the older file),
// and once the file can be written they land with the ones made since.
TEST_F(ProductFileTest, AFailedETagsWriteKeepsItsChangesAcrossASettingsChange) {
    tev::clock::ScopedVirtualClock clock;
    mkdir(siteDir().c_str(), 0775);
    std::string big = "{";
    for (int n = 0; n < 5000; ++n) big += (n ? ",\"old" : "\"old") + std::to_string(n) + "\":\"\"";
    const std::string etags = siteDir() + "ETags.json";
    writeFile(etags, big + "}");
    gBlockedWrites = 0;
    TevWifiSDKSetETagsWriteProbe(blockTheETagsFileOnce);
    for (const char* pk : {"pk1", "pk4"}) TevWifiSDKInsertProductFileNode(pk);
    ASSERT_EQ(TevWifiSDKSaveProductFile("pk1", kDefined, "t1", kSite, 80), 0);
    ASSERT_TRUE(tev::test::eventually([] { return gBlockedWrites.load() >= 1; })) << "the writer's write";
    TevWifiSDKSetProductFileSettings(cache_.c_str(), kSite);
    // A stop waits for every folder's writer, those the settings change left behind too.
    TevWifiSDKFreeAllProductFileNodes();
    TevWifiSDKSetETagsWriteProbe(nullptr);
    unlink((etags + "/keep").c_str());
    ASSERT_EQ(rmdir(etags.c_str()), 0);
    for (const char* pk : {"pk1", "pk4"}) TevWifiSDKInsertProductFileNode(pk);
    ASSERT_EQ(saveJsonETagToFile(kSite, "pk4", "t4"), 0);
    EXPECT_TRUE(tev::test::eventually(
        [&] {
            const std::string text = readFile(etags);
            return text.find("\"pk1\":\"t1\"") != std::string::npos && text.find("\"pk4\":\"t4\"") != std::string::npos &&
                   text.find("\"old4999\":\"\"") != std::string::npos;
        },
        [] { TevWifiSDKAutoUpdateProductFile(); }))
        << readFile(etags).substr(0, 200);
}

}  // namespace
