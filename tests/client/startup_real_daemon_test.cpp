// Start-up against the real in-process daemon: the SDK's loose folders are tightened, the
// start result arrives as a daemon event, a short application id is refused with 8007, a
// start in the background starts nothing, a second start sends one more handshake and starts
// no second daemon thread, and a request before the handshake is refused with 8002 in both
// callback forms.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/tempdir.h"
#include "support/wait.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "plugins/TevCommonData.h"

using namespace std::chrono_literals;

namespace {

class EventRecorder : public TevWifiSDKDelegate {
public:
    std::vector<std::string> calls;
    void didNotifyEvent(TevWifiSDK&, TevEventType type, const TevEventSource& source, std::int64_t id,
                        const std::string& message) override {
        calls.push_back("event " + std::to_string(static_cast<long>(type)) + " " +
                        (std::holds_alternative<std::monostate>(source) ? "none" : "source") + " " +
                        std::to_string(id) + " " + message);
    }
    void didGetSSIDList(TevWifiSDK&, const TevError& e, const TevWifiSSIDList&) override {
        calls.push_back("ssid " + std::to_string(e.code) + " " + e.description());
    }
    void legacyDidGetSSIDList(TevWifiSDK&, const TevWifiSSIDList&, int result) override {
        calls.push_back("legacy ssid " + std::to_string(result));
    }
};

std::atomic<int> gDaemonStarts{0};

// Runs main-queue blocks (this thread is the main thread) until `n` calls were recorded.
bool deliverUntil(const EventRecorder& rec, std::size_t n) {
    for (int i = 0; i < 10000; ++i) {
        tev::dispatch::drainMain();
        if (rec.calls.size() >= n) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class StartupRealDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::string dir = [] {
            std::string tmplPath = tev::test::tempBase() + "/tev-client-start-XXXXXX";
            char* tmpl = tmplPath.data();
            return std::string(::mkdtemp(tmpl));
        }();
        ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        static TevDaemonApi counting = [] {
            TevDaemonApi api = tevRealDaemonApi();
            auto real = api.mainEntry;
            api.mainEntry = [real](int argc, char* argv[]) {
                ++gDaemonStarts;
                return real(argc, argv);
            };
            return api;
        }();
        tevSetDaemonApi(&counting);
    }
    void TearDown() override {
        TevWifiSDK::sharedInstance().setDelegate(nullptr);
        TevTCP::willTerminate();
        for (int i = 0; i < 10000 && TevTCP::isDaemonStarted(); ++i) std::this_thread::sleep_for(1ms);
        TevTCP::channelQueue()->sync([] {});
        tev::dispatch::drainMain();
    }
};

}  // namespace

TEST_F(StartupRealDaemonTest, StartResultsAsDaemonEvents) {
    // The data folder and the SDK's folders below it are left open to everyone: the start
    // takes the write bits of group and others from every one of them.
    const std::filesystem::path data = std::getenv("TEV_DATA_DIR");
    const std::filesystem::path sdk = data / "Documents" / "TevWifiSDK";
    const struct {
        std::filesystem::path folder;
        unsigned mode;  // after the start
    } folders[] = {
        {data, 0755}, {data / "Documents", 0755}, {sdk, 0755}, {sdk / "productFile", 0755},
        {sdk / "TevSDKLog", 0700}, {sdk / "TevSDKLog" / "Client", 0700}, {sdk / "TevSDKLog" / "Daemon", 0700},
    };
    for (const auto& f : folders) {
        std::filesystem::create_directories(f.folder);
        ASSERT_EQ(::chmod(f.folder.c_str(), 0777), 0);
    }
    tev::dispatch::setMainThread();
    auto rec = std::make_shared<EventRecorder>();
    TevWifiSDK::sharedInstance().setDelegate(rec);
    TevCommonData* common = TevCommonData::sharedInstance();

    // Before any handshake a request is refused at once, in both forms.
    TevWifiSDK::sharedInstance().getSSIDList();
    ASSERT_TRUE(deliverUntil(*rec, 2));
    EXPECT_EQ(rec->calls[0], "ssid 8002 TEV_SDK_CLIENT_NOT_AUTHEN");
    EXPECT_EQ(rec->calls[1], "legacy ssid -49");
    rec->calls.clear();

    // In the background nothing starts and nothing is stored.
    common->setIsAppBackground(true);
    TevWifiSDK::startWithAppID(std::string(32, 'b'));
    EXPECT_FALSE(TevTCP::isDaemonStarted());
    EXPECT_EQ(common->appId().value_or("?"), "");
    EXPECT_EQ(gDaemonStarts.load(), 0);
    common->setIsAppBackground(false);

    // A 31-character id: the daemon refuses the handshake with 8007.
    TevWifiSDK::startWithAppID(std::string(31, 'a'));
    ASSERT_TRUE(deliverUntil(*rec, 1));
    EXPECT_EQ(rec->calls[0], "event 0 none 8007 TEV_SDK_APPID_LENGTH_ERROR");
    EXPECT_EQ(gDaemonStarts.load(), 1);
    EXPECT_TRUE(TevTCP::isDaemonStarted());

    // While the daemon runs a start only repeats the handshake: 8316, no second daemon.
    const std::string appId = "0123456789abcdef0123456789abcdef";
    TevWifiSDK::startWithAppID(appId);
    ASSERT_TRUE(deliverUntil(*rec, 2));
    EXPECT_EQ(rec->calls[1], "event 0 none 8316 TEV_SDK_START_SUCCESS");
    TevWifiSDK::startWithAppID(appId);
    ASSERT_TRUE(deliverUntil(*rec, 3));
    EXPECT_EQ(rec->calls[2], "event 0 none 8316 TEV_SDK_START_SUCCESS");
    EXPECT_EQ(gDaemonStarts.load(), 1);
    EXPECT_EQ(common->appId().value_or(""), appId);
    EXPECT_TRUE(TevTCP::isInited());
    for (const auto& f : folders) {
        struct stat st {};
        ASSERT_EQ(::stat(f.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, f.mode) << f.folder;
    }
    EXPECT_EQ(TevWifiSDK::getVersion(), "2.02.02");

    // Requests and replies reach the client's log with their secrets masked.
    TevTCP::send(tev::Value{{"cmd", 1051}, {"sn", 0}, {"userType", "username"}, {"username", "u"},
                            {"password", "PW-SECRET-7d1"}, {"lang", "en"}});
    TevTCP::send(tev::Value{{"cmd", 1057}, {"sn", 0}, {"token", "TOKEN-SECRET-4a"}, {"oldPassword", "OLD-PW-2"},
                            {"newPassword", "NEW-PW-3"}});
    TevTCP::channelQueue()->sync([] {});
    std::string all;
    const char* dataDir = std::getenv("TEV_DATA_DIR");
    auto readLogs = [&] {
        all.clear();
        for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir)) {
            if (!e.is_regular_file() || e.path().string().find("TevSDKLog") == std::string::npos) continue;
            std::ifstream in(e.path());
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all.find("\"cmd\":1051") != std::string::npos && all.find("\"cmd\":1057") != std::string::npos;
    };
    // The log's writer is a thread of its own: both requests' lines are waited for.
    EXPECT_TRUE(tev::test::eventually(readLogs));
    EXPECT_NE(all.find("startSDK"), std::string::npos);
    EXPECT_NE(all.find("\"cmd\":1051"), std::string::npos) << all.substr(0, 4000);
    for (const char* secret : {"PW-SECRET-7d1", "TOKEN-SECRET-4a", "OLD-PW-2", "NEW-PW-3"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}
