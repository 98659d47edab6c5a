#pragma once
// Runs a function on the daemon thread between two passes, as the benchmarks that start
// the real daemon need to read or set its tables.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "entry/mainEntry.h"

namespace tevbench {

class OnDaemon {
public:
    explicit OnDaemon(std::chrono::seconds patience = std::chrono::seconds(30)) : patience_(patience) {
        TevWifiSDKSetLoopPassHook([this] {
            std::vector<std::function<void()>> run;
            {
                std::lock_guard<std::mutex> lk(mu_);
                run.swap(tasks_);
            }
            for (auto& t : run) t();
            if (!run.empty()) cv_.notify_all();
        });
    }
    ~OnDaemon() { TevWifiSDKSetLoopPassHook(nullptr); }
    OnDaemon(const OnDaemon&) = delete;
    OnDaemon& operator=(const OnDaemon&) = delete;

    // Waits for the function's run, but no longer than the patience given.
    void run(std::function<void()> fn) {
        std::unique_lock<std::mutex> lk(mu_);
        bool done = false;
        tasks_.push_back([&] {
            fn();
            std::lock_guard<std::mutex> g(mu_);
            done = true;
        });
        cv_.wait_for(lk, patience_, [&] { return done; });
    }

private:
    std::chrono::seconds patience_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> tasks_;
};

}  // namespace tevbench
