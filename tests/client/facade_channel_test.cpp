// The facade over the real channel and message center against the scripted fake daemon:
// a request leaves with the channel's serial number, its reply comes back to the newer and
// the older callback, sign-in keeps the user, the onboarding request ends with its own
// time-out on virtual time, and no log line shows a planted secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "clock/clock.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevStatusDetection.h"
#include "net/wifi.h"
#include "support/FakeDaemon.h"

namespace fs = std::filesystem;
namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

// Thirty-two characters, the sixteen hex digits twice.
const std::string kAppId = "0123456789abcdef0123456789abcdef";
// Both planted values are odd enough not to turn up by chance, so finding one in the log text
// means it was written there.
constexpr const char* kPassword = "PLANTED-pw-77";
constexpr const char* kToken = "PLANTED-token-88";

// Runs the main queue and tests the condition in turn, up to ms rounds with a real pause of 1 ms
// between them, so the default waits at least ten seconds before giving up. It must be called on
// the thread that SetUp marks as main. The pause uses real time, so the helper still works while
// the virtual clock is in force.
template <class F>
bool eventually(F cond, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        td::drainMain();
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, since the condition may have become true during the final pause.
    return cond();
}

// Both callback forms as lines, in delivery order.
struct Calls : TevWifiSDKDelegate {
    // There is no lock, so this relies on the callbacks running on the same thread that reads the
    // lines, during its drains of the main queue.
    std::vector<std::string> lines;
    // A missing message shows as a dash, which keeps it apart from an empty one: code 8302 without
    // text gives "8302 -".
    static std::string text(const TevError& e) { return std::to_string(e.code) + " " + e.message.value_or("-"); }
    void didUserLogin(TevWifiSDK&, const TevError& e, const std::string& uid, const std::string& token) override {
        lines.push_back("login " + text(e) + " " + uid + " " + token);
    }
    void legacyDidUserLogin(TevWifiSDK&, int r, const std::string& m, const std::string& uid,
                            const std::string& token) override {
        lines.push_back("legacyLogin " + std::to_string(r) + " " + m + " " + uid + " " + token);
    }
    void didBindDevice(TevWifiSDK&, const TevError& e, const std::optional<std::string>& did) override {
        lines.push_back("bind " + text(e) + " " + did.value_or("-"));
    }
    void legacyDidBindDevice(TevWifiSDK&, const std::optional<std::string>& did, int r, const std::string& m) override {
        lines.push_back("legacyBind " + did.value_or("-") + " " + std::to_string(r) + " " + m);
    }
    void didDiscovered(TevWifiSDK&, const TevError& e, const TevWifiDeviceList& list) override {
        lines.push_back("list " + text(e) + " " + std::to_string(list.size()));
    }
    void legacyDidDiscovered(TevWifiSDK&, const TevWifiDeviceList& list, int r) override {
        lines.push_back("legacyList " + std::to_string(list.size()) + " " + std::to_string(r));
    }
    void didSetDeviceOnboarding(TevWifiSDK&, const TevError& e, const std::optional<std::string>&,
                                const std::optional<std::string>&, const std::optional<std::string>&) override {
        lines.push_back("onboarding " + text(e));
    }
    void didSetDeviceWifi(TevWifiSDK&, const std::shared_ptr<TevWifiDevice>& d, int r) override {
        // Records just whether a device came along, because a time-out reports none.
        lines.push_back("legacyOnboarding " + std::string(d ? "device " : "none ") + std::to_string(r));
    }
    void didGetCurrentCloudService(TevWifiSDK&, const TevError& e, const tev::Value& info) override {
        lines.push_back("cloud " + text(e) + " " + info.dump());
    }
    void didUserLogout(TevWifiSDK&, long r, const std::string& m) override {
        lines.push_back("logout " + std::to_string(r) + " " + m);
    }
};

// Puts the process-wide SDK objects on top of the fake daemon for each test and takes them off
// again. The tests share one process, so whatever SetUp installs or resets must not leak into the
// next one.
class FacadeChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("facade-" + std::to_string(::getpid()));
        // The process id is the same for each test in one run, so the folder may still hold the
        // previous test's logs, which would spoil the searches in them.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("TEV_DATA_DIR", dir_.c_str(), 1);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        ::setenv("TEV_PROBE_URL", "https://probe.tev.test:1/", 1);  // nobody answers inside the namespace
        // Marks this thread as main before the SDK starts, so that the drains in the helpers run
        // the queued callbacks here.
        td::setMainThread();
        TevCommonData::sharedInstance()->resetForTests();
        TevDeviceCache::resetForTests();
        api_ = fake_.api();
        // The SDK gets a pointer to a member of the fixture, so it has to be taken back before the
        // fixture is destroyed.
        tevSetDaemonApi(&api_);
        fake_.setResponder([this](const tev::Value& r) { return answer(r); });
        TevWifiSDK::sharedInstance().setDelegate(calls_);
    }
    // The order matters. Delegates go first so that nothing reports into a finished test, then
    // detection and the channel stop. The daemon table is removed last, because the shutdown that
    // is waited for here still runs with it installed.
    void TearDown() override {
        TevWifiSDK::sharedInstance().setDelegate(nullptr);
        TevStatusDetection::setDelegate(nullptr);
        TevStatusDetection::stop();
        TevTCP::willTerminate();
        // EXPECT and not ASSERT, so a shutdown that hangs is reported but the remaining clean-up
        // still runs.
        EXPECT_TRUE(eventually([] { return !TevTCP::isDaemonStarted(); }));
        td::drainMain();
        tevSetDaemonApi(nullptr);
    }
    // Builds the reply to one request. A scripted body gets the request's command plus one and the
    // same serial number, so request 1051 with sn 7 is answered by 1052 with sn 7. Commands
    // without a script go to the fake daemon's default answer.
    std::optional<tev::Value> answer(const tev::Value& r) {
        long cmd = r.value("cmd", 0L);
        std::lock_guard<std::mutex> lk(mu_);
        auto it = answers_.find(cmd);
        if (it == answers_.end()) return FakeDaemon::defaultAnswer(r);
        // Works on a copy, so the script stays as it was and can answer the same command again, as
        // the two sign-ins in the first test need.
        tev::Value a = it->second;
        a["cmd"] = cmd + 1;
        a["sn"] = r.value("sn", tev::Value(0));
        return a;
    }
    // A second call for the same command replaces the earlier body. The lock pairs with the one in
    // the responder, which reads the same map.
    void answerWith(long cmd, tev::Value body) {
        std::lock_guard<std::mutex> lk(mu_);
        answers_[cmd] = std::move(body);
    }
    // Waits for at least n lines, then hands over all of them and leaves the list empty for the
    // next step. An extra callback that has already arrived thus makes the comparison fail. If the
    // wait runs out, the failure is noted and the lines so far are returned.
    std::vector<std::string> take(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return calls_->lines.size() >= n; })) << calls_->lines.size();
        return std::exchange(calls_->lines, {});
    }
    std::string logs() const {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            // The match is on the whole path, so files inside a folder of that name count as well.
            // Other files here, such as wifi.json, are left out.
            if (!e.is_regular_file() || e.path().string().find("TevSDKLog") == std::string::npos) continue;
            std::ifstream in(e.path());
            // Each file opens with the phone facts the cloud files uploaded logs under; that
            // header is the upload's own identification, not a log line.
            for (std::string line; std::getline(in, line);) {
                if (line.find("logBuildSysInfoLine") == std::string::npos) all += line + "\n";
            }
        }
        return all;
    }

    fs::path dir_;
    FakeDaemon fake_;
    TevDaemonApi api_;
    std::mutex mu_;
    std::map<long, tev::Value> answers_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace

// Follows one session in order: refused sign-in, handshake, sign-in, bind, device list, cloud
// service, sign-out. Each step empties the recorded lines before the next, so the order of the
// steps is part of the test.
TEST_F(FacadeChannelTest, RepliesReachBothCallbackForms) {
    answerWith(1051, {{"errorCode", 0}, {"uid", "uid-1"}, {"token", "token-1"}});
    answerWith(1025, {{"errorCode", 9015}, {"errorMessage", "device not found"}, {"did", "did-1"}});
    answerWith(1015, {{"errorCode", 0}, {"devices", tev::Value::array()}});
    answerWith(1101, {{"errorCode", 0}, {"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", 8080}});
    TevWifiSDK& sdk = TevWifiSDK::sharedInstance();

    // Before the handshake every request is refused at once.
    sdk.userLogin("alice", kPassword);
    // The two trailing spaces are the separators before an empty uid and an empty token. The old
    // form carries -49, the older number for 8002.
    EXPECT_EQ(take(2), (std::vector<std::string>{"login 8002 TEV_SDK_CLIENT_NOT_AUTHEN  ",
                                                 "legacyLogin -49 TEV_SDK_CLIENT_NOT_AUTHEN  "}));

    TevWifiSDK::startWithAppID(kAppId);
    // Without this wait the next sign-in could still be refused with 8002.
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));

    sdk.userLogin("alice", kPassword);
    auto req = fake_.waitRequest(1051);
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["password"], kPassword);
    EXPECT_NE((*req)["sn"], 0);  // the channel's own serial number
    // The scripted reply has no message, so the text is the name of code 0.
    EXPECT_EQ(take(2), (std::vector<std::string>{"login 0 TEV_SDK_SUCCESS uid-1 token-1",
                                                 "legacyLogin 0 TEV_SDK_SUCCESS uid-1 token-1"}));
    EXPECT_EQ(TevCommonData::sharedInstance()->uid(), "uid-1");
    EXPECT_EQ(TevCommonData::sharedInstance()->token(), "token-1");

    // The anonymous sign-in carries the phone id to the daemon, and no log line shows it.
    sdk.userLoginAnonymous();
    // The argument 1 asks for the second 1051 request, since the first is the sign-in by name
    // above.
    auto anonymous = fake_.waitRequest(1051, 1);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ((*anonymous)["userType"], "anonymous");
    EXPECT_EQ((*anonymous)["username"], tevWifiSDKPhoneId());
    // The script gives the same answer as before, so just the count is checked; taking the lines
    // also clears them for the bind step.
    EXPECT_EQ(take(2).size(), 2u);
    EXPECT_EQ(logs().find(tevWifiSDKPhoneId()), std::string::npos);

    sdk.bindDevice("uid-1", kToken, "did-1", std::nullopt, std::nullopt);
    // For 9015 the daemon's own text wins over the table name, and the old form turns the code
    // into -1.
    EXPECT_EQ(take(2), (std::vector<std::string>{"bind 9015 device not found did-1",
                                                 "legacyBind did-1 -1 device not found"}));

    sdk.getBoundDevices("uid-1", kToken, std::nullopt);
    auto lists = take(2);
    // The old form is delivered after the newer one, so it is the last line: no devices, result 0.
    EXPECT_EQ(lists.back(), "legacyList 0 0");

    TevWifiSDK::setCloudService("openapi.tev.test", 8080, "site.tev.test", 8081);
    // The info holds just the two address fields of the reply; error code, command and serial
    // number are not passed on.
    EXPECT_EQ(take(1), (std::vector<std::string>{
                           "cloud 0 TEV_SDK_SUCCESS {\"openAPIDomain\":\"openapi.tev.test\",\"openAPIPort\":8080}"}));

    sdk.userLogout("uid-1");
    EXPECT_EQ(take(1), (std::vector<std::string>{"logout 0 Success"}));

    const std::string all = logs();
    // An empty log would let the two searches below pass without proving a thing.
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find(kPassword), std::string::npos);
    EXPECT_EQ(all.find(kToken), std::string::npos);
}

TEST_F(FacadeChannelTest, AccessPointOnboardingEndsWithItsOwnTimeOut) {
    answerWith(1011, {{"errorCode", 0}});  // acknowledged: the request stays pending
    TevWifiSDK::startWithAppID(kAppId);
    ASSERT_TRUE(eventually([] { return TevTCP::isInited(); }));
    // Start-up has to settle in real time first, because the clock is replaced further down.
    ASSERT_TRUE(eventually([] { return TevCommonData::sharedInstance()->netStatus() == 2; }));
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the provider is given its path.
    std::ofstream(dir_ / "wifi.json") << R"({"en0": {"SSID": "ZRN-Nuvant-0042", "BSSID": "02:00:00:00:00:42"}})";
    tev::net::setWifiInfoProvider(std::make_shared<tev::net::FileWifiInfoProvider>((dir_ / "wifi.json").string()));

    // From here on the time-out moves just when the test advances the clock, so 45 seconds pass
    // without waiting.
    tev::clock::ScopedVirtualClock clock;
    TevWifiSDK::sharedInstance().setDeviceOnboarding("TevHome", kPassword, TevWifiSoftAP, std::nullopt, 45,
                                                     tev::Value());
    ASSERT_TRUE(fake_.waitRequest(1011));
    // The deadline has to be registered before time moves. If it were set after the first advance
    // it would count from there, and 44 + 1 seconds would not reach it.
    ASSERT_TRUE(eventually([] { return td::pendingDeadlines() > 0; }));
    clock->advance(44s);
    // Runs what is due at 44 seconds, so the empty list below shows that neither the
    // acknowledgement nor an early time-out reported anything, and not that a callback was still
    // queued.
    td::drainMain();
    EXPECT_TRUE(calls_->lines.empty());
    clock->advance(1s);
    // At 44 + 1 = 45 seconds the request ends with 8308, which the old form reports as -40 with no
    // device.
    EXPECT_EQ(take(2), (std::vector<std::string>{"onboarding 8308 TEV_SDK_REQUEST_TIMEOUT", "legacyOnboarding none -40"}));
    // The provider is process-wide and reads a file in this test's folder, so it is dropped before
    // the next test.
    tev::net::setWifiInfoProvider(nullptr);
    EXPECT_EQ(logs().find(kPassword), std::string::npos);
}
