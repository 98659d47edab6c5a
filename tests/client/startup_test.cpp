// startWithAppID, getVersion and setLogLevel against a recorded environment (the channel,
// settings and status detection of the rest of the client replaced by a table).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "plugins/TevStoreAccess.h"

namespace fs = std::filesystem;

namespace {

// State shared between a test and the replaced SDK environment. A test sets the fields the SDK
// reads, such as background or inited, and afterwards checks what the SDK wrote into appId,
// logLevel, calls and sent.
struct Recorded {
    bool background = false;
    bool daemonStarted = false;
    bool inited = false;
    std::optional<bool> handshake;  // what initChannel's completion reports, none: never called
    // Starts as a value no test passes in, so a start that stores nothing differs from one that
    // stores an empty id.
    std::string appId = "unchanged";
    long logLevel = 3;
    std::optional<std::string> daemonVersion;
    std::vector<std::string> calls;
    std::vector<tev::Value> sent;
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        dir_ = fs::path(::testing::TempDir()) / ("startup-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        ::setenv("TEV_DATA_DIR", dir_.c_str(), 1);
        rec_ = std::make_shared<Recorded>();
        // The lambdas capture this shared pointer by value instead of the fixture, so the record
        // lives as long as any copy of them.
        auto r = rec_;
        // Starting from the default table leaves every entry not assigned below with its usual
        // behaviour.
        TevWifiSDKEnvironment e = tevDefaultWifiSDKEnvironment();
        e.isAppBackground = [r] { return r->background; };
        e.appId = [r] { return r->appId; };
        e.setAppId = [r](const std::string& id) { r->appId = id; };
        e.logLevel = [r] { return r->logLevel; };
        e.setLogLevel = [r](long l) { r->logLevel = l; };
        e.isDaemonStarted = [r] { return r->daemonStarted; };
        e.sendWithAppID = [r](const std::string& id) { r->calls.push_back("sendWithAppID " + id); };
        e.initChannel = [r](long net, const std::string& id, std::function<void(bool)> done) {
            r->calls.push_back("initChannel " + std::to_string(net) + " " + id);
            // With a handshake value the daemon counts as started before the completion runs, and
            // it runs inside this call. Without one, daemonStarted stays false and the completion
            // never runs, which plays a daemon thread that did not start.
            if (r->handshake) {
                r->daemonStarted = true;
                done(*r->handshake);
            }
        };
        e.processErrorHandler = [r](int cmd, int sn, int code) {
            r->calls.push_back("error " + std::to_string(cmd) + " " + std::to_string(sn) + " " + std::to_string(code));
        };
        e.isInited = [r] { return r->inited; };
        e.daemonVersion = [r] { return r->daemonVersion; };
        e.send = [r](const tev::Value& v) { r->sent.push_back(v); };
        e.restartStatusDetection = [r](TevWifiSDK* sdk) {
            // A null SDK pointer is recorded as a stop, any other as a start.
            r->calls.push_back(sdk ? "statusDetection start" : "statusDetection stop");
        };
        tevSetWifiSDKEnvironment(e);
    }
    void TearDown() override {
        tevSetWifiSDKEnvironment(std::nullopt);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::shared_ptr<Recorded> rec_;
};

}  // namespace

TEST_F(StartupTest, InTheBackgroundNothingStarts) {
    rec_->background = true;
    TevWifiSDK::startWithAppID(std::string(32, 'a'));
    EXPECT_TRUE(rec_->calls.empty());
    EXPECT_EQ(rec_->appId, "unchanged");
}

TEST_F(StartupTest, RunningDaemonOnlyRepeatsTheHandshake) {
    rec_->daemonStarted = true;
    TevWifiSDK::startWithAppID(std::string("app"));
    // Comparing the whole list also proves that neither initChannel nor status detection was
    // touched.
    EXPECT_EQ(rec_->calls, std::vector<std::string>{"sendWithAppID app"});
    EXPECT_EQ(rec_->appId, "app");
}

TEST_F(StartupTest, HandshakeOutcomes) {
    const struct {
        const char* what;
        std::optional<bool> handshake;
        int initStatus;
        bool reports8300;
    } cases[] = {
        {"answered", true, 1, false},
        {"refused", false, 2, false},
        {"no daemon thread", std::nullopt, 2, true},
    };
    for (const auto& c : cases) {
        rec_->calls.clear();
        // The replaced initChannel sets this flag in the first two cases. Left true, it would send
        // the next start down the path that only repeats the handshake.
        rec_->daemonStarted = false;
        rec_->handshake = c.handshake;
        TevWifiSDK::startWithAppID(std::nullopt);
        EXPECT_EQ(rec_->appId, "") << c.what;
        EXPECT_EQ(TevWifiSDK::sharedInstance().initStatus(), c.initStatus) << c.what;
        // The order counts: detection is stopped and started again before the channel is opened.
        // The missing id is passed on as an empty string, hence the trailing space after 2.
        std::vector<std::string> expected = {"statusDetection stop", "statusDetection start", "initChannel 2 "};
        // A refused handshake also ends in status 2, but error 8300 is expected only when the
        // daemon did not start.
        if (c.reports8300) expected.push_back("error 1002 0 8300");
        EXPECT_EQ(rec_->calls, expected) << c.what;
    }
}

TEST_F(StartupTest, Version) {
    EXPECT_EQ(TevWifiSDK::getVersion(), "2.02");
    rec_->daemonVersion = "02.16080311";
    // Of "02.16080311" only the "02" before the dot shows up, added to "2.02".
    EXPECT_EQ(TevWifiSDK::getVersion(), "2.02.02");
    std::string d = TevWifiSDK::sharedInstance().description();
    EXPECT_NE(d.find("version = \"2.02.02\" delegate = \""), std::string::npos) << d;
}

TEST_F(StartupTest, LogLevel) {
    // Levels 5 and -1 are stored as 0, while 2 and 3 are kept. The level is stored even before the
    // handshake, but a request goes out only when inited is true.
    const struct {
        std::int64_t level;
        bool inited;
        long stored;
        bool sends;
    } cases[] = {{5, true, 0, true}, {2, true, 2, true}, {0, false, 0, false}, {3, false, 3, false}, {-1, true, 0, true}};
    for (const auto& c : cases) {
        rec_->sent.clear();
        rec_->inited = c.inited;
        TevWifiSDK::setLogLevel(c.level);
        EXPECT_EQ(rec_->logLevel, c.stored) << c.level;
        ASSERT_EQ(rec_->sent.size(), c.sends ? 1u : 0u) << c.level;
        if (c.sends) {
            const tev::Value& req = rec_->sent[0];
            EXPECT_EQ(req["cmd"], 1003);
            EXPECT_EQ(req["sn"], 0);
            // The request carries the level as passed in, not as stored: for 5 it holds 5 although
            // 0 was stored.
            EXPECT_EQ(req["logPrintLevel"], c.level);
            std::string path = req["logPath"].get<std::string>();
            EXPECT_EQ(path, (tevDocumentsDirectory() / "TevWifiSDK").string());
            // SetUp creates only the data folder itself, yet the folder named in the request must
            // exist once the call returns.
            EXPECT_TRUE(fs::is_directory(path));
        }
    }
}

namespace {
class SsidRecorder : public TevWifiSDKDelegate {
public:
    // Both callback forms write to one list, so their order is checked too.
    std::vector<std::string> calls;
    void didGetSSIDList(TevWifiSDK&, const TevError& e, const TevWifiSSIDList&) override {
        calls.push_back("new " + std::to_string(e.code) + " " + e.description());
    }
    void legacyDidGetSSIDList(TevWifiSDK&, const TevWifiSSIDList&, int result) override {
        calls.push_back("old " + std::to_string(result));
    }
};
}  // namespace

TEST_F(StartupTest, RequestBeforeTheHandshakeIsRefusedInBothForms) {
    // Makes this thread the main one, so that drainMain below can run the callbacks here.
    tev::dispatch::setMainThread();
    auto rec = std::make_shared<SsidRecorder>();
    TevWifiSDK::sharedInstance().setDelegate(rec);
    rec_->inited = false;
    TevWifiSDK::sharedInstance().getSSIDList();
    EXPECT_TRUE(rec_->sent.empty());
    tev::dispatch::drainMain();
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"new 8002 TEV_SDK_CLIENT_NOT_AUTHEN", "old -49"}));
    rec_->inited = true;
    TevWifiSDK::sharedInstance().getSSIDList();
    // Stops the test here if nothing was sent, since the next line reads the first element.
    ASSERT_EQ(rec_->sent.size(), 1u);
    EXPECT_EQ(rec_->sent[0], (tev::Value{{"cmd", 1013}, {"sn", 0}}));
    // The shared instance outlives this test, so the recorder is detached from it.
    TevWifiSDK::sharedInstance().setDelegate(nullptr);
}
