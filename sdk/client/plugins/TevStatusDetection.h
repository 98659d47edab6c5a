#pragma once
// Watches the phone for what the daemon needs to know: whether there is a network and of
// which kind (reachability of the zero address), a change of Wi-Fi access point (BSSID),
// the application's life-cycle notices, and, on a free Wi-Fi network in the foreground,
// Internet access by an HTTPS probe every 10 s. Results go to its delegate (the facade).
//
// Threads: reachability changes and life-cycle notices are handled on the main queue; the
// evaluation made by start() on a default global queue; the probe timer ticks on a serial
// queue "Timer" of its own and starts probes on the serial queue "TevSDKPing".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"

class TevStatusDetection {
public:
    static TevStatusDetection& sharedInstance();

    static void setDelegate(TevStatusDetectionDelegate* delegate);
    static void start();
    static void stop();
    static void restart();
    static bool isWANReachable();

    // Life-cycle handlers (registered for the application's notices while started).
    void willEnterForeground();
    void willResignActive();
    void didEnterBackground();
    void didBecomeActive();
    void onNetworkStatusChanged(long status, bool isNetworkSwitch);

    bool isStarted() const { return isStarted_.load(); }
    long currentReachabilityStatus() const { return currentReachabilityStatus_.load(); }

    // The probe address: the setting TEV_PROBE_URL, else a public HTTPS page.
    static std::string probeURL();
    // Probe-timer ticks handled so far (tests wait on it before advancing the clock again).
    std::uint64_t ticksHandled() const { return ticksHandled_.load(); }
    // Evaluations made by start() so far, ended (tests wait on it before they look).
    std::uint64_t evaluationsHandled() const { return evaluationsHandled_.load(); }
    // Back to the creation state, probe timer included (tests).
    static void resetForTests();

private:
    TevStatusDetection() = default;
    TevStatusDetectionDelegate* currentDelegate();
    void tellDelegate(long applicationStatus);
    void startWanTimer();
    void onTick();
    void onTimerTick();
    void probe();

    std::atomic<bool> isStarted_{false};
    std::atomic<std::uint64_t> reachabilityWatcher_{0};  // its watch of the shared provider
    std::mutex delegateMu_;
    TevStatusDetectionDelegate* delegate_ = nullptr;
    std::atomic<long> currentReachabilityStatus_{-1};
    // Until a probe says otherwise the Internet counts as reachable, as in the daemon.
    std::atomic<bool> isWANReachable_{true};
    std::mutex bssidMu_;
    std::string lastBSSID_;
    tev::dispatch::TimerRef wanTimer_;
    tev::dispatch::QueueRef pingQueue_;
    tev::dispatch::QueueRef timerQueue_;
    long tickCount_ = 0;  // touched by the timer queue only
    std::atomic<std::uint64_t> ticksHandled_{0};
    std::atomic<std::uint64_t> evaluationsHandled_{0};
    std::atomic<std::uint64_t> generation_{0};  // bumped by resetForTests

    friend void TevNetworkStatusChangedWithFlags(std::uint32_t flags);
};

// The reachability status of a set of reachability flags: 0 not reachable, 1 mobile data,
// 2 Wi-Fi (any other reachable network).
long TevNetworkReachabilityStatusForFlags(std::uint32_t flags);
// One evaluation of the flags: BSSID switch on Wi-Fi, else a change of status, is reported.
void TevNetworkStatusChangedWithFlags(std::uint32_t flags);
// The reachability watcher's callback: logs the flags, then evaluates them.
void TevNetworkReachabilityCallback(std::uint32_t flags);
