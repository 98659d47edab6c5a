// The main road of the demo, headless: the simulated home (tools/demo_home.py: fake cloud,
// mosquitto, fake purifiers) in the test's namespace, and the application started as
// tev-app starts it (settings file, data folder, AppDelegate) with the real SDK. Each
// launch is a process of its own (this binary run again for one phase), so the relaunch
// starts from what the first run left on disk, as a user's would.
//
// Phases, in order; a new step of the road is one more phase (or a few more lines in one):
//   FirstLaunch  launch → sign in with the demo account → both purifiers listed
//   Relaunch     launch → automatic sign-in → both purifiers listed
// DemoApp::SetUp prepares the process as app/main.cpp does.
// Screenshots of each step: $TEV_TEST_ARTIFACTS/ui/demo-*.png; the home's folder (logs,
// cloud state, SDK logs) stays in $TEV_TEST_ARTIFACTS/demo-home.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "AppScreens.h"
#include "communication/TevTCP.h"
#include "devicelist/IoTDeviceList.h"
#include "interfaces/TevWifiSDK.h"
#include "login/IoTLogin.h"
#include "model/IoTAppSettings.h"
#include "model/IoTProcessModel.h"
#include "store/NSUserDefaults.h"
#include "support/wait.h"
#include "ui/UIKit.h"
#include "ui/UITestKit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tev::ui;
using namespace std::chrono_literals;

// The demo account and purifiers of tools/demo_home.py.
constexpr const char* kDemoPhone = "13800138000";
constexpr const char* kDemoPassword = "demo1234";
constexpr const char* kLanMac = "ACCF23D11081";
constexpr const char* kRemoteMac = "ACCF23D11052";

fs::path artifacts() {
    const char* env = std::getenv("TEV_TEST_ARTIFACTS");
    return env && *env ? fs::path(env) : fs::path("/tmp/tev-test-artifacts");
}

bool waitReal(const std::function<bool()>& cond, std::chrono::seconds limit = 90s) {
    return tev::test::eventually(cond, testkit::processEvents,
                                     static_cast<int>(std::chrono::milliseconds(limit).count()));
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The exit status of pid, or -1 when it did not end within the limit (it is killed then).
int waitExit(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// tools/demo_home.py, up until its standard input closes.
class DemoHome {
public:
    explicit DemoHome(const fs::path& dir) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        pid_ = spawn({"python3", std::string(TEV_SOURCE_DIR) + "/tools/demo_home.py", "--dir", dir.string(), "--reset"},
                     &fa);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~DemoHome() { stop(); }

    // Reads the home's terminal lines (echoed to ours) until it is up.
    bool waitReady(std::chrono::seconds limit = 90s) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string buf;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(stdout_, chunk, sizeof(chunk));
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                std::string line = buf.substr(0, nl);
                std::printf("home| %s\n", line.c_str());
                if (line == "DEMO-HOME READY") return true;
            }
        }
        return false;
    }

    // Closing its input stops it; its exit status (0 after a clean stop).
    int stop() {
        if (pid_ <= 0) return -1;
        close(stdin_);
        int rc = waitExit(pid_, 60s);
        close(stdout_);
        pid_ = -1;
        return rc;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
};

// Runs this binary again for one phase of the road, in the same namespace and demo folder.
int runPhase(const std::string& phase, const fs::path& dir) {
    ::setenv("TEV_DEMO_DIR", dir.c_str(), 1);
    ::setenv("TEV_DEMO_PHASE", phase.c_str(), 1);
    pid_t pid = spawn({"/proc/self/exe", "--gtest_filter=DemoApp." + phase});
    ::unsetenv("TEV_DEMO_DIR");
    ::unsetenv("TEV_DEMO_PHASE");
    return pid > 0 ? waitExit(pid, 400s) : -1;
}

TEST(DemoMainRoad, SignInSeeBothPurifiersAndRelaunch) {
    const fs::path dir = artifacts() / "demo-home";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    DemoHome home(dir);
    ASSERT_TRUE(home.waitReady()) << "the demo home did not come up; see " << dir / "logs";
    for (const char* phase : {"FirstLaunch", "Relaunch"})
        ASSERT_EQ(runPhase(phase, dir), 0) << phase << " failed; the home's logs are in " << dir / "logs";
    EXPECT_EQ(home.stop(), 0);

    // Nothing secret of the road reached the SDK's log files: the password, the tokens the
    // cloud issued, the purifiers' passcodes, the product and SMS secrets.
    std::vector<std::string> secrets = {kDemoPassword, "LANPASS108", "RMTPASS105"};
    auto state = nlohmann::json::parse(readAll(dir / "cloud" / "state.json"), nullptr, false);
    ASSERT_TRUE(state.is_object());
    for (const auto& [token, uid] : state["tokens"].items()) secrets.push_back(token);
    EXPECT_GE(secrets.size(), 5u) << "each launch signs in once";
    auto settings = nlohmann::json::parse(readAll(dir / "settings.json"), nullptr, false);
    secrets.push_back(settings.value("productSecret", "?"));
    secrets.push_back(settings.value("smsAppSecret", "?"));
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "app" / "Documents" / "TevWifiSDK" / "TevSDKLog")) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string text = readAll(e.path());
        for (const auto& secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
    EXPECT_GT(files, 0);
}

// One launch of the application in the demo home, prepared as tev-app's main prepares it.
class DemoApp : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("TEV_DEMO_DIR");
        const char* phase = std::getenv("TEV_DEMO_PHASE");
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (!dir || !phase || name != phase) GTEST_SKIP() << "a phase of DemoMainRoad, run by it";
        demo_ = dir;
        testkit::ensureApplication();
        ::setenv("TEV_WIFI_INFO_FILE", (demo_ / "wifi.json").c_str(), 1);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        tev::store::setDataDirectory(demo_ / "app");
        NSBundle::setMainBundlePath(fs::path(TEV_APP_RESOURCE_DIR));
        UIScreen::setBounds(QSize(320, 568));
        std::string error;
        auto settings = IoTAppSettings::load(demo_ / "settings.json", &error);
        ASSERT_TRUE(settings) << error;
        IoTAppSettings::shared() = *settings;
        IoTAppSettings::shared().applyToSDKEnvironment();
        IoTAppSettings::shared().applyToLocation();
        IoTRegisterAppScreens();
    }
    void TearDown() override {
        if (!app_) return;
        TevTCP::willTerminate();
        waitReal([] { return !TevTCP::isDaemonStarted(); }, 30s);
        // A phase is a process of its own and ends here, its verdict as exit status, without
        // the teardown of process-wide singletons: an intermittent crash there (a thread still
        // winding down) is open, and must not be taken for the road failing.
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    void launch() {
        app_ = std::make_shared<AppDelegate>();
        auto& application = UIApplication::sharedApplication();
        application.setDelegate(app_);
        app_->didFinishLaunchingWithOptions(application, nlohmann::json::object());
        application.becomeActive();
        ASSERT_TRUE(waitReal([] { return TevWifiSDK::sharedInstance().initStatus() == 1; }));
        // On a loaded machine the handshake may outlast the start's wait: the late-start
        // notice is dismissed as a user would.
        testkit::processEvents();
        while (UIAlertView::topAlert()) testkit::pressAlertButton("确定");
    }
    std::shared_ptr<UIViewController> top() const { return app_->navCtrl->topViewController(); }
    void shot(const std::string& name) const { testkit::saveScreenshot(app_->window(), "demo-" + name); }

    // The device list, once it shows both purifiers bound and connected: the one on the LAN
    // as "局域网已连接", the one behind the cloud as "远程已连接".
    void expectBothPurifiersListed() {
        std::shared_ptr<IoTDeviceList> list;
        ASSERT_TRUE(waitReal([&] { return (list = std::dynamic_pointer_cast<IoTDeviceList>(top())) != nullptr; }))
            << "no device list after the sign-in";
        auto statusOf = [&](const std::string& mac) -> std::string {
            const auto& bound = list->arrayList()[0];
            for (size_t row = 0; row < bound.size(); ++row) {
                if (bound[row]->macAddress() != mac) continue;
                auto* cell = list->tableView->cellForRowAtIndexPath({0, static_cast<int>(row)});
                auto* label = cell ? qobject_cast<UILabel*>(cell->accessoryView()) : nullptr;
                return label ? label->textString() : std::string();
            }
            return {};
        };
        // A first launch meets the product key for the first time: the SDK fetches its product
        // file about a minute later, and only then lists the purifier on the LAN as local.
        const bool listed = waitReal([&] {
            return statusOf(kLanMac) == "局域网已连接" && statusOf(kRemoteMac) == "远程已连接";
        }, 180s);
        EXPECT_TRUE(listed) << "LAN purifier: '" << statusOf(kLanMac) << "', remote purifier: '"
                            << statusOf(kRemoteMac) << "'";
        EXPECT_EQ(list->arrayList()[0].size(), 2u);
    }

    fs::path demo_;
    std::shared_ptr<AppDelegate> app_;
};

TEST_F(DemoApp, FirstLaunch) {
    launch();
    auto login = std::dynamic_pointer_cast<IoTLogin>(top());
    ASSERT_NE(login, nullptr) << "a first launch opens on the sign-in screen";
    shot("01-first-launch");
    ASSERT_TRUE(testkit::typeNamed(app_->window(), "textUser", kDemoPhone));
    ASSERT_TRUE(testkit::typeNamed(app_->window(), "textPass", kDemoPassword));
    shot("02-sign-in");
    ASSERT_TRUE(testkit::tapNamed(app_->window(), "loginButton"));
    expectBothPurifiersListed();
    shot("03-device-list");
    auto model = IoTProcessModel::sharedModel();
    EXPECT_FALSE(model->currentUid().empty());
    EXPECT_FALSE(model->currentToken().empty());
}

TEST_F(DemoApp, Relaunch) {
    launch();
    shot("04-relaunch");
    expectBothPurifiersListed();  // signed in by itself with the saved account
    shot("05-relaunch-device-list");
}

}  // namespace
