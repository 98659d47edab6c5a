/*
 * Both callbacks pack their arguments into a ChannelCall and append it under one mutex, so the
 * channel can deliver on one thread while a test reads on another. Readers get copies of the list
 * in arrival order. waitFor sleeps until an append brings its count up to the target.
 */
#pragma once
// Records what the channel hands its delegate, for tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "communication/TevTCP.h"
#include "support/wait.h"

// For an event sn is 0 and customInfo empty, as onTCPEvent receives neither.
struct ChannelCall {
    bool isEvent = false;
    tev::Value message;
    long command = 0;
    std::uint64_t sn = 0;
    tev::Value customInfo;
};

class RecordingDelegate : public TevTCPDelegate {
public:
    void onTCPCallback(const tev::Value& message, long command, std::uint64_t sn, const tev::Value& customInfo) override {
        add({false, message, command, sn, customInfo});
    }
    void onTCPEvent(const tev::Value& message, long command) override { add({true, message, command, 0, {}}); }

    std::vector<ChannelCall> calls() const {
        std::lock_guard<std::mutex> lk(mu_);
        return calls_;
    }
    std::vector<ChannelCall> callsOf(long command) const {
        std::vector<ChannelCall> out;
        // Works on the copy from calls(), which takes mu_ itself; locking here as well would
        // deadlock.
        for (auto& c : calls()) {
            if (c.command == command) out.push_back(c);
        }
        return out;
    }
    // Waits (real time, bounded) until `n` calls of `command` arrived.
    bool waitFor(long command, std::size_t n = 1, int timeoutMs = tev::test::kPatienceMs) const {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
            std::size_t k = 0;
            // Counts from the first recorded call, so earlier arrivals count towards n.
            for (auto& c : calls_) k += c.command == command;
            return k >= n;
        });
    }

private:
    void add(ChannelCall c) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            calls_.push_back(std::move(c));
        }
        cv_.notify_all();
    }
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<ChannelCall> calls_;
};
