// A first sign-in on a first start, end to end: the real daemon and client, the stateful fake
// cloud with its product site and a fake purifier on the local network. The bound purifier's
// product description is asked for while virtual time stands still (no refresh interval has
// to pass), and the purifier's reports reach the device object decoded. A first fetch the site
// fails is tried again within seconds, not at the refresh's cadence. A product whose file an
// earlier run stored waits for the refresh's cadence and is revalidated (304).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "coreData/lanIdentity.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDK.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevStatusDetection.h"
#include "support/fake_cloud.h"
#include "support/fake_purifier_client.h"
#include "support/wait.h"
#include "tool/TevDaemonSettings.h"

namespace fs = std::filesystem;
namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

const std::string kAppId = "0123456789abcdef0123456789abcdef";
constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";  // app/resources/data.json
constexpr const char* kMac = "ACCF23000011";
constexpr const char* kDid = "d-ACCF23000011";
constexpr const char* kPhone = "13800000011";
constexpr const char* kPassword = "pw-first-fetch-11";
constexpr const char* kETag = "etag-first-1";
// Status record: power on, standard wind, sensitivity 2, filter 80 %, a VX-1108.
constexpr const char* kStatus = "21000000000250000000280000";

std::string cloudSeed() {
    tev::Value purifier = {{"did", kDid},          {"mac", "accf23000011"}, {"product_key", kPk},
                           {"passcode", "PC11"},   {"host", "m2m.tev.test"}, {"port", 1883},
                           {"is_online", true}};
    tev::Value seed = {
        {"users", {{{"phone", kPhone}, {"password", kPassword}}}},
        {"devices", {purifier}},
        {"bindings", {{kPhone, {kDid}}}},
        {"products", {{kPk, {{"body", tev::Value::parse(tev::test::readFile(TEV_SOURCE_DIR "/app/resources/data.json"))},
                             {"etag", kETag}}}}}};
    return seed.dump();
}

struct Calls : TevWifiSDKDelegate {
    std::vector<std::int64_t> events;
    std::vector<int> logins;
    std::string uid, token;
    void didNotifyEvent(TevWifiSDK&, TevEventType, const TevEventSource&, std::int64_t id, const std::string&) override {
        events.push_back(id);
    }
    void didUserLogin(TevWifiSDK&, const TevError& e, const std::string& u, const std::string& t) override {
        logins.push_back(static_cast<int>(e.code));
        uid = u, token = t;
    }
};

struct DeviceCalls : TevWifiDeviceDelegate {
    std::vector<tev::Value> data;  // newer form: code and data
    void didReceiveData(const TevWifiDeviceRef&, const TevError& e, const tev::Value& d, std::int64_t) override {
        data.push_back({{"code", e.code}, {"data", d}});
    }
};

class FirstFetchE2ETest : public ::testing::Test {
protected:
    // The documents folder and the default site's port are taken once per process: one folder
    // and one cloud for the suite, the product files removed before each test.
    static void SetUpTestSuite() {
        dir_ = tev::test::makeTempDir("first-fetch");
        ::setenv("TEV_DATA_DIR", dir_.c_str(), 1);
        cloud = new tev::test::FakeCloud(true, cloudSeed());
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
        fs::remove_all(dir_);
    }
    void SetUp() override {
        fs::remove_all(fs::path(dir_) / "Documents" / "TevWifiSDK" / "productFile");
        requestsBefore_ = cloud_.requests().size();
        ::setenv("TEV_KEYCHAIN", "file", 1);
        ::setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
        ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        ::setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
        const std::string probe = "https://probe.tev.test:" + std::to_string(cloud_.httpsPort()) + "/probe";
        ::setenv("TEV_PROBE_URL", probe.c_str(), 1);
        ::setenv("TEV_PROBE_CA_FILE", tev::test::testPki().caFile.c_str(), 1);
        TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
        TevDaemonSettingsSetOpenAPITLSPort(cloud_.httpsPort());
        TevDaemonSettingsSetPushTLSPort(cloud_.httpsPort());
        // A file stored by an earlier run belongs to the default site, asked on this port.
        TevDaemonSettingsSetSitePort(cloud_.httpPort());
    }
    void TearDown() override {
        TevWifiSDK::sharedInstance().setDelegate(nullptr);
        TevStatusDetection::setDelegate(nullptr);
        TevStatusDetection::resetForTests();
        TevTCP::willTerminate();
        EXPECT_TRUE(tev::test::eventually([] { return !TevTCP::isDaemonStarted(); }, [] { td::drainMain(); }));
        td::drainMain();
        TevDaemonSettingsSetSitePort(80);
        cloud_.setRoutes("{}");
    }
    static fs::path siteFolder() { return fs::path(dir_) / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test"; }
    // The product file and its ETag as an earlier run left them.
    void storeProductFile() {
        fs::create_directories(siteFolder());
        fs::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", siteFolder() / (std::string(kPk) + ".json"));
        std::ofstream(siteFolder() / "ETags.json") << tev::Value{{kPk, kETag}}.dump();
    }
    // Starts the SDK and signs in while virtual time stands still.
    void startAndSignIn() {
        td::setMainThread();
        TevCommonData::sharedInstance()->resetForTests();
        TevDeviceCache::resetForTests();
        TevWifiSDK::sharedInstance().setDelegate(calls_);
        TevWifiSDK::startWithAppID(kAppId);
        ASSERT_TRUE(pump([this] { return std::count(calls_->events.begin(), calls_->events.end(), 8316) > 0; }));
        const std::string http = std::to_string(cloud_.httpPort());
        TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", http},
                                               {"siteDomain", "site.tev.test"},       {"sitePort", http},
                                               {"pushDomain", "push.tev.test"},       {"pushPort", http}});
        TevWifiSDK::sharedInstance().userLogin(kPhone, kPassword);
        ASSERT_TRUE(pump([this] { return !calls_->logins.empty(); }));
        ASSERT_EQ(calls_->logins, std::vector<int>{0});
        signedInAt_ = tev::clock::monoNow();
    }
    // Runs the main queue until the condition holds; virtual time moves only by `step` per
    // round (none by default).
    template <class F>
    bool pump(F cond, std::chrono::milliseconds step = 0ms) {
        return tev::test::eventually(cond, [&] {
            td::drainMain();
            if (step.count() > 0) vc_->advance(step);
        }, 120000);
    }
    std::vector<tev::test::RecordedRequest> siteRequests() const {
        std::vector<tev::test::RecordedRequest> out;
        const auto all = cloud_.requests();
        for (size_t i = requestsBefore_; i < all.size(); ++i) {
            const auto& r = all[i];
            if (r.path == std::string("/v2/datapoint?product_key=") + kPk + "&format=json") out.push_back(r);
        }
        return out;
    }
    static TevWifiDeviceRef device() {
        for (auto& d : TevDeviceCache::devices()) {
            if (d->macAddress() == kMac) return d;
        }
        return nullptr;
    }

    tev::clock::ScopedVirtualClock vc_;
    static inline tev::test::FakeCloud* cloud = nullptr;
    tev::test::FakeCloud& cloud_ = *cloud;
    size_t requestsBefore_ = 0;
    static inline std::string dir_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    tev::clock::MonoTime signedInAt_{};
};

}  // namespace

TEST_F(FirstFetchE2ETest, TheHeldPurifiersProductIsFetchedAtOnceAndItsReportsDecode) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
               {"passcode", "PC11"}, {"status", kStatus}});
    ASSERT_NO_FATAL_FAILURE(startAndSignIn());

    // Asked for without any time passing, unconditionally, and saved: the device object learns
    // the product's name and that it defines data points.
    ASSERT_TRUE(pump([this] { return !siteRequests().empty(); }));
    EXPECT_LT(tev::clock::monoNow() - signedInAt_, 3s);
    EXPECT_EQ(siteRequests()[0].head.find("If-None-Match"), std::string::npos);
    ASSERT_TRUE(pump([] {
        auto d = device();
        return d && d->isProductDefined() && !d->productName().empty();
    }));
    EXPECT_TRUE(fs::exists(siteFolder() / (std::string(kPk) + ".json")));

    // On the local network it is logged in to, taken as local once its session is up, and its
    // report arrives decoded.
    fleet.cmd({{"op", "announce"}, {"mac", kMac}});
    auto rec = std::make_shared<DeviceCalls>();
    auto d = device();
    d->setDelegate(rec);
    // Its first login waits for a rival; the login's own waits then run on real time alone.
    vc_->advance(std::chrono::seconds(kLanFirstLoginWait));
    d->login(calls_->uid, calls_->token);
    ASSERT_TRUE(pump([&] { return d->isConnected() && d->isLAN(); }));
    d->getDeviceStatus();
    ASSERT_TRUE(pump([&] {
        return std::any_of(rec->data.begin(), rec->data.end(), [](const tev::Value& c) {
            return c["code"] == 0 && c["data"].contains("data") && c["data"]["data"].contains("Switch");
        });
    }, 100ms));
    for (const auto& c : rec->data) {
        if (c["code"] != 0 || !c["data"].contains("data") || !c["data"]["data"].contains("Switch")) continue;
        EXPECT_EQ(c["data"]["data"]["Switch"], true) << c.dump();
        EXPECT_EQ(c["data"]["data"]["Wind_Velocity"], 1) << c.dump();
        EXPECT_EQ(c["data"]["data"]["Filter_Life"], 80) << c.dump();
    }
}

TEST_F(FirstFetchE2ETest, AStoredProductWaitsForItsCadenceAndIsRevalidated) {
    storeProductFile();
    ASSERT_NO_FATAL_FAILURE(startAndSignIn());
    ASSERT_TRUE(pump([] { return device() != nullptr && device()->isProductDefined(); }));
    // The pass after the bound list came (its product record made) starts nothing: a second
    // bound-device request is answered after it.
    const auto bindingsAsked = [this] {
        size_t n = 0;
        for (const auto& r : cloud_.requests()) n += r.path.rfind("/app/bindings", 0) == 0;
        return n;
    };
    const size_t before = bindingsAsked();
    TevWifiSDK::sharedInstance().getBoundDevices(calls_->uid, calls_->token, std::vector<std::string>{kPk});
    ASSERT_TRUE(pump([&] { return bindingsAsked() > before; }));
    EXPECT_TRUE(siteRequests().empty());

    // Time passes: the refresh revalidates with the stored ETag, not before its interval.
    ASSERT_TRUE(pump([this] { return !siteRequests().empty(); }, 500ms));
    EXPECT_GE(tev::clock::monoNow() - signedInAt_, 59s);
    EXPECT_NE(siteRequests()[0].head.find(std::string("If-None-Match: ") + kETag), std::string::npos)
        << siteRequests()[0].head;
}

TEST_F(FirstFetchE2ETest, AFirstFetchTheSiteFailsIsTriedAgainSoonUntilStored) {
    cloud_.setRoutes(R"({"/v2/datapoint": {"status": 503, "body": ""}})");
    ASSERT_NO_FATAL_FAILURE(startAndSignIn());
    // The first try while no time passes; the site's failure stores nothing.
    ASSERT_TRUE(pump([this] { return !siteRequests().empty(); }));
    EXPECT_FALSE(fs::exists(siteFolder() / (std::string(kPk) + ".json")));

    // Two seconds later it is tried again (and fails again); four more, and the site answers:
    // the file is stored long before the refresh's cadence would have tried again.
    vc_->advance(2s);
    ASSERT_TRUE(pump([this] { return siteRequests().size() >= 2; }));
    cloud_.setRoutes("{}");
    vc_->advance(4s);
    ASSERT_TRUE(pump([] {
        auto d = device();
        return d && d->isProductDefined() && !d->productName().empty();
    }));
    EXPECT_TRUE(fs::exists(siteFolder() / (std::string(kPk) + ".json")));
    EXPECT_EQ(siteRequests().size(), 3u);
    EXPECT_LT(tev::clock::monoNow() - signedInAt_, 59s);

    // Stored: the next request is the cadence's revalidation.
    const size_t stored = siteRequests().size();
    const auto storedAt = tev::clock::monoNow();
    ASSERT_TRUE(pump([this, stored] { return siteRequests().size() > stored; }, 500ms));
    EXPECT_GE(tev::clock::monoNow() - storedAt, 50s);
    EXPECT_NE(siteRequests().back().head.find("If-None-Match"), std::string::npos);
}
