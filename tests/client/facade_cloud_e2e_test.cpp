// The facade end to end: the application's calls on TevWifiSDK go through the real channel
// to the real in-process daemon, whose workers talk verified TLS to the stateful fake cloud,
// while a fake purifier answers on the local network. Results come back to both callback
// forms on the main queue, and the cloud's state shows what the calls changed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
constexpr const char* kMac = "ACCF23000001";
constexpr const char* kDid = "d-ACCF23000001";
constexpr const char* kSpareDid = "d-ACCF23000002";
constexpr const char* kQrDid = "d-ACCF23000003";
constexpr const char* kQr = "tevqr://bind/d-ACCF23000003";
constexpr const char* kPhone = "13800000000";
constexpr const char* kPassword = "PLANTED-pw-e2e-41";
constexpr const char* kAppSecret = "PLANTED-app-secret-93";

// One user with the purifier bound; two more purifiers the cloud knows, bound by nobody (one
// to bind by did and pass code, one by its QR text); the purifier's product file on the site.
std::string cloudSeed() {
    auto device = [](const char* did, const char* mac, const char* passcode) {
        return tev::Value{{"did", did}, {"mac", mac}, {"product_key", kPk}, {"passcode", passcode},
                          {"host", "m2m.tev.test"}, {"port", 1883}, {"is_online", true}};
    };
    tev::Value purifier = device(kDid, "accf23000001", "PC1");
    purifier["dev_alias"] = "living room";
    tev::Value byQr = device(kQrDid, "accf23000003", "PC3");
    byQr["qr_content"] = kQr;
    tev::Value seed = {
        {"users", {{{"phone", kPhone}, {"password", kPassword}}}},
        {"devices", {purifier, device(kSpareDid, "accf23000002", "PC2"), byQr}},
        {"bindings", {{kPhone, {kDid}}}},
        {"products", {{kPk, {{"body", tev::Value::parse(tev::test::readFile(TEV_SOURCE_DIR "/app/resources/data.json"))},
                             {"etag", "etag-1"}}}}},
        {"sms_code", "1234"}};
    return seed.dump();
}

// Every result as a line, in delivery order; events and device lists, which come whenever
// the daemon has them, are kept apart.
struct Calls : TevWifiSDKDelegate {
    std::vector<std::string> lines;
    std::vector<std::int64_t> events;
    TevWifiDeviceList lastList;
    static std::string text(const TevError& e) { return std::to_string(e.code) + " " + e.description(); }
    void didNotifyEvent(TevWifiSDK&, TevEventType, const TevEventSource&, std::int64_t id, const std::string&) override {
        events.push_back(id);
    }
    void didUserLogin(TevWifiSDK&, const TevError& e, const std::string& uid, const std::string& token) override {
        lines.push_back("login " + text(e) + (uid.empty() ? "" : " uid") + (token.empty() ? "" : " token"));
        this->uid = uid, this->token = token;
    }
    void legacyDidUserLogin(TevWifiSDK&, int r, const std::string& m, const std::string&, const std::string&) override {
        lines.push_back("legacyLogin " + std::to_string(r) + " " + m);
    }
    void didRegisterUser(TevWifiSDK&, const TevError& e, const std::string& uid, const std::string&) override {
        lines.push_back("register " + text(e) + (uid.empty() ? "" : " uid"));
    }
    void legacyDidRegisterUser(TevWifiSDK&, int r, const std::string& m, const std::string& uid,
                               const std::string&) override {
        lines.push_back("legacyRegister " + std::to_string(r) + " " + m + (uid.empty() ? "" : " uid"));
    }
    void didRequestSendPhoneSMSCode(TevWifiSDK&, const TevError& e, const std::string&) override {
        lines.push_back("sms " + text(e));
    }
    void didUserLogout(TevWifiSDK&, long r, const std::string& m) override {
        lines.push_back("logout " + std::to_string(r) + " " + m);
    }
    void didBindDevice(TevWifiSDK&, const TevError& e, const std::optional<std::string>& did) override {
        lines.push_back("bind " + text(e) + " " + did.value_or("-"));
    }
    void legacyDidBindDevice(TevWifiSDK&, const std::optional<std::string>& did, int r, const std::string& m) override {
        lines.push_back("legacyBind " + did.value_or("-") + " " + std::to_string(r) + " " + m);
    }
    void didUnbindDevice(TevWifiSDK&, const TevError& e, const std::optional<std::string>& did) override {
        lines.push_back("unbind " + text(e) + " " + did.value_or("-"));
    }
    void legacyDidUnbindDevice(TevWifiSDK&, const std::optional<std::string>& did, int r, const std::string& m) override {
        lines.push_back("legacyUnbind " + did.value_or("-") + " " + std::to_string(r) + " " + m);
    }
    void didDiscovered(TevWifiSDK&, const TevError& e, const TevWifiDeviceList& list) override {
        if (e.code == 0) lastList = list;
    }
    void didGetCurrentCloudService(TevWifiSDK&, const TevError& e, const tev::Value& info) override {
        lines.push_back("cloud " + text(e) + " " + info.dump());
    }
    void didChannelIDBind(TevWifiSDK&, const TevError& e) override { lines.push_back("channelBind " + text(e)); }
    void didChannelIDUnBind(TevWifiSDK&, const TevError& e) override { lines.push_back("channelUnbind " + text(e)); }

    std::string uid, token;
};

class FacadeCloudE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tev::test::makeTempDir("facade-e2e");
        ::setenv("TEV_DATA_DIR", dir_.c_str(), 1);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        // The cloud names resolve to loopback inside the test's namespace.
        ::setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
        ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        ::setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
        const std::string probe = "https://probe.tev.test:" + std::to_string(cloud_.httpsPort()) + "/probe";
        ::setenv("TEV_PROBE_URL", probe.c_str(), 1);
        ::setenv("TEV_PROBE_CA_FILE", tev::test::testPki().caFile.c_str(), 1);
        TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
        TevDaemonSettingsSetOpenAPITLSPort(cloud_.httpsPort());
        TevDaemonSettingsSetPushTLSPort(cloud_.httpsPort());
        // The purifier's product file as the site served it earlier: the LAN purifier belongs
        // to the site the application uses.
        const fs::path site = fs::path(dir_) / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test";
        fs::create_directories(site);
        fs::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / (std::string(kPk) + ".json"));

        td::setMainThread();
        TevCommonData::sharedInstance()->resetForTests();
        TevDeviceCache::resetForTests();
        TevWifiSDK::sharedInstance().setDelegate(calls_);
        TevWifiSDK::startWithAppID(kAppId);
        ASSERT_TRUE(tev::test::eventually(
            [this] { return std::find(calls_->events.begin(), calls_->events.end(), 8316) != calls_->events.end(); },
            [] { td::drainMain(); }));
    }
    void TearDown() override {
        TevWifiSDK::sharedInstance().setDelegate(nullptr);
        TevStatusDetection::setDelegate(nullptr);
        TevStatusDetection::resetForTests();  // the probe timer too
        TevTCP::willTerminate();
        EXPECT_TRUE(tev::test::eventually([] { return !TevTCP::isDaemonStarted(); }, [] { td::drainMain(); }));
        td::drainMain();
        fs::remove_all(dir_);
    }

    // Runs the main queue until a line starting with `prefix` arrives; the lines up to and
    // including it are taken.
    std::optional<std::vector<std::string>> waitLine(const std::string& prefix) {
        std::optional<std::vector<std::string>> got;
        tev::test::eventually(
            [&] {
                for (std::size_t i = 0; i < calls_->lines.size(); ++i) {
                    if (calls_->lines[i].rfind(prefix, 0) != 0) continue;
                    got.emplace(calls_->lines.begin(), calls_->lines.begin() + static_cast<long>(i) + 1);
                    calls_->lines.erase(calls_->lines.begin(), calls_->lines.begin() + static_cast<long>(i) + 1);
                    return true;
                }
                return false;
            },
            [] { td::drainMain(); });
        return got;
    }
    // The line starting with `prefix` (waited for), without the lines before it.
    std::string line(const std::string& prefix) {
        auto got = waitLine(prefix);
        return got ? got->back() : "(no " + prefix + ")";
    }
    // Waits for a device list in which the device `did` satisfies `pred`.
    std::shared_ptr<TevWifiDevice> listed(const std::string& did,
                                          const std::function<bool(const TevWifiDevice&)>& pred) {
        std::shared_ptr<TevWifiDevice> found;
        tev::test::eventually(
            [&] {
                for (const auto& d : calls_->lastList) {
                    if (d->did() == did && pred(*d)) found = d;
                }
                return found != nullptr;
            },
            [] { td::drainMain(); });
        return found;
    }
    bool unlisted(const std::string& did) {
        return tev::test::eventually(
            [&] {
                for (const auto& d : calls_->lastList) {
                    if (d->did() == did) return false;
                }
                return true;
            },
            [] { td::drainMain(); });
    }
    tev::Value cloudState() {
        return tev::Value::parse(control("GET", "/_control/state"));
    }
    std::string control(const std::string& method, const std::string& path) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(cloud_.httpPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return "{}";
        }
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        (void)!write(fd, req.data(), req.size());
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
        close(fd);
        std::size_t at = out.find("\r\n\r\n");
        return at == std::string::npos ? "" : out.substr(at + 4);
    }
    // Every log file the client and the daemon wrote.
    std::string logs() const {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            const std::string p = e.path().string();
            if (e.is_regular_file() && p.find("productFile") == std::string::npos) all += tev::test::readFile(e.path().string());
        }
        return all;
    }
    void setCloudService() {
        const std::string http = std::to_string(cloud_.httpPort());
        TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", http},
                                               {"siteDomain", "site.tev.test"},       {"sitePort", http},
                                               {"pushDomain", "push.tev.test"},       {"pushPort", http}});
    }

    tev::test::FakeCloud cloud_{true, cloudSeed()};
    std::string dir_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace

TEST_F(FacadeCloudE2ETest, PhoneSignInListsTheBoundPurifierMergedWithTheOneOnTheLan) {
    TevWifiSDK& sdk = TevWifiSDK::sharedInstance();
    // The cloud service as the application sets it, and read back.
    setCloudService();
    const std::string http = std::to_string(cloud_.httpPort());
    const std::string service = "{\"openAPIDomain\":\"openapi.tev.test\",\"openAPIPort\":" + http +
                                ",\"siteDomain\":\"site.tev.test\",\"sitePort\":" + http + "}";
    EXPECT_EQ(line("cloud"), "cloud 0 TEV_SDK_SUCCESS " + service);
    TevWifiSDK::getCurrentCloudService();
    EXPECT_EQ(line("cloud"), "cloud 0 TEV_SDK_SUCCESS " + service);

    // Refusals: the cloud's own code and message for a wrong password (the older form has -1
    // for every cloud code), and a cloud whose answer is no JSON.
    sdk.userLogin(kPhone, "wrong-password");
    EXPECT_EQ(waitLine("legacyLogin"),
              (std::vector<std::string>{"login 9020 username or password error", "legacyLogin -1 username or password error"}));
    cloud_.setRoutes(R"({"POST /app/login": {"status": 502, "body": "<html>bad gateway</html>"}})");
    sdk.userLogin(kPhone, kPassword);
    EXPECT_EQ(waitLine("legacyLogin"), (std::vector<std::string>{"login 8096 TEV_SDK_HTTP_ANSWER_FORMAT_ERROR",
                                                                  "legacyLogin -1 TEV_SDK_HTTP_ANSWER_FORMAT_ERROR"}));
    cloud_.setRoutes("{}");

    // Signed in: uid and token, then the bound purifier as a cloud device.
    sdk.userLogin(kPhone, kPassword);
    EXPECT_EQ(waitLine("legacyLogin"),
              (std::vector<std::string>{"login 0 TEV_SDK_SUCCESS uid token", "legacyLogin 0 TEV_SDK_SUCCESS"}));
    const std::string uid = calls_->uid, token = calls_->token;
    EXPECT_EQ(uid.size(), 32u);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(TevCommonData::sharedInstance()->uid(), uid);
    auto cloudDevice = listed(kDid, [](const TevWifiDevice& d) { return d.isBind() && !d.isLAN(); });
    ASSERT_NE(cloudDevice, nullptr);
    EXPECT_EQ(cloudDevice->macAddress(), kMac);
    EXPECT_EQ(cloudDevice->productKey(), kPk);
    EXPECT_EQ(cloudDevice->alias(), "living room");
    EXPECT_EQ(cloudDevice->netStatus(), TevDeviceOnline);

    // The same purifier on the LAN, controlled there once subscribed (a cloud device counts as
    // local only while its LAN session is up): one entry, the same object, now local and still
    // bound.
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
               {"passcode", "PC1"}});
    fleet.cmd({{"op", "announce"}, {"mac", kMac}});
    cloudDevice->setSubscribe(true);
    auto merged = listed(kDid, [](const TevWifiDevice& d) { return d.isLAN(); });
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged, cloudDevice);
    EXPECT_TRUE(merged->isBind());
    EXPECT_EQ(merged->alias(), "living room");
    int entries = 0;
    for (const auto& d : sdk.deviceList()) entries += d->did() == kDid;
    EXPECT_EQ(entries, 1);

    // Sign-out is the application's own: it answers at once.
    sdk.userLogout(uid);
    EXPECT_EQ(line("logout"), "logout 0 Success");

    const std::string all = logs();
    EXPECT_FALSE(all.empty());
    for (const std::string& secret : {std::string(kPassword), token}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

TEST_F(FacadeCloudE2ETest, AccountsBindingsAndPushChannels) {
    TevWifiSDK& sdk = TevWifiSDK::sharedInstance();
    setCloudService();
    ASSERT_EQ(line("cloud").rfind("cloud 0 ", 0), 0u);

    // Anonymous: the phone id is the account; the same phone gets the same account again.
    sdk.userLoginAnonymous();
    EXPECT_EQ(waitLine("legacyLogin"),
              (std::vector<std::string>{"login 0 TEV_SDK_SUCCESS uid token", "legacyLogin 0 TEV_SDK_SUCCESS"}));
    const std::string anonymousUid = calls_->uid;
    sdk.userLoginAnonymous();
    ASSERT_TRUE(waitLine("legacyLogin"));
    EXPECT_EQ(calls_->uid, anonymousUid);
    bool sent = false;
    for (const auto& r : cloud_.requests()) {
        if (r.method == "POST" && r.path == "/app/users") {
            sent = true;
            EXPECT_EQ(tev::Value::parse(r.body).value("phone_id", ""), tevWifiSDKPhoneId());
        }
    }
    EXPECT_TRUE(sent);

    // Registration with an SMS code: a wrong code is the cloud's refusal, the right one an
    // account; the older wrapper answers in its own form.
    const std::string newPhone = "13900000001";
    sdk.requestSendPhoneSMSCode(kAppSecret, newPhone);
    EXPECT_EQ(line("sms"), "sms 0 TEV_SDK_SUCCESS");
    sdk.registerUser(newPhone, kPassword, "0000", TevUserPhone);
    EXPECT_EQ(waitLine("legacyRegister"),
              (std::vector<std::string>{"register 9010 code invalid", "legacyRegister -1 code invalid"}));
    sdk.registerUser(newPhone, kPassword, "1234", TevUserPhone);
    EXPECT_EQ(waitLine("legacyRegister"),
              (std::vector<std::string>{"register 0 TEV_SDK_SUCCESS uid", "legacyRegister 0 TEV_SDK_SUCCESS uid"}));
    sdk.registerUserByPhoneAndCode("13900000002", kPassword, "1234");
    EXPECT_EQ(line("legacyRegister"), "legacyRegister 0 TEV_SDK_SUCCESS uid");

    sdk.userLoginWithUserName(newPhone, kPassword);
    EXPECT_EQ(line("legacyLogin"), "legacyLogin 0 TEV_SDK_SUCCESS");
    const std::string uid = calls_->uid, token = calls_->token;
    ASSERT_FALSE(token.empty());

    // Bind by did and pass code, by QR text; unbind; the bound list follows each change.
    sdk.bindDevice(uid, token, kSpareDid, "PC2", "kitchen");
    EXPECT_EQ(waitLine("legacyBind"), (std::vector<std::string>{std::string("bind 0 TEV_SDK_SUCCESS ") + kSpareDid,
                                                                std::string("legacyBind ") + kSpareDid + " 0 TEV_SDK_SUCCESS"}));
    EXPECT_NE(listed(kSpareDid, [](const TevWifiDevice& d) { return d.isBind(); }), nullptr);
    sdk.bindDevice(uid, token, kSpareDid, "wrong-passcode", std::nullopt);
    EXPECT_EQ(waitLine("legacyBind"),
              (std::vector<std::string>{std::string("bind 8039 TEV_SDK_BIND_DEVICE_FAILED ") + kSpareDid,
                                        std::string("legacyBind ") + kSpareDid + " -1 TEV_SDK_BIND_DEVICE_FAILED"}));
    // The QR binding's success is the cloud's 201, passed on as it comes, without a did.
    sdk.bindDeviceByQRCode(uid, token, kQr);
    auto qr = waitLine("legacyBind");
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->front().rfind("bind 201 ", 0), 0u) << qr->front();
    EXPECT_EQ(qr->back().rfind("legacyBind - -1 ", 0), 0u) << qr->back();
    EXPECT_NE(listed(kQrDid, [](const TevWifiDevice& d) { return d.isBind(); }), nullptr);
    sdk.unbindDevice(uid, token, kSpareDid);
    EXPECT_EQ(waitLine("legacyUnbind"),
              (std::vector<std::string>{std::string("unbind 0 TEV_SDK_SUCCESS ") + kSpareDid,
                                        std::string("legacyUnbind ") + kSpareDid + " 0 TEV_SDK_SUCCESS"}));
    EXPECT_TRUE(unlisted(kSpareDid));
    sdk.unbindDeviceWithUid(uid, token, kQrDid, "PC3");
    EXPECT_EQ(line("legacyUnbind"), std::string("legacyUnbind ") + kQrDid + " 0 TEV_SDK_SUCCESS");
    tev::Value state = cloudState();
    EXPECT_EQ(state["bindings"][uid], tev::Value::array());

    // Push channels: bound, seen by the cloud, unbound; a second unbind is the cloud's refusal.
    sdk.channelIDBind(token, "cid-e2e-1", std::nullopt, TevPushJiguang);
    EXPECT_EQ(line("channelBind"), "channelBind 0 TEV_SDK_SUCCESS");
    EXPECT_EQ(cloudState()["channels"][uid], (tev::Value{{"cid-e2e-1", "jiguang-ios"}}));
    sdk.channelIDUnBind(token, "cid-e2e-1");
    EXPECT_EQ(line("channelUnbind"), "channelUnbind 0 TEV_SDK_SUCCESS");
    EXPECT_EQ(cloudState()["channels"][uid], tev::Value::object());
    sdk.channelIDUnBind(token, "cid-e2e-1");
    EXPECT_EQ(line("channelUnbind"), "channelUnbind 5300 TEV_PUSHAPI_DATA_NOT_EXIST");

    sdk.userLogout(uid);
    EXPECT_EQ(line("logout"), "logout 0 Success");
    const std::string all = logs();
    for (const std::string& secret : {std::string(kPassword), std::string(kAppSecret), token}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}
