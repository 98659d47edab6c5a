// Start: walk the list, the 1011 before the first engine, each engine in list order (the
// Pulsecast engine once per start). Stop: on the main queue, every engine launched since the
// last stop, and the held Pulsecast engine is let go, so the next start starts its engines.
#include "TevSkyjoin.h"

#include <climits>
#include <cstdint>

#include "Brisklet.h"
#include "Driftset.h"
#include "MXCHIPSkyjoin.h"
#include "Pulsecast.h"
#include "RPFSKSet.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "net/eventLoop.h"
#include "plugins/TevSDKClientLog.h"

namespace {

constexpr long kParamInvalid = 8006;   // TEV_SDK_PARAM_INVALID
constexpr long kMallocFailed = 8101;   // TEV_SDK_MEMORY_MALLOC_FAILED

class BriskletEngine final : public tev::SkyjoinEngine {
public:
    void start(const std::string& ssid, const std::string& key, int timeout) override {
        tev::TevBriskletManager::startSmartLink(ssid, key, timeout);
    }
    void stop() override { tev::TevBriskletManager::stop(); }
};

class PulsecastEngine final : public tev::SkyjoinEngine {
public:
    void start(const std::string& ssid, const std::string& key, int timeout) override {
        tev::Pulsecast::sharedPulsecast().start(ssid, key, timeout);
    }
    void stop() override { tev::Pulsecast::sharedPulsecast().stop(); }
};

class DriftsetEngine final : public tev::SkyjoinEngine {
public:
    void start(const std::string& ssid, const std::string& key, int timeout) override {
        tev::DriftsetManager::getSingleInstance().start(ssid, key, timeout);
    }
    void stop() override { tev::DriftsetManager::getSingleInstance().stop(); }
};

// The sound wave takes no time-out: it plays once to its end.
class SoundWaveEngine final : public tev::SkyjoinEngine {
public:
    void start(const std::string& ssid, const std::string& key, int) override {
        tev::RPFSKSet::sharedInstance()->sendWiFiSetSSID(ssid, key);
    }
    void stop() override { tev::RPFSKSet::sharedInstance()->stopSending(); }
};

// The GLIDEWIRE engine lives on the event loop of the thread that starts it, and starts come
// from pooled workers whose loop never runs: every wrapper lives on one loop thread of its
// own, made on first use and kept for the process. Each start makes a new wrapper; a stop
// ends all of them, so none keeps sending or holding its port after the onboarding ended.
class Mxchip3Engine final : public tev::SkyjoinEngine {
public:
    void start(const std::string& ssid, const std::string& key, int timeout) override {
        auto sky = tev::MXCHIPSkyjoin::init();
        loopThread().sync([&] { sky->start(ssid, key, timeout, nullptr); });
        std::lock_guard<std::mutex> lk(mu_);
        made_.push_back(std::move(sky));
    }
    void stop() override {
        std::vector<std::shared_ptr<tev::MXCHIPSkyjoin>> made;
        {
            std::lock_guard<std::mutex> lk(mu_);
            made.swap(made_);
        }
        if (made.empty()) return;
        // Stopped and released on their loop: their timers and sockets belong to it.
        loopThread().sync([&] {
            for (auto& sky : made) sky->stop();
            made.clear();
        });
    }

private:
    static tev::net::EventLoopThread& loopThread() {
        static auto* thread = new tev::net::EventLoopThread("mxchip3");
        return *thread;
    }
    std::mutex mu_;
    std::vector<std::shared_ptr<tev::MXCHIPSkyjoin>> made_;
};

using EngineTable = std::map<TevSkyjoin::EngineKind, std::shared_ptr<tev::SkyjoinEngine>>;
EngineTable defaultEngines() {
    static auto* defaults = new EngineTable{
        {TevSkyjoin::EngineKind::Brisklet, std::make_shared<BriskletEngine>()},
        {TevSkyjoin::EngineKind::Pulsecast, std::make_shared<PulsecastEngine>()},
        {TevSkyjoin::EngineKind::FSK, std::make_shared<SoundWaveEngine>()},
        {TevSkyjoin::EngineKind::MXCHIP3, std::make_shared<Mxchip3Engine>()},
        {TevSkyjoin::EngineKind::Driftset, std::make_shared<DriftsetEngine>()},
    };
    return *defaults;
}

std::mutex gMu;
EngineTable& engines() {
    static auto* table = new EngineTable(defaultEngines());
    return *table;
}
TevSkyjoin::ChannelSend& channelSend() {
    static auto* send = new TevSkyjoin::ChannelSend([](const tev::Value& body, double timeout, const tev::Value& ci) {
        TevTCP::send(body, timeout, ci);
    });
    return *send;
}

// A number object's integer value; a fraction is cut, and a value no integer holds (NaN,
// beyond the 64-bit range) counts as -1, which starts what any unknown type starts.
long long typeNumber(const tev::Value& v) {
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!(d > -9.2e18 && d < 9.2e18)) return -1;
        return static_cast<long long>(d);
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(LLONG_MAX) ? -1 : static_cast<long long>(u);
    }
    return v.get<long long>();
}

}  // namespace

TevSkyjoin::EngineKind TevSkyjoin::engineFor(long long t) {
    switch (t) {
        case TevNuvantMXCHIP:
        case TevNuvantQCA:
        case TevNuvantTI:
            return EngineKind::None;
        case TevNuvantHF:
            return EngineKind::Brisklet;
        case TevNuvantFSK:
            return EngineKind::FSK;
        case TevNuvantMXCHIP3:
            return EngineKind::MXCHIP3;
        case TevNuvantBL:
            return EngineKind::Driftset;
        default:
            return EngineKind::Pulsecast;  // 2, 3, 4 and every number outside 0..9
    }
}

const char* TevSkyjoin::logWordFor(EngineKind kind) {
    switch (kind) {
        case EngineKind::Pulsecast:
            return "ESP";
        case EngineKind::FSK:
            return "FSK";
        case EngineKind::MXCHIP3:
            return "MXCHIP3";
        case EngineKind::Driftset:
            return "BL";
        default:
            return nullptr;
    }
}

void TevSkyjoin::setEngine(EngineKind kind, std::shared_ptr<tev::SkyjoinEngine> engine) {
    std::lock_guard<std::mutex> lk(gMu);
    if (engine)
        engines()[kind] = std::move(engine);
    else
        engines().erase(kind);
}

void TevSkyjoin::restoreDefaultEngines() {
    std::lock_guard<std::mutex> lk(gMu);
    engines() = defaultEngines();
}

std::shared_ptr<tev::SkyjoinEngine> TevSkyjoin::engine(EngineKind kind) {
    std::lock_guard<std::mutex> lk(gMu);
    auto it = engines().find(kind);
    return it == engines().end() ? nullptr : it->second;
}

void TevSkyjoin::setChannelSend(ChannelSend send) {
    std::lock_guard<std::mutex> lk(gMu);
    channelSend() = send ? std::move(send) : ChannelSend([](const tev::Value& body, double timeout,
                                                            const tev::Value& ci) { TevTCP::send(body, timeout, ci); });
}

TevSkyjoin* TevSkyjoin::sharedInstance() {
    static TevSkyjoin* instance = [] {
        auto* s = new TevSkyjoin;
        // One-step onboarding of the SDK starts the engines; every onboarding result stops them.
        TevWifiSDK::setOnboardingStartHandler(&TevSkyjoin::startWithTypes);
        TevWifiSDK::setOnboardingStopHandler([] { TevSkyjoin::stop(); });
        return s;
    }();
    return instance;
}

long TevSkyjoin::startWithTypes(const tev::Value& types, const std::string& ssid, const std::string& key,
                                int timeout, const tev::Value& customInfo) {
    TevSkyjoin* s = sharedInstance();
    if (s == nullptr) return kMallocFailed;
    return s->start(types, ssid, key, timeout, customInfo);
}

void TevSkyjoin::stop() { sharedInstance()->stopAsync(); }

std::shared_ptr<tev::SkyjoinEngine> TevSkyjoin::pulsecast() {
    std::lock_guard<std::mutex> lk(pulsecastMu_);
    return pulsecast_;
}

tev::Value TevSkyjoin::customInfo() {
    std::lock_guard<std::mutex> lk(customInfoMu_);
    return customInfo_;
}

void TevSkyjoin::setCustomInfo(const tev::Value& info) {
    std::lock_guard<std::mutex> lk(customInfoMu_);
    customInfo_ = info;
}

long TevSkyjoin::start(const tev::Value& types, const std::string& ssid, const std::string& key, int timeout,
                       const tev::Value& customInfo) {
    setCustomInfo(customInfo);
    bool met = false;
    bool pulsecastStarted = false;
    if (!types.is_array()) return kParamInvalid;
    for (const auto& element : types) {
        if (!element.is_number()) continue;
        nuvantType_.store(typeNumber(element));
        if (!met) {
            met = true;
            tev::Value body = tev::Value::object();
            body["cmd"] = 1011;
            body["sn"] = 0;
            body["configMode"] = "smartlink";
            body["timeout"] = static_cast<double>(timeout);
            if (nuvantType_.load() == TevNuvantMXCHIP) {
                body["ssid"] = ssid;
                body["password"] = key;
                body["nuvantType"] = "MXChip";
            }
            ChannelSend send;
            {
                std::lock_guard<std::mutex> lk(gMu);
                send = channelSend();
            }
            send(body, static_cast<double>(timeout), customInfo);
        }
        const EngineKind kind = engineFor(nuvantType_.load());
        if (const char* word = logWordFor(kind)) TEV_CLIENT_LOG_DEBUG("Start %s config, ssid: %s", word, ssid.c_str());
        if (kind == EngineKind::None) continue;
        auto e = engine(kind);
        if (!e) continue;
        if (kind == EngineKind::Pulsecast) {
            // One Pulsecast run per start, however many of its types the list names.
            if (pulsecastStarted) continue;
            pulsecastStarted = true;
            std::lock_guard<std::mutex> lk(pulsecastMu_);
            pulsecast_ = e;
        }
        {
            std::lock_guard<std::mutex> lk(launchedMu_);
            launched_.push_back(kind);
        }
        e->start(ssid, key, timeout);
    }
    return met ? 0 : kParamInvalid;
}

void TevSkyjoin::stopAsync() {
    tev::dispatch::mainQueue()->async([this] { stopOnMain(); });
}

void TevSkyjoin::stopOnMain() {
    std::vector<EngineKind> kinds;
    {
        std::lock_guard<std::mutex> lk(launchedMu_);
        kinds.swap(launched_);
    }
    std::vector<const char*> words;
    auto addWord = [&](EngineKind k) {
        const char* w = logWordFor(k);
        if (w == nullptr) return;
        for (const char* seen : words)
            if (seen == w) return;
        words.push_back(w);
    };
    addWord(engineFor(nuvantType_.load()));
    for (EngineKind k : kinds) addWord(k);
    for (const char* w : words) TEV_CLIENT_LOG_DEBUG("Stop %s config!", w);

    std::vector<EngineKind> stopped;
    for (EngineKind k : kinds) {
        bool seen = false;
        for (EngineKind s : stopped) seen = seen || s == k;
        if (seen) continue;
        stopped.push_back(k);
        if (auto e = engine(k)) e->stop();
    }
    std::lock_guard<std::mutex> lk(pulsecastMu_);
    pulsecast_.reset();
}
