#pragma once
// The BL modules' engine: DriftsetLengthCode sent to the mDNS group during the first 6 s of
// every 30 and to the default gateway otherwise, until a DriftsetAck, a stop or the time-out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "provisioningNetwork.h"

namespace tev {

inline constexpr int kDriftsetRunning = -1000;  // also what a timed-out run returns
inline constexpr int kDriftsetStopped = -1001;
inline constexpr int kDriftsetAcknowledged = 0;

struct DriftsetRunInput {
    char ssid[33];
    char key[33];
    char gateway[30];
};

struct DriftsetRunResult {
    std::uint16_t word36 = 0;
    std::uint32_t word42 = 0;
    std::uint16_t word46 = 0;
    std::string sender;
};

// One send-and-listen run; returns 0, -1000 (time-out), -1001 (stopped) or -1 (no socket).
// `status` is this run's own word: a stop writes it, the loop reads it once a pass.
int driftsetRunConfig(DriftsetRunInput& input, DriftsetRunResult& result, int timeoutSeconds,
                      std::atomic<int>& status, ProvisioningNetwork& net);

class Driftset {
public:
    // The gateway of the default route, or the group address when there is none.
    std::string getCurrentGatewayAddress();
    // Queues one run on a new serial queue "DriftsetThread".
    void start(const std::string& ssid, const std::string& key, int timeoutSeconds);
    // Ends every run that is active now at the end of its current pass.
    void stop();
    bool isRunning() const { return activeRuns_.load() > 0; }
    std::string version() const;
    int activeRuns() const { return activeRuns_.load(); }

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<std::atomic<int>>> runs_;
    std::atomic<int> activeRuns_{0};
};

class DriftsetManager {
public:
    static DriftsetManager& getSingleInstance();
    void start(const std::string& ssid, const std::string& key, int timeoutSeconds);
    void stop();
    Driftset& engine() { return driftset_; }

private:
    Driftset driftset_;
};

}  // namespace tev
