#pragma once
// The HF modules' engine: SmtlkV70 and SmtlkV30 interleaved in 10 ms slots, a "smartlinkfind"
// probe once a second for 30 s, and the "smart_config" answers of modules that joined.
// Each run owns its flags, wake-up and sockets, so a run winding down never touches the next.
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/wakeableReceive.h"
#include "provisioningNetwork.h"

namespace tev {

inline constexpr std::uint16_t kBriskletFindPort = 48899;
inline constexpr std::uint16_t kBriskletMCastPort = 45999;
inline constexpr std::size_t kBriskletAnswerMax = 512;

struct BriskletDeviceInfo {
    std::string ip;
    std::string mac;
};

// "smart_config <mac> ..." split at single spaces: the MAC word, or nothing.
std::optional<std::string> briskletAnswerMac(const char* data, std::size_t len);

// The sockets of one run.
class Udpproxy {
public:
    explicit Udpproxy(std::shared_ptr<ProvisioningNetwork> net) : net_(std::move(net)) {}
    ~Udpproxy() { close(); }
    Udpproxy(const Udpproxy&) = delete;
    Udpproxy& operator=(const Udpproxy&) = delete;

    void CreateBindSocket();
    void send(const std::uint8_t* buf, std::size_t len);
    void sendMCast(const std::uint8_t* buf, std::size_t len, const std::string& group);
    void sendSmartLinkFind();
    // One answer, waiting until a datagram arrives or the wake-up is signalled.
    std::optional<BriskletDeviceInfo> recv(const net::WakeFd& wake);
    void close();
    // The Wi-Fi interface's broadcast address, or "error" when it has no IPv4 address.
    std::string localBroadCastIP();

private:
    std::shared_ptr<ProvisioningNetwork> net_;
    int sockfd_ = -1;
    int sockMCast_ = -1;
    std::optional<sockaddr_in> remoteAdd_, findAdd_;
};

// One pass of the send loop from slot counter c: five lead-in slots, the pairs while
// active() holds, five tail slots, each slot's V70 datagram, 10 ms, then its V30 datagram.
// Returns the counter after the pass.
std::uint64_t briskletSendPass(Udpproxy& udp, ProvisioningNetwork& net, const std::vector<std::uint8_t>& cont,
                               const std::string& key, bool withV3x, std::uint64_t c,
                               const std::function<bool()>& active);

class Brisklet {
public:
    using ProcessBlock = std::function<void(int)>;
    using SuccessBlock = std::function<void(const BriskletDeviceInfo&)>;
    using FailBlock = std::function<void(const std::string&)>;
    using StopBlock = std::function<void(const std::string&, bool)>;
    using EndBlock = std::function<void(const std::map<std::string, BriskletDeviceInfo>&)>;

    Brisklet() = default;
    ~Brisklet();
    static Brisklet& shareInstence();

    static std::size_t getStringLen(const std::string& text) { return text.size(); }
    void startWithSSID(const std::string& ssid, const std::string& key, bool withV3x, ProcessBlock processBlock,
                       SuccessBlock successBlock, FailBlock failBlock, EndBlock endBlock);
    void stopWithBlock(StopBlock stopBlock);
    void closeWithBlock(StopBlock block);

    bool isConfigOneDevice() const { return isConfigOneDevice_; }
    void setIsConfigOneDevice(bool on) { isConfigOneDevice_ = on; }
    long long waitTimers() const { return waitTimers_; }
    void setWaitTimers(long long s) { waitTimers_ = s; }

    bool isConnecting() const;
    // Loops of any run still alive (send, probe, receive), and those of them that pause on the
    // clock (send and probe): what a test waits on.
    int activeLoops() const { return loops_->load(); }
    int pausingLoops() const { return pausingLoops_->load(); }

    struct Run;

private:
    std::mutex mu_;
    std::shared_ptr<Run> run_;
    std::shared_ptr<std::atomic<int>> loops_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> pausingLoops_ = std::make_shared<std::atomic<int>>(0);
    bool isConfigOneDevice_ = true;
    long long waitTimers_ = 30;
};

class TevBriskletManager {
public:
    static void startSmartLink(const std::string& ssid, const std::string& key, int timeoutSeconds);
    static void stopSync();
    static void stop();
    // The wrapper's engine (made at the first start); nullptr before it.
    static Brisklet* engine();
};

}  // namespace tev
