/*
 * Turns reachability flags, timer ticks and life-cycle notices into calls on one delegate. Flags
 * are reduced to a status; on Wi-Fi their evaluation also starts a timer whose ticks queue the
 * HTTPS fetches that decide whether the Internet counts as reachable. Both paths end in
 * onNetworkStatusChanged, which is told true by an evaluation and false by a probe. Queues share
 * state through atomics and separate mutexes for the delegate, the BSSID and the timer, and a
 * generation number lets work begun before a reset be dropped.
 */
#include "plugins/TevStatusDetection.h"

#include <cstdlib>

#include "net/reachability.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevConnect.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiUtility.h"
#include "ui/NSNotificationCenter.h"

namespace {

// Longer than the 10 s between probes, so a slow probe can still be pending when the next one is
// queued.
constexpr double kProbeTimeoutSeconds = 25;
constexpr long kTicksPerProbe = 40;  // 40 ticks of 0.25 s: one probe every 10 s

const char* statusName(long status) {
    switch (status) {
    case 0: return "TevNetworkReachabilityStatusNotReachable";
    case 1: return "TevNetworkReachabilityStatusReachableViaWWAN";
    case 2: return "TevNetworkReachabilityStatusReachableViaWiFi";
    default: return "TevNetworkReachabilityStatusUnknown";
    }
}

// Guards gTimerStarted and the creation and cancelling of wanTimer_.
std::mutex gTimerMutex;
// Stays true across stop(): the timer goes on ticking, and probe() checks isStarted_ instead.
bool gTimerStarted = false;

}  // namespace

TevStatusDetection& TevStatusDetection::sharedInstance() {
    static auto* instance = new TevStatusDetection();  // never destroyed
    return *instance;
}

void TevStatusDetection::setDelegate(TevStatusDetectionDelegate* delegate) {
    TevStatusDetection& self = sharedInstance();
    // The pointer is borrowed. A notice that copied the old one just before may still be calling
    // it after this returns, so the old delegate has to outlive such a call.
    std::lock_guard<std::mutex> lk(self.delegateMu_);
    self.delegate_ = delegate;
}

bool TevStatusDetection::isWANReachable() { return sharedInstance().isWANReachable_.load(); }

std::string TevStatusDetection::probeURL() {
    // Read again for each probe; a variable set to nothing counts as unset.
    if (const char* v = std::getenv("TEV_PROBE_URL"); v != nullptr && *v != '\0') return v;
    return "https://www.baidu.com/";
}

void TevStatusDetection::start() {
    TevStatusDetection& self = sharedInstance();
    // Test and set are one step, so of two simultaneous calls only one registers observers.
    if (self.isStarted_.exchange(true)) return;
    auto& center = tev::ui::NSNotificationCenter::defaultCenter();
    // All four observers are registered under &self, the key by which stop() removes them
    // together.
    center.addObserver(&self, tev::ui::UIApplicationWillEnterForegroundNotification,
                       [&self](const tev::ui::NSNotification&) { self.willEnterForeground(); });
    center.addObserver(&self, tev::ui::UIApplicationWillResignActiveNotification,
                       [&self](const tev::ui::NSNotification&) { self.willResignActive(); });
    center.addObserver(&self, tev::ui::UIApplicationDidEnterBackgroundNotification,
                       [&self](const tev::ui::NSNotification&) { self.didEnterBackground(); });
    center.addObserver(&self, tev::ui::UIApplicationDidBecomeActiveNotification,
                       [&self](const tev::ui::NSNotification&) { self.didBecomeActive(); });
    auto provider = tev::net::reachabilityProvider();
    // Changes are handled where the phone schedules its watcher: on the main run loop. The
    // provider is shared (provisioning engines watch it too), so this is one watcher of it.
    self.reachabilityWatcher_.store(tev::net::addReachabilityWatcher([](std::uint32_t flags) {
        tev::dispatch::mainQueue()->async([flags] { TevNetworkReachabilityCallback(flags); });
    }));
    // Taken before the block is queued, so a reset in between makes the numbers differ and the
    // flags go unevaluated.
    const std::uint64_t generation = self.generation_.load();
    // Evaluates the present flags without waiting for a change. After restart() the old status and
    // BSSID are still stored, so an unchanged network is not reported again.
    tev::dispatch::globalQueue(tev::dispatch::Priority::Default)->async([provider, generation] {
        // An evaluation that starts after a reset belongs to the time before it (tests).
        if (generation == sharedInstance().generation_.load()) {
            TevNetworkStatusChangedWithFlags(provider->currentFlags());
        }
        // Counted even when the evaluation was skipped, or a waiter would hang after a reset.
        sharedInstance().evaluationsHandled_.fetch_add(1);
    });
}

void TevStatusDetection::stop() {
    TevStatusDetection& self = sharedInstance();
    if (!self.isStarted_.load()) return;
    tev::ui::NSNotificationCenter::defaultCenter().removeObserver(&self);
    // The exchange hands the watcher's id to one caller only and leaves 0 behind.
    tev::net::removeReachabilityWatcher(self.reachabilityWatcher_.exchange(0));
    // Cleared last: until the observers and the watcher are gone, start() still sees a started
    // instance and registers nothing.
    self.isStarted_.store(false);
}

void TevStatusDetection::restart() {
    stop();
    start();
}

void TevStatusDetection::resetForTests() {
    stop();
    TevStatusDetection& self = sharedInstance();
    {
        std::lock_guard<std::mutex> lk(gTimerMutex);
        if (self.wanTimer_) self.wanTimer_->cancel();
        self.wanTimer_.reset();
        gTimerStarted = false;
    }
    self.tickCount_ = 0;
    self.generation_.fetch_add(1);
    // -1 equals no real status, so the next evaluation reports whatever it finds.
    self.currentReachabilityStatus_.store(-1);
    self.isWANReachable_.store(true);
    std::lock_guard<std::mutex> lk(self.bssidMu_);
    self.lastBSSID_.clear();
}

// ---- life-cycle ------------------------------------------------------------------------

void TevStatusDetection::willEnterForeground() { tellDelegate(TevApplicationWillEnterForeground); }
void TevStatusDetection::willResignActive() { tellDelegate(TevApplicationWillResignActive); }
void TevStatusDetection::didEnterBackground() { tellDelegate(TevApplicationDidEnterBackground); }
void TevStatusDetection::didBecomeActive() { tellDelegate(TevApplicationDidBecomeActive); }

TevStatusDetectionDelegate* TevStatusDetection::currentDelegate() {
    std::lock_guard<std::mutex> lk(delegateMu_);
    // The lock ends with this copy, before the delegate is called, so a delegate method may itself
    // call setDelegate() without deadlock.
    return delegate_;
}

void TevStatusDetection::tellDelegate(long applicationStatus) {
    if (TevStatusDetectionDelegate* d = currentDelegate()) d->applicationStatusChanged(applicationStatus);
}

// ---- reachability ----------------------------------------------------------------------

long TevNetworkReachabilityStatusForFlags(std::uint32_t flags) {
    using namespace tev::net;
    const bool reachable = flags & kReachabilityReachable;
    const bool connectionRequired = flags & kReachabilityConnectionRequired;
    const bool automatic = (flags & kReachabilityConnectionOnTraffic) || (flags & kReachabilityConnectionOnDemand);
    const bool withoutUser = automatic && !(flags & kReachabilityInterventionRequired);
    // A connection still to be made counts only if it comes up by itself. Reachable +
    // ConnectionRequired + OnDemand gives true; add InterventionRequired and it gives false.
    const bool networkReachable = reachable && (!connectionRequired || withoutUser);
    TEV_CLIENT_LOG_DEBUG("reachable: %d, connectionRequired: %d, automatic: %d, withoutUser: %d, "
                         "networkReachable: %d",
                         reachable, connectionRequired, automatic, withoutUser, networkReachable);
    if (!networkReachable) return TevNetworkReachabilityStatusNotReachable;
    if (flags & kReachabilityIsWWAN) return TevNetworkReachabilityStatusReachableViaWWAN;
    return TevNetworkReachabilityStatusReachableViaWiFi;
}

void TevNetworkReachabilityCallback(std::uint32_t flags) {
    TEV_CLIENT_LOG_DEBUG("reachability flags: 0x%x", flags);
    TevNetworkStatusChangedWithFlags(flags);
}

void TevNetworkStatusChangedWithFlags(std::uint32_t flags) {
    TevStatusDetection& self = TevStatusDetection::sharedInstance();
    const long status = TevNetworkReachabilityStatusForFlags(flags);
    if (status == TevNetworkReachabilityStatusReachableViaWiFi) {
        std::string bssid = tevGetCurrentBSSID().value_or("");
        // Called on each Wi-Fi evaluation, but only the first creates the timer; a phone that has
        // seen only mobile data has none.
        self.startWanTimer();
        bool switched = false;
        {
            // Compare and store share one lock because start()'s evaluation and the watcher's can
            // overlap; only one of them then sees the change.
            std::lock_guard<std::mutex> lk(self.bssidMu_);
            if (bssid != self.lastBSSID_) {
                self.lastBSSID_ = bssid;
                switched = true;
            }
        }
        // Moving between access points leaves the status at 2, so the comparison below would miss
        // it. The old network's probe result is dropped too.
        if (switched) {
            TEV_CLIENT_LOG_DEBUG("switch ssid to: %s", tevGetCurrentSSID().value_or("").c_str());
            self.isWANReachable_.store(true);
            self.onNetworkStatusChanged(status, true);
            return;
        }
    }
    // Also catches a return to the same access point: going 2, 1, 2 keeps lastBSSID_, yet the last
    // step differs from the stored 1.
    if (status != self.currentReachabilityStatus_.load()) {
        // Stored before the report, so a delegate that asks isWANReachable() during the call gets
        // the new value.
        self.isWANReachable_.store(status != TevNetworkReachabilityStatusNotReachable);
        self.onNetworkStatusChanged(status, true);
    }
}

void TevStatusDetection::onNetworkStatusChanged(long status, bool isNetworkSwitch) {
    currentReachabilityStatus_.store(status);
    TEV_CLIENT_LOG_DEBUG("network status: %s, isWANReachable: %d, isNetworkSwitch: %d", statusName(status),
                         isWANReachable_.load(), isNetworkSwitch);
    if (TevStatusDetectionDelegate* d = currentDelegate()) d->networkStatusChanged(status, isNetworkSwitch);
}

// ---- Internet probe --------------------------------------------------------------------

void TevStatusDetection::startWanTimer() {
    std::lock_guard<std::mutex> lk(gTimerMutex);
    if (gTimerStarted) return;
    gTimerStarted = true;
    // The queues outlive a reset, which drops only the timer, and are reused by the next one.
    if (!pingQueue_) pingQueue_ = tev::dispatch::createSerialQueue("TevSDKPing");
    if (!timerQueue_) timerQueue_ = tev::dispatch::createSerialQueue("Timer");
    wanTimer_ = tev::dispatch::Timer::create(timerQueue_);
    wanTimer_->setTimer(std::chrono::milliseconds(10), std::chrono::milliseconds(250), std::chrono::milliseconds(1));
    wanTimer_->setEventHandler([this] { onTimerTick(); });
    // Resumed only once schedule and handler are in place.
    wanTimer_->resume();
}

void TevStatusDetection::onTick() {
    std::optional<std::string> ssid = tevGetCurrentSSID();
    // A missing SSID is passed as null, which counts as a carrier network, so nothing is probed
    // while the name is unknown.
    const bool freeWifi = currentReachabilityStatus_.load() == TevNetworkReachabilityStatusReachableViaWiFi &&
                          !tevIsCarrierSSID(ssid ? ssid->c_str() : nullptr);
    if (!freeWifi || TevCommonData::sharedInstance()->isAppBackground()) {
        // The next tick that may probe does so at once.
        tickCount_ = 0;
        return;
    }
    // The old count is tested: 0, 40 and 80 probe, 1 to 39 do not. The probe runs on its own queue
    // so that it cannot hold up the ticks.
    if (tickCount_++ % kTicksPerProbe == 0) pingQueue_->async([this] { probe(); });
}

void TevStatusDetection::onTimerTick() {
    onTick();
    // Raised after onTick(), so a waiter that sees the new count knows the decision to probe has
    // been made.
    ticksHandled_.fetch_add(1);
}

void TevStatusDetection::probe() {
    // Ends probes queued by a timer that is still ticking after stop().
    if (!isStarted_.load()) return;
    const std::uint64_t generation = generation_.load();
    TevConnect::connectWithURL(probeURL(), kProbeTimeoutSeconds, [this, generation](const std::optional<std::string>& data) {
        if (generation != generation_.load()) return;  // started before a reset (tests)
        // Any non-empty data is success; absent and empty data both count as failure.
        const bool reachable = data && !data->empty();
        TEV_CLIENT_LOG_DEBUG("Internet probe %s", reachable ? "succeeded" : "failed");
        // Only a change is reported: repeated successes cause one delegate call at most.
        if (reachable == isWANReachable_.load()) return;
        // A probe that ends after the phone left Wi-Fi says nothing about the network now.
        if (currentReachabilityStatus_.load() != TevNetworkReachabilityStatusReachableViaWiFi) return;
        isWANReachable_.store(reachable);
        onNetworkStatusChanged(TevNetworkReachabilityStatusReachableViaWiFi, false);
    });
}
