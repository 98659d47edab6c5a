#pragma once
// Entry of the packet-length engine: one process-wide Pulsecast; each start makes a one-shot
// runner (Pulsecast1) that checks the phone is on the requested network and runs one task.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PulsecastTask.h"
#include "net/wifi.h"

namespace tev {

class Pulsecast1 : public std::enable_shared_from_this<Pulsecast1> {
public:
    // True when the run was queued.
    bool start(const std::string& ssid, const std::string& key, int timeoutSeconds);
    void stop();
    static std::optional<net::NetworkInfo> fetchNetInfo();
    std::shared_ptr<PulsecastTask> task();

private:
    std::mutex mu_;
    std::shared_ptr<PulsecastTask> task_;
    bool queued_ = false;
    bool stopped_ = false;
};

class Pulsecast {
public:
    static Pulsecast& sharedPulsecast();
    void start(const std::string& ssid, const std::string& key, int timeoutSeconds);
    void stop();
    bool isRunning();
    bool isTimeout();

private:
    Pulsecast() = default;
    std::recursive_mutex mu_;
    std::shared_ptr<Pulsecast1> pulsecast1_;
    bool isPulsecast1StartSuc_ = false;
    double startTimestamp_ = -1;
    double timeout_ = -1;
};

}  // namespace tev
