#pragma once
// Runs mainEntry on a thread of the test and lets the test look at the daemon's state on the
// daemon thread itself (between passes), so no table is read while the loop changes it.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coreData/daemonState.h"
#include "support/channelClient.h"
#include "support/wait.h"

namespace tevtest {

// A fresh folder under /tmp, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class DaemonRunner {
public:
    static constexpr const char* kKey = "test-channel-key-0123456789abcdef";

    DaemonRunner();
    ~DaemonRunner();
    // Starts mainEntry with -fileCachePath <cache> -channelKey kKey plus extra words, and waits
    // until the listener is bound (unless waitReady is false).
    void start(const std::vector<std::string>& extra = {}, bool waitReady = true);
    // daemonStop and join; the result of mainEntry.
    int stop();
    bool running() const { return thread_.joinable(); }
    const std::string& cachePath() const { return dir_.path(); }
    std::thread& thread() { return thread_; }

    // Runs fn on the daemon thread at the end of the next pass and waits for it.
    void onDaemon(const std::function<void(TevDaemonState&)>& fn);
    // Waits until n more passes have ended.
    void waitPasses(int n);
    // Checks pred on the daemon thread at the end of every pass from now on; the future is
    // ready at the first pass where it holds. Register before causing the change.
    std::future<void> whenTrue(const std::function<bool(TevDaemonState&)>& pred);
    bool waitUntil(const std::function<bool(TevDaemonState&)>& pred, int timeoutMs = tev::test::kPatienceMs);
    std::uint64_t passes();

private:
    void hook();
    TempDir dir_;
    std::thread thread_;
    int result_ = -100;
    std::mutex mu_;
    std::vector<std::function<void()>> tasks_;
    struct Watch {
        std::function<bool(TevDaemonState&)> pred;
        std::shared_ptr<std::promise<void>> done;
    };
    std::vector<Watch> watches_;
    std::uint64_t passes_ = 0;
};

// Puts the product description at `sourceFile` where the running daemon looks for the
// product `productKey`'s file.
void storeProductFile(DaemonRunner& daemon, const std::string& productKey, const std::string& sourceFile);
// The bound list's entry for a device reached through the broker at host:port, as the cloud
// records take it (serial-number support not known yet).
struct BoundRemote {
    std::string mac, did, productKey, uid, token, appID, host;
    int port = 1883;
    int status = 1;
    std::string passcode{};  // the bound user's passcode of the module ("" none)
};
void insertBoundRemote(DaemonRunner& daemon, const BoundRemote& remote);
// Connects `client` and hands the daemon a signed-in user's handshake (appid only when given);
// fails the test unless the daemon answers 1002 with errorCode 0.
void handshakeAsUser(ChannelClient& client, const std::string& uid, const std::string& token,
                     const std::string& appID = "");

// A suite whose tests share one daemon, started before the first and stopped after the last.
class SharedDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new DaemonRunner();
        daemon_->start();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(daemon_->stop(), 0);
        delete daemon_;
        daemon_ = nullptr;
    }
    static inline DaemonRunner* daemon_ = nullptr;
};

// ... where each test begins with its own client past the handshake.
class HandshakenClientTest : public SharedDaemonTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    }
    ChannelClient client_;
};

}  // namespace tevtest
