// Cloud accounts and bindings end to end: a channel client, the real daemon loop and its
// workers, and the stateful fake cloud (OpenAPI over TLS, push service, product site).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "process/processMergerDeviceList.h"
#include "coreData/remoteDevice.h"
#include "support/channelClient.h"
#include "support/controlledPurifier.h"
#include "support/daemonRunner.h"
#include "support/fake_cloud.h"
#include "support/fake_purifier_client.h"
#include "tool/TevDaemonSettings.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
namespace fs = std::filesystem;

constexpr const char* kPk = tevtest::kPurifierPk;  // app/resources/data.json
constexpr const char* kMac = "ACCF23000001";
constexpr const char* kDid = "d-ACCF23000001";
constexpr const char* kPhone = "13800000000";
constexpr const char* kPassword = "Secret-Pw-77";

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

json productFile() { return json::parse(readText(tevtest::kPurifierProductFile)); }

// The cloud as the tests find it: one user with the purifier bound, a second purifier known
// to the cloud (bound by nobody), and the purifier's product file on the site.
std::string seed() {
    json purifier = {{"did", kDid},           {"mac", "accf23000001"}, {"product_key", kPk},
                     {"passcode", "PC1"},      {"host", "m2m.tev.test"}, {"port", 1883},
                     {"is_online", true},      {"type", "normal"},       {"dev_alias", "living room"},
                     {"remark", "by the window"}};
    json spare = {{"did", "d-ACCF23000002"}, {"mac", "accf23000002"}, {"product_key", kPk},
                  {"passcode", "PC2"},        {"host", "m2m.tev.test"},  {"port", 1883},
                  {"is_online", false},       {"qr_content", "tevqr://bind/d-ACCF23000002"}};
    json s = {{"users", json::array({{{"phone", kPhone}, {"password", kPassword}}, {{"email", "a@b.tev.test"}, {"password", "pw"}}})},
              {"devices", json::array({purifier, spare})},
              {"bindings", {{kPhone, json::array({kDid})}}},
              {"products", {{kPk, {{"body", productFile()}, {"etag", "etag-1"}}}}},
              {"product_secrets", {{kPk, "product-secret-1"}}},
              {"sms_code", "1234"}};
    return s.dump();
}

// One HTTP request to the fake cloud's control port.
std::string control(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return "";
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    (void)!write(fd, req.data(), req.size());
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? "" : out.substr(at + 4);
}

// A host on the LAN announcing made-up purifiers of a real product: online notices from one
// address, each with its own MAC and did, written here from the wire format.
class MadeUpAnnouncer {
public:
    MadeUpAnnouncer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.50");
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    }
    ~MadeUpAnnouncer() { close(fd_); }
    static std::string mac(int i) {
        char b[13];
        std::snprintf(b, sizeof b, "FE%010d", i);
        return b;
    }
    // With its own made-up did, or with `did` (a real purifier's, read from its broadcasts).
    void announce(int i, const std::string& claimedDid = "") {
        char own[16];
        std::snprintf(own, sizeof own, "fake-%05d", i);
        const std::string did = claimedDid.empty() ? own : claimedDid;
        // did, MAC (text), firmware, productKey (u16 length first), then 8 attribute bytes.
        std::string payload = field(did) + field(mac(i)) + field("V2.0") + field(kPk) + std::string(8, '\0');
        std::string packet("\0\0\0\3", 4);
        packet += static_cast<char>(payload.size() + 3);  // one length byte below 128
        packet += std::string("\0\0\5", 3) + payload;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2415);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(packet.size()));
    }

private:
    static std::string field(const std::string& text) {
        return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)} + text;
    }
    int fd_ = -1;
};

class CloudAccountE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
        setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
        TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
        TevDaemonSettingsSetOpenAPITLSPort(cloud_.httpsPort());
        TevDaemonSettingsSetPushTLSPort(cloud_.httpsPort());
        daemon_.start();
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
        pointClientsAtTheFakeCloud();
    }
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
        if (localDeviceMax_) TevDaemonSettingsSetLocalDeviceMax(*localDeviceMax_);
        // Other suites of this binary start from the product's settings.
        for (const char* name : {"TEV_OPENAPI_DOMAIN", "TEV_SITE_DOMAIN", "TEV_PUSH_DOMAIN"}) unsetenv(name);
        TevDaemonSettingsSetCAFile("");
        TevDaemonSettingsSetOpenAPITLSPort(443);
        TevDaemonSettingsSetPushTLSPort(443);
    }

    void pointClientsAtTheFakeCloud() {
        int http = cloud_.httpPort(), https = cloud_.httpsPort();
        daemon_.onDaemon([&](TevDaemonState&) {
            for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
                c->cloudServiceInfo.openAPISSLPort = static_cast<uint32_t>(https);
                c->cloudServiceInfo.openAPIPort = static_cast<uint32_t>(http);
                c->cloudServiceInfo.sitePort = static_cast<uint32_t>(http);
                c->cloudServiceInfo.pushPort = static_cast<uint32_t>(http);
            }
        });
    }

    // Sends the request and reads its reply (other frames are dropped).
    std::optional<json> ask(json request, int timeoutMs = 30000) {
        int cmd = request["cmd"].get<int>();
        request["sn"] = ++sn_;
        EXPECT_TRUE(client_.send(request));
        return client_.readCmd(cmd + 1, timeoutMs);
    }

    // Reads frames until one satisfies pred; the frames read are kept in seen_.
    std::optional<json> readUntil(const std::function<bool(const json&)>& pred, int timeoutMs = 30000) {
        for (;;) {
            auto f = client_.read(timeoutMs);
            if (!f) return std::nullopt;
            seen_.push_back(*f);
            if (pred(*f)) return f;
        }
    }

    static const json* deviceIn(const json& list, const std::string& did) {
        if (!list.contains("devices")) return nullptr;
        for (const json& d : list["devices"]) {
            if (d.value("did", "") == did) return &d;
        }
        return nullptr;
    }

    std::optional<json> listWith(const std::string& did, const std::function<bool(const json&)>& entryPred = {}) {
        return readUntil([&](const json& f) {
            if (f.value("cmd", 0) != 2001) return false;
            const json* d = deviceIn(f, did);
            return d != nullptr && (!entryPred || entryPred(*d));
        });
    }

    json signIn() {
        auto r = ask({{"cmd", 1051}, {"lang", "en"}, {"userType", "username"}, {"username", kPhone},
                      {"password", kPassword}});
        EXPECT_TRUE(r);
        return r ? *r : json();
    }
    // Signed in, the product file already downloaded and the user's list in: the user's id.
    std::string signInWithTheProductFile() {
        std::string path;
        daemon_.onDaemon([&](TevDaemonState&) { path = TevWifiSDKGetProductFilePath(kPk); });
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << productFile().dump();
        const std::string uid = signIn().value("uid", "");
        if (!listWith(kDid)) return "";
        return uid;
    }

    // The product's site becomes known with its first download (a minute later on free
    // Wi-Fi); from then on the bound purifier, announcing itself on the LAN, belongs to the
    // client's site.
    // ... and controlled there: a cloud device counts as local only while its LAN session is up.
    void putThePurifierOnTheLan(tev::test::FakePurifierFleet& fleet) {
        ASSERT_NO_FATAL_FAILURE(learnTheProductSite());
        announceThePurifier(fleet);
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
        auto r = ask({{"cmd", 1029}, {"mac", kMac}, {"did", kDid}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->value("errorCode", -1), 0) << r->dump();
        clock_->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    }
    void learnTheProductSite() {
        clock_->advance(std::chrono::seconds(70));
        ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) {
            const char* site = TevWifiSDKGetProductSiteDomain(kPk);
            return site != nullptr && std::string(site) == "site.tev.test";
        }, 30000));
    }
    // A LAN table of `cap` places (the setting is put back at tear-down), signed in, the bound
    // purifier listed and its product's site known.
    void signInWithATableOf(int cap) {
        localDeviceMax_ = TevDaemonSettingsGetLocalDeviceMax();
        TevDaemonSettingsSetLocalDeviceMax(cap);
        ASSERT_EQ(signIn().value("errorCode", -1), 0);
        ASSERT_TRUE(listWith(kDid));
        ASSERT_NO_FATAL_FAILURE(learnTheProductSite());
    }
    void announceThePurifier(tev::test::FakePurifierFleet& fleet) {
        fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
                   {"passcode", "PC1"}, {"status", tevtest::kPurifierStatus}});
        fleet.cmd({{"op", "announce"}, {"mac", kMac}});
    }

    json cloudState() { return json::parse(control(cloud_.httpPort(), "GET", "/_control/state")); }

    std::string logText() {
        std::string all;
        for (auto& e : fs::recursive_directory_iterator(daemon_.cachePath())) {
            if (e.is_regular_file() && e.path().string().find("productFile") == std::string::npos) {
                all += readText(e.path().string());
            }
        }
        return all;
    }

    // Before everything else: the daemon's timers run on it from the start.
    tev::clock::ScopedVirtualClock clock_;
    tev::test::FakeCloud cloud_{true, seed()};
    DaemonRunner daemon_;
    ChannelClient client_;
    std::vector<json> seen_;
    int sn_ = 100;
    std::optional<int> localDeviceMax_;
};

TEST_F(CloudAccountE2ETest, PhoneSignInRepliesThenListsTheBoundPurifierAndMergesItWithTheLan) {
    client_.send(json{{"cmd", 1051}, {"sn", 5}, {"lang", "en"}, {"userType", "username"}, {"username", kPhone},
                      {"password", kPassword}});
    auto reply = readUntil([](const json& f) { return f.value("cmd", 0) == 1052; });
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->value("errorCode", -1), 0) << reply->dump();
    std::vector<std::string> keys;
    for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "sn", "errorCode", "uid", "token"}));
    EXPECT_EQ((*reply)["sn"], 5);
    const std::string uid = (*reply)["uid"], token = (*reply)["token"];
    EXPECT_EQ(uid.size(), 32u);
    EXPECT_EQ(token.size(), 32u);
    for (const json& f : seen_) EXPECT_NE(f.value("cmd", 0), 2001) << "a list before the sign-in reply";

    // The bound list follows: the purifier as a cloud entry.
    auto list = listWith(kDid);
    ASSERT_TRUE(list);
    const json& d = *deviceIn(*list, kDid);
    EXPECT_EQ(d["mac"], kMac);
    EXPECT_EQ(d["productKey"], kPk);
    EXPECT_EQ(d["ip"], "m2m.tev.test");
    EXPECT_EQ(d["netStatus"], "online");
    EXPECT_EQ(d["isLocal"], false);
    EXPECT_EQ(d["isBind"], true);
    EXPECT_EQ(d["alias"], "living room");
    EXPECT_EQ(d["remark"], "by the window");
    EXPECT_EQ(d["netStatusDetail"].get<int>() & 0x4C, 0x48);  // cloud, cloud online, not local
    const auto reqs = cloud_.requests();
    bool fetched = false;
    for (const auto& r : reqs) {
        if (r.method == "GET" && r.path == "/app/bindings?show_disabled=0&limit=10000&skip=0") fetched = true;
    }
    EXPECT_TRUE(fetched);
    daemon_.onDaemon([&](TevDaemonState&) {
        clientNode_t* c = TevWifiSDKGetClientList();
        EXPECT_EQ(std::string(c->uid), uid);
        EXPECT_EQ(std::string(c->token), token);
    });

    // The same purifier on the LAN: one entry, local status and address, the cloud's alias.
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    ASSERT_NO_FATAL_FAILURE(putThePurifierOnTheLan(fleet));
    list = listWith(kDid, [](const json& e) { return e.value("isLocal", false); });
    ASSERT_TRUE(list);
    int entries = 0;
    for (const json& e : (*list)["devices"]) entries += e.value("did", "") == kDid;
    EXPECT_EQ(entries, 1);
    const json& m = *deviceIn(*list, kDid);
    EXPECT_EQ(m["ip"], "127.0.0.2");
    EXPECT_EQ(m["isBind"], true);
    EXPECT_EQ(m["alias"], "living room");
    EXPECT_EQ(m["mac"], kMac);
    EXPECT_EQ(m["netStatusDetail"].get<int>() & 0x0C, 0x0C);

    // Neither the password nor the token reached a log line.
    std::string log = logText();
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(CloudAccountE2ETest, AccountsCodesPasswordsAndUserInformation) {
    // Anonymous sign-in, then its transfer to a phone account.
    auto r = ask({{"cmd", 1051}, {"lang", "en"}, {"userType", "anonymous"}, {"username", "phone-id-0001"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 0) << r->dump();
    const std::string anonToken = r->value("token", "");
    EXPECT_EQ(anonToken.size(), 32u);
    r = ask({{"cmd", 1061}, {"token", anonToken}, {"userType", "phone"}, {"username", "13900000009"},
             {"password", "pw-9"}, {"verifyCode", "1234"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1062}, {"sn", sn_}, {"errorCode", 0}, {"userType", "phone"}}).dump());

    // Registration by phone (with the SMS code), by e-mail and by user name.
    const struct {
        json request;
        int code;
    } registrations[] = {
        {{{"userType", "phone"}, {"username", "13700000001"}, {"password", "pw-1"}, {"verifyCode", "1234"}}, 0},
        {{{"userType", "phone"}, {"username", "13700000002"}, {"password", "pw-1"}, {"verifyCode", "9999"}}, 9010},
        {{{"userType", "email"}, {"username", "new@user.tev.test"}, {"password", "pw-2"}}, 0},
        {{{"userType", "email"}, {"username", "a@b.tev.test"}, {"password", "pw-2"}}, 9022},
        {{{"userType", "username"}, {"username", "tester"}, {"password", "pw-3"}}, 0},
    };
    for (const auto& reg : registrations) {
        json req = {{"cmd", 1053}, {"lang", "en"}};
        req.update(reg.request);
        r = ask(req);
        ASSERT_TRUE(r) << req.dump();
        EXPECT_EQ(r->value("errorCode", -1), reg.code) << r->dump();
        if (reg.code == 0) {
            EXPECT_EQ((*r)["uid"].get<std::string>().size(), 32u);
            EXPECT_FALSE(r->contains("errorMessage"));
        } else {
            EXPECT_FALSE(r->value("errorMessage", "").empty()) << r->dump();
            EXPECT_FALSE(r->contains("token"));
        }
    }
    // A wrong password: the cloud's code and message.
    r = ask({{"cmd", 1051}, {"lang", "en"}, {"userType", "username"}, {"username", kPhone}, {"password", "nope"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1052}, {"sn", sn_}, {"errorCode", 9020},
                               {"errorMessage", "username or password error"}}).dump());

    // Captcha, SMS code and its check.
    r = ask({{"cmd", 1063}, {"appSecret", "app-secret-0001"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->value("errorCode", -1), 0) << r->dump();
    const std::string appToken = (*r)["token"], captchaId = (*r)["captchaId"];
    EXPECT_FALSE(r->value("captchaUrl", "").empty());
    r = ask({{"cmd", 1065}, {"token", appToken}, {"captchaId", captchaId}, {"captchaCode", "abcd"},
             {"phone", "13700000003"}, {"lang", "en"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1066}, {"sn", sn_}, {"errorCode", 0}}).dump());
    r = ask({{"cmd", 1067}, {"token", appToken}, {"verifyCode", "1234"}, {"phone", "13700000003"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1068}, {"sn", sn_}, {"errorCode", 0}}).dump());
    r = ask({{"cmd", 1067}, {"token", appToken}, {"verifyCode", "0000"}, {"phone", "13700000003"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 9010);
    r = ask({{"cmd", 1071}, {"appSecret", "app-secret-0001"}, {"phone", "13700000003"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 0) << r->dump();
    EXPECT_EQ((*r)["token"].get<std::string>().rfind("apptok", 0), 0u);

    // Password change, then reset by phone and by e-mail.
    json login = signIn();
    const std::string token = login.value("token", "");
    r = ask({{"cmd", 1057}, {"token", token}, {"oldPassword", kPassword}, {"newPassword", "Changed-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1058}, {"sn", sn_}, {"errorCode", 0}}).dump());
    r = ask({{"cmd", 1057}, {"token", token}, {"oldPassword", kPassword}, {"newPassword", "x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 9020);
    r = ask({{"cmd", 1055}, {"userType", "phone"}, {"username", kPhone}, {"newPassword", "Reset-2"}, {"verifyCode", "1234"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1056}, {"sn", sn_}, {"errorCode", 0}}).dump());
    r = ask({{"cmd", 1055}, {"userType", "email"}, {"username", "a@b.tev.test"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 0);
    EXPECT_EQ(cloudState()["users"][0]["password"], "Reset-2");

    // User information: change, then read back.
    r = ask({{"cmd", 1059}, {"token", token}, {"additionalInfo", {{"name", "Li Lei"}, {"gender", "M"}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1060}, {"sn", sn_}, {"additionalInfo", {{"errorCode", 0}}}}).dump());
    r = ask({{"cmd", 1059}, {"token", token}, {"userType", "email"}, {"username", "li@lei.tev.test"},
             {"additionalInfo", {{"address", "Room 1"}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1060}, {"sn", sn_}, {"username", {{"errorCode", 0}, {"userType", "email"}}},
                               {"additionalInfo", {{"errorCode", 0}}}}).dump());
    r = ask({{"cmd", 1069}, {"token", token}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->value("errorCode", -1), 0) << r->dump();
    EXPECT_EQ((*r)["uid"], login["uid"]);
    EXPECT_EQ((*r)["phone"], kPhone);
    EXPECT_EQ((*r)["email"], "li@lei.tev.test");
    EXPECT_EQ((*r)["is_anonymous"], false);
    EXPECT_EQ((*r)["name"], "Li Lei");
    EXPECT_EQ((*r)["address"], "Room 1");
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "sn", "errorCode", "uid", "username", "email", "phone",
                                              "is_anonymous", "name", "gender", "birthday", "address", "lang",
                                              "remark"}));

    std::string log = logText();
    for (const char* secret : {kPassword, "Changed-1", "Reset-2", "pw-9", "app-secret-0001"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(CloudAccountE2ETest, BindUnbindQrMacDeviceInformationAndPushChannels) {
    json login = signIn();
    const std::string token = login.value("token", ""), uid = login.value("uid", "");
    ASSERT_TRUE(listWith(kDid));
    const std::string spare = "d-ACCF23000002";

    // Bind with the passcode: the reply names the did, the bound list follows with the device.
    auto r = ask({{"cmd", 1025}, {"token", token}, {"uid", uid}, {"did", spare}, {"passcode", "PC2"},
                  {"remark", "spare"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1026}, {"sn", sn_}, {"errorCode", 0}, {"did", spare}}).dump());
    auto list = listWith(spare);
    ASSERT_TRUE(list);
    EXPECT_EQ((*deviceIn(*list, spare))["remark"], "spare");

    // Device information of a bound device.
    r = ask({{"cmd", 1041}, {"did", spare}, {"alias", "bedroom"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1042}, {"sn", sn_}, {"errorCode", 0}}).dump());
    ASSERT_TRUE(listWith(spare, [](const json& e) { return e.value("alias", "") == "bedroom"; }));

    // Unbind: the device leaves the list.
    r = ask({{"cmd", 1027}, {"token", token}, {"uid", uid}, {"did", spare}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1028}, {"sn", sn_}, {"errorCode", 0}, {"did", spare}}).dump());
    ASSERT_TRUE(readUntil([&](const json& f) { return f.value("cmd", 0) == 2001 && deviceIn(f, spare) == nullptr; }));
    EXPECT_EQ(cloudState()["bindings"][uid], json::array({kDid}));

    // A wrong passcode: the binding fails, nothing else changes.
    r = ask({{"cmd", 1025}, {"token", token}, {"uid", uid}, {"did", spare}, {"passcode", "WRONG"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 8039) << r->dump();
    EXPECT_EQ(r->value("did", ""), spare);

    // QR binding: the cloud's 201, then the list with the device.
    r = ask({{"cmd", 1045}, {"token", token}, {"uid", uid}, {"qrContent", "tevqr://bind/d-ACCF23000002"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1046}, {"sn", sn_}, {"errorCode", 201}}).dump());
    ASSERT_TRUE(listWith(spare));
    r = ask({{"cmd", 1027}, {"token", token}, {"uid", uid}, {"did", spare}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->value("errorCode", -1), 0);
    ASSERT_TRUE(readUntil([&](const json& f) { return f.value("cmd", 0) == 2001 && deviceIn(f, spare) == nullptr; }));

    // MAC binding with the product secret: the device is a record at once.
    r = ask({{"cmd", 1043}, {"uid", uid}, {"token", token}, {"mac", "ACCF23000002"}, {"productKey", kPk},
             {"productSecret", "product-secret-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1044}, {"sn", sn_}, {"errorCode", 0}, {"did", spare}}).dump());
    list = listWith(spare);
    ASSERT_TRUE(list);
    EXPECT_EQ((*deviceIn(*list, spare))["mac"], "ACCF23000002");
    r = ask({{"cmd", 1043}, {"uid", uid}, {"token", token}, {"mac", "ACCF23000002"}, {"productKey", kPk},
             {"productSecret", "wrong-secret"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 9002);

    // Push channels.
    r = ask({{"cmd", 1073}, {"token", token}, {"pushType", "baidu"}, {"channelID", "chan-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1074}, {"sn", sn_}, {"errorCode", 0}}).dump());
    EXPECT_EQ(cloudState()["channels"][uid]["chan-1"], "baidu-ios");
    r = ask({{"cmd", 1073}, {"token", token}, {"pushType", "jiguang"}, {"alias", "alias-1"}, {"channelID", "chan-2"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 0) << r->dump();
    EXPECT_EQ(cloudState()["channels"][uid]["alias-1"], "jiguang-ios");
    // An alias alone passes the request's checks; the push call itself needs a channel id.
    r = ask({{"cmd", 1073}, {"token", token}, {"pushType", "jiguang"}, {"alias", "alias-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 8006) << r->dump();
    r = ask({{"cmd", 1075}, {"token", token}, {"channelID", "chan-1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), json({{"cmd", 1076}, {"sn", sn_}, {"errorCode", 0}}).dump());
    EXPECT_FALSE(cloudState()["channels"][uid].contains("chan-1"));
}

TEST_F(CloudAccountE2ETest, RefusalsAreAnsweredAtOnce) {
    json login = signIn();
    const std::string token = login.value("token", ""), uid = login.value("uid", "");
    const std::string longToken(33, 't');
    const struct {
        const char* what;
        json request;
        std::string reply;  // with "sn" 0
    } cases[] = {
        {"sign-in without lang", {{"cmd", 1051}, {"userType", "username"}, {"username", "u"}, {"password", "p"}},
         R"({"cmd":1052,"sn":0,"errorCode":8006})"},
        {"sign-in as qq", {{"cmd", 1051}, {"lang", "en"}, {"userType", "qq"}}, R"({"cmd":1052,"sn":0,"errorCode":8006})"},
        {"anonymous id of 129 bytes", {{"cmd", 1051}, {"lang", "en"}, {"userType", "anonymous"}, {"username", std::string(129, 'x')}},
         R"({"cmd":1052,"sn":0,"errorCode":8006})"},
        {"phone of 17 digits", {{"cmd", 1053}, {"lang", "en"}, {"userType", "phone"}, {"username", std::string(17, '1')},
                                {"password", "p"}, {"verifyCode", "1"}},
         R"({"cmd":1054,"sn":0,"errorCode":8006})"},
        {"token longer than its field", {{"cmd", 1069}, {"token", longToken}}, R"({"cmd":1070,"sn":0,"errorCode":8006})"},
        {"did longer than its field", {{"cmd", 1027}, {"token", token}, {"uid", uid}, {"did", std::string(23, 'd')}},
         R"({"cmd":1028,"sn":0,"errorCode":8006})"},
        {"password of the wrong type", {{"cmd", 1057}, {"token", token}, {"oldPassword", 5}, {"newPassword", "x"}},
         R"({"cmd":1058,"sn":0,"errorCode":8001})"},
        {"bind without passcode, not on the LAN", {{"cmd", 1025}, {"token", token}, {"uid", uid}, {"did", "d-nowhere"}},
         R"({"cmd":1026,"sn":0,"errorCode":8024})"},
        {"device information of an unbound did", {{"cmd", 1041}, {"did", "d-ACCF23000002"}, {"alias", "x"}},
         R"({"cmd":1042,"sn":0,"errorCode":8032})"},
        {"device information without remark or alias", {{"cmd", 1041}, {"did", kDid}},
         R"({"cmd":1042,"sn":0,"errorCode":8006})"},
        {"baidu without channel", {{"cmd", 1073}, {"token", token}, {"pushType", "baidu"}},
         R"({"cmd":1074,"sn":0,"errorCode":8006})"},
        {"jiguang with nothing", {{"cmd", 1073}, {"token", token}, {"pushType", "jiguang"}},
         R"({"cmd":1074,"sn":0,"errorCode":8006})"},
        {"user information change with a number as name", {{"cmd", 1059}, {"token", token}, {"additionalInfo", {{"name", 5}}}},
         R"({"cmd":1060,"sn":0,"additionalInfo":{"errorCode":8001}})"},
        {"user information change with nothing to change", {{"cmd", 1059}, {"token", token}},
         R"({"cmd":1060,"sn":0,"username":{"errorCode":8006}})"},
        {"user information change without a token", {{"cmd", 1059}}, R"({"cmd":1060,"sn":0,"username":{"errorCode":8006}})"},
    };
    for (const auto& c : cases) {
        json req = c.request;
        req["sn"] = 0;
        ASSERT_TRUE(client_.send(req));
        auto reply = client_.readCmd(req["cmd"].get<int>() + 1, 10000);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->dump(), c.reply) << c.what;
    }
    // Before the handshake: 8002.
    ChannelClient fresh;
    client_.close();
    ASSERT_TRUE(fresh.connect());
    ASSERT_TRUE(fresh.send(json{{"cmd", 1069}, {"sn", 1}, {"token", token}}));
    auto reply = fresh.readCmd(1070, 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("errorCode", -1), 8002);
}

TEST_F(CloudAccountE2ETest, ASubscribedPurifierOnTheLanIsBoundAutomatically) {
    // The spare purifier, bound to nobody, on the LAN with its passcode.
    const std::string uid = signInWithTheProductFile();
    ASSERT_FALSE(uid.empty());
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    const std::string mac = "ACCF23000002", did = "d-ACCF23000002";
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", mac}, {"did", did}, {"productKey", kPk},
               {"passcode", "PC2"}, {"status", tevtest::kPurifierStatus}});
    fleet.cmd({{"op", "announce"}, {"mac", mac}});
    ASSERT_TRUE(listWith(did, [](const json& e) { return e.value("isLocal", false) && !e.value("isBind", true); }));

    // Subscribing logs in locally (the passcode becomes known); the daemon binds it by itself.
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", mac}, {"did", did}});
    clock_->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    auto bound = listWith(did, [](const json& e) { return e.value("isBind", false); });
    ASSERT_TRUE(bound) << "no 2001 with the purifier bound";
    EXPECT_EQ((*deviceIn(*bound, did))["isLocal"], true);
    json bindings = cloudState()["bindings"][uid];
    EXPECT_NE(std::find(bindings.begin(), bindings.end(), did), bindings.end()) << bindings.dump();
    for (const json& f : seen_) EXPECT_NE(f.value("cmd", 0), 1026) << "an automatic binding answers nobody";
    EXPECT_EQ(logText().find("PC2"), std::string::npos);
}

TEST_F(CloudAccountE2ETest, AFailedBoundListKeepsTheRecordsAndSendsNo2005) {
    json login = signIn();
    ASSERT_TRUE(listWith(kDid));
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    ASSERT_TRUE(client_.readCmd(1030));
    const struct {
        const char* what;
        std::string route;
        int code;
    } failures[] = {
        {"token refused", R"({"GET /app/bindings": {"status": 400, "body": "{\"error_code\":9004,\"error_message\":\"token invalid!\"}"}})", 9004},
        {"not JSON", R"({"GET /app/bindings": {"status": 200, "body": "<html>"}})", 8096},
    };
    for (const auto& f : failures) {
        cloud_.setRoutes(f.route);
        seen_.clear();
        auto r = ask({{"cmd", 1015}, {"uid", login["uid"]}, {"token", login["token"]}});
        ASSERT_TRUE(r) << f.what;
        EXPECT_EQ(r->value("errorCode", -1), f.code) << f.what << " " << r->dump();
        ASSERT_NE(deviceIn(*r, kDid), nullptr) << f.what << ": the records stay";
        // The failed refresh the daemon starts itself (back in front) changes nothing either.
        daemon_.onDaemon([&](TevDaemonState&) {
            clientNode_t* c = TevWifiSDKGetClientList();
            TevWifiSDKGetBoundDeviceList(&c->cloudServiceInfo, c->token, c->uid, c->appID);
        });
        // Its result applied (the job left the worker list), then nothing may be waiting.
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState& st) {
            for (threadNode_t* t = st.threadList; t != nullptr; t = t->next) {
                if (t->threadShareBuf && t->threadShareBuf->threadType == ThreadTypeGetBoundDeviceList) return false;
            }
            return true;
        }, 30000));
        daemon_.waitPasses(2);
        EXPECT_FALSE(client_.readCmd(2005, 300)) << f.what;
        bool kept = false;
        daemon_.onDaemon([&](TevDaemonState&) { kept = TevWifiSDKGetRemoteDeviceByTokenAndDid(login.value("token", "").c_str(), kDid) != nullptr; });
        EXPECT_TRUE(kept) << f.what;
    }
}

TEST_F(CloudAccountE2ETest, ProductFileDownloadRefreshAndRename) {
    json login = signIn();
    ASSERT_TRUE(listWith(kDid));
    // The bound purifier's product, met without a file: fetched unconditionally at once on
    // free Wi-Fi (no refresh is due yet), saved with its ETag.
    auto dataRequests = [&] {
        std::vector<tev::test::RecordedRequest> out;
        for (auto& r : cloud_.requests()) {
            if (r.path.rfind("/v2/datapoint", 0) == 0) out.push_back(r);
        }
        return out;
    };
    std::string path;
    ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) {
        path = TevWifiSDKGetProductFilePath(kPk);
        productFileNode_t* n = TevWifiSDKGetProductFileNode(kPk);
        // The ETag is kept as the site wrote it, the blank after the colon included.
        return n != nullptr && std::string(n->ETag) == " etag-1";
    }, 30000));
    ASSERT_EQ(dataRequests().size(), 1u);
    EXPECT_EQ(dataRequests()[0].path, std::string("/v2/datapoint?product_key=") + kPk + "&format=json");
    EXPECT_EQ(dataRequests()[0].head.find("If-None-Match"), std::string::npos);
    EXPECT_EQ(json::parse(readText(path))["name"], productFile()["name"]);
    // That save named the product (2001) and changed its file (2004).
    ASSERT_TRUE(listWith(kDid, [](const json& e) { return e.value("productName", "") != ""; }));
    ASSERT_TRUE(readUntil([](const json& f) { return f.value("cmd", 0) == 2004; }));

    // A minute later on free Wi-Fi: asked with the ETag, 304, nothing saved, no 2004.
    seen_.clear();
    clock_->advance(std::chrono::seconds(70));
    ASSERT_TRUE(tev::test::waitUntil([&] { return dataRequests().size() >= 2; }));
    EXPECT_NE(dataRequests()[1].head.find("If-None-Match:  etag-1\r\n"), std::string::npos) << dataRequests()[1].head;
    // Its result applied: the record's update time moved on and the ETag stayed.
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState& st) {
        for (threadNode_t* t = st.threadList; t != nullptr; t = t->next) {
            if (t->threadShareBuf && t->threadShareBuf->threadType == ThreadTypeUpdateConfigFile) return false;
        }
        return true;
    }, 30000));
    daemon_.waitPasses(2);
    EXPECT_FALSE(client_.readCmd(2004, 300));

    // The product renamed at the site: saved, 2001 to the token's client, 2004 with the path.
    json renamed = productFile();
    renamed["name"] = "Renamed purifier";
    control(cloud_.httpPort(), "POST", "/_control/state",
            json({{"products", {{kPk, {{"body", renamed}, {"etag", "etag-2"}}}}}}).dump());
    clock_->advance(std::chrono::seconds(70));
    auto list = listWith(kDid, [](const json& e) { return e.value("productName", "") == "Renamed purifier"; });
    ASSERT_TRUE(list);
    auto push = readUntil([](const json& f) { return f.value("cmd", 0) == 2004; });
    ASSERT_TRUE(push);
    EXPECT_EQ(push->dump(), json({{"cmd", 2004}, {"productKey", kPk}, {"productFilePath", path}}).dump());
    EXPECT_EQ(json::parse(readText(path))["name"], "Renamed purifier");
}

TEST_F(CloudAccountE2ETest, AHostileProductKeyInTheBoundListNeverWritesOutsideTheFolder) {
    json evil = {{"did", "d-evil"}, {"mac", "accf230000ee"}, {"product_key", "../../../../tmp/evil"},
                 {"passcode", "PCE"}, {"host", "m2m.tev.test"}, {"port", 1883}, {"is_online", true}};
    control(cloud_.httpPort(), "POST", "/_control/state",
            json({{"devices", json::array({evil})}, {"bindings", {{kPhone, json::array({kDid, "d-evil"})}}},
                  {"products", {{"../../../../tmp/evil", {{"body", productFile()}, {"etag", "x"}}}}}}).dump());
    signIn();
    ASSERT_TRUE(listWith("d-evil"));
    clock_->advance(std::chrono::seconds(70));
    daemon_.waitPasses(5);
    const std::string folder = (fs::path(daemon_.cachePath()) / "productFile").string();
    for (auto& e : fs::recursive_directory_iterator(daemon_.cachePath())) {
        std::string p = e.path().string();
        if (p.find("evil") != std::string::npos) ADD_FAILURE() << p;
    }
    EXPECT_FALSE(fs::exists("/tmp/evil.json"));
    (void)folder;
}

// A bound list too long for one channel frame (1,000 purifiers): the request is answered at
// once with the reply's head and 8100, not left to the client's time-out; the push that
// follows cannot be framed either and is logged once, not sent; the connection stays.
TEST_F(CloudAccountE2ETest, ABoundListTooLongForAFrameIsAnsweredAtOnceWithItsHead) {
    json login = signIn();
    ASSERT_EQ(login.value("errorCode", -1), 0);
    ASSERT_TRUE(listWith(kDid));
    json devices = json::array();
    for (int i = 0; i < 1000; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "accf23%06d", i);
        devices.push_back({{"did", std::string("d-") + mac}, {"mac", mac}, {"product_key", kPk},
                           {"passcode", "PC"}, {"host", "m2m.tev.test"}, {"port", 1883},
                           {"is_online", true}, {"type", "normal"}});
    }
    json answer = {{"devices", devices}};
    cloud_.setRoutes(json{{"GET /app/bindings", {{"status", 200}, {"body", answer.dump()}}}}.dump());
    seen_.clear();
    auto r = ask({{"cmd", 1015}, {"uid", login["uid"]}, {"token", login["token"]}}, 30000);
    ASSERT_TRUE(r) << "answered before the client's own time-out";
    EXPECT_EQ(*r, (json{{"cmd", 1016}, {"sn", sn_}, {"errorCode", 8100}}));
    // The push of the same list cannot be framed either: logged once, however often it is tried.
    for (int i = 0; i < 3; ++i) daemon_.onDaemon([](TevDaemonState&) { TevWifiSDKPushDeviceListChangedToAllClients(); });
    const std::string log = logText();
    const std::string line = "is longer than 65534, not sent";
    ASSERT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
    EXPECT_EQ(logText().find("TevWifiSDKAckDataWriteToClient failed"), std::string::npos);
    // Still connected and served.
    auto again = ask({{"cmd", 1015}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value("errorCode", -1), 0);
}

// A host on the LAN announces 400, then 3,000 made-up purifiers of the user's product: the lists
// no longer fit one frame, yet the list request and the pushes still carry both bound purifiers
// (one of them on the LAN too) and fill the frame with what else fits; the left-out devices are
// logged once.
TEST_F(CloudAccountE2ETest, MadeUpLanDevicesNeverPushTheBoundPurifiersOutOfTheList) {
    constexpr const char* kDid2 = "d-ACCF23000002";
    control(cloud_.httpPort(), "POST", "/_control/state", json({{"bindings", {{kPhone, json::array({kDid, kDid2})}}}}).dump());
    json login = signIn();
    ASSERT_EQ(login.value("errorCode", -1), 0);
    ASSERT_TRUE(listWith(kDid2));
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    ASSERT_NO_FATAL_FAILURE(putThePurifierOnTheLan(fleet));
    ASSERT_TRUE(listWith(kDid, [](const json& e) { return e.value("isLocal", false); }));

    MadeUpAnnouncer peer;
    auto flood = [&](int from, int to) {
        for (int i = from; i < to; i += 50) {
            const int end = std::min(to, i + 50);
            for (int j = i; j < end; ++j) peer.announce(j);
            const std::string last = MadeUpAnnouncer::mac(end - 1);
            ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(last.c_str()) != nullptr; }));
            while (client_.readBody(0)) {
            }
        }
    };
    auto listed = [](const json& list, const std::string& did) { return deviceIn(list, did) != nullptr; };
    for (int upTo : {400, 3400}) {
        SCOPED_TRACE(upTo);
        flood(upTo == 400 ? 0 : 400, upTo);
        // The request with the user's token: answered after the cloud's list, both bound ones in.
        auto reply = ask({{"cmd", 1015}, {"uid", login["uid"]}, {"token", login["token"]}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("errorCode", -1), 0);
        ASSERT_TRUE(reply->contains("devices")) << reply->dump().substr(0, 200);
        EXPECT_TRUE(listed(*reply, kDid));
        EXPECT_TRUE(listed(*reply, kDid2));
        EXPECT_GT((*reply)["devices"].size(), 100u);
        // Without uid and token: answered at once with what fits of the local devices.
        auto local = ask({{"cmd", 1015}});
        ASSERT_TRUE(local);
        EXPECT_EQ(local->value("errorCode", -1), 0);
        EXPECT_GT(local->value("devices", json::array()).size(), 100u);
        // The push: both bound purifiers and others up to about a frame.
        daemon_.onDaemon([](TevDaemonState&) { TevWifiSDKPushDeviceListChangedToAllClients(); });
        std::optional<std::string> body;
        json push;
        while ((body = client_.readBody(30000))) {
            push = json::parse(*body);
            if (push.value("cmd", 0) == 2001) break;
        }
        ASSERT_TRUE(body) << "a device-list push";
        EXPECT_TRUE(listed(push, kDid));
        EXPECT_TRUE(listed(push, kDid2));
        EXPECT_GT(body->size(), 65534u - 1000u) << "filled up to about a frame";
    }
    const std::string log = logText();
    const std::string line = "unbound devices found on the local network left out";
    ASSERT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
    EXPECT_EQ(log.find("is longer than 65534, not sent"), std::string::npos);
}

// The LAN table is full of made-up purifiers, each announced twice as a flood that keeps them
// fresh would: the bound purifier announcing itself still gets a place, and the device list
// names it as a local device.
TEST_F(CloudAccountE2ETest, ABoundPurifierGetsIntoATableFullOfMadeUpDevicesHeardTwice) {
    constexpr int kCap = 40;
    ASSERT_NO_FATAL_FAILURE(signInWithATableOf(kCap));

    MadeUpAnnouncer peer;
    auto allHeardTwice = [&](TevDaemonState&) {
        int heardTwice = 0;
        for (localDeviceNode_t* n = TevWifiSDKGetLocalDeviceList(); n != nullptr; n = n->next) heardTwice += n->heardAgain;
        return heardTwice == kCap;
    };
    // Announced again until each was heard twice: a datagram may be lost on a busy machine.
    bool full = false;
    for (int round = 0; round < 20 && !full; ++round) {
        for (int i = 0; i < kCap; ++i) peer.announce(i);
        full = round > 0 && daemon_.waitUntil(allHeardTwice, 5000);
    }
    ASSERT_TRUE(full) << "the table full of made-up devices, each heard twice";
    while (client_.readBody(0)) {
    }

    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    announceThePurifier(fleet);
    EXPECT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }))
        << "the bound purifier gets a place";
    EXPECT_TRUE(listWith(kDid));
    daemon_.onDaemon([&](TevDaemonState&) { EXPECT_EQ(TevWifiSDKCountLocalDevices(), static_cast<size_t>(kCap)); });
}

// The same with every made-up MAC carrying the bound purifier's did: a did alone does not make
// a record bound, so the purifier announcing itself gets a place and, subscribed, is logged in.
TEST_F(CloudAccountE2ETest, ABoundPurifierGetsInAndLogsInAmongMadeUpMacsCarryingItsDid) {
    constexpr int kCap = 40;
    ASSERT_NO_FATAL_FAILURE(signInWithATableOf(kCap));

    MadeUpAnnouncer peer;
    auto allHeardTwice = [&](TevDaemonState&) {
        int heardTwice = 0;
        for (localDeviceNode_t* n = TevWifiSDKGetLocalDeviceList(); n != nullptr; n = n->next) {
            heardTwice += n->heardAgain && std::string(n->deviceInfo.did) == kDid;
        }
        return heardTwice == kCap;
    };
    bool full = false;
    for (int round = 0; round < 20 && !full; ++round) {
        for (int i = 0; i < kCap; ++i) peer.announce(i, kDid);
        full = round > 0 && daemon_.waitUntil(allHeardTwice, 5000);
    }
    ASSERT_TRUE(full) << "the table full of made-up MACs carrying the bound did, each heard twice";

    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    announceThePurifier(fleet);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }))
        << "the bound purifier gets a place";
    auto r = ask({{"cmd", 1029}, {"mac", kMac}, {"did", kDid}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->value("errorCode", -1), 0) << r->dump();
    clock_->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    EXPECT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        const localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == DeviceStatusControlled;
    })) << "and is logged in to";
    daemon_.onDaemon([&](TevDaemonState&) { EXPECT_EQ(TevWifiSDKCountLocalDevices(), static_cast<size_t>(kCap)); });
}

// A stranger X at its own address naming the spare purifier G, with its own passcode, and a
// user G is not bound to. The binding posts only a passcode the daemon still holds for the
// module: while X alone names G the two cannot be told apart, and its session's passcode is
// tried at the usual cadence (at most once a second, one job at a time); once X has been silent
// past the hearing window the daemon forgets that passcode and posts it no more. G, answering
// then, is logged in and bound with its own.
class AutoBindStrangerTest : public CloudAccountE2ETest {
protected:
    static constexpr const char* kSpareMac = "ACCF23000002";
    static constexpr const char* kSpareDid = "d-ACCF23000002";
    static constexpr const char* kStrangerIp = "127.0.0.4";

    void addStranger(const char* mac = kSpareMac, const char* did = kSpareDid) {
        fleet_.cmd({{"op", "add"}, {"name", "stranger"}, {"ip", kStrangerIp}, {"mac", mac}, {"did", did},
                    {"productKey", kPk}, {"passcode", "XPASS"}, {"anyPasscode", true},
                    {"status", tevtest::kPurifierStatus}});
    }
    // Bind posts the cloud received for the did with this passcode.
    int bindPosts(const char* did, const std::string& passcode) {
        int n = 0;
        for (const auto& r : cloud_.requests()) {
            if (r.method != "POST" || r.path != "/app/bindings") continue;
            const json body = json::parse(r.body, nullptr, false);
            if (body.is_discarded() || !body.contains("devices")) continue;
            for (const json& d : body["devices"]) {
                n += d.value("did", "") == did && d.value("passcode", "") == passcode;
            }
        }
        return n;
    }
    static bool bindJobRuns(TevDaemonState& st) {
        for (threadNode_t* t = st.threadList; t != nullptr; t = t->next) {
            if (t->threadShareBuf && t->threadShareBuf->threadType == ThreadTypeBindDevice) return true;
        }
        return false;
    }
    // One virtual second: `each` runs, then the passes of that second and any binding job they
    // started, whose result is applied before the clock moves on.
    void second(const std::function<void()>& each) {
        clock_->advance(std::chrono::seconds(1));
        each();
        daemon_.waitPasses(2);
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState& st) { return !bindJobRuns(st); }, 30000));
    }
    static bool sessionAt(const char* ip, const char* mac = kSpareMac) {
        const localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(mac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == DeviceStatusControlled && std::string(n->ip) == ip;
    }

    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
};

TEST_F(AutoBindStrangerTest, AStrangersPasscodeIsPostedOnlyWhileHeldAndThePurifierIsBoundWithItsOwn) {
    const std::string uid = signInWithTheProductFile();
    ASSERT_FALSE(uid.empty());

    // X alone names G: it is taken for the purifier and logged in with its own passcode.
    addStranger();
    fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kSpareMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", ++sn_}, {"mac", kSpareMac}, {"did", kSpareDid}});
    clock_->advance(std::chrono::seconds(kLanFirstLoginWait));
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return sessionAt(kStrangerIp); })) << "X taken alone";

    // While X is heard its session's passcode is tried, no more than once a second.
    const auto announceX = [&] { fleet_.cmd({{"op", "announce"}, {"name", "stranger"}}); };
    constexpr int kHeard = 10;
    for (int s = 0; s < kHeard; ++s) ASSERT_NO_FATAL_FAILURE(second(announceX));
    const int whileHeard = bindPosts(kSpareDid, "XPASS");
    EXPECT_GE(whileHeard, 1);
    EXPECT_LE(whileHeard, kHeard + 1) << "at most once a second";

    // X falls silent (gone from the LAN). Past the hearing window its passcode is forgotten:
    // 40 s more post nothing with it.
    fleet_.cmd({{"op", "remove"}, {"name", "stranger"}});
    for (int s = 0; s < kLanHeardSeconds + 5; ++s) ASSERT_NO_FATAL_FAILURE(second([] {}));
    const int forgottenAt = bindPosts(kSpareDid, "XPASS");
    for (int s = 0; s < 40; ++s) ASSERT_NO_FATAL_FAILURE(second([] {}));
    EXPECT_EQ(bindPosts(kSpareDid, "XPASS"), forgottenAt) << "a forgotten passcode is posted no more";

    // G answers: logged in with its own passcode, and bound with it.
    fleet_.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kSpareMac}, {"did", kSpareDid}, {"productKey", kPk},
                {"passcode", "PC2"}, {"status", tevtest::kPurifierStatus}});
    const auto announceG = [&] { fleet_.cmd({{"op", "announce"}, {"mac", kSpareMac}}); };
    bool boundToUser = false;
    for (int s = 0; s < 20 && !boundToUser; ++s) {
        ASSERT_NO_FATAL_FAILURE(second(announceG));
        json bindings = cloudState()["bindings"][uid];
        boundToUser = std::find(bindings.begin(), bindings.end(), kSpareDid) != bindings.end();
    }
    EXPECT_TRUE(boundToUser) << "G bound with its own passcode";
    EXPECT_GE(bindPosts(kSpareDid, "PC2"), 1);
}


// The binding's own passcode question (a bind without a passcode) goes where a login may go,
// the held passcode's proof and the address rule together: with the bound G in session beside
// a stranger X naming it, to G; with G away past the hearing window and X alone, refusing the
// held passcode, nowhere: the address rule alone would name X, whose answer would be posted.
TEST_F(AutoBindStrangerTest, TheBindingsPasscodeQuestionGoesWhereALoginMayGo) {
    json login = signIn();
    const std::string token = login.value("token", ""), uid = login.value("uid", "");
    ASSERT_TRUE(listWith(kDid));
    ASSERT_NO_FATAL_FAILURE(putThePurifierOnTheLan(fleet_));
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return sessionAt("127.0.0.2", kMac); })) << "G in session";
    addStranger(kMac, kDid);
    const auto announceX = [&] { fleet_.cmd({{"op", "announce"}, {"name", "stranger"}}); };
    for (int s = 0; s < 3; ++s) ASSERT_NO_FATAL_FAILURE(second(announceX));
    const auto bindWithoutPasscode = [&] {
        auto r = ask({{"cmd", 1025}, {"token", token}, {"uid", uid}, {"did", kDid}});
        return r ? r->value("errorCode", -1) : -1;
    };

    const int gAsked = fleet_.count(kMac, "passcodeReqs");
    EXPECT_EQ(bindWithoutPasscode(), 0) << "asked G, bound with its answer";
    EXPECT_GT(fleet_.count(kMac, "passcodeReqs"), gAsked);
    EXPECT_EQ(bindPosts(kDid, "PC1"), 1);

    // G away; X alone names it and is asked for the held passcode by the proof, giving another.
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    for (int s = 0; s < kLanHeardSeconds + 5; ++s) ASSERT_NO_FATAL_FAILURE(second(announceX));
    ASSERT_TRUE(tev::test::eventually([&] {
        (void)second(announceX);
        return fleet_.stats("stranger").value("passcodeReqs", 0) > 0;
    })) << "the proof asked X";
    EXPECT_NE(bindWithoutPasscode(), 0) << "no address a login may go to: refused at once";
    EXPECT_EQ(bindPosts(kDid, "XPASS"), 0) << "X's answer was never posted";
    EXPECT_EQ(fleet_.stats("stranger").value("logins", 0), 0);
}

}  // namespace
