/*
 * Hosts the daemon's mainEntry on a thread and slips the test's work into its loop through a hook
 * called on each pass. Test threads queue tasks and watches under mu_; the hook takes them out,
 * runs them on the daemon thread and reports back through promises. The free helpers build on
 * this: they ask the daemon for paths or change its tables through onDaemon, so they need a daemon
 * that is already running.
 */
#include "support/daemonRunner.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "entry/mainEntry.h"

namespace tevtest {

TempDir::TempDir() {
    std::string tmplPath = tev::test::tempBase() + "/tevdaemon-XXXXXX";
    char* tmpl = tmplPath.data();
    // mkdtemp rewrites the XXXXXX inside tmplPath's own buffer, so p points into that string and
    // is copied to path_ before it goes.
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // The fallback folder is shared by the whole system and must never be deleted; the error_code
    // overload reports file system errors without throwing from the destructor.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

DaemonRunner::DaemonRunner() = default;

DaemonRunner::~DaemonRunner() {
    // Destroying a joinable std::thread would terminate the process. The hook captures this
    // object, so it is cleared only after the thread has ended.
    if (thread_.joinable()) stop();
    TevWifiSDKSetLoopPassHook(nullptr);
}

void DaemonRunner::hook() {
    std::vector<std::function<void()>> run;
    std::vector<Watch> watches;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++passes_;
        // Both lists are swapped out so that tasks and predicates run without mu_; a task may then
        // call passes() or whenTrue() without deadlock. Work queued meanwhile waits for the next
        // pass.
        run.swap(tasks_);
        watches.swap(watches_);
    }
    for (auto& t : run) t();
    std::vector<Watch> keep;
    // Watches come after the tasks, so they see what the tasks of the same pass changed. A
    // fulfilled watch is dropped, since a second set_value would throw.
    for (auto& w : watches) {
        if (w.pred(TevWifiSDKGetDaemonState())) {
            w.done->set_value();
        } else {
            keep.push_back(std::move(w));
        }
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Appended rather than assigned, because new watches may have been registered while the lock
    // was released.
    for (auto& w : keep) watches_.push_back(std::move(w));
}

void DaemonRunner::start(const std::vector<std::string>& extra, bool waitReady) {
    // Installed before the thread starts, so the first pass is already counted.
    TevWifiSDKSetLoopPassHook([this] { hook(); });
    // The phone facts a real client always passes; the log refuses to start without them.
    std::vector<std::string> words = {"-fileCachePath", dir_.path(), "-channelKey", kKey,
                                      "-phoneOS", "Linux", "-phoneOSVersion", "6.1",
                                      "-phoneID", "test-phone-id", "-phoneModel", "test-model"};
    words.insert(words.end(), extra.begin(), extra.end());
    thread_ = std::thread([this, words] {
        // mainEntry takes mutable char pointers; this copy owns the characters and lives on the
        // thread's stack until mainEntry returns.
        std::vector<std::string> copy = words;
        std::vector<char*> argv;
        for (auto& w : copy) argv.push_back(w.data());
        result_ = mainEntry(static_cast<int>(argv.size()), argv.data());
    });
    if (waitReady) {
        ASSERT_TRUE(TevWifiSDKWaitListenerReady(10000));
    }
}

// result_ is written by the daemon thread and read after the join, so it needs no lock. It stays
// -100 if no daemon was ever started.
int DaemonRunner::stop() {
    daemonStop();
    if (thread_.joinable()) thread_.join();
    return result_;
}

// Must not be called from the daemon thread: it would block the very pass that has to run the
// task. The promise is shared because std::function needs a copyable callable, and it outlives
// this call if the wait times out.
void DaemonRunner::onDaemon(const std::function<void(TevDaemonState&)>& fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
        std::lock_guard<std::mutex> lk(mu_);
        tasks_.push_back([fn, done] {
            fn(TevWifiSDKGetDaemonState());
            done->set_value();
        });
    }
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

std::uint64_t DaemonRunner::passes() {
    std::lock_guard<std::mutex> lk(mu_);
    return passes_;
}

// Polls in real time and gives up quietly at the deadline, without failing the test. With 40
// passes done and n = 2 it waits for 42, for at most 12 seconds.
void DaemonRunner::waitPasses(int n) {
    std::uint64_t target = passes() + static_cast<std::uint64_t>(n);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 + n);
    while (passes() < target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The first check comes at the next hook that picks the watch up, so a condition that already
// holds is met there too.
std::future<void> DaemonRunner::whenTrue(const std::function<bool(TevDaemonState&)>& pred) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::lock_guard<std::mutex> lk(mu_);
    watches_.push_back(Watch{pred, done});
    return fut;
}

bool DaemonRunner::waitUntil(const std::function<bool(TevDaemonState&)>& pred, int timeoutMs) {
    return whenTrue(pred).wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

void storeProductFile(DaemonRunner& daemon, const std::string& productKey, const std::string& sourceFile) {
    std::string path;
    // Only the path lookup runs on the daemon thread; the copying is done on the caller's.
    daemon.onDaemon([&](TevDaemonState&) { path = TevWifiSDKGetProductFilePath(productKey.c_str()); });
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << std::ifstream(sourceFile).rdbuf();
}

void insertBoundRemote(DaemonRunner& daemon, const BoundRemote& remote) {
    daemon.onDaemon([&](TevDaemonState&) {
        // Value-initialised, so fields not set below are zero.
        deviceInfo_t info{};
        info.status = remote.status;
        info.snSupport = -1;
        TEV_COPY_FIELD(info.mac, remote.mac.c_str());
        TEV_COPY_FIELD(info.did, remote.did.c_str());
        TEV_COPY_FIELD(info.productKey, remote.productKey.c_str());
        TEV_COPY_FIELD(info.passcode, remote.passcode.c_str());
        TevWifiSDKInsertRemoteDevice(&info, 0, remote.uid.c_str(), remote.token.c_str(), remote.appID.c_str(),
                                     remote.host.c_str(), remote.port);
    });
}

void handshakeAsUser(ChannelClient& client, const std::string& uid, const std::string& token,
                     const std::string& appID) {
    ASSERT_TRUE(client.connect());
    auto hs = ChannelClient::handshakeRequest(DaemonRunner::kKey);
    // Without an appID the key is left out of the request altogether, not sent as an empty string.
    if (!appID.empty()) hs["appid"] = appID;
    hs["uid"] = uid;
    hs["token"] = token;
    client.send(hs);
    auto reply = client.readCmd(1002);
    ASSERT_TRUE(reply);
    // A reply lacking errorCode reads as -1 and fails like a refusal.
    ASSERT_EQ(reply->value("errorCode", -1), 0);
}

}  // namespace tevtest
