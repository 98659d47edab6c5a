#pragma once
// The phone-side one-step engine for MXCHIP modules. It sends the multicast-address code
// (GlidewireV2) and the broadcast-length code (GlidewirePlus) to UDP port 65523 as its mode
// asks, browses for modules that advertise the configuration service, and runs the FTC
// exchange with them over TCP (GlidewireFTC.cpp), both on connections it opens and on its
// own listener on port 8000.
//
// Everything runs on the EventLoop of the thread that made the engine: send steps, timers,
// socket and discovery callbacks. Nothing happens unless that loop runs. The engine has no
// locks; call it only from that thread. From construction until unInit it observes the
// application's foreground and background notices and every reachability change on the
// default notification centre; whichever thread posts them, the handlers run on that loop.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FTCHttpMessage.h"
#include "GlidewirePlus.h"
#include "net/asyncSocket.h"
#include "net/eventLoop.h"
#include "net/reachability.h"
#include "net/serviceDiscovery.h"

#include <nlohmann/json.hpp>

namespace tev {

using Bytes = std::vector<std::uint8_t>;

// The settings of a preparation. "SSID" is bytes; the addresses are dotted IPv4 texts.
struct GlidewireSettings {
    std::string SSID;
    std::string PASSWORD;
    std::optional<bool> DHCP;
    std::optional<std::string> IP, NETMASK, GATEWAY, DNS1, DNS2;
};

// One entry of the multicast list: zero payload of `length` bytes to group `host`.
struct GlidewireV2Entry {
    std::string host;
    std::uint32_t length;
    float delay;
};

class GlidewireFTCDelegate {
public:
    virtual ~GlidewireFTCDelegate() = default;
    // Whether this delegate takes configurations (onFoundByFTC). The engine parses and reports
    // a module's configuration only to one that does; say so where onFoundByFTC is overridden.
    virtual bool takesConfigurations() const { return false; }
    virtual void onFoundByFTC(long /*clientTag*/, const nlohmann::ordered_json& /*configuration*/) {}
    virtual void onFound(long /*clientTag*/, const std::string& /*name*/, const net::TxtRecord& /*mataData*/) {}
    virtual void onDisconnectFromFTC(long /*clientTag*/, bool /*error*/) {}
    virtual void onGlidewireSoftApStageChanged(int /*stage*/) {}
    virtual void onDisconnectFromFTC(long /*clientTag*/) {}
};

// Settings of the engine that the module firmware fixes: the DNS-SD type its configuration
// service is advertised under, and the phone's Wi-Fi interface. Defaults, overridden by
// TEV_GLIDEWIRE_SERVICE_TYPE and TEV_WIFI_INTERFACE.
std::string glidewireServiceType();
std::string glidewireWifiInterface();

class GLIDEWIRE : public net::AsyncSocketDelegate,
                  public net::NetServiceBrowserDelegate,
                  public net::NetServiceDelegate {
public:
    static constexpr std::uint16_t kFTCPort = 8000;
    static constexpr std::uint16_t kCodePort = 65523;
    static constexpr std::size_t kMessageSlots = 100;
    enum Mode { ModeMulticast = 1, ModeBroadcast = 2, ModeBoth = 3, ModeSoftAP = 4 };

    static std::shared_ptr<GLIDEWIRE> init();
    static std::shared_ptr<GLIDEWIRE> initWithDelegate(std::shared_ptr<GlidewireFTCDelegate> delegate);
    static std::shared_ptr<GLIDEWIRE> initForDebug(bool debug, std::shared_ptr<GlidewireFTCDelegate> delegate);
    ~GLIDEWIRE() override;
    GLIDEWIRE(const GLIDEWIRE&) = delete;
    GLIDEWIRE& operator=(const GLIDEWIRE&) = delete;

    void unInit();
    std::shared_ptr<GlidewireFTCDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<GlidewireFTCDelegate> d) { delegate_ = std::move(d); }

    // --- preparation and sending ---
    void prepareGlidewire(const GlidewireSettings& settings, const Bytes& info, const std::optional<Bytes>& key,
                          int mode, std::uint32_t identifier);
    void prepareGlidewire(const GlidewireSettings& settings, const Bytes& info, int mode);
    void prepareGlidewire(const GlidewireSettings& settings, const Bytes& info, int mode,
                          const std::optional<Bytes>& key);
    void prepareGlidewire_withFTC(const GlidewireSettings& settings, const Bytes& info, int mode);
    void prepareGlidewire_withFTC(const GlidewireSettings& settings, const Bytes& info, int mode,
                                  const std::optional<Bytes>& key);
    void prepareGlidewireV2(const Bytes& ssid, const Bytes& password, const Bytes& info);
    void prepareGlidewirePlus(const Bytes& ssid, const Bytes& password, const Bytes& info);
    void transmitSettings();
    void stopTransmitting();
    void broadcastStartConfigure();
    void multicastStartConfigure();

    // --- lifecycle handlers (the engine's observers call them on its loop) ---
    void appEnterInforground();
    void appEnterInBackground();
    void wifiStatusChanged(bool reachable);

    // --- FTC exchange ---
    bool isFTCServerStarted() const { return ftcServer_ != nullptr; }
    void closeFTCServer();
    void closeFTCClient(long tag);
    void configFTCClient(long tag, const std::optional<nlohmann::ordered_json>& configuration);
    void otaFTCClient(long tag, const Bytes& firmware);
    void closeClient(const std::shared_ptr<net::AsyncSocket>& socket);

    // --- class utilities ---
    static void encrypt(Bytes& data, const Bytes& key);  // RC4 in place
    static std::string version() { return "3.3.0"; }
    static std::string ssidForConnectedNetwork();
    static Bytes ssidDataForConnectedNetwork();
    static std::optional<std::map<std::string, std::string>> infoForConnectedNetwork();
    static std::string getIPAddress();
    static std::string getNetMask();
    static std::string getBroadcastAddress();
    static std::optional<std::string> getGatewayAddress();

    // --- properties ---
    int softAPStage() const { return softAPStage_; }
    bool softAPSending() const { return softAPSending_; }
    int mode() const { return mode_; }
    float glidewirePlusDelayPerByte() const { return plus_.glidewirePlusDelayPerByte(); }
    void setGlidewirePlusDelayPerByte(float s) { plus_.setGlidewirePlusDelayPerByte(s); }
    float glidewirePlusDelayPerBlock() const { return plus_.glidewirePlusDelayPerBlock(); }
    void setGlidewirePlusDelayPerBlock(float s) { plus_.setGlidewirePlusDelayPerBlock(s); }
    float glidewireV2DelayPerBlock() const { return v2DelayPerBlock_; }
    void setGlidewireV2DelayPerBlock(float s) { v2DelayPerBlock_ = s; }
    bool enableDebug() const { return enableDebug_; }
    void setEnableDebug(bool on) { enableDebug_ = on; }

    // --- state a caller may read ---
    std::uint32_t identifier() const { return identifier_; }
    const GlidewireSettings& settings() const { return settings_; }
    const std::vector<GlidewireV2Entry>& multicastList() const { return multicastList_; }
    const GlidewirePlusList& broadcastList() const { return plus_.broadcastList(); }
    bool multicastSending() const { return multicastSending_; }
    bool broadcastSending() const { return broadcastSending_; }
    std::size_t ftcClientCount() const { return clients_.size(); }
    std::size_t busySlots() const;
    bool isBrowsing() const { return browser_ != nullptr; }
    bool isObserving() const;
    std::uint16_t ftcServerPort() const { return ftcServer_ ? ftcServer_->localPort() : 0; }
    net::EventLoop& loop() const { return loop_; }

    // AsyncSocketDelegate
    void didAcceptNewSocket(net::AsyncSocket& listener, std::shared_ptr<net::AsyncSocket> sock) override;
    void didConnectToHost(net::AsyncSocket& sock, const std::string& host, std::uint16_t port) override;
    void didReadData(net::AsyncSocket& sock, const net::Bytes& data, long tag) override;
    void didWriteDataWithTag(net::AsyncSocket& sock, long tag) override;
    void willDisconnectWithError(net::AsyncSocket& sock, const std::optional<net::SocketError>& err) override;
    void onSocketDidDisconnect(net::AsyncSocket& sock) override;
    // NetServiceBrowserDelegate / NetServiceDelegate
    void didFindService(net::NetServiceBrowser& browser, std::shared_ptr<net::NetService> service,
                        bool moreComing) override;
    void netServiceDidResolveAddress(net::NetService& service) override;

private:
    // One FTC connection. wlanUnConfigured is the module's own TXT answer, kept with its
    // connection: with two modules found, each gets what its own record says.
    struct FTCClient {
        std::shared_ptr<net::AsyncSocket> socket;
        long tag;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        long error = 0;
        bool ftc = false;
        bool wlanUnConfigured = false;
    };

    struct Observers;
    GLIDEWIRE(bool debug, std::shared_ptr<GlidewireFTCDelegate> delegate);
    void startObserving(const std::shared_ptr<GLIDEWIRE>& self);
    void stopObserving();
    void displayDebug(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void setupFTCServer();
    void resetDiscovery();
    void startBrowse();
    void softAPStageUpdate();
    bool wifiReachable() const;
    FTCClient* clientForSocket(const net::AsyncSocket& sock);
    FTCClient* clientForTag(long tag);
    void removeClient(const net::AsyncSocket& sock);
    std::optional<long> takeSlot(bool request);
    void dropClient(FTCClient& c);
    void handleMessage(FTCClient& c, long tag);
    void scheduleCloseTimer(const std::shared_ptr<net::AsyncSocket>& sock, double seconds);
    Bytes writeConfigurationBody() const;

    net::EventLoop& loop_;
    std::shared_ptr<GlidewireFTCDelegate> delegate_;
    GlidewireSettings settings_;
    std::uint32_t identifier_ = 0;
    int mode_ = ModeBoth;
    std::vector<GlidewireV2Entry> multicastList_;
    GlidewirePlusCode plus_;
    std::uint64_t multicastPos_ = 0, broadcastPos_ = 0;
    bool multicastSending_ = false, broadcastSending_ = false, softAPSending_ = false;
    std::unique_ptr<net::AsyncUdpSocket> multicastSocket_, broadcastSocket_;
    net::EventLoop::TimerId multicastTimer_ = 0, broadcastTimer_ = 0;
    std::shared_ptr<net::AsyncSocket> ftcServer_;
    std::vector<FTCClient> clients_;
    net::EventLoop::TimerId closeTimer_ = 0;
    std::shared_ptr<net::AsyncSocket> closeTimerSocket_;
    std::array<std::unique_ptr<FTCHttpMessage>, kMessageSlots> slots_;
    std::shared_ptr<net::NetServiceBrowser> browser_;
    std::vector<std::shared_ptr<net::NetService>> services_;
    int softAPStage_ = 0;
    bool enableDebug_ = false;
    std::shared_ptr<net::ReachabilityNotifier> wifiReachability_;
    std::shared_ptr<Observers> observers_;
    float v2DelayPerBlock_ = 0.04f;
};

}  // namespace tev
