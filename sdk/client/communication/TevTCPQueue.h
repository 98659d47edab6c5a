#pragma once
// Pending requests of the channel: one entry per written frame until its reply, a push
// that completes it, its time-out, or the channel's destruction, whichever comes first.
// Each entry leaves the list exactly once, so each request gets exactly one outcome.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "TevValue.h"
#include "dispatch/dispatch.h"

class TevTCPQueueItem : public std::enable_shared_from_this<TevTCPQueueItem> {
public:
    // Starts the entry's one-shot timer on the serial queue "Timer" at once.
    static std::shared_ptr<TevTCPQueueItem> initWithCmd(long cmd, std::uint64_t userSN, std::uint64_t clientSN,
                                                        double timeStamp, tev::Value userInfo, double timeout);
    ~TevTCPQueueItem();

    long command() const { return command_; }
    std::uint64_t userSN() const { return userSN_; }
    std::uint64_t clientSN() const { return clientSN_; }
    const tev::Value& userInfo() const { return userInfo_; }
    double ts() const { return ts_; }
    // {"cmd", "userSN", "clientSN", "ts", "userInfo"}
    tev::Value dictValue() const;
    void stopTimer();
    bool hasTimer() const;

private:
    TevTCPQueueItem(long cmd, std::uint64_t userSN, std::uint64_t clientSN, double ts, tev::Value userInfo);
    void startTimer(double timeout);

    long command_;
    std::uint64_t userSN_;
    std::uint64_t clientSN_;
    tev::Value userInfo_;
    double ts_;
    mutable std::shared_mutex lock_handler_;
    tev::dispatch::TimerRef timer_;
};

class TevTCPQueueDelegate {
public:
    virtual ~TevTCPQueueDelegate() = default;
    virtual void queueItemDidTimeout(const tev::Value& item) = 0;
};

class TevTCPQueue {
public:
    static constexpr double kShortTimeout = 5;
    static constexpr double kDefaultTimeout = 80;
    // 5 s for the handshake, log level, app status, subscribe and unsubscribe; else 80 s.
    static double defaultTimeout(long cmd);

    static void setDelegate(std::weak_ptr<TevTCPQueueDelegate> delegate);
    static void pushItem(long cmd, std::uint64_t userSN, std::uint64_t clientSN, double timeStamp,
                         tev::Value userInfo);
    static void pushItemWithTimeout(double timeout, long cmd, std::uint64_t userSN, std::uint64_t clientSN,
                                    double timeStamp, tev::Value userInfo);
    // Newest matching entry by command and client serial number, taken out; 3 tries.
    static std::optional<tev::Value> popItem(long cmd, std::uint64_t clientSN);
    // The oldest pending entry of `cmd` that `matches` accepts, taken out silently.
    static bool cleanLastItem(long cmd, const std::function<bool(const tev::Value& userInfo)>& matches = {});
    // How many pending entries of `cmd` `matches` accepts.
    static std::size_t countItems(long cmd, const std::function<bool(const tev::Value& userInfo)>& matches);
    static void notifyTimeoutItem(const std::shared_ptr<TevTCPQueueItem>& item);
    // Stops every timer and empties the list; hands back what was pending (oldest first).
    static std::vector<tev::Value> cleanup();
    static std::size_t count();

    // The serial queue that time-outs run on.
    static tev::dispatch::QueueRef timerQueue();
};
