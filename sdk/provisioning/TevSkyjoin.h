#pragma once
// The one-step provisioning dispatcher: tells the daemon with one 1011 that an onboarding
// runs, then starts on the phone the engine each module type understands. It learns nothing
// back: success is the daemon's 2010, failure the 1011's time-out, and the SDK stops the
// dispatcher on every onboarding result.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TevValue.h"
#include "interfaces/TevWifiSDK.h"  // TevWifiNuvantType

namespace tev {

// An engine the dispatcher starts and stops; the time-out is in whole seconds.
class SkyjoinEngine {
public:
    virtual ~SkyjoinEngine() = default;
    virtual void start(const std::string& ssid, const std::string& key, int timeoutSeconds) = 0;
    virtual void stop() = 0;
};

}  // namespace tev

class TevSkyjoin {
public:
    enum class EngineKind { None, Brisklet, Pulsecast, FSK, MXCHIP3, Driftset };
    // What a type number starts (any number outside 0..9 counts as ESP), and its log word.
    static EngineKind engineFor(long long nuvantType);
    static const char* logWordFor(EngineKind kind);

    static TevSkyjoin* sharedInstance();
    // The shared instance's result, or 8101 without one.
    static long startWithTypes(const tev::Value& types, const std::string& ssid, const std::string& key,
                               int timeout, const tev::Value& customInfo);
    // Sends -stop to the shared instance.
    static void stop();

    // The instance's start: 0 when the list held a number, else 8006 (nothing sent).
    long start(const tev::Value& types, const std::string& ssid, const std::string& key, int timeout,
               const tev::Value& customInfo);
    // Returns at once; on the main queue it stops every engine started since the last stop
    // and releases the held Pulsecast engine.
    void stopAsync();

    // Engines by kind; every kind but None has its engine from the start. nullptr removes one
    // (its types then start nothing); restoreDefaultEngines puts the built-in ones back.
    static void setEngine(EngineKind kind, std::shared_ptr<tev::SkyjoinEngine> engine);
    static void restoreDefaultEngines();
    static std::shared_ptr<tev::SkyjoinEngine> engine(EngineKind kind);
    // Where the 1011 goes (TevTCP's send unless replaced): body, time-out (s), customInfo.
    using ChannelSend = std::function<void(const tev::Value& body, double timeout, const tev::Value& customInfo)>;
    static void setChannelSend(ChannelSend send);

    const std::string& ssid() const { return ssid_; }
    void setSsid(const std::string& s) { ssid_ = s; }
    long long nuvantType() const { return nuvantType_.load(); }
    void setNuvantType(long long t) { nuvantType_.store(t); }
    std::shared_ptr<tev::SkyjoinEngine> pulsecast();
    tev::Value customInfo();
    void setCustomInfo(const tev::Value& info);

private:
    TevSkyjoin() = default;
    void stopOnMain();

    std::string ssid_;
    std::atomic<long long> nuvantType_{0};
    std::mutex pulsecastMu_;
    std::shared_ptr<tev::SkyjoinEngine> pulsecast_;
    std::mutex customInfoMu_;
    tev::Value customInfo_;
    std::mutex launchedMu_;
    std::vector<EngineKind> launched_;  // since the last stop, in start order
};
