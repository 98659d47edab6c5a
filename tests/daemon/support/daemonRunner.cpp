#include "support/daemonRunner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "entry/mainEntry.h"

namespace tevtest {

TempDir::TempDir() {
    char tmpl[] = "/tmp/tevdaemon-XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

DaemonRunner::DaemonRunner() = default;

DaemonRunner::~DaemonRunner() {
    if (thread_.joinable()) stop();
    TevWifiSDKSetLoopPassHook(nullptr);
}

void DaemonRunner::hook() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++passes_;
        run.swap(tasks_);
    }
    for (auto& t : run) t();
}

void DaemonRunner::start(const std::vector<std::string>& extra, bool waitReady) {
    TevWifiSDKSetLoopPassHook([this] { hook(); });
    std::vector<std::string> words = {"-fileCachePath", dir_.path(), "-channelKey", kKey};
    words.insert(words.end(), extra.begin(), extra.end());
    thread_ = std::thread([this, words] {
        std::vector<std::string> copy = words;
        std::vector<char*> argv;
        for (auto& w : copy) argv.push_back(w.data());
        result_ = mainEntry(static_cast<int>(argv.size()), argv.data());
    });
    if (waitReady) {
        ASSERT_TRUE(TevWifiSDKWaitListenerReady(10000));
    }
}

int DaemonRunner::stop() {
    daemonStop();
    if (thread_.joinable()) thread_.join();
    return result_;
}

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

void DaemonRunner::waitPasses(int n) {
    std::uint64_t target = passes() + static_cast<std::uint64_t>(n);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 + n);
    while (passes() < target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool DaemonRunner::waitUntil(const std::function<bool(TevDaemonState&)>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        bool ok = false;
        onDaemon([&](TevDaemonState& s) { ok = pred(s); });
        if (ok) return true;
    }
    return false;
}

}  // namespace tevtest
