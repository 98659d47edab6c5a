/*
 * Runs one provisioning attempt at a time on top of a GLIDEWIRE engine. start builds a new engine,
 * schedules the timed stop and begins transmitting; stop ends both and reports 1. Modules found by
 * the engine come back through the delegate to onFound, which reports 2 to the same callback.
 */
#include "MXCHIPSkyjoin.h"

namespace tev {
namespace {

// The engine holds its delegate strongly; the wrapper owns the engine. The link back is
// weak so that neither keeps the other alive.
class WrapperDelegate final : public GlidewireFTCDelegate {
public:
    explicit WrapperDelegate(std::weak_ptr<MXCHIPSkyjoin> w) : wrapper_(std::move(w)) {}
    void onFound(long tag, const std::string& name, const net::TxtRecord& txt) override
    {
        if (auto w = wrapper_.lock())
            w->onFound(tag, name, txt);
    }

private:
    std::weak_ptr<MXCHIPSkyjoin> wrapper_;
};

}  // namespace

std::shared_ptr<MXCHIPSkyjoin> MXCHIPSkyjoin::init() { return std::shared_ptr<MXCHIPSkyjoin>(new MXCHIPSkyjoin); }

MXCHIPSkyjoin::MXCHIPSkyjoin() : version_("v1.0.0 on Glidewire " + GLIDEWIRE::version()) {}

MXCHIPSkyjoin::~MXCHIPSkyjoin()
{
    // Removes the timed stop, which was scheduled with this object as its target.
    if (loop_)
        loop_->cancelTarget(this);
}

void MXCHIPSkyjoin::start(const std::string& ssid, const std::string& key, int timeoutSeconds)
{
    start(ssid, key, timeoutSeconds, nullptr);
}

void MXCHIPSkyjoin::start(const std::string& ssid, const std::string& key, int timeoutSeconds, Callback callback)
{
    if (isRunning_)
        return;
    if (loop_)
        loop_->cancelTarget(this);
    loop_ = &net::EventLoop::current();
    glidewire_config_.reset();  // the old engine frees port 8000 before the new one listens
    glidewire_config_ = GLIDEWIRE::initForDebug(false, std::make_shared<WrapperDelegate>(weak_from_this()));
    callback_ = std::move(callback);
    GlidewireSettings settings;
    settings.SSID = ssid;
    settings.PASSWORD = key;
    settings.DHCP = true;
    std::weak_ptr<MXCHIPSkyjoin> weak = weak_from_this();
    // A negative time-out counts as 0. The weak pointer keeps the pending timer from prolonging
    // the wrapper's life.
    loop_->schedule(
        std::chrono::seconds(std::max(timeoutSeconds, 0)),
        [weak] {
            if (auto self = weak.lock())
                self->stop();
        },
        this);
    glidewire_config_->prepareGlidewire(settings, {}, GLIDEWIRE::ModeBoth);
    glidewire_config_->transmitSettings();
    isRunning_ = true;
}

void MXCHIPSkyjoin::stop()
{
    if (!isRunning_)
        return;
    if (loop_)
        loop_->cancelTarget(this);
    isRunning_ = false;
    glidewire_config_->stopTransmitting();
    glidewire_config_->unInit();
    // The callback is taken out and the member cleared before the call, with isRunning_ already
    // false. The callback may therefore call start again, and its new callback is not overwritten.
    if (auto cb = std::move(callback_)) {
        callback_ = nullptr;
        cb(1);
    }
}

void MXCHIPSkyjoin::onFound(long, const std::string&, const net::TxtRecord&)
{
    if (callback_)
        callback_(2);
}

}  // namespace tev
