// A run: the start builds the content and the run's sockets, then three loops share the
// run: send (the codes' slots), probe (once a second, ends the run after waitTimers) and
// receive (answers). Clearing the run's flag and signalling its wake-up ends all three; the
// sockets close when the last of them lets go of the run.
#include "Brisklet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "BriskletCodes.h"
#include "dispatch/dispatch.h"
#include "provisioningError.h"

namespace tev {

namespace {
constexpr auto kSlot = std::chrono::milliseconds(kBriskletSlotMs);
constexpr auto kProbeStep = std::chrono::milliseconds(100);  // a stop ends the probe loop within this
// Must match kProbeStep: 10 steps of 100 ms make the one second between probes.
constexpr int kProbeStepsPerSecond = 10;
// The longest V30 datagram: K + 332 for a 64-byte key.
constexpr std::size_t kSmtlkV30MaxLength = 332 + 64;

// Takes dotted IPv4 text only and looks up no host names. The text "error" from localBroadCastIP
// therefore yields nothing, which leaves the broadcast addresses unset and makes send and
// sendSmartLinkFind return early.
std::optional<sockaddr_in> resolve4(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
    return a;
}

// Blocks posted here run without mu_ held, so they may start or stop the engine again; a direct
// call from startWithSSID would deadlock on that mutex.
void onMain(std::function<void()> fn) { dispatch::mainQueue()->async(std::move(fn)); }
}  // namespace

std::optional<std::string> briskletAnswerMac(const char* data, std::size_t len) {
    std::string text(data, len);
    std::vector<std::string> words;
    std::size_t pos = 0;
    for (;;) {
        std::size_t sp = text.find(' ', pos);
        words.push_back(text.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    if (words.size() < 2 || words[0] != "smart_config") return std::nullopt;
    return words[1];
}

// ------------------------------------------------------------------------- Udpproxy

std::string Udpproxy::localBroadCastIP() {
    auto v4 = net_->interfaceIPv4(net_->wifiInterface());
    return v4 ? v4->broadcastText() : std::string("error");
}

// sockfd_ carries the probes and both codes out and the answers in. When it cannot be opened, the
// send and receive methods test for that, and the run still lasts until it is stopped or times
// out.
void Udpproxy::CreateBindSocket() {
    sockfd_ = net_->openSocket(AF_INET, SOCK_DGRAM, 0);
    if (sockfd_ < 0) {
        provisioningConsole("Creating socket failed.");
        return;
    }
    int on = 1;
    // Lets the next run bind while this run's send loop finishes its pass.
    setsockopt(sockfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kBriskletPort);
    if (::bind(sockfd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        provisioningConsole("Bind error");
        return;
    }
    // Without this option the system refuses datagrams to a broadcast address, which both the
    // probes and the V30 code use.
    setsockopt(sockfd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    const std::string bcast = localBroadCastIP();
    findAdd_ = resolve4(bcast, kBriskletFindPort);
    remoteAdd_ = resolve4(bcast, kBriskletPort);

    sockMCast_ = net_->openSocket(AF_INET, SOCK_DGRAM, 0);
    if (sockMCast_ < 0) return;
    setsockopt(sockMCast_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in m{};
    m.sin_family = AF_INET;
    m.sin_port = htons(kBriskletMCastPort);
    if (::bind(sockMCast_, reinterpret_cast<sockaddr*>(&m), sizeof(m)) != 0) {
        provisioningConsole("Bind error");
        return;
    }
    unsigned char off = 0, ttl = 255;
    setsockopt(sockMCast_, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
    setsockopt(sockMCast_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    ip_mreq mreq{};
    inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(sockMCast_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
        provisioningConsole("add membership error");
}

void Udpproxy::send(const std::uint8_t* buf, std::size_t len) {
    if (!remoteAdd_ || sockfd_ < 0) return;
    if (net_->sendTo(sockfd_, buf, len, reinterpret_cast<const sockaddr*>(&*remoteAdd_), sizeof(sockaddr_in)) < 0)
        provisioningConsole("send errr");
}

void Udpproxy::sendMCast(const std::uint8_t* buf, std::size_t len, const std::string& group) {
    auto to = resolve4(group, kBriskletPort);
    if (!to || sockfd_ < 0) return;
    if (net_->sendTo(sockfd_, buf, len, reinterpret_cast<const sockaddr*>(&*to), sizeof(sockaddr_in)) < 0)
        provisioningConsole("send MCast errr");
}

void Udpproxy::sendSmartLinkFind() {
    static const char kFind[] = "smartlinkfind";
    if (!findAdd_ || sockfd_ < 0) return;
    net_->sendTo(sockfd_, kFind, sizeof(kFind) - 1, reinterpret_cast<const sockaddr*>(&*findAdd_), sizeof(sockaddr_in));
}

std::optional<BriskletDeviceInfo> Udpproxy::recv(const net::WakeFd& wake) {
    if (sockfd_ < 0) {
        // Nothing to receive on: wait for the end of the run.
        net::receiveOrWake(wake.fd(), nullptr, 0, nullptr, nullptr, wake);
        return std::nullopt;
    }
    char buf[kBriskletAnswerMax];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = net::receiveOrWake(sockfd_, buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &fromLen, wake);
    // An empty result does not mean that the run is over: a malformed answer gives the same one,
    // so the caller checks the run's flag again.
    if (n <= 0 || from.ss_family != AF_INET) return std::nullopt;
    auto mac = briskletAnswerMac(buf, static_cast<std::size_t>(n));
    if (!mac) return std::nullopt;
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, ip, sizeof(ip));
    return BriskletDeviceInfo{ip, *mac};
}

void Udpproxy::close() {
    if (sockMCast_ >= 0) ::close(sockMCast_);
    if (sockfd_ >= 0) ::close(sockfd_);
    // Cleared so that a second call, such as the destructor's after an explicit close, does not
    // close a descriptor number the process has reused meanwhile.
    sockMCast_ = sockfd_ = -1;
}

// ------------------------------------------------------------------------- Brisklet

struct Brisklet::Run {
    // Starts true and only end() changes it, to false for good; a new start makes a new Run
    // instead of reviving this one.
    std::atomic<bool> isconnnecting{true};
    std::atomic<bool> userStoping{false};
    net::WakeFd wake;
    std::shared_ptr<ProvisioningNetwork> net;
    std::unique_ptr<Udpproxy> udp;
    std::vector<std::uint8_t> cont;
    std::string pswd;
    bool withV3x = true;
    bool isConfigOneDevice = true;
    long long waitTimers = 30;
    ProcessBlock processBlock;
    SuccessBlock successBlock;
    FailBlock failBlock;
    std::mutex stopMu;
    StopBlock stopBlock;
    EndBlock endBlock;
    std::map<std::string, BriskletDeviceInfo> deviceDic;
    std::shared_ptr<std::atomic<int>> loops, pausing;

    ~Run() {
        // cont holds the key and the PSK derived from it, and pswd the key again. The loops read
        // both until they finish, so the wipe waits for the last reference to the Run.
        provisioningWipe(cont.data(), cont.size());
        provisioningWipe(pswd);
    }
    void end() {
        // The flag goes first: a receive loop woken while active() still held would go back to
        // waiting. More than one loop may call this in the same run, and a repeat leaves the flag
        // as it is.
        isconnnecting.store(false);
        wake.signal();
    }
    bool active() const { return isconnnecting.load(); }

    void connectV70();
    void doProcess();
    void recvNewModule();
};

// Sends the same slots that briskletPass lists, but paced, and able to drop the remaining pairs
// when active() turns false. For 50 bytes of content a pass is 5 + 25 + 5 = 35 slots, about 350
// ms, and a start at c = 0 returns 35.
std::uint64_t briskletSendPass(Udpproxy& udp, ProvisioningNetwork& net, const std::vector<std::uint8_t>& cont,
                               const std::string& key, bool withV3x, std::uint64_t c,
                               const std::function<bool()>& active) {
    std::uint8_t v70[kSmtlkV70PayloadCapacity];
    std::memset(v70, kSmtlkV70PayloadByte, sizeof(v70));
    std::uint8_t v30[kSmtlkV30MaxLength];
    std::memset(v30, kSmtlkV30PayloadByte, sizeof(v30));
    auto slot = [&](const std::optional<SmtlkV70Datagram>& d) {
        if (d) udp.sendMCast(v70, d->payloadLength, d->groupText());
        net.pause(kSlot);
        // The counter moves on even when the slot is silent, because the key code's timing counts
        // slots and not datagrams.
        if (auto len = smtlkV30Slot(key, c++, withV3x)) udp.send(v30, *len);
    };
    for (int n = 0; n < 5; ++n) slot(smtlkV70LeadIn());
    for (std::size_t p = 0; p < cont.size() / 2 && active(); ++p) slot(smtlkV70Data(cont, p));
    for (int n = 0; n < 5; ++n) slot(std::nullopt);
    return c;
}

void Brisklet::Run::connectV70() {
    // c carries over from pass to pass. The key code opens with 200 slots of length 76 and the
    // longest pass has 10 + 66 slots, so restarting at 0 each time would never reach the key.
    std::uint64_t c = 0;
    while (active()) c = briskletSendPass(*udp, *net, cont, pswd, withV3x, c, [this] { return active(); });
}

void Brisklet::Run::doProcess() {
    provisioningConsole("start waitting module msg ");
    // With waitTimers of zero or less the body is never entered, so the division below cannot hit
    // zero and the run ends at once.
    for (long long k = 1; k <= waitTimers; ++k) {
        if (!active()) break;
        udp->sendSmartLinkFind();
        for (int step = 0; step < kProbeStepsPerSecond && active(); ++step) net->pause(kProbeStep);
        if (!active()) break;
        provisioningConsole("waitCount=%lld", k);
        // Called directly on this loop's thread, unlike the other blocks. Integer division rounds
        // down: with 30 seconds, k = 1 reports 3, k = 15 reports 50 and k = 30 reports 100.
        if (processBlock) processBlock(static_cast<int>(100 * k / waitTimers));
    }
    end();
}

void Brisklet::Run::recvNewModule() {
    provisioningConsole("start recv");
    while (active()) {
        auto info = udp->recv(wake);
        // A module may answer repeatedly, so a MAC already in the map is skipped and its success
        // block is posted once per run. An answer that arrives after the end is dropped too.
        if (!info || !active() || deviceDic.count(info->mac) != 0) continue;
        deviceDic[info->mac] = *info;
        auto success = successBlock;
        BriskletDeviceInfo found = *info;
        onMain([success, found] {
            if (success) success(found);
        });
        if (isConfigOneDevice) {
            provisioningConsole("end config once");
            end();
            auto endCb = endBlock;
            auto dic = deviceDic;
            onMain([endCb, dic] {
                if (endCb) endCb(dic);
            });
            return;
        }
    }
    StopBlock stopCb;
    {
        std::lock_guard<std::mutex> lk(stopMu);
        stopCb = stopBlock;
    }
    const bool stopped = userStoping.load();
    const bool none = deviceDic.empty();
    auto fail = failBlock;
    auto endCb = endBlock;
    auto dic = deviceDic;
    // One closure keeps the order stop, fail, end. After a timeout with two modules found only the
    // end block runs, with both in the map; with none found, fail runs before it.
    onMain([stopped, none, stopCb, fail, endCb, dic] {
        if (stopped && stopCb) stopCb("stop connect ok", true);
        if (none && !stopped && fail) fail("smartLink fail ,no device is configed");
        if (endCb) endCb(dic);
    });
}

Brisklet::~Brisklet() {
    std::lock_guard<std::mutex> lk(mu_);
    if (run_) run_->end();
}

Brisklet& Brisklet::shareInstence() {
    // Created on first use and never deleted, so no destructor runs at exit while loops may still
    // be working.
    static Brisklet* instance = new Brisklet;
    return *instance;
}

bool Brisklet::isConnecting() const {
    auto* self = const_cast<Brisklet*>(this);
    std::lock_guard<std::mutex> lk(self->mu_);
    return run_ && run_->active();
}

void Brisklet::startWithSSID(const std::string& ssid, const std::string& key, bool withV3x,
                             ProcessBlock processBlock, SuccessBlock successBlock, FailBlock failBlock,
                             EndBlock endBlock) {
    provisioningConsole("to send...");
    std::lock_guard<std::mutex> lk(mu_);
    // Only an active run blocks a start. One that has ended but is still winding down does not, as
    // its loops keep their own Run.
    if (run_ && run_->active()) {
        if (failBlock) onMain([failBlock] { failBlock("is connecting ,please stop frist!"); });
        return;
    }
    auto run = std::make_shared<Run>();
    try {
        run->cont = briskletContent(ssid, key);
    } catch (const ProvisioningInputError&) {
        // An SSID or key the content cannot hold: nothing is sent.
        provisioningConsole("Brisklet: SSID or key too long, nothing sent");
        if (failBlock) onMain([failBlock] { failBlock("smartLink fail ,no device is configed"); });
        return;
    }
    run->pswd = key;
    run->withV3x = withV3x;
    // Settings are copied, so a setter called during a run affects only the next one.
    run->isConfigOneDevice = isConfigOneDevice_;
    run->waitTimers = waitTimers_;
    run->processBlock = std::move(processBlock);
    run->successBlock = std::move(successBlock);
    run->failBlock = std::move(failBlock);
    run->endBlock = std::move(endBlock);
    run->net = provisioningNetwork();
    run->udp = std::make_unique<Udpproxy>(run->net);
    run->udp->CreateBindSocket();
    run->loops = loops_;
    run->pausing = pausingLoops_;
    run_ = run;

    auto launch = [](std::shared_ptr<Run> r, bool pauses, void (Run::*loop)()) {
        // Counted before the loop is queued, so activeLoops() does not read zero between the
        // launch and the loop's first step.
        r->loops->fetch_add(1);
        if (pauses) r->pausing->fetch_add(1);
        dispatch::globalQueue()->async([r, pauses, loop] {
            ((*r).*loop)();
            if (pauses) r->pausing->fetch_sub(1);
            r->loops->fetch_sub(1);
        });
    };
    // The receive loop is up before the first datagram leaves.
    launch(run, false, &Run::recvNewModule);
    launch(run, true, &Run::connectV70);
    launch(run, true, &Run::doProcess);
}

void Brisklet::stopWithBlock(StopBlock stopBlock) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!run_) return;
    {
        std::lock_guard<std::mutex> g(run_->stopMu);
        run_->stopBlock = std::move(stopBlock);
    }
    // Must precede end(): the receive loop reads this flag once it sees the run inactive, and
    // would otherwise take the stop for a timeout.
    run_->userStoping.store(true);
    run_->end();
}

void Brisklet::closeWithBlock(StopBlock block) {
    std::lock_guard<std::mutex> lk(mu_);
    if (run_ && run_->active()) {
        onMain([block] {
            if (block) block("please stop connect frist", false);
        });
        return;
    }
    if (run_ && run_->udp) {
        onMain([block] {
            if (block) block("close Ok", true);
        });
    } else {
        onMain([block] {
            if (block) block("udp sock is Closed,on need Close more", false);
        });
    }
}

// ------------------------------------------------------------------------- wrapper

namespace {
std::mutex gManagerMu;
Brisklet* gManagerEngine = nullptr;
}  // namespace

Brisklet* TevBriskletManager::engine() {
    std::lock_guard<std::mutex> lk(gManagerMu);
    return gManagerEngine;
}

void TevBriskletManager::startSmartLink(const std::string& ssid, const std::string& key, int /*timeoutSeconds*/) {
    // The explicit std::string makes the captured key non-const; a plain capture of a const
    // reference would be const and could not be wiped.
    onMain([ssid, key = std::string(key)]() mutable {
        // startWithSSID refuses while a run is active, so the old one is ended first. That clears
        // its flag at once, and the new run need not wait for the old loops.
        stopSync();
        Brisklet* e;
        {
            std::lock_guard<std::mutex> lk(gManagerMu);
            if (gManagerEngine == nullptr) gManagerEngine = new Brisklet;
            e = gManagerEngine;
        }
        e->startWithSSID(ssid, key, true, [](int) {}, [](const BriskletDeviceInfo&) {}, [](const std::string&) {},
                         [](const std::map<std::string, BriskletDeviceInfo>&) {});
        provisioningWipe(key);
    });
}

void TevBriskletManager::stopSync() {
    if (Brisklet* e = engine()) e->stopWithBlock([](const std::string&, bool) {});
}

void TevBriskletManager::stop() {
    // Goes through the same queue as startSmartLink, so a stop requested after a start is carried
    // out after it, not before the run exists.
    onMain([] { stopSync(); });
}

}  // namespace tev
