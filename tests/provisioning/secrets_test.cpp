// A planted Wi-Fi key passes through the dispatcher, the real channel send and the real
// engines (Brisklet, Driftset, Pulsecast) for a second of virtual time and a stop; it must
// reach neither the client's log files nor the engines' console lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Brisklet.h"
#include "Driftset.h"
#include "PulsecastTask.h"
#include "TevSkyjoin.h"
#include "dispatch/dispatch.h"
#include "net/wifi.h"
#include "plugins/TevSDKClientLog.h"
#include "provisioning/support/capture.h"
#include "provisioning/support/eventClock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A literal distinctive enough that finding it anywhere in the collected text can only mean this
// start's key got there.
constexpr const char* kKey = "PLANTED-k3y-9f8e";

class HomeNetwork final : public tev::net::WifiInfoProvider {
public:
    std::vector<std::string> supportedInterfaces() override { return {"en0"}; }
    tev::net::NetworkInfo currentNetworkInfo(const std::string&) override {
        return {{"SSID", "home"}, {"BSSID", "00:11:22:33:44:55"}};
    }
};

// Joins the contents of every regular file below dir into one string, so a single search covers
// the client's logs and the console capture together.
std::string readTree(const fs::path& dir) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

// Counts the pausing loops, or 0 while the manager has no engine yet; the clock asks for it before
// the start as well.
int brisklets() {
    auto* e = tev::TevBriskletManager::engine();
    return e ? e->pausingLoops() : 0;
}

}  // namespace

TEST(ProvisioningSecrets, TheKeyReachesNoLogLineAndNoConsoleLine) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("skyjoin-secrets-" + std::to_string(::getpid()));
    // Clears leftovers from an earlier run with the same process id, since readTree takes in
    // whatever lies here.
    fs::remove_all(dir);
    // No upload thread: it would live on past the test and sleep on the test's clock after
    // that clock is gone.
    tevClientLogUseUploaderThread(false);
    ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 443, "", "PHONE-ID", "model", "Linux", "6.1", "2.02",
                                  dir.c_str(), 3),
              0);
    // The console file sits inside the log directory so that readTree picks it up too. It is
    // opened after the log's init because dir was removed above and fopen creates no directories.
    const fs::path console = dir / "console.txt";
    std::fflush(stderr);
    int saved = dup(2);
    FILE* out = std::fopen(console.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // Redirects descriptor 2 itself, so direct writes to it are caught as well as those made
    // through stderr.
    dup2(fileno(out), 2);

    tevtest::EventClock clock;
    // The count changes as engines start and end, so it is computed on each call. The floor of 1
    // keeps it from being zero before the first engine runs.
    clock.setParticipants([] {
        return std::max(1, brisklets() + tev::DriftsetManager::getSingleInstance().engine().activeRuns() +
                               tev::PulsecastTask::liveSenders());
    });
    tev::net::setWifiInfoProvider(std::make_shared<HomeNetwork>());
    // Set before the start, so the engines cannot run past one virtual second before the stop is
    // issued.
    clock.holdAt(1s);
    // The leading 0 matters: a list whose first number is 0 puts the ssid and password into the
    // channel body, so the key crosses the send as well as the engines started by 1, 9 and 4.
    long rc = TevSkyjoin::startWithTypes(tev::Value::parse("[0, 1, 9, 4]"), "home", kKey, 60,
                                         tev::Value::parse(R"({"nuvant_type":["MXCHIP","HF","BL","ESP"]})"));
    EXPECT_EQ(rc, 0);
    tev::dispatch::drainMain();
    ASSERT_TRUE(tevtest::waitFor([] { return brisklets() == 2 && tev::PulsecastTask::liveSenders() == 1; }));
    ASSERT_TRUE(clock.waitHeld());
    // The stop is queued and drained while time is still held; the release then lets the sleeping
    // engines go on and end.
    TevSkyjoin::stop();
    tev::dispatch::drainMain();
    clock.release();
    // Everything must have ended before descriptor 2 is restored, or late stop lines would miss
    // the capture.
    ASSERT_TRUE(tevtest::waitFor([] {
        auto* e = tev::TevBriskletManager::engine();
        return e && e->activeLoops() == 0 && tev::DriftsetManager::getSingleInstance().engine().activeRuns() == 0 &&
               tev::PulsecastTask::liveThreads() == 0;
    }));
    tev::dispatch::drainMain();

    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(out);
    tev::net::setWifiInfoProvider(nullptr);

    const std::string text = readTree(dir);
    // These four matches prove that the log and console text were really collected; without them
    // the key's absence below would also hold for empty files.
    EXPECT_NE(text.find("Start ESP config, ssid: home"), std::string::npos);
    EXPECT_NE(text.find("Stop ESP config!"), std::string::npos);
    EXPECT_NE(text.find("BL config lib version: 23-20170111153834"), std::string::npos);
    EXPECT_NE(text.find("Driftset stop"), std::string::npos) << "the engines' console lines were captured";
    EXPECT_EQ(text.find(kKey), std::string::npos);
    fs::remove_all(dir);
}
