// The GLIDEWIRE engine: preparation, the two send steps, discovery, lifecycle handlers and
// class utilities. The FTC exchange is in GlidewireFTC.cpp.
#include "GLIDEWIRE.h"

#include "GlidewireV2Code.h"
#include "consoleLine.h"
#include "net/interfaceAddresses.h"
#include "net/wifi.h"
#include "provisioningError.h"
#include "ui/NSNotificationCenter.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <sstream>

namespace tev {
namespace {

std::chrono::nanoseconds seconds(float s)
{
    // The arithmetic is done in double and the cast truncates toward zero, so the default step of
    // 0.04f, which is slightly below 0.04, becomes 39,999,999 ns.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(double(s)));
}

std::string_view asText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Octets of a dotted IPv4 text, first octet first.
std::optional<std::array<std::uint8_t, 4>> ipv4Octets(const std::optional<std::string>& text)
{
    // inet_pton writes network byte order, so the first byte in memory is the first octet on any
    // host and memcpy needs no swap. It accepts only the full four-part form; absent, empty,
    // malformed and IPv6 texts all give nullopt.
    in_addr a{};
    if (!text || ::inet_pton(AF_INET, text->c_str(), &a) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &a, 4);
    return o;
}

std::string envOr(const char* name, const char* fallback)
{
    // A variable that is set but empty counts as unset and gives the fallback.
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

// A macro, so that __func__ and __LINE__ name the calling place. Its arguments are evaluated even
// while debugging is off; displayDebug drops the message later.
#define GW_DEBUG(...) displayDebug(__func__, __LINE__, __VA_ARGS__)

std::string glidewireServiceType() { return envOr("TEV_GLIDEWIRE_SERVICE_TYPE", "_glidewire-config._tcp"); }
std::string glidewireWifiInterface() { return envOr("TEV_WIFI_INTERFACE", "en0"); }

// --- construction ------------------------------------------------------------------------

std::shared_ptr<GLIDEWIRE> GLIDEWIRE::init() { return initWithDelegate(nullptr); }

std::shared_ptr<GLIDEWIRE> GLIDEWIRE::initWithDelegate(std::shared_ptr<GlidewireFTCDelegate> delegate)
{
    return initForDebug(false, std::move(delegate));
}

std::shared_ptr<GLIDEWIRE> GLIDEWIRE::initForDebug(bool debug, std::shared_ptr<GlidewireFTCDelegate> delegate)
{
    // The constructor is private, so make_shared cannot be used here. Observing starts only after
    // the shared_ptr exists, because the observers keep a weak_ptr to it.
    std::shared_ptr<GLIDEWIRE> engine(new GLIDEWIRE(debug, std::move(delegate)));
    engine->startObserving(engine);
    return engine;
}

// The loop is that of the constructing thread and is fixed for the engine's life, so the choice of
// thread here decides where every step and handler runs.
GLIDEWIRE::GLIDEWIRE(bool debug, std::shared_ptr<GlidewireFTCDelegate> delegate)
    : loop_(net::EventLoop::current()), enableDebug_(debug)
{
    GW_DEBUG("Init Glidewire");
    clients_.reserve(10);
    setupFTCServer();
    delegate_ = std::move(delegate);
}

GLIDEWIRE::~GLIDEWIRE()
{
    GW_DEBUG("unInit Glidewire");
    stopObserving();
    closeFTCServer();
    stopTransmitting();
    resetDiscovery();
    // Scheduled send steps capture a raw `this`, so whatever is still queued under this target
    // must go before the members do.
    loop_.cancelTarget(this);
}

void GLIDEWIRE::unInit()
{
    // The delegate goes first, so the closing steps below find no delegate_ to report to. The
    // object stays usable for reading state, but without observers it no longer reopens its
    // listener on a return to the foreground.
    delegate_.reset();
    closeFTCServer();
    stopTransmitting();
    resetDiscovery();
    stopObserving();
}

// --- observers ---------------------------------------------------------------------------

// What the notices reach. They come on whatever thread posts them (the application's main
// thread, the reachability provider's thread), so each handler is only handed to the
// engine's loop; there it runs only if the engine still observes by then.
struct GLIDEWIRE::Observers {
    // Guards `loop`, which posting threads read while the engine's thread may be clearing it.
    // `engine` needs no guard: it is written once, before the observers are registered.
    std::mutex mu;
    net::EventLoop* loop = nullptr;  // null once observing stopped
    // Weak, so neither a registration nor a queued handler keeps the engine alive.
    std::weak_ptr<GLIDEWIRE> engine;

    bool open()
    {
        std::lock_guard<std::mutex> lk(mu);
        return loop != nullptr;
    }
    void close()
    {
        std::lock_guard<std::mutex> lk(mu);
        loop = nullptr;
    }
    // Static with a shared_ptr, so that the queued closure owns the Observers and can still ask
    // open() after the engine has gone.
    static void deliver(const std::shared_ptr<Observers>& self, std::function<void(GLIDEWIRE&)> handler)
    {
        // Held across the post: once close() has returned, no thread can still be using the loop
        // pointer. The queued handler takes the same mutex through open(), so post must queue it
        // and not run it on the spot.
        std::lock_guard<std::mutex> lk(self->mu);
        if (!self->loop)
            return;
        // The loop lives as long as its thread, and the engine (which stops observing
        // before it goes) on that thread: while `loop` is set it is there to post to.
        self->loop->post([self, handler = std::move(handler)] {
            // Checked a second time because observing may have stopped between the post and this
            // run.
            if (!self->open())
                return;
            // The locked pointer keeps the engine alive for the whole handler, even if a delegate
            // called from it lets go of the last other reference.
            if (auto engine = self->engine.lock())
                handler(*engine);
        });
    }
};

void GLIDEWIRE::startObserving(const std::shared_ptr<GLIDEWIRE>& self)
{
    wifiReachability_ = net::ReachabilityNotifier::reachabilityForLocalWiFi();
    wifiReachability_->startNotifier();
    observers_ = std::make_shared<Observers>();
    // Loop and engine are filled in before the first addObserver, since a notice may come from
    // another thread as soon as one is registered.
    observers_->loop = &loop_;
    observers_->engine = self;
    auto& center = ui::NSNotificationCenter::defaultCenter();
    const auto obs = observers_;
    // `this` serves only as the key for removeObserver; the closure holds the shared Observers and
    // never touches the engine directly.
    center.addObserver(this, ui::UIApplicationWillEnterForegroundNotification, [obs](const ui::NSNotification&) {
        Observers::deliver(obs, [](GLIDEWIRE& e) { e.appEnterInforground(); });
    });
    center.addObserver(this, ui::UIApplicationDidEnterBackgroundNotification, [obs](const ui::NSNotification&) {
        Observers::deliver(obs, [](GLIDEWIRE& e) { e.appEnterInBackground(); });
    });
    // Every notifier's change, not only this engine's own.
    center.addObserver(this, net::kReachabilityChangedNotification, [obs](const ui::NSNotification& n) {
        // Read on the posting thread, so only a bool crosses to the loop. A notice without an
        // integer "status" counts as not reachable.
        const bool reachable = n.userInfo.is_object() && n.userInfo.contains("status") &&
                               n.userInfo["status"].is_number_integer() &&
                               n.userInfo["status"].get<int>() != net::NotReachable;
        Observers::deliver(obs, [reachable](GLIDEWIRE& e) { e.wifiStatusChanged(reachable); });
    });
}

void GLIDEWIRE::stopObserving()
{
    // Unregistering stops new notices; close() then disarms handlers already queued on the loop.
    // Both unInit and the destructor come through here, and closing twice just clears the pointer
    // again.
    ui::NSNotificationCenter::defaultCenter().removeObserver(this);
    if (observers_)
        observers_->close();
    if (wifiReachability_)
        wifiReachability_->stopNotifier();
}

bool GLIDEWIRE::isObserving() const { return observers_ && observers_->open(); }

void GLIDEWIRE::displayDebug(const char* func, int line, const char* fmt, ...)
{
    if (!enableDebug_)
        return;
    // Longer messages are cut to 1023 characters. The finished text is passed on as an argument to
    // %s, so percent signs in it are not read as formats.
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    consoleLine("[libGlidewire: %s: %d] %s", func, line, msg);
}

void GLIDEWIRE::setupFTCServer()
{
    // A return to the foreground can find a listener still open. It is detached before it is
    // disconnected, so its end is not reported to this engine, and it gives up the port before the
    // new one asks for it.
    if (ftcServer_) {
        ftcServer_->setDelegate(nullptr);
        ftcServer_->disconnect();
    }
    ftcServer_ = net::AsyncSocket::create(this, loop_);
    std::string error;
    if (!ftcServer_->acceptOnPort(kFTCPort, &error)) {
        GW_DEBUG("Setup TCP server failed:%s", error.c_str());
        // A null pointer is how isFTCServerStarted and ftcServerPort tell that nothing listens.
        // The engine carries on without a listener, and the next return to the foreground tries
        // again.
        ftcServer_.reset();
    }
}

// --- preparation -------------------------------------------------------------------------

void GLIDEWIRE::prepareGlidewire(const GlidewireSettings& settings, const Bytes& info,
                                 const std::optional<Bytes>& key, int mode, std::uint32_t identifier)
{
    // Stored for every mode, SoftAP included: transmitSettings chooses by mode_, and
    // softAPStageUpdate compares the phone's network with settings_.SSID.
    mode_ = mode;
    settings_ = settings;
    identifier_ = identifier;
    const Bytes ssid = bytesOf(settings.SSID), password = bytesOf(settings.PASSWORD);
    struct Addr {
        const std::optional<std::string>& text;
        const char* name;
    };
    // The order here is the order in which the addresses stand in the block built below.
    const Addr addrs[] = {{settings.IP, "IP"},
                          {settings.NETMASK, "Netmask"},
                          {settings.GATEWAY, "gateway"},
                          {settings.DNS1, "DNS 1"},
                          {settings.DNS2, "DNS 2"}};
    std::array<std::array<std::uint8_t, 4>, 5> octets;
    for (std::size_t i = 0; i < 5; i++) {
        octets[i] = {255, 255, 255, 255};
        if (!addrs[i].text)
            continue;
        if (auto o = ipv4Octets(addrs[i].text))
            octets[i] = *o;
        else
            GW_DEBUG("Target %s is not a correct IPv4 address, exit", addrs[i].name);
    }
    // SoftAP mode sends no code, so nothing is built for it and the lists of an earlier
    // preparation stay as they are.
    if (mode != ModeSoftAP) {
        Bytes block = info;
        block.push_back('#');
        // Lowest byte first: 0xC0A80114 is appended as 14 01 A8 C0.
        for (int i = 0; i < 4; i++)
            block.push_back(std::uint8_t(identifier_ >> (8 * i)));
        if (!settings.DHCP.value_or(false))
            for (const auto& o : octets)
                block.insert(block.end(), o.rbegin(), o.rend());
        Bytes s = ssid, p = password, b = block;
        // An absent or empty key leaves all three parts plain. The cipher keeps lengths, so a key
        // does not change whether the parts fit a code. The whole block is encrypted, '#' and
        // identifier included.
        if (key && !key->empty()) {
            encrypt(s, *key);
            encrypt(p, *key);
            encrypt(b, *key);
        }
        prepareGlidewireV2(s, p, b);
        prepareGlidewirePlus(s, p, b);
    }
    // Stage 0 means that the phone has not yet been seen off the target network since this
    // preparation; softAPStageUpdate depends on that.
    softAPStage_ = 0;
}

void GLIDEWIRE::prepareGlidewire(const GlidewireSettings& settings, const Bytes& info, int mode)
{
    prepareGlidewire(settings, info, mode, std::nullopt);
}

void GLIDEWIRE::prepareGlidewire(const GlidewireSettings& settings, const Bytes& info, int mode,
                                 const std::optional<Bytes>& key)
{
    std::uint32_t id = 0;
    // RAND_bytes returns 1 only on success. On failure the preparation still goes ahead, with
    // identifier 0.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
        GW_DEBUG("Gen random number error!");
        id = 0;
    }
    prepareGlidewire(settings, info, key, mode, id);
}

void GLIDEWIRE::prepareGlidewire_withFTC(const GlidewireSettings& settings, const Bytes& info, int mode)
{
    prepareGlidewire_withFTC(settings, info, mode, std::nullopt);
}

void GLIDEWIRE::prepareGlidewire_withFTC(const GlidewireSettings& settings, const Bytes& info, int mode,
                                         const std::optional<Bytes>& key)
{
    // Without a local IPv4 address the previous identifier is used again. That includes the case
    // where getIPAddress falls back to an IPv6 text, which ipv4Octets rejects.
    std::uint32_t id = identifier_;
    if (auto o = ipv4Octets(getIPAddress()))
        id = std::uint32_t((*o)[0]) << 24 | std::uint32_t((*o)[1]) << 16 | std::uint32_t((*o)[2]) << 8 | (*o)[3];
    else
        GW_DEBUG("Local IP is not a correct IPv4 address!");
    prepareGlidewire(settings, info, key, mode, id);
}

// Lengths beyond a code's octets cannot be sent: that code's list is left empty, so its
// sender sends nothing, rather than a cycle that no module could read.
void GLIDEWIRE::prepareGlidewireV2(const Bytes& ssid, const Bytes& password, const Bytes& info)
{
    multicastList_.clear();
    try {
        // The delay is copied into each entry, so setGlidewireV2DelayPerBlock takes effect only at
        // the next preparation.
        for (const auto& d : glidewireV2Cycle(asText(ssid), asText(password), asText(info)))
            multicastList_.push_back({glidewireV2Host(d), d.length, v2DelayPerBlock_});
    } catch (const ProvisioningInputError& e) {
        GW_DEBUG("%s", e.what());
    }
}

void GLIDEWIRE::prepareGlidewirePlus(const Bytes& ssid, const Bytes& password, const Bytes& info)
{
    try {
        plus_.prepareGlidewirePlus(asText(ssid), asText(password), asText(info));
    } catch (const ProvisioningInputError& e) {
        GW_DEBUG("%s", e.what());
        plus_.clearGlidewirePlus();  // as the multicast list: nothing rather than a cycle of nothing
    }
}

// --- sending -----------------------------------------------------------------------------

void GLIDEWIRE::transmitSettings()
{
    // Stopping first cancels a pending step; otherwise a second call would leave two chains of
    // steps running for one code.
    stopTransmitting();
    resetDiscovery();
    startBrowse();
    switch (mode_) {
    case ModeMulticast:
        multicastSending_ = true;
        multicastStartConfigure();
        break;
    case ModeBroadcast:
        broadcastSending_ = true;
        broadcastStartConfigure();
        break;
    case ModeBoth:
        multicastSending_ = broadcastSending_ = true;
        broadcastStartConfigure();
        multicastStartConfigure();
        break;
    case ModeSoftAP:
        // No code is sent in this mode. The flag lets the foreground and reachability handlers
        // move the stage on.
        softAPSending_ = true;
        break;
    default:
        break;
    }
}

// A step already scheduled does not outlive the stop: it is cancelled with the sockets.
void GLIDEWIRE::stopTransmitting()
{
    // The cycle positions are left alone, so a later transmitSettings goes on from where the cycle
    // stopped. Clearing the timer ids to 0 marks that no step is pending, which
    // appEnterInforground tests.
    broadcastSending_ = multicastSending_ = softAPSending_ = false;
    loop_.cancel(broadcastTimer_);
    loop_.cancel(multicastTimer_);
    broadcastTimer_ = multicastTimer_ = 0;
    multicastSocket_.reset();
    broadcastSocket_.reset();
}

void GLIDEWIRE::broadcastStartConfigure()
{
    // The timer that led here has fired, so its id is dropped before any return below.
    broadcastTimer_ = 0;
    if (!broadcastSocket_) {
        broadcastSocket_ = std::make_unique<net::AsyncUdpSocket>(loop_);
        broadcastSocket_->enableBroadcast(true);
    }
    const auto& list = plus_.broadcastList();
    if (list.empty())
        return;
    // A preparation between two steps may have left a shorter list: position 7 in a list of 5
    // starts again at 0.
    if (broadcastPos_ >= list.size())
        broadcastPos_ = 0;
    // The address is looked up for each packet, so the sender follows a change of network.
    broadcastSocket_->sendData(list[broadcastPos_].sendData(), getBroadcastAddress(), kCodePort, 10, 0);
    broadcastPos_ = (broadcastPos_ + 1) % list.size();
    if (broadcastSending_) {
        // The position has already moved on, so the wait is the next entry's delay: in a list of
        // three, after entry 2 is sent the position is 0 and entry 0's delay is used. Passing
        // `this` as target lets the destructor cancel the step.
        broadcastTimer_ = loop_.schedule(seconds(list[broadcastPos_].delay), [this] { broadcastStartConfigure(); },
                                         this);
    } else {
        broadcastSocket_.reset();
    }
}

void GLIDEWIRE::multicastStartConfigure()
{
    multicastTimer_ = 0;
    if (!multicastSocket_)
        multicastSocket_ = std::make_unique<net::AsyncUdpSocket>(loop_);
    // With nothing prepared no timer is set and the chain ends, though multicastSending_ stays
    // true; a return to the foreground then tries once more.
    if (multicastList_.empty())
        return;
    if (multicastPos_ >= multicastList_.size())
        multicastPos_ = 0;
    const auto& e = multicastList_[multicastPos_];
    // The payload is only zeros; what the entry conveys lies in the group address and the packet's
    // length.
    multicastSocket_->sendData(Bytes(e.length, 0), e.host, kCodePort, 10, 0);
    multicastPos_ = (multicastPos_ + 1) % multicastList_.size();
    if (multicastSending_) {
        multicastTimer_ = loop_.schedule(seconds(multicastList_[multicastPos_].delay),
                                         [this] { multicastStartConfigure(); }, this);
    } else {
        // Reached when the step is called directly while not sending: one packet goes out and the
        // socket is dropped.
        multicastSocket_.reset();
    }
}

// --- discovery ---------------------------------------------------------------------------

void GLIDEWIRE::resetDiscovery()
{
    if (browser_) {
        // Browser and services hold the engine as delegate, so each is detached before it is
        // stopped and gets no chance to call back during the teardown.
        browser_->setDelegate(nullptr);
        browser_->stop();
        browser_.reset();
    }
    for (auto& s : services_) {
        s->setDelegate(nullptr);
        s->stop();
    }
    services_.clear();
}

void GLIDEWIRE::startBrowse()
{
    auto backend = net::serviceDiscovery();
    browser_ = backend ? backend->newBrowser(loop_) : nullptr;
    // Without a discovery backend only the search is missing; transmitSettings still goes on to
    // send.
    if (!browser_) {
        GW_DEBUG("Network service error!");
        return;
    }
    browser_->setDelegate(this);
    services_.reserve(10);
    browser_->searchForServicesOfType(glidewireServiceType(), "local");
}

void GLIDEWIRE::didFindService(net::NetServiceBrowser&, std::shared_ptr<net::NetService> service, bool)
{
    service->setDelegate(this);
    GW_DEBUG("service found %s", service->name().c_str());
    // Holding the service keeps it alive while it resolves and lets resetDiscovery detach it
    // later.
    services_.push_back(service);
    service->resolveWithTimeout(0);
}

// --- lifecycle ---------------------------------------------------------------------------

void GLIDEWIRE::appEnterInBackground()
{
    if (ftcServer_) {
        GW_DEBUG("Close FTC server");
        ftcServer_->setDelegate(nullptr);
        ftcServer_->disconnect();
        ftcServer_.reset();
    }
    // Unlike stopTransmitting, this leaves the sending flags set. They are the record from which
    // appEnterInforground resumes.
    multicastSocket_.reset();
    broadcastSocket_.reset();
    loop_.cancel(broadcastTimer_);
    loop_.cancel(multicastTimer_);
    broadcastTimer_ = multicastTimer_ = 0;
}

bool GLIDEWIRE::wifiReachable() const
{
    return wifiReachability_ && wifiReachability_->currentReachabilityStatus() != net::NotReachable;
}

void GLIDEWIRE::appEnterInforground()
{
    setupFTCServer();
    // Comes before the timer checks below: the stage update calls transmitSettings, which may
    // start the senders itself, and the timer ids then keep them from being started twice.
    if (wifiReachable() && softAPSending_)
        softAPStageUpdate();
    if (broadcastSending_ && !broadcastTimer_)
        broadcastStartConfigure();
    if (multicastSending_ && !multicastTimer_)
        multicastStartConfigure();
    // The search is renewed for every kind of sending, so services found before the pause are
    // dropped and looked for afresh.
    if (broadcastSending_ || multicastSending_ || softAPSending_) {
        resetDiscovery();
        startBrowse();
    }
}

void GLIDEWIRE::wifiStatusChanged(bool reachable)
{
    if (reachable && softAPSending_)
        softAPStageUpdate();
}

void GLIDEWIRE::softAPStageUpdate()
{
    // Restarts sending and browsing on whatever network the phone has now joined, before the stage
    // is worked out.
    transmitSettings();
    if (ssidDataForConnectedNetwork() == bytesOf(settings_.SSID)) {
        // Stage 4 needs an earlier stage other than 0. After a preparation on the home network the
        // stage stays 0; joining "Glidewire_12" gives 1, any other network or none gives 3, and
        // coming back to the target SSID gives 4.
        if (softAPStage_ != 0)
            softAPStage_ = 4;
    } else {
        softAPStage_ = ssidForConnectedNetwork().rfind("Glidewire_", 0) == 0 ? 1 : 3;
    }
    // Reported at every update, even when the stage has not changed.
    if (delegate_)
        delegate_->onGlidewireSoftApStageChanged(softAPStage_);
}

// --- class utilities ---------------------------------------------------------------------

void GLIDEWIRE::encrypt(Bytes& data, const Bytes& key)
{
    // An empty key would make the modulo in the key schedule divide by zero; such data is left as
    // it is.
    if (data.empty() || key.empty())
        return;
    std::uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = std::uint8_t(i);
    for (std::size_t i = 0, j = 0; i < 256; i++) {
        // A short key repeats: with 3 bytes, i = 3 uses key[0] again. The mask keeps j within the
        // 256 entries.
        j = (j + s[i] + key[i % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    // The state is built anew on each call, so calling again with the same key restores the data,
    // and separate buffers do not depend on the order of encryption.
    std::size_t i = 0, j = 0;
    for (auto& b : data) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        b ^= s[(s[i] + s[j]) & 0xFF];
    }
}

std::string GLIDEWIRE::ssidForConnectedNetwork() { return net::currentNetworkValue("SSID").value_or(""); }

Bytes GLIDEWIRE::ssidDataForConnectedNetwork() { return bytesOf(ssidForConnectedNetwork()); }

std::optional<std::map<std::string, std::string>> GLIDEWIRE::infoForConnectedNetwork()
{
    auto provider = net::wifiInfoProvider();
    if (!provider)
        return std::nullopt;
    // The first interface with any network information wins; nullopt means no provider or none
    // connected.
    for (const auto& ifname : provider->supportedInterfaces()) {
        auto info = provider->currentNetworkInfo(ifname);
        if (!info.empty())
            return info;
    }
    return std::nullopt;
}

// IPv4 first: the interface's IPv6 address only when it has no IPv4 one.
std::string GLIDEWIRE::getIPAddress()
{
    const std::string name = glidewireWifiInterface();
    if (auto v4 = net::interfaceIPv4(name))
        return v4->addressText();
    // The table is keyed by interface name and family, as in "en0/ipv6". With neither address the
    // result is an empty string.
    const auto texts = net::interfaceAddressTexts();
    const auto it = texts.find(name + "/ipv6");
    return it == texts.end() ? std::string() : it->second;
}

std::string GLIDEWIRE::getNetMask()
{
    const auto v4 = net::interfaceIPv4(glidewireWifiInterface());
    if (!v4)
        return {};
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4->netmask, buf, sizeof buf);
    return buf;
}

std::string GLIDEWIRE::getBroadcastAddress()
{
    const auto v4 = net::interfaceIPv4(glidewireWifiInterface());
    // No IPv4 address on the Wi-Fi interface gives an empty string.
    return v4 ? v4->broadcastText() : std::string();
}

// The optional always holds a value: no gateway shows as an empty string, so callers must test the
// text and not the optional.
std::optional<std::string> GLIDEWIRE::getGatewayAddress() { return net::defaultGatewayIPv4().value_or(std::string()); }

}  // namespace tev
