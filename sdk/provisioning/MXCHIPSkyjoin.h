#pragma once
// The small wrapper the one-step dispatcher uses for MXCHIP3 modules: one GLIDEWIRE engine
// with the SSID and key, both codes and DHCP, stopped after the time-out or by stop().
// Like the engine, it runs on the EventLoop of the thread that calls start (the timed stop
// is scheduled there), so that thread's loop must run.
#include <functional>
#include <memory>
#include <string>

#include "GLIDEWIRE.h"

namespace tev {

class MXCHIPSkyjoin : public std::enable_shared_from_this<MXCHIPSkyjoin> {
public:
    using Callback = std::function<void(int code)>;  // 1 on stop, 2 for each module found
    static std::shared_ptr<MXCHIPSkyjoin> init();
    ~MXCHIPSkyjoin();

    void start(const std::string& ssid, const std::string& key, int timeoutSeconds, Callback callback);
    void start(const std::string& ssid, const std::string& key, int timeoutSeconds);
    void stop();
    void onFound(long clientTag, const std::string& name, const net::TxtRecord& mataData);

    bool isRunning() const { return isRunning_; }
    const std::string& version() const { return version_; }
    GLIDEWIRE* engine() const { return glidewire_config_.get(); }

private:
    MXCHIPSkyjoin();
    bool isRunning_ = false;
    std::string version_;
    Callback callback_;
    std::shared_ptr<GLIDEWIRE> glidewire_config_;
    net::EventLoop* loop_ = nullptr;
};

}  // namespace tev
