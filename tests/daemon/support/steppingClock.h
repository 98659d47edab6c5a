#pragma once
// A clock for one worker thread under test: each sleep of that thread moves virtual time to
// the sleep's deadline at once and is recorded, after an optional callback has run on the
// worker's own thread (to answer it, set a mark, ...). So a worker with thousands of timed
// steps runs in milliseconds and its schedule can be read back exactly. Sleeps of any other
// thread only yield and do not move time.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "clock/clock.h"

namespace tevtest {

class SteppingClock final : public tev::clock::Source {
public:
    SteppingClock() : wall_(std::chrono::seconds(1470391872)), mono_(std::chrono::hours(1000)) {
        tev::clock::setSource(this);
    }
    ~SteppingClock() override { tev::clock::setSource(nullptr); }

    // The thread whose sleeps step the clock (call from that thread, or before it starts).
    void setWorker(std::thread::id id) {
        std::lock_guard<std::mutex> lk(mu_);
        worker_ = id;
    }
    // Runs on the worker thread before each of its sleeps; the argument counts sleeps from 1.
    void onSleep(std::function<void(int)> fn) { onSleep_ = std::move(fn); }

    tev::clock::WallTime wall() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return wall_;
    }
    tev::clock::MonoTime mono() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return mono_;
    }
    void sleepUntil(tev::clock::MonoTime deadline) override {
        std::unique_lock<std::mutex> lk(mu_);
        if (std::this_thread::get_id() != worker_) {
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        int n = static_cast<int>(sleeps_.size()) + 1;
        lk.unlock();
        if (onSleep_) onSleep_(n);
        lk.lock();
        auto step = deadline - mono_;
        if (step.count() < 0) step = step.zero();
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(step));
        mono_ += step;
        wall_ += std::chrono::duration_cast<tev::clock::WallTime::duration>(step);
    }
    std::vector<std::chrono::microseconds> sleeps() const {
        std::lock_guard<std::mutex> lk(mu_);
        return sleeps_;
    }

private:
    mutable std::mutex mu_;
    tev::clock::WallTime wall_;
    tev::clock::MonoTime mono_;
    std::thread::id worker_;
    std::function<void(int)> onSleep_;
    std::vector<std::chrono::microseconds> sleeps_;
};

}  // namespace tevtest
