#pragma once
// A virtual clock for engines whose threads pause on it: time moves to the earliest pending
// deadline as soon as every participating thread is paused, so a run of minutes takes
// milliseconds and every send keeps its exact virtual time. A test may hold time at a point
// (to stop a run there) and release it again.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "clock/clock.h"

namespace tevtest {

class EventClock final : public tev::clock::Source {
public:
    EventClock() : wall_(std::chrono::seconds(1470391872)), mono_(std::chrono::hours(1000)), start_(mono_) {
        tev::clock::setSource(this);
    }
    // Threads that live on (the client log's uploader) must find the system clock before
    // this one goes: once woken they would otherwise come straight back to a clock that is
    // closing, again and again, and one of them would call into it after it is gone.
    ~EventClock() override {
        tev::clock::setSource(nullptr);
        std::unique_lock<std::mutex> lk(mu_);
        closing_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return deadlines_.empty(); });
    }

    // How many threads take part (default 1): time moves only when that many are paused.
    void setParticipants(std::function<int()> fn) {
        std::lock_guard<std::mutex> lk(mu_);
        participants_ = std::move(fn);
    }
    // Time does not pass `at` until release().
    void holdAt(std::chrono::nanoseconds sinceStart) {
        std::lock_guard<std::mutex> lk(mu_);
        hold_ = start_ + std::chrono::duration_cast<tev::clock::MonoTime::duration>(sinceStart);
        held_ = false;
    }
    // Waits (real time, bounded) until every participant is paused at the hold.
    bool waitHeld(std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(mu_);
        hold_.reset();
        held_ = false;
        cv_.notify_all();
    }
    std::chrono::microseconds sinceStart() const {
        std::lock_guard<std::mutex> lk(mu_);
        return std::chrono::duration_cast<std::chrono::microseconds>(mono_ - start_);
    }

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
        auto it = deadlines_.insert(deadline);
        cv_.notify_all();
        while (mono_ < deadline && !closing_) {
            int need = participants_ ? participants_() : 1;
            if (static_cast<int>(deadlines_.size()) >= need) {
                auto next = *deadlines_.begin();
                if (hold_ && next > *hold_) {
                    if (!held_) {
                        held_ = true;
                        cv_.notify_all();
                    }
                } else if (next > mono_) {
                    auto step = next - mono_;
                    mono_ = next;
                    wall_ += std::chrono::duration_cast<tev::clock::WallTime::duration>(step);
                    cv_.notify_all();
                    continue;
                }
            }
            cv_.wait_for(lk, std::chrono::milliseconds(1));
        }
        deadlines_.erase(it);
        cv_.notify_all();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    tev::clock::WallTime wall_;
    tev::clock::MonoTime mono_;
    tev::clock::MonoTime start_;
    std::multiset<tev::clock::MonoTime> deadlines_;
    std::function<int()> participants_;
    std::optional<tev::clock::MonoTime> hold_;
    bool held_ = false;
    bool closing_ = false;
};

}  // namespace tevtest
