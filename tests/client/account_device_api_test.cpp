// The facade's account and device requests as one table: (method, arguments, channel
// state) -> the request body handed to the channel, or the refusal code the result
// callback reports, and the business record written. Secrets planted in the arguments
// must appear in no log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "dispatch/dispatch.h"
#include "interfaces/TevUserInfo.h"
#include "net/wifi.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevSDKClientLog.h"

namespace fs = std::filesystem;

namespace {

// The planted texts differ from one another and from the other words in the logs, so a match in a
// log shows which secret leaked.
constexpr const char* kPassword = "PW-secret-1";
constexpr const char* kToken = "TOKEN-secret-2";
constexpr const char* kAppSecret = "APPSECRET-3";
constexpr const char* kProductSecret = "PSECRET-4";
constexpr const char* kCode = "CODE-5";
constexpr const char* kNewPassword = "NEWPW-6";

// A file that does not exist yet gives an empty text, so the log can be read before its first
// record is written.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One line per newer-form callback: "<name> <code>".
struct Results : TevWifiSDKDelegate {
    // Filled in the order the callbacks arrive, so a comparison with a whole list checks their
    // number and order as well as their codes.
    std::vector<std::string> lines;
    void add(const char* name, const TevError& e) { lines.push_back(std::string(name) + " " + std::to_string(e.code)); }
    void didBindDevice(TevWifiSDK&, const TevError& e, const std::optional<std::string>&) override { add("bind", e); }
    void didUnbindDevice(TevWifiSDK&, const TevError& e, const std::optional<std::string>&) override {
        add("unbind", e);
    }
    void didDiscovered(TevWifiSDK&, const TevError& e, const TevWifiDeviceList&) override { add("list", e); }
    void didGetCaptchaCode(TevWifiSDK&, const TevError& e, const std::string&, const std::string&,
                           const std::string&) override {
        add("captcha", e);
    }
    void didRequestSendPhoneSMSCode(TevWifiSDK&, const TevError& e, const std::string& token) override {
        // The token goes into the name so that a table row can check it. The joined text is a
        // temporary that lives until the call to add() has returned, long enough for its c_str().
        add(("sms[" + token + "]").c_str(), e);
    }
    void didVerifyPhoneSMSCode(TevWifiSDK&, const TevError& e) override { add("verify", e); }
    void didRegisterUser(TevWifiSDK&, const TevError& e, const std::string&, const std::string&) override {
        add("register", e);
    }
    void didUserLogin(TevWifiSDK&, const TevError& e, const std::string&, const std::string&) override {
        add("login", e);
    }
    void didUserLogout(TevWifiSDK&, long result, const std::string& message) override {
        // The sign-out callback brings a plain number and a message instead of an error object, so
        // its line is built here and includes the text.
        lines.push_back("logout " + std::to_string(result) + " " + message);
    }
    void didChangeUserPassword(TevWifiSDK&, const TevError& e) override { add("password", e); }
    void didChangeUserInfo(TevWifiSDK&, const TevError& e) override { add("userinfo", e); }
    void didGetUserInfo(TevWifiSDK&, const TevError& e, const std::shared_ptr<TevUserInfo>&) override {
        add("getuserinfo", e);
    }
    void didTransAnonymousUser(TevWifiSDK&, const TevError& e) override { add("trans", e); }
    void didGetCurrentCloudService(TevWifiSDK&, const TevError& e, const tev::Value&) override { add("cloud", e); }
    void didChannelIDBind(TevWifiSDK&, const TevError& e) override { add("pushbind", e); }
    void didChannelIDUnBind(TevWifiSDK&, const TevError& e) override { add("pushunbind", e); }
    void didDisableLAN(TevWifiSDK&, const TevError& e) override { add("lan", e); }
    void didUpdateProduct(TevWifiSDK&, const TevError& e, const std::string& productKey,
                          const std::string& productUI) override {
        // Reported twice: the short line for the request table, and a fuller one with the key and
        // the description for the device cache test.
        add("product", e);
        products.push_back(std::to_string(e.code) + " [" + productKey + "] [" + productUI + "]");
    }
    void didSetDeviceOnboarding(TevWifiSDK&, const TevError& e, const std::optional<std::string>&,
                                const std::optional<std::string>&, const std::optional<std::string>&) override {
        add("onboarding", e);
    }
    std::vector<std::string> products;
    void didGetGroups(TevWifiSDK&, const TevError& e, const TevWifiGroupList&) override { add("groups", e); }
    void didGetSSIDList(TevWifiSDK&, const TevError& e, const TevWifiSSIDList&) override { add("ssidlist", e); }
};

// One message handed to the channel, with what travelled beside its body.
struct Sent {
    tev::Value body;
    // Empty for a message sent by the road without a timeout, which tells the two sending roads
    // apart.
    std::optional<double> timeout;
    // A null value when the message went by the plain road.
    tev::Value customInfo;
};

// Runs the real facade against a channel made of lambdas: requests land in sent_, results land in
// results_, and the two states inited_ and netStatus_ are read at the moment of the call, so a
// test can change them between calls.
class AccountDeviceApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps test programs running at the same time apart. Tests within one
        // process share the folder, which is why it is emptied first.
        dir_ = fs::path(::testing::TempDir()) / ("api-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        ::setenv("TEV_DATA_DIR", dir_.c_str(), 1);
        ::setenv("TEV_PREFERRED_LANGUAGES", "zh-Hans-CN,en", 1);
        // Starts from the default environment and replaces the parts that ask about the
        // application, the daemon, the network or the channel.
        TevWifiSDKEnvironment e = tevDefaultWifiSDKEnvironment();
        e.isAppBackground = [] { return false; };
        e.isDaemonStarted = [] { return true; };
        // Does nothing, so that the start below leaves no entry in sent_ and each test begins with
        // an empty list.
        e.sendWithAppID = [](const std::string&) {};
        e.isInited = [this] { return inited_; };
        e.send = [this](const tev::Value& v) { sent_.push_back({v, std::nullopt, tev::Value()}); };
        e.sendWithTimeout = [this](const tev::Value& v, std::optional<double> t, const tev::Value& info) {
            // The daemon's time limit and the extra details are kept beside the body, because the
            // onboarding test checks all three.
            sent_.push_back({v, t, info});
        };
        e.netStatus = [this] { return netStatus_; };
        // Must be in place before the start, which would otherwise work with the default
        // environment.
        tevSetWifiSDKEnvironment(e);
        // Works out the phone id (the anonymous user name) as the first start does.
        TevWifiSDK::startWithAppID(std::string(32, 'a'));
        // The log into this test's folder (the start pointed it at the documents folder).
        ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 443, "", "PHONE", "model", "Linux", "6.1", "2.02",
                                      dir_.c_str(), 0),
                  0);
        sdk().setDelegate(results_);
    }
    void TearDown() override {
        // The delegate goes first, then the environment, whose lambdas hold a pointer to this
        // fixture and must not be called after it is gone.
        sdk().setDelegate(nullptr);
        tevSetWifiSDKEnvironment(std::nullopt);
        ::unsetenv("TEV_PREFERRED_LANGUAGES");
    }
    static TevWifiSDK& sdk() { return TevWifiSDK::sharedInstance(); }
    // The trace log and the business records as one text, for searches that must find a secret in
    // neither.
    std::string logs() const {
        return readAll(dir_ / "TevSDKLog/Client/TevSDKClientLogFile.sys") +
               readAll(dir_ / "TevSDKLog/Client/TevSDKClientLogFile.biz");
    }
    std::string bizText() const { return readAll(dir_ / "TevSDKLog/Client/TevSDKClientLogFile.biz"); }
    // Drops the final line break and returns what follows the one before it: "a\nb\n" gives "b". A
    // single record is returned whole, and an empty file gives an empty text.
    std::string lastBiz() const {
        std::string text = readAll(dir_ / "TevSDKLog/Client/TevSDKClientLogFile.biz");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        auto nl = text.rfind('\n');
        return nl == std::string::npos ? text : text.substr(nl + 1);
    }

    fs::path dir_;
    bool inited_ = true;
    // The network status at which onboarding goes ahead; the tests set it to 0 or 1 to see the
    // refusal with 8313.
    long netStatus_ = 2;
    std::vector<Sent> sent_;
    std::shared_ptr<Results> results_ = std::make_shared<Results>();
};

// One call and what it must lead to: either one body on the channel and no callback, or one
// callback and no body. A null body leaves both unchecked in the loop, for a request whose content
// depends on the day.
struct Row {
    const char* what;
    // Whether the channel counts as ready during the call.
    bool inited;
    std::function<void(TevWifiSDK&)> call;
    // The body sent (JSON text), or "" when the call is refused.
    const char* body;
    // The callback line of a refusal ("" when the call sends).
    const char* refusal;
    // A text the last business record holds after the call ("" when none is written).
    const char* record;
};


}  // namespace

TEST_F(AccountDeviceApiTest, RequestsAndRefusals) {
    auto info = std::make_shared<TevUserInfo>();  // plain initialiser: every text present
    auto partial = std::make_shared<TevUserInfo>("u", "n", "e", "p", false, "en");  // name, address, remark absent
    // The group calls check lengths of 32 characters, so these values pass: a token of 31 is
    // refused with 8151 and the product key "pk" with 8154.
    const std::string pk(32, 'p'), uid32(32, 'u'), token32(32, 't');
    // The rows also pin less obvious rules. An empty passcode in "bind" is left out of the body,
    // but an empty push alias is sent as "". Get user info has no "sn". A registration by phone
    // without a code reports 8006 even on a channel that is not ready, so there the arguments are
    // checked before the channel. An unknown account type 4 is refused by the newer call and taken
    // as baidu by the older one.
    const std::vector<Row> rows = {
        // ---- accounts ----
        {"login", true, [](TevWifiSDK& s) { s.userLogin("alice", kPassword); },
         R"({"cmd":1051,"sn":0,"userType":"username","username":"alice","password":"PW-secret-1","lang":"zh-cn"})", "",
         "[user_login_start][TEV_SDK_SUCCESS][{\"username\": \"alice\", \"user_type\": \"TevUserNormal\"}]"},
        {"login uninitialised", false, [](TevWifiSDK& s) { s.userLogin("alice", kPassword); }, "", "login 8002",
         "user_login_start"},
        {"login empty password", true, [](TevWifiSDK& s) { s.userLogin("alice", ""); }, "", "login 8006",
         "[user_login_start]"},
        {"older login", true, [](TevWifiSDK& s) { s.userLoginWithUserName("bob", kPassword); },
         R"({"cmd":1051,"sn":0,"userType":"username","username":"bob","password":"PW-secret-1","lang":"zh-cn"})", "",
         "\"username\": \"bob\""},
        {"third account", true, [](TevWifiSDK& s) { s.userLoginWithThirdAccount(TevThirdQQ, "qq-uid", kToken); },
         R"({"cmd":1051,"sn":0,"userType":"thirdAccount","thirdAccountType":"qq","username":"qq-uid","password":"TOKEN-secret-2","lang":"zh-cn"})",
         "", "TevThirdQQ"},
        {"third account type 4", true, [](TevWifiSDK& s) { s.userLoginWithThirdAccount(4, "x", kToken); }, "",
         "login 8006", "\"user_type\": \"\""},
        {"older third account type 4 is baidu", true,
         [](TevWifiSDK& s) { s.userLoginWithThirdAccountType(4, "x", kToken); },
         R"({"cmd":1051,"sn":0,"userType":"thirdAccount","thirdAccountType":"baidu","username":"x","password":"TOKEN-secret-2","lang":"zh-cn"})",
         "", "TevThirdBAIDU"},
        {"logout without channel", false, [](TevWifiSDK& s) { s.userLogout("uid"); }, "", "logout 0 Success", ""},
        {"captcha", true, [](TevWifiSDK& s) { s.getCaptchaCode(kAppSecret); },
         R"({"cmd":1063,"sn":0,"appSecret":"APPSECRET-3"})", "", ""},
        {"captcha empty", true, [](TevWifiSDK& s) { s.getCaptchaCode(std::nullopt); }, "", "captcha 8006", ""},
        {"sms by captcha", true, [](TevWifiSDK& s) { s.requestSendPhoneSMSCode(kToken, "cid", kCode, "139"); },
         R"({"cmd":1065,"sn":0,"token":"TOKEN-secret-2","captchaId":"cid","captchaCode":"CODE-5","phone":"139","lang":"zh-cn"})",
         "", ""},
        {"sms by captcha refused keeps the token", true,
         [](TevWifiSDK& s) { s.requestSendPhoneSMSCode("tk", "", kCode, "139"); }, "", "sms[tk] 8006", ""},
        {"sms by app secret", true, [](TevWifiSDK& s) { s.requestSendPhoneSMSCode(kAppSecret, "139"); },
         R"({"cmd":1071,"sn":0,"appSecret":"APPSECRET-3","phone":"139"})", "", ""},
        {"verify sms", true, [](TevWifiSDK& s) { s.verifyPhoneSMSCode(kToken, kCode, "139"); },
         R"({"cmd":1067,"sn":0,"token":"TOKEN-secret-2","phone":"139","verifyCode":"CODE-5"})", "", ""},
        {"register by phone", true, [](TevWifiSDK& s) { s.registerUserByPhoneAndCode("139", kPassword, kCode); },
         R"({"cmd":1053,"sn":0,"userType":"phone","username":"139","password":"PW-secret-1","lang":"zh-cn","verifyCode":"CODE-5"})",
         "", "[user_register_start][TEV_SDK_SUCCESS][{\"username\": \"139\", \"user_type\": \"TevUserPhone\"}]"},
        {"register by phone without code, uninitialised", false,
         [](TevWifiSDK& s) { s.registerUser("139", kPassword, std::nullopt, TevUserPhone); }, "", "register 8006",
         "TevUserPhone"},
        {"register by e-mail", true, [](TevWifiSDK& s) { s.registerUserByEmail("a@b.c", kPassword); },
         R"({"cmd":1053,"sn":0,"userType":"email","username":"a@b.c","password":"PW-secret-1","lang":"zh-cn"})", "",
         "TevUserEmail"},
        {"register normal", true, [](TevWifiSDK& s) { s.registerUser("carol", kPassword); },
         R"({"cmd":1053,"sn":0,"userType":"username","username":"carol","password":"PW-secret-1","lang":"zh-cn"})",
         "", "TevUserNormal"},
        {"register type 7", true, [](TevWifiSDK& s) { s.registerUser("x", kPassword, std::nullopt, 7); }, "",
         "register 8006", ""},
        {"change password", true, [](TevWifiSDK& s) { s.changeUserPassword(kToken, kPassword, kNewPassword); },
         R"({"cmd":1057,"sn":0,"token":"TOKEN-secret-2","newPassword":"NEWPW-6","oldPassword":"PW-secret-1"})", "",
         ""},
        {"reset by code", true, [](TevWifiSDK& s) { s.changeUserPasswordByCode("139", kCode, kNewPassword); },
         R"({"cmd":1055,"sn":0,"userType":"phone","username":"139","verifyCode":"CODE-5","newPassword":"NEWPW-6"})",
         "", ""},
        {"reset by code without new password", true,
         [](TevWifiSDK& s) { s.changeUserPasswordByCode("139", kCode, ""); }, "", "password 8006", ""},
        {"reset by e-mail", true, [](TevWifiSDK& s) { s.changeUserPasswordByEmail("a@b.c"); },
         R"({"cmd":1055,"sn":0,"userType":"email","username":"a@b.c"})", "", ""},
        {"user info with record, type 0", true,
         [info](TevWifiSDK& s) { s.changeUserInfo(kToken, "ignored", std::nullopt, TevUserNormal, info); }, nullptr,
         "", ""},
        {"user info partial record", true,
         [partial](TevWifiSDK& s) { s.changeUserInfo(kToken, std::nullopt, std::nullopt, 0, partial); }, "",
         "userinfo 8006", ""},
        {"user info phone", true,
         [](TevWifiSDK& s) { s.changeUserInfo(kToken, "139", kCode, TevUserPhone, nullptr); },
         R"({"cmd":1059,"sn":0,"token":"TOKEN-secret-2","userType":"phone","username":"139","verifyCode":"CODE-5"})",
         "", ""},
        {"older user info type 5 counts as phone", true,
         [](TevWifiSDK& s) { s.legacyChangeUserInfo(kToken, "139", std::nullopt, 5, nullptr); }, "", "userinfo 8006",
         ""},
        {"get user info uninitialised", false, [](TevWifiSDK& s) { s.getUserInfo(kToken); }, "", "getuserinfo 8002",
         ""},
        {"get user info", true, [](TevWifiSDK& s) { s.getUserInfo(kToken); },
         R"({"cmd":1069,"token":"TOKEN-secret-2"})", "", ""},
        {"anonymous to phone user", true,
         [](TevWifiSDK& s) { s.transAnonymousUserToPhoneUser(kToken, "139", kPassword, kCode); },
         R"({"cmd":1061,"sn":0,"token":"TOKEN-secret-2","userType":"phone","username":"139","password":"PW-secret-1","verifyCode":"CODE-5"})",
         "", ""},
        {"anonymous to normal user", true,
         [](TevWifiSDK& s) { s.transAnonymousUserToNormalUser(kToken, "dave", kPassword); },
         R"({"cmd":1061,"sn":0,"token":"TOKEN-secret-2","userType":"username","username":"dave","password":"PW-secret-1"})",
         "", ""},
        // ---- devices and binding ----
        {"bind", true, [](TevWifiSDK& s) { s.bindDevice("uid", kToken, "did1", "", "kitchen"); },
         R"({"cmd":1025,"sn":0,"uid":"uid","token":"TOKEN-secret-2","did":"did1","remark":"kitchen"})", "", ""},
        {"older bind", true, [](TevWifiSDK& s) { s.bindDeviceWithUid("uid", kToken, "did1", "pc", std::nullopt); },
         R"({"cmd":1025,"sn":0,"uid":"uid","token":"TOKEN-secret-2","did":"did1","passcode":"pc"})", "", ""},
        {"bind without did", true, [](TevWifiSDK& s) { s.bindDevice("uid", kToken, "", "", ""); }, "", "bind 8006",
         ""},
        {"remote bind", true,
         [](TevWifiSDK& s) { s.bindRemoteDevice("uid", kToken, "ACCF23000001", "pk", kProductSecret); },
         R"({"cmd":1043,"sn":0,"uid":"uid","token":"TOKEN-secret-2","mac":"ACCF23000001","productKey":"pk","productSecret":"PSECRET-4"})",
         "", ""},
        {"QR bind", true, [](TevWifiSDK& s) { s.bindDeviceByQRCode("uid", kToken, "product_key=pk&did=d"); },
         R"({"cmd":1045,"sn":0,"uid":"uid","token":"TOKEN-secret-2","qrContent":"product_key=pk&did=d"})", "", ""},
        {"unbind", true, [](TevWifiSDK& s) { s.unbindDeviceWithUid("uid", kToken, "did1", "ignored"); },
         R"({"cmd":1027,"sn":0,"uid":"uid","token":"TOKEN-secret-2","did":"did1"})", "", ""},
        {"unbind uninitialised", false, [](TevWifiSDK& s) { s.unbindDevice("uid", kToken, "did1"); }, "",
         "unbind 8002", ""},
        {"bound devices", true, [](TevWifiSDK& s) { s.getBoundDevices("uid", kToken, std::nullopt); },
         R"({"cmd":1015,"sn":0,"uid":"uid","token":"TOKEN-secret-2"})", "", ""},
        {"bound devices with two empty texts", true, [](TevWifiSDK& s) { s.getBoundDevices("", "", std::nullopt); },
         "", "list 8006", ""},
        {"bound devices of the local network", true,
         [](TevWifiSDK& s) { s.getBoundDevices(std::nullopt, std::nullopt, std::nullopt); }, "", "list 0", ""},
        {"SSID list", true, [](TevWifiSDK& s) { s.getSSIDList(); }, R"({"cmd":1013,"sn":0})", "", ""},
        // ---- groups: the account checks, then the group store's answer ----
        {"groups with a short token", true,
         [uid32](TevWifiSDK& s) { s.getGroups(uid32, std::string(31, 't'), std::nullopt); }, "", "groups 8151", ""},
        {"add group with a short product key", true,
         [uid32, token32](TevWifiSDK& s) { s.addGroup(uid32, token32, "pk", "", tev::Value()); }, "",
         "groups 8154", ""},
        {"remove group without gid", true,
         [uid32, token32](TevWifiSDK& s) { s.removeGroup(uid32, token32, ""); }, "", "groups 8152", ""},
        {"groups of a user who has none", true,
         [uid32, token32](TevWifiSDK& s) { s.getGroups(uid32, token32, std::nullopt); }, "", "groups 0", ""},
        // ---- cloud service, push channels, LAN, product files ----
        {"cloud service", true,
         [](TevWifiSDK&) {
             // Ports arrive as texts and leave as numbers. Reading stops at the first character
             // that is not a digit, so "8443x" is sent as 8443.
             TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "openapi.tev.test"},
                                                    {"openAPIPort", "8443x"},
                                                    {"siteDomain", "site.tev.test"},
                                                    {"sitePort", "80"},
                                                    {"pushDomain", "push.tev.test"},
                                                    {"pushPort", "8080"}});
         },
         R"({"cmd":1101,"sn":0,"openAPIDomain":"openapi.tev.test","openAPIPort":8443,"siteDomain":"site.tev.test","sitePort":80,"pushDomain":"push.tev.test","pushPort":8080})",
         "", ""},
        {"cloud service port as a number", true,
         [](TevWifiSDK&) {
             // The same port given as a number is refused: in this form the dictionary must hold
             // texts, even where the number would be valid.
             TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "o"}, {"openAPIPort", 80}, {"siteDomain", "s"},
                                                    {"sitePort", "80"}, {"pushDomain", "p"}, {"pushPort", "80"}});
         },
         "", "cloud 8006", ""},
        {"cloud service port 70000", true,
         [](TevWifiSDK&) {
             // A port has 16 bits, so 70000 lies above the highest value, 65535, and the whole
             // request is refused.
             TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", "o"}, {"openAPIPort", "70000"},
                                                    {"siteDomain", "s"}, {"sitePort", "80"}, {"pushDomain", "p"},
                                                    {"pushPort", "80"}});
         },
         "", "cloud 8006", ""},
        {"cloud service, four values", true,
         [](TevWifiSDK&) { TevWifiSDK::setCloudService("openapi.tev.test", 80, "site.tev.test", 8080); },
         R"({"cmd":1101,"sn":0,"openAPIDomain":"openapi.tev.test","openAPIPort":80,"siteDomain":"site.tev.test","sitePort":8080})",
         "", ""},
        {"cloud service, port 0", true,
         [](TevWifiSDK&) { TevWifiSDK::setCloudService("openapi.tev.test", 0, "site.tev.test", 8080); }, "",
         "cloud 8006", ""},
        {"current cloud service", true, [](TevWifiSDK&) { TevWifiSDK::getCurrentCloudService(); },
         R"({"cmd":1103,"sn":0})", "", ""},
        {"current cloud service uninitialised", false, [](TevWifiSDK&) { TevWifiSDK::getCurrentCloudService(); }, "",
         "cloud 8002", ""},
        {"push bind", true, [](TevWifiSDK& s) { s.channelIDBind(kToken, "ch1", "", TevPushJiguang); },
         R"({"cmd":1073,"sn":0,"token":"TOKEN-secret-2","channelID":"ch1","pushType":"jiguang","alias":""})", "", ""},
        {"push bind type 2", true, [](TevWifiSDK& s) { s.channelIDBind(kToken, "ch1", std::nullopt, 2); }, "",
         "pushbind 8006", ""},
        {"push unbind", true, [](TevWifiSDK& s) { s.channelIDUnBind(kToken, "ch1"); },
         R"({"cmd":1075,"sn":0,"token":"TOKEN-secret-2","channelID":"ch1"})", "", ""},
        {"disable LAN", true, [](TevWifiSDK&) { TevWifiSDK::disableLAN(true); },
         R"({"cmd":1007,"sn":0,"disableLan":true})", "", ""},
        {"disable LAN uninitialised", false, [](TevWifiSDK&) { TevWifiSDK::disableLAN(false); }, "", "lan 8002", ""},
        {"product of no known device", true, [](TevWifiSDK&) { TevWifiSDK::updateDeviceFromServer("nopk"); }, "",
         "product 8006", ""},
    };
    // The rows share one SDK object and one log, so the lists are emptied for each row and the log
    // is compared with its length before the call.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sent_.clear();
        results_->lines.clear();
        // Set before the call, since the facade asks for the channel's state while the call runs.
        inited_ = row.inited;
        std::string bizBefore = bizText();
        row.call(sdk());
        // Result callbacks are queued for the main thread. Without this step the refusals would
        // not have arrived when the lines are compared.
        tev::dispatch::drainMain();
        if (row.body == nullptr) {
            // Checked below by its own assertions.
        } else if (*row.body != '\0') {
            ASSERT_EQ(sent_.size(), 1u);
            // The expected text is parsed and dumped again, so both sides have the same spacing
            // and the table may be written freely.
            EXPECT_EQ(sent_[0].body.dump(), tev::Value::parse(row.body).dump());
            EXPECT_TRUE(results_->lines.empty());
        } else {
            EXPECT_TRUE(sent_.empty());
            // Compared as a whole list, so a second callback for the same refusal fails the row
            // too.
            EXPECT_EQ(results_->lines, std::vector<std::string>{row.refusal});
        }
        // The records this call wrote (a refusal of a sign-in also writes its "_end" record).
        std::string biz = bizText().substr(bizBefore.size());
        // The log grows at its end, so what lies beyond the earlier length belongs to this row
        // alone and an older record cannot satisfy the search.
        if (*row.record != '\0') {
            EXPECT_NE(biz.find(row.record), std::string::npos) << biz;
        } else {
            // Looks for start records only, so a row without an expected record may still have
            // written its end record.
            EXPECT_EQ(biz.find("_start]"), std::string::npos) << biz;
        }
    }

    // A record made by the plain initialiser: additionalInfo only, gender "N", today's date.
    sent_.clear();
    // The table's last rows may have left the channel in another state, so it is made ready again.
    inited_ = true;
    // The same call as the row with the null body. It is checked here field by field, because the
    // birthday is today's date and cannot stand in a fixed text.
    sdk().changeUserInfo(kToken, "ignored", std::nullopt, TevUserNormal, info);
    // No draining is needed before this: the request reaches the channel during the call, and it
    // is the result callbacks that are queued.
    ASSERT_EQ(sent_.size(), 1u);
    const tev::Value& body = sent_[0].body;
    // With this account type the name passed to the call is dropped, and so is the type; the
    // record's details travel alone.
    EXPECT_FALSE(body.contains("userType"));
    EXPECT_FALSE(body.contains("username"));
    EXPECT_EQ(body["additionalInfo"]["gender"], "N");
    EXPECT_EQ(body["additionalInfo"]["birthday"], tevFormatBirthday(info->birthday()));

    // Read after the last call, so the search covers the traces of the whole table, the refused
    // calls among them.
    const std::string all = logs();
    for (const char* secret : {kPassword, kToken, kAppSecret, kProductSecret, kCode, kNewPassword}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

TEST_F(AccountDeviceApiTest, AnonymousSignInCarriesThePhoneIdButNoLogShowsIt) {
    const std::string phoneId = tevWifiSDKPhoneId();
    // An empty id would be found at the start of every text and would make the log search below
    // meaningless.
    ASSERT_FALSE(phoneId.empty());
    sdk().userLoginAnonymous();
    tev::dispatch::drainMain();
    ASSERT_EQ(sent_.size(), 1u);
    // The id itself goes to the daemon in clear, as the user name; hiding it concerns the logs.
    EXPECT_EQ(sent_[0].body.dump(),
              (tev::Value{{"cmd", 1051}, {"sn", 0}, {"userType", "anonymous"}, {"username", phoneId}, {"lang", "zh-cn"}})
                  .dump());
    // The start time travels beside the request and not in its body, which is why the body above
    // can be compared exactly.
    EXPECT_TRUE(sent_[0].customInfo.contains("ts"));
    // The business record still shows that an anonymous sign-in began, with six stars in the place
    // of the name.
    EXPECT_NE(lastBiz().find("{\"username\": \"******\", \"user_type\": \"TevUserAnonymous\"}"), std::string::npos)
        << lastBiz();
    EXPECT_EQ(logs().find(phoneId), std::string::npos);
}

TEST_F(AccountDeviceApiTest, LanguageFollowsTheFirstPreferredLanguage) {
    // The list's first entry decides, and it has to name the region: "zh-Hans-CN" gives "zh-cn",
    // while "zh-Hans" alone falls back to "en", as does a Chinese entry in second place.
    const struct {
        const char* langs;
        const char* lang;
    } cases[] = {{"zh-Hans-CN,en", "zh-cn"}, {"zh-Hans", "en"}, {"en-US,zh-Hans-CN", "en"}};
    for (const auto& c : cases) {
        ::setenv("TEV_PREFERRED_LANGUAGES", c.langs, 1);
        // The preferences are read again at each call, so a changed environment variable shows
        // without a new start of the SDK.
        EXPECT_EQ(tevGetLanguage(), c.lang) << c.langs;
    }
}

TEST_F(AccountDeviceApiTest, Onboarding) {
    // The phone's Wi-Fi network comes from the file-backed provider.
    const fs::path wifi = dir_ / "wifi.json";
    // Rewrites the file that stands for the phone's current network. The stream is a temporary,
    // closed at the end of the statement, so the content is complete before the next SDK call
    // reads it.
    auto joinNetwork = [&](const std::string& ssid) {
        std::ofstream(wifi) << tev::Value{{"en0", {{"SSID", ssid}, {"BSSID", "aa:bb:cc:dd:ee:ff"}}}}.dump();
    };
    tev::net::setWifiInfoProvider(std::make_shared<tev::net::FileWifiInfoProvider>(wifi.string()));
    // The start handler runs on a queue's own thread while the test reads the list, so both sides
    // take this lock.
    std::mutex startedMu;
    // One entry per start: the module types it was given, followed by its timeout.
    std::vector<std::vector<std::int64_t>> started;
    // Returns a copy made under the lock, so the comparisons below work on a list the handler
    // cannot change.
    auto startedCopy = [&] {
        std::lock_guard<std::mutex> lk(startedMu);
        return started;
    };
    TevWifiSDK::setOnboardingStartHandler([&](const tev::Value& types, const std::string&, const std::string&,
                                              int timeout, const tev::Value& info) -> long {
        std::lock_guard<std::mutex> lk(startedMu);
        started.push_back(types.get<std::vector<std::int64_t>>());
        started.back().push_back(timeout);
        EXPECT_EQ(info, (tev::Value{{"nuvant_type", {"TevNuvantMXCHIP", "TevNuvantHF"}}}));
        // Zero reports that the start succeeded, so no failure callback follows from it and the
        // line list stays as the other calls left it.
        return 0;
    });
    // Has both the newer and the older callback. One refusal reaches both, each with its own
    // numbering: 8312 and -42 are the same answer.
    struct Onboarded : TevWifiSDKDelegate {
        std::vector<std::string> lines;
        void didSetDeviceOnboarding(TevWifiSDK&, const TevError& e, const std::optional<std::string>&,
                                    const std::optional<std::string>&, const std::optional<std::string>&) override {
            lines.push_back("new " + std::to_string(e.code));
        }
        void didSetDeviceWifi(TevWifiSDK&, const std::shared_ptr<TevWifiDevice>&, int result) override {
            lines.push_back("old " + std::to_string(result));
        }
    };
    auto d = std::make_shared<Onboarded>();
    sdk().setDelegate(d);

    joinNetwork("ZRN-Nuvant-0042");
    // The phone is on the module's access point, so the request is sent. The timeout of 10 is
    // raised to the minimum of 30, both in the body and for the channel.
    sdk().setDeviceOnboarding("home", kPassword, TevWifiSoftAP, std::nullopt, 10, tev::Value());
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].body.dump(), (tev::Value{{"cmd", 1011},
                                                {"sn", 0},
                                                {"ssid", "home"},
                                                {"password", kPassword},
                                                {"configMode", "softap"},
                                                {"timeout", 30}})
                                        .dump());
    EXPECT_EQ(sent_[0].timeout, 30.0);
    // The call named no module types, and the details then carry the ESP type alone.
    EXPECT_EQ(sent_[0].customInfo, (tev::Value{{"nuvant_type", {"TevNuvantESP"}}}));
    EXPECT_NE(lastBiz().find("[onboarding_start][TEV_SDK_SUCCESS][{\"nuvant_type\": [\"TevNuvantESP\"], "
                             "\"config_mode\": \"TevWifiSoftAP\", \"config_ssid\": \"home\"}]"),
              std::string::npos)
        << lastBiz();

    joinNetwork("home");
    sdk().setDeviceOnboarding("home", kPassword, TevWifiSoftAP, "", 60, tev::Value());  // not on the module's AP
    // A negative timeout is refused as a bad argument, 8006 or -20 in the older numbering, and not
    // raised to the minimum like a small positive one.
    sdk().setDeviceOnboarding("home", kPassword, TevWifiSoftAP, "", -1, tev::Value());
    // The older call takes the one-step road here. Its type list is tidied first: the text "x" is
    // dropped, the second 1 is merged and the rest is sorted, so [1, 0, 1, "x"] becomes 0, 1. With
    // the timeout raised from 10 to 30 the handler records {0, 1, 30}.
    sdk().setDeviceWifi("home", kPassword, 2, "", 10, tev::Value::parse(R"([1, 0, 1, "x"])"));
    // The one-step start runs on a global queue; wait for it (real time, bounded).
    for (int i = 0; i < 4000 && startedCopy().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(startedCopy().empty());
    tev::dispatch::drainMain();
    // Two refused calls give two lines apiece, in the order of the calls. The request that was
    // sent and the one-step start add none.
    EXPECT_EQ(d->lines, (std::vector<std::string>{"new 8312", "old -42", "new 8006", "old -20"}));
    EXPECT_EQ(startedCopy(), (std::vector<std::vector<std::int64_t>>{{0, 1, 30}}));
    EXPECT_EQ(logs().find(kPassword), std::string::npos);
    // The handler refers to this test's local variables and the provider to its folder. Both are
    // shared by the whole process, so they are taken out before the test ends.
    TevWifiSDK::setOnboardingStartHandler(nullptr);
    tev::net::setWifiInfoProvider(nullptr);
}

// The product description of a device's product: the text the cache holds, "downloading"
// while the device has no product file path, and a request 1017 when the file is there but
// its text is not read yet.
TEST_F(AccountDeviceApiTest, UpdateDeviceFromServerFollowsTheDeviceCache) {
    const std::string pk(32, 'k');
    const fs::path products = dir_ / "products";
    fs::create_directories(products);
    const struct {
        const char* what;
        // False leaves the product folder unset, so a device gets no product file path even though
        // the file exists.
        bool folderKnown;
        bool fileThere;
        // The result code, the product key and the description as the delegate collects them; on a
        // failure the last two are empty.
        const char* product;  // the result line, or "" when the request is sent
    } cases[] = {
        {"text held: result 0 with it", true, true, "0 [kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk] [{\"v\": 3}]"},
        {"no product file path yet: 8315", false, true, "8315 [] []"},
        {"file not read: ask the daemon", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cache keeps descriptions it has already read, so without the reset the first case's
        // text would answer the later ones.
        TevDeviceCache::resetForTests();
        // The folder is given with its closing slash, so that a file name can be joined to it
        // directly.
        TevCommonData::sharedInstance()->setProductFilePath(c.folderKnown ? std::optional<std::string>(products.string() + "/")
                                                                          : std::nullopt);
        // Removes the file left by the case before, which the last case must not find.
        fs::remove(products / (pk + ".json"));
        if (c.fileThere) std::ofstream(products / (pk + ".json")) << "{\"v\": 3}";
        // The device is added last, with folder and file already in their final state, so the
        // cache meets the situation of this case from the start.
        TevDeviceCache::addDevices(tev::Value::array({{{"did", "D1"}, {"productKey", pk}, {"mac", "AA"},
                                                       {"netStatus", "online"}, {"isLocal", true}}}));
        sent_.clear();
        results_->products.clear();
        TevWifiSDK::updateDeviceFromServer(pk);
        tev::dispatch::drainMain();
        if (*c.product != '\0') {
            // The cache gave the answer, whether the text or the code 8315, so the daemon is not
            // asked.
            EXPECT_TRUE(sent_.empty());
            EXPECT_EQ(results_->products, std::vector<std::string>{c.product});
        } else {
            ASSERT_EQ(sent_.size(), 1u);
            EXPECT_EQ(sent_[0].body, (tev::Value{{"cmd", 1017}, {"sn", 0}, {"productKey", pk}}));
            // While the daemon works on the request no result is reported; the answer would come
            // later over the channel.
            EXPECT_TRUE(results_->products.empty());
        }
    }
    // The cache and the common data live as long as the process, so they are put back for the
    // tests that follow.
    TevDeviceCache::resetForTests();
    TevCommonData::sharedInstance()->setProductFilePath(std::nullopt);
}

// Off Wi-Fi no onboarding starts, in either mode: 8313 and nothing sent.
TEST_F(AccountDeviceApiTest, OnboardingOffWifiIsRefusedWith8313) {
    for (long mode : {static_cast<long>(TevWifiSoftAP), static_cast<long>(TevWifiSkyjoin)}) {
        // With two modes this makes four runs. Neither status is the 2 that the other onboarding
        // test relies on.
        for (long status : {0L, 1L}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", network status " + std::to_string(status));
            netStatus_ = status;
            sent_.clear();
            results_->lines.clear();
            // The remaining arguments are valid and the channel is ready, so the network status is
            // the one thing left to refuse the call.
            sdk().setDeviceOnboarding("home", kPassword, mode, std::nullopt, 60, tev::Value::array({1}));
            tev::dispatch::drainMain();
            EXPECT_TRUE(sent_.empty());
            EXPECT_EQ(results_->lines, std::vector<std::string>{"onboarding 8313"});
        }
    }
    netStatus_ = 2;
}

// A caller's text with bytes that are not UTF-8 is only dumped for the log, with the bad
// bytes replaced: the call goes on to its checks and its one result.
TEST_F(AccountDeviceApiTest, TextThatIsNotUtf8NeverEndsTheCall) {
    // The first two bytes, FF and FE, occur nowhere in UTF-8, so they are invalid wherever a
    // reader begins; the rest is plain text that can be searched for.
    const std::string bad = "\xff\xfe-not-utf8";
    // Checks the premise first: if the strict dump accepted these bytes, the calls below would
    // pass without proving anything.
    ASSERT_THROW((void)tev::Value(bad).dump(), tev::Value::type_error) << "the strict dump this guards against";
    const std::string uid32(32, 'u'), token32(32, 't'), pk(32, 'p');
    // Both the did and the sdid carry the bad bytes, so a dump of the group's device list meets
    // them in either field.
    const tev::Value devices = tev::Value::array({{{"did", bad}, {"sdid", bad}}});
    const struct {
        const char* what;
        std::function<void()> call;
        // The number of messages expected on the channel: the cloud service passes its checks and
        // sends, and the group calls are answered without the daemon.
        std::size_t sends;
        const char* line;  // the result line, "" when the call sends
    } cases[] = {
        {"cloud service",
         [&] {
             TevWifiSDK::setCloudService(tev::Value{{"openAPIDomain", bad}, {"openAPIPort", "80"}, {"siteDomain", "s"},
                                                    {"sitePort", "80"}, {"pushDomain", "p"}, {"pushPort", "80"}});
         },
         1, ""},
        {"add group", [&] { sdk().addGroup(uid32, token32, pk, "g", devices); }, 0, "groups 0"},
        {"edit group", [&] { sdk().editGroup(uid32, token32, "", "g2", devices); }, 0, "groups 8152"},
        {"onboarding", [&] { sdk().setDeviceOnboarding("home", kPassword, TevWifiSoftAP, "", -1, tev::Value::array({bad})); },
         0, "onboarding 8006"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent_.clear();
        results_->lines.clear();
        // The facade writes its arguments to the trace log before it checks them, so an exception
        // from that dump would stop the call before its result.
        EXPECT_NO_THROW(c.call());
        tev::dispatch::drainMain();
        // Checked in each case, so a refused call that sent something as well would fail here even
        // with the right result line.
        EXPECT_EQ(sent_.size(), c.sends);
        if (*c.line != '\0') {
            EXPECT_EQ(results_->lines, std::vector<std::string>{c.line});
        }
    }
    // Each bad byte is replaced on its own by U+FFFD, the bytes EF BF BD in UTF-8. Two bad bytes
    // therefore give two marks, and the readable rest stays as it was.
    EXPECT_EQ(tevLogDump(tev::Value{{"k", bad}}), "{\"k\":\"\xEF\xBF\xBD\xEF\xBF\xBD-not-utf8\"}");
    EXPECT_NE(logs().find("\xEF\xBF\xBD\xEF\xBF\xBD-not-utf8"), std::string::npos) << "the trace line was written";
}
