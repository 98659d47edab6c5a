/*
 * Starts a PulsecastTask on a background queue for the Wi-Fi network the device is joined to, and
 * lets another thread stop it. Pulsecast is the shared front: it creates a new Pulsecast1 for each
 * start and judges from the wall clock whether that run still counts as running. Pulsecast1 checks
 * the network, queues the work and guards its task with a mutex.
 */
#include "Pulsecast.h"

#include "dispatch/dispatch.h"

namespace tev {

namespace {
double wallSeconds() {
    return std::chrono::duration<double>(clock::wallNow().time_since_epoch()).count();
}
}  // namespace

std::optional<net::NetworkInfo> Pulsecast1::fetchNetInfo() {
    auto provider = net::wifiInfoProvider();
    if (!provider) return std::nullopt;
    auto names = provider->supportedInterfaces();
    if (names.empty()) return std::nullopt;
    for (const auto& name : names) {
        auto info = provider->currentNetworkInfo(name);
        if (!info.empty()) return info;
    }
    return std::nullopt;
}

std::shared_ptr<PulsecastTask> Pulsecast1::task() {
    std::lock_guard<std::mutex> lk(mu_);
    return task_;
}

bool Pulsecast1::start(const std::string& ssid, const std::string& key, int timeoutSeconds) {
    std::lock_guard<std::mutex> lk(mu_);
    // Neither mark is cleared again in this code, so one object serves one successful start.
    if (task_ || queued_) {
        provisioningConsole("Pulsecast1 ERROR: task is executing, do nothing else");
        return false;
    }
    auto info = fetchNetInfo();
    if (!info) {
        provisioningConsole("Pulsecast1 WARN: can't get AP info");
        return false;
    }
    // The given SSID must equal that of the current network; a missing BSSID is passed on as an
    // empty string.
    auto ssidIt = info->find("SSID");
    if (ssidIt == info->end() || ssidIt->second != ssid) {
        provisioningConsole("Pulsecast1 WARN: ssid is invalid, do nothing");
        return false;
    }
    auto bssidIt = info->find("BSSID");
    const std::string currentSsid = ssidIt->second;
    const std::string bssid = bssidIt == info->end() ? std::string() : bssidIt->second;
    queued_ = true;
    auto self = shared_from_this();
    // Shared so that the queued run can wipe this copy, which it does even when a stop came first.
    auto password = std::make_shared<std::string>(key);
    dispatch::globalQueue()->async([self, currentSsid, bssid, password, timeoutSeconds] {
        std::shared_ptr<PulsecastTask> task;
        {
            std::lock_guard<std::mutex> g(self->mu_);
            // A stop that came before this run began: nothing is sent.
            if (!self->stopped_) {
                // The task takes milliseconds: 30 seconds become 30000.
                task = PulsecastTask::create(currentSsid, bssid, *password, true, timeoutSeconds * 1000);
                self->task_ = task;
            }
        }
        provisioningWipe(*password);
        // Runs outside the lock; otherwise stop could not get the mutex to interrupt it.
        if (task) task->executeForResults(0);
    });
    return true;
}

void Pulsecast1::stop() {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    if (task_) task_->interrupt();
}

Pulsecast& Pulsecast::sharedPulsecast() {
    // Created on first use and never destroyed, so it stays usable during program exit.
    static Pulsecast* instance = new Pulsecast;
    return *instance;
}

bool Pulsecast::isTimeout() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Negative values mark a front that is not started or already stopped, and count as timed out.
    if (startTimestamp_ < 0 || timeout_ < 0) return true;
    return wallSeconds() > startTimestamp_ + timeout_;
}

bool Pulsecast::isRunning() {
    // The mutex is recursive because isTimeout locks it again, as do the calls from start.
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return pulsecast1_ && isPulsecast1StartSuc_ && !isTimeout();
}

void Pulsecast::start(const std::string& ssid, const std::string& key, int timeoutSeconds) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    provisioningConsole("Pulsecast start() ssid: %s, timeout: %d", ssid.c_str(), timeoutSeconds);
    if (isRunning()) {
        provisioningConsole("Pulsecast WARN: start() one task is running, so stop it before start a new one");
        stop();
    }
    pulsecast1_ = std::make_shared<Pulsecast1>();
    isPulsecast1StartSuc_ = pulsecast1_->start(ssid, key, timeoutSeconds);
    timeout_ = timeoutSeconds;
    // Started at 1000.0 with a time-out of 30, the run counts as timed out after 1030.1.
    startTimestamp_ = wallSeconds() + 0.1;
}

void Pulsecast::stop() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    provisioningConsole("Pulsecast stop()");
    if (!pulsecast1_) return;
    pulsecast1_->stop();
    pulsecast1_.reset();
    isPulsecast1StartSuc_ = false;
    startTimestamp_ = -1;
    timeout_ = -1;
}

}  // namespace tev
