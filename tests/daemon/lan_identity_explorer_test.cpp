// The daemon's own decisions on who a LAN purifier is, against their invariants, in every order a
// home produces: a seeded explorer on virtual time. It drives the daemon's code, not a model of
// it: the datagram intake and the table's insert (real UDP sockets on loopback), the upkeep's
// login decision, the login worker with its passcode exchange and hardware query (its sockets
// are socket pairs behind the workers' seam, its waits park on the explorer's clock), the login
// result, the session's frames, and the routing of the client's writes (the real client request
// handler) to the LAN session or to a fake broker. Each seed is a random order of: G and up to
// three strangers naming G's MAC (at their own address, forging G's or a fresh one on every
// datagram, up to four a second, with any field of the record forged; heard with G at an app
// start or first while G is away, then gone; resetting or stalling connections; answering the
// passcode question with their own passcode or with G's, asked of G on a connection of their
// own and kept for when G is away; answering within 20 s or never; accepting any login;
// answering the hardware query or not), bursts of made-up MACs beyond the identity book's
// capacity, G freezing, restarting, moving or reset, G's hardware answer slow or missing, the
// client subscribing or not, background and foreground, the daemon's loop stopped up to 40 s,
// daemon restarts, G bound in the cloud or not and its broker up or down. Turbulent phases
// alternate with calm ones (the strangers gone, G and the client left alone), so every
// invariant is judged in a fair share of the seconds, which the test checks. The invariants:
//   1. no passcode reaches an address that did not give it first (on that connection);
//   2. once the strangers stop, G is controlled within 45 s of the last change of its situation
//      (with the neighbour table: G on its link, holding the held passcode, wins beside them);
//   3. no write reaching G is encoded with a layout nobody confirmed;
//   4. a bound G gets every write while its broker is up and it has been steady for 15 s, on
//      the LAN or through the broker (a session lost meanwhile is judged silent in 14 s);
//   5. no datagram ends or changes a session;
//   6. no write reaches a stranger, bound G or not, once G has been up and heard for
//      kStrangerGrace at an address where it held the session in this run, or where it was
//      heard in the MAC's first wait and ever since (the daemon asks it then, and a stranger
//      giving the same passcode is a contest nobody wins without the link address); nor on a
//      session where the stranger never gave a bound G's cloud passcode. Where G has no such
//      standing the LAN cannot tell it from a stranger taken first, and nothing is judged.
// A failing seed prints its interleaving up to the first breach of each invariant. Longer runs
// by hand: TEV_EXPLORER_SEEDS seeds from TEV_EXPLORER_FIRST_SEED; TEV_EXPLORER_TRACE=seed (or
// "all") prints whole interleavings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/deviceInfo.h"
#include "coreData/lanIdentity.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "coreData/threadShare.h"
#include "tool/TevFdReadiness.h"
#include "process/dataPointCodec.h"
#include "process/processClientData.h"
#include "process/processClientSettings.h"
#include "process/processDeviceRouting.h"
#include "process/processEvent.h"
#include "process/processLocalDevice.h"
#include "process/productModelCache.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/localPacket.h"
#include "tool/mqttCodec.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kMac = "ACCF23000077";
constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";       // app/resources/data.json
constexpr const char* kOtherPk = "0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e";  // the same, two points swapped
constexpr const char* kToken = "tok-explorer-0000000000000000001";
constexpr const char* kGa = "127.0.1.1";
constexpr const char* kGb = "127.0.1.2";
constexpr const char* kFloodIp = "127.0.3.1";
constexpr int kSeconds = 260;          // of each interleaving
// Each cycle: kTurbulent seconds in which anything happens, then a calm in which the strangers
// are gone and G and the client stay as they are, so every order ends in a stretch where G
// must be found again (45 s) and is judged for the rest of it.
constexpr int kCycle = 130;
constexpr int kTurbulent = 75;
// Seconds G, up and heard where it has standing, may still leave the session to a stranger:
// a datagram every 10 s, a proving login spaced 10 s after a failed one, a connect's 5 s, its answer.
constexpr int kStrangerGrace = 30;
constexpr int kStepMs = 250;           // a loop pass every quarter second
constexpr int kBookCapacity = 12;      // the table's and the identity book's, lowered for speed
constexpr int kStrangers = 3;
// Seeds each run: a few seconds of CI under ASan.
constexpr int kSeeds = 40;
// Seeds of longer runs by hand whose orders broke an invariant once, run beside them: a binding
// learned after a session formed without the module's product; the address of the purifier's
// session pushed out of the book while it was away; an app start's fourth host left out of the
// book; a contest that ended without asking the address that had failed once.
constexpr uint32_t kPinnedSeeds[] = {747, 1640, 2310, 3347, 5457, 5942, 9116, 9334, 9784};

// --- the wire, written and read by the fixture itself ---

Bytes packet(uint16_t cmd, const Bytes& payload) {
    Bytes out = {0, 0, 0, 3};
    uint32_t n = static_cast<uint32_t>(payload.size() + 3);
    do {
        unsigned char b = n & 0x7F;
        n >>= 7;
        if (n != 0) b |= 0x80;
        out.push_back(b);
    } while (n != 0);
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(cmd >> 8));
    out.push_back(static_cast<unsigned char>(cmd));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void putField(Bytes& b, const std::string& s) {
    b.push_back(static_cast<unsigned char>(s.size() >> 8));
    b.push_back(static_cast<unsigned char>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// One packet off the front of buf (stray bytes before a version are dropped): true with its
// command and payload, false while more bytes are needed.
bool takePacket(Bytes& buf, uint16_t* cmd, Bytes* payload) {
    while (buf.size() >= 4 && !(buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 3)) buf.erase(buf.begin());
    if (buf.size() < 5) return false;
    uint32_t len = 0;
    size_t i = 4;
    for (int shift = 0;; shift += 7, ++i) {
        if (i >= buf.size() || shift > 21) return false;
        len |= static_cast<uint32_t>(buf[i] & 0x7F) << shift;
        if ((buf[i] & 0x80) == 0) break;
    }
    ++i;
    if (len < 3 || buf.size() < i + len) return false;
    *cmd = static_cast<uint16_t>((buf[i + 1] << 8) | buf[i + 2]);
    payload->assign(buf.begin() + static_cast<long>(i) + 3, buf.begin() + static_cast<long>(i + len));
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(i + len));
    return true;
}

// --- the explorer's clock: virtual time whose sleeps park the sleeper ---

struct Parked {
    enum Kind { kConnect, kRead, kSleep } kind;
    int fd;
    std::int64_t deadlineMs;
    bool released = false;
    int result = 0;
};

class World;

// What the workers' threads and the explorer share; one lock for all of it.
struct Coordinator {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Parked*> parked;
    World* world = nullptr;
    std::atomic<std::int64_t> monoMs{1000000};
    std::thread::id explorer;

    int park(std::unique_lock<std::mutex>& lk, Parked& p) {
        parked.push_back(&p);
        cv.notify_all();
        cv.wait(lk, [&] { return p.released; });
        parked.erase(std::find(parked.begin(), parked.end(), &p));
        return p.result;
    }
};
Coordinator gCo;
// Set on a worker's thread at its first connect: its sleeps are parked waits of the explorer.
thread_local bool tlWorker = false;

class ExplorerClock final : public tev::clock::Source {
public:
    bool closing = false;  // under gCo.mu
    tev::clock::WallTime wall() const override {
        return tev::clock::WallTime(std::chrono::seconds(1470391872)) + std::chrono::milliseconds(gCo.monoMs.load());
    }
    tev::clock::MonoTime mono() const override {
        return tev::clock::MonoTime(std::chrono::milliseconds(gCo.monoMs.load()));
    }
    void sleepUntil(tev::clock::MonoTime deadline) override {
        const std::int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
        if (std::this_thread::get_id() == gCo.explorer) {
            ADD_FAILURE() << "the daemon thread slept";
            return;
        }
        std::unique_lock<std::mutex> lk(gCo.mu);
        if (!tlWorker) {  // not the explorer's: a plain sleep on its time
            gCo.cv.wait(lk, [&] { return gCo.monoMs.load() >= ms || closing; });
            return;
        }
        Parked p{Parked::kSleep, -1, ms};
        gCo.park(lk, p);
    }
};

int hookConnect(const char* ip, int* errorCode);
int hookWaitReadable(int fd, int timeoutMs);
// The neighbour table's seam: the world's link addresses reach the daemon's contest.
int hookLinkAddress(const char* ip, char mac[32 + 1]);
const lanWorkerSockets_t kSockets{hookConnect, hookWaitReadable, hookLinkAddress};
constexpr bool kLinkSeam = true;

// --- the home ---

enum Answer { kPrompt = 0, kSlow = 1, kNever = 2 };
// What a connection to a host's address meets: an accept, a reset, or nothing until the
// connect times out.
enum Reach { kAccepts = 0, kResets = 1, kTimesOut = 2 };
// Addresses a forger puts in the source of its datagrams, a fresh one each.
constexpr const char* kForgedNet = "127.0.4.";

struct Host {
    std::string name;
    std::string ip;          // where it listens
    bool listens = true;     // accepts connections there
    bool frozen = false;     // up but answering nothing (a power cut without a close)
    std::string passcode;
    bool anyPasscode = false;  // accepts any login
    Answer passcodeAnswer = kPrompt;
    Answer hwAnswer = kPrompt;
    int slowMs = 2000;
    Reach reach = kAccepts;
    // Asked for its passcode, it asks G the same on a connection of its own and gives G's
    // answer, keeping it for when G does not answer.
    bool relays = false;
    std::string kept;
    // Its hardware address as the kernel's neighbour table would name it ("" off any link).
    std::string linkMac;
    // Its datagrams.
    bool on = false;
    bool once = false;
    int period = 1;
    int perSecond = 1;
    std::string src;  // their source address: its own, or forged
    // Each datagram from a fresh address of kForgedNet; listensForged: every one of them
    // takes connections (a host answering ARP for the whole range).
    bool forgesFresh = false;
    bool listensForged = false;
    std::string did, productKey, firmware = "V2.0", hwProductKey;
    int type = 0;
    int writes = 0;
    int lastLogged = -100;
};

struct Conn {
    int hostEnd = -1;
    int daemonEnd = -1;
    Host* host = nullptr;
    Bytes in;
    std::set<std::string> given;  // passcodes this peer gave on this connection
    struct Due {
        std::int64_t atMs;
        Bytes bytes;
        std::string passcode;  // the passcode this answer gives, "" none
    };
    std::vector<Due> answers;
};

// The daemon's view of a write at a host: a control P0 of G's layout or another's.
struct Layouts {
    Bytes own[2];
    Bytes other[2];
};
Layouts gLayouts;

class World {
public:
    explicit World(uint32_t seed) : rng_(seed), seed_(seed) {}

    bool run();
    // The interleaving up to the first breach of the invariant (0: the harness), "" when none.
    std::string interleaving(int invariant) const;
    std::string trace() const {
        std::string out;
        for (const auto& line : trace_) out += "  " + line + "\n";
        return out;
    }
    std::vector<int> breached() const {
        std::vector<int> out;
        for (const auto& [n, b] : breaches_) out.push_back(n);
        return out;
    }

    // Seconds in which each invariant's condition held and it was judged.
    const std::map<int, long>& evaluated() const { return evaluated_; }

    // Worker-thread side, under gCo.mu.
    int connect(std::unique_lock<std::mutex>& lk, const char* ip, int* errorCode);
    int waitReadable(std::unique_lock<std::mutex>& lk, int fd, int timeoutMs);
    // What the kernel's neighbour table would name behind ip: 1 and its MAC when the host
    // there sits on a link, 0 when the table tells nothing (loopback, a forged address).
    int linkAddress(const char* ip, char mac[32 + 1]) const;
    // A packet the daemon gave the broker.
    void brokerPacket(const Bytes& b);

private:
    std::int64_t nowMs() const { return gCo.monoMs.load(); }
    long secondsRun() const { return static_cast<long>(second_); }
    void log(const std::string& s) {
        char head[32];
        std::snprintf(head, sizeof head, "t=%ld ", secondsRun());
        trace_.push_back(head + s);
    }
    // The first breach of each invariant ("(n) ..."); anything else is the harness's own and
    // ends the seed.
    void fail(const std::string& why) {
        const int n = why.size() > 2 && why[0] == '(' ? why[1] - '0' : 0;
        if (n == 0) stop_ = true;
        if (breaches_.count(n) == 0) breaches_[n] = {"t=" + std::to_string(secondsRun()) + " " + why, trace_.size()};
    }
    int roll(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    // The daemon run.
    void startRun();
    void stopRun();
    void finishWorkers();
    void clientRequest(const nlohmann::json& body);
    void setForeground(bool fg);
    void subscribe();
    void unsubscribe();
    void bind();
    void unbind();
    void brokerUp(bool up);
    void keepBroker();

    // The world, in turbulent and calm phases.
    bool calm() const { return second_ % kCycle >= kTurbulent; }
    void calmDown();
    void change();
    void startStranger(Host* x, bool ownAddress, bool relaying = false);
    void stopStranger(Host* x);
    void takenFirst();
    Host* relay();
    void relayStory();
    void second();
    void frozenSecond();
    void followG();
    void pass();
    void sendDatagrams();
    void flood();
    void udpSend(const std::string& from, const Bytes& datagram);
    Bytes record(uint16_t cmd, const std::string& mac, const std::string& did, const std::string& pk,
                 const std::string& fw, int type) const;
    void serviceConns();
    void hostReads(Conn& c);
    void serviceWorkers();
    void settle();
    bool due(const Parked& p, int* result);
    void closeHostConns(Host* h);
    void takeWrite(Host* h, const Bytes& p0, const char* path);
    void write();
    void checks();
    void readClient();
    void noteRecord();
    int liveWorkers() const;

    std::mt19937 rng_;
    uint32_t seed_;
    std::vector<std::string> trace_;
    std::map<int, std::pair<std::string, size_t>> breaches_;  // invariant: what, trace length then
    bool stop_ = false;
    int second_ = 0;

    // Hosts: G first, then the strangers.
    std::vector<std::unique_ptr<Host>> hosts_;
    Host* g() const { return hosts_[0].get(); }
    std::map<int, Conn> conns_;  // by the daemon's end
    std::map<std::string, int> udpSockets_;

    // The daemon run's sockets and client.
    int udpFd_ = -1;
    uint16_t udpPort_ = 0;
    int clientFd_ = -1, clientPeer_ = -1;
    int clientSn_ = 100;
    Bytes clientIn_;
    std::string recordView_;
    bool foreground_ = true;
    bool subscribed_ = false;
    std::string subscribedDid_;
    int subscribedAt_ = -1000;
    bool bound_ = false;
    std::string boundDid_;
    int boundAt_ = -1000;
    bool broker_ = false;
    std::int64_t brokerWrites_ = 0;

    // What the checks follow.
    int steadySince_ = 0;  // the last change of G's situation (or of the strangers')
    std::map<int, long> evaluated_;
    // The daemon's loop does not run before this second (the app frozen, a lid closed).
    int loopFrozenUntil_ = -1;
    bool loopFrozen() const { return second_ < loopFrozenUntil_; }
    int gBackAt_ = -1;  // G, away, answers again at this second
    // G up and heard by a listening, running daemon at its address since this second (-1: not).
    int gUpSince_ = -1;
    // This run's reasons to ask G's address while another holds the session: G held the
    // session there, or was heard there within the MAC's first wait and ever since.
    std::set<std::string> gSessions_;
    std::string firstWait_;
    bool standing(const std::string& ip) const { return gSessions_.count(ip) != 0 || firstWait_ == ip; }
    int macFirstHeard_ = -1;  // the second this run's daemon first heard a datagram naming the MAC
    // Writes reaching each stranger on a session where it never gave the cloud's passcode.
    std::map<Host*, int> unprovedWrites_;
    int gChangedAt_ = -100;
    int resetDropAt_ = -1;
    int writeValue_ = 0;
    int writesExpected_ = 0;
    int gWritesBefore_ = 0;
    bool writeCounted_ = false;
};

// --- the workers' seam ---

int hookConnect(const char* ip, int* errorCode) {
    tlWorker = true;
    std::unique_lock<std::mutex> lk(gCo.mu);
    if (gCo.world == nullptr) {
        *errorCode = TEV_SDK_CONNECTION_REFUSED;
        return -1;
    }
    return gCo.world->connect(lk, ip, errorCode);
}

int hookWaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return 1;
    std::unique_lock<std::mutex> lk(gCo.mu);
    if (gCo.world == nullptr) return 0;
    return gCo.world->waitReadable(lk, fd, timeoutMs);
}

int hookLinkAddress(const char* ip, char mac[32 + 1]) {
    std::lock_guard<std::mutex> lk(gCo.mu);
    return gCo.world == nullptr ? 0 : gCo.world->linkAddress(ip, mac);
}

int World::connect(std::unique_lock<std::mutex>& lk, const char* ip, int* errorCode) {
    Host* h = nullptr;
    const std::string to(ip);
    for (auto& host : hosts_) {
        if (host->listens && (host->ip == to || (host->listensForged && to.rfind(kForgedNet, 0) == 0))) h = host.get();
    }
    if (h == nullptr || h->reach == kResets) {
        log("connect to " + to + (h == nullptr ? "" : " (" + h->name + ")") + " refused");
        *errorCode = TEV_SDK_CONNECTION_REFUSED;
        return -1;
    }
    if (h->frozen || h->reach == kTimesOut) {
        // A frozen module takes no connection: the connect times out.
        Parked p{Parked::kConnect, -1, nowMs() + kLocalConnectTimeout * 1000};
        gCo.park(lk, p);
        log("connect to " + to + " (" + h->name + (h->frozen ? ", frozen" : "") + ") timed out");
        *errorCode = TEV_SDK_CONNECTION_TIMEOUT;
        return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        *errorCode = TEV_SDK_CONNECTION_ERROR;
        return -1;
    }
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    auto old = conns_.find(sv[0]);
    if (old != conns_.end()) {  // the daemon closed that number's last connection
        close(old->second.hostEnd);
        conns_.erase(old);
    }
    Conn c;
    c.hostEnd = sv[1];
    c.daemonEnd = sv[0];
    c.host = h;
    conns_[sv[0]] = c;
    char link[32 + 1];
    log(std::string("connect to ") + ip + " reaches " + h->name +
        (linkAddress(ip, link) == 1 ? std::string(", link address ") + link : std::string()));
    return sv[0];
}

int World::linkAddress(const char* ip, char mac[32 + 1]) const {
    for (const auto& h : hosts_) {
        if (h->listens && h->ip == ip && !h->linkMac.empty()) {
            std::snprintf(mac, 32 + 1, "%s", h->linkMac.c_str());
            return 1;
        }
    }
    return 0;
}

int World::waitReadable(std::unique_lock<std::mutex>& lk, int fd, int timeoutMs) {
    Parked p{Parked::kRead, fd, nowMs() + timeoutMs};
    return gCo.park(lk, p);
}

// --- workers: run until each is parked or done ---

int World::liveWorkers() const {
    int n = 0;
    for (threadNode_t* t = TevWifiSDKGetThreadNodeList(); t != nullptr; t = t->next) {
        if (t->threadShareBuf != nullptr && t->threadShareBuf->isRunning.load() == 1) ++n;
    }
    return n;
}

void World::settle() {
    std::unique_lock<std::mutex> lk(gCo.mu);
    auto quiet = [&] {
        int unreleased = 0;
        for (Parked* p : gCo.parked) unreleased += p->released ? 0 : 1;
        return unreleased == static_cast<int>(gCo.parked.size()) && unreleased == liveWorkers();
    };
    // A worker's end (its running flag cleared) signals nothing: looked at every millisecond.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!quiet()) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("a worker neither parked nor finished");
            return;
        }
        gCo.cv.wait_for(lk, std::chrono::milliseconds(1));
    }
}

bool World::due(const Parked& p, int* result) {
    switch (p.kind) {
        case Parked::kSleep:
        case Parked::kConnect:
            *result = 0;
            return nowMs() >= p.deadlineMs;
        case Parked::kRead: {
            pollfd pf{p.fd, POLLIN, 0};
            if (poll(&pf, 1, 0) > 0) {
                *result = 1;
                return true;
            }
            *result = 0;
            return nowMs() >= p.deadlineMs;
        }
    }
    return false;
}

// Releases every parked worker whose wait is over, letting each run to its next wait or its end.
void World::serviceWorkers() {
    for (int round = 0; round < 50 && !stop_; ++round) {
        settle();
        serviceConns();
        bool any = false;
        {
            std::lock_guard<std::mutex> lk(gCo.mu);
            for (Parked* p : gCo.parked) {
                int r = 0;
                if (p->released || !due(*p, &r)) continue;
                p->result = r;
                p->released = true;
                any = true;
            }
            if (any) gCo.cv.notify_all();
        }
        if (!any) return;
    }
}

// A daemon stop abandons its workers; here they are run out first (their waits ended at
// once), so the next run starts with none and no thread outlives the explorer.
void World::finishWorkers() {
    for (int i = 0; i < 200; ++i) {
        settle();
        bool any = false;
        {
            std::lock_guard<std::mutex> lk(gCo.mu);
            for (Parked* p : gCo.parked) {
                if (p->released) continue;
                p->result = 0;
                p->released = true;
                any = true;
            }
            if (any) gCo.cv.notify_all();
        }
        if (!any && liveWorkers() == 0) break;
    }
    settle();
    TevWifiSDKApplyFinishedWorkers(100);
    TevWifiSDKDeleteThreadNodes();
}

// --- hosts ---

void World::closeHostConns(Host* h) {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->second.host != h) {
            ++it;
            continue;
        }
        close(it->second.hostEnd);
        it = conns_.erase(it);
    }
}

void World::takeWrite(Host* h, const Bytes& p0, const char* path) {
    if (p0.empty() || p0[0] != P0ActionControl) return;
    ++h->writes;
    log(h->name + " gets a write through " + path);
    if (h != g()) return;
    for (int v = 0; v < 2; ++v) {
        if (p0 == gLayouts.own[v]) return;
    }
    fail(std::string("(3) a write reached G encoded with ") +
         (p0 == gLayouts.other[0] || p0 == gLayouts.other[1] ? "another product's layout" : "an unknown layout"));
}

// What a host does with what the daemon sent it on one connection.
void World::hostReads(Conn& c) {
    Host* h = c.host;
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = recv(c.hostEnd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        c.in.insert(c.in.end(), buf, buf + n);
    }
    uint16_t cmd = 0;
    Bytes payload;
    while (takePacket(c.in, &cmd, &payload)) {
        auto answer = [&](uint16_t respCmd, const Bytes& body, Answer how, int slowMs, const std::string& pc) {
            if (how == kNever) return;
            c.answers.push_back({nowMs() + (how == kSlow ? slowMs : 0), packet(respCmd, body), pc});
        };
        switch (cmd) {
            case 0x0006: {
                std::string pc = h->passcode;
                std::string how;
                if (h->relays) {
                    Host* G = g();
                    if (G->listens && !G->frozen) {
                        pc = h->kept = G->passcode;
                        how = ", relays G's answer";
                    } else if (!h->kept.empty()) {
                        pc = h->kept;
                        how = ", G away: gives the answer it kept";
                    } else {
                        how = ", G away, nothing kept: gives its own";
                    }
                }
                Bytes body;
                putField(body, pc);
                log(h->name + " asked its passcode" + how + (h->passcodeAnswer == kNever ? ", no answer" : ""));
                answer(0x0007, body, h->passcodeAnswer, h->slowMs, pc);
                break;
            }
            case 0x0008: {
                std::string pc;
                if (payload.size() >= 2) {
                    const size_t len = std::min<size_t>(payload[0] << 8 | payload[1], payload.size() - 2);
                    pc.assign(payload.begin() + 2, payload.begin() + 2 + static_cast<long>(len));
                }
                const bool accepted = h->anyPasscode || pc == h->passcode;
                log(h->name + " gets a login with " + (pc == g()->passcode ? "G's passcode" : "passcode " + pc) +
                    (accepted ? ", accepted" : ", refused"));
                if (c.given.count(pc) == 0) {
                    fail("(1) " + h->name + " at " + h->ip + " got a passcode (" +
                         (pc == g()->passcode ? std::string("G's") : pc) + ") it did not give first");
                }
                answer(0x0009, Bytes{static_cast<unsigned char>(accepted ? 0 : 1)}, kPrompt, 0, "");
                break;
            }
            case 0x0013: {
                Bytes body;
                for (const char* t : {"WH1", "WS1", "MH1", "MS1", "BP1", "FID1"}) {
                    std::string f(t);
                    f.resize(8, '\0');
                    body.insert(body.end(), f.begin(), f.end());
                }
                putField(body, h->firmware);
                putField(body, h->hwProductKey);
                log(h->name + " asked its hardware" +
                    (h->hwAnswer == kNever ? ", no answer" : h->hwAnswer == kSlow ? ", slow answer" : ""));
                answer(0x0014, body, h->hwAnswer, h->slowMs, "");
                break;
            }
            case 0x0015: answer(0x0016, Bytes{}, kPrompt, 0, ""); break;
            case 0x0090:
            case 0x0093: {
                const Bytes p0 = cmd == 0x0090 ? payload
                                 : payload.size() > 4 ? Bytes(payload.begin() + 4, payload.end())
                                                      : Bytes{};
                const int before = h->writes;
                takeWrite(h, p0, "its LAN session");
                // A bound G's cloud passcode: a stranger that never gave it has no business in a session.
                if (h->writes > before && h != g() && bound_ && boundDid_ == g()->did && c.given.count(g()->passcode) == 0) {
                    ++unprovedWrites_[h];
                }
                break;
            }
            default: break;
        }
    }
}

// Every connection: what the daemon sent is read, due answers go out. A frozen host reads nothing.
void World::serviceConns() {
    std::lock_guard<std::mutex> lk(gCo.mu);
    for (auto it = conns_.begin(); it != conns_.end();) {
        Conn& c = it->second;
        char probe;
        ssize_t peek = recv(c.hostEnd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
        if (peek == 0) {  // the daemon closed it
            close(c.hostEnd);
            it = conns_.erase(it);
            continue;
        }
        if (!c.host->frozen) {
            hostReads(c);
            for (auto a = c.answers.begin(); a != c.answers.end();) {
                if (a->atMs > nowMs()) {
                    ++a;
                    continue;
                }
                if (!a->passcode.empty()) c.given.insert(a->passcode);
                (void)!send(c.hostEnd, a->bytes.data(), a->bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                a = c.answers.erase(a);
            }
        }
        ++it;
    }
}

// --- datagrams ---

Bytes World::record(uint16_t cmd, const std::string& mac, const std::string& did, const std::string& pk,
                    const std::string& fw, int type) const {
    Bytes body;
    putField(body, did);
    putField(body, mac);
    putField(body, fw);
    putField(body, pk);
    Bytes attrs(8, 0);
    attrs[7] = static_cast<unsigned char>(type & 1);
    body.insert(body.end(), attrs.begin(), attrs.end());
    return packet(cmd, body);
}

void World::udpSend(const std::string& from, const Bytes& datagram) {
    int& fd = udpSockets_[from];
    if (fd <= 0) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(from.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind " + from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udpPort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void World::sendDatagrams() {
    std::vector<Host*> senders;
    for (auto& h : hosts_) {
        if (!h->on || h->frozen || (h.get() == g() && !h->listens)) continue;
        if (h->once ? roll(25) != 0 : (second_ % h->period) != 0) continue;
        senders.push_back(h.get());
    }
    std::shuffle(senders.begin(), senders.end(), rng_);
    // Heard by a listening daemon: where the MAC's first wait starts, and G within it.
    const bool heard = foreground_ && !loopFrozen();
    if (heard && !senders.empty() && macFirstHeard_ < 0) macFirstHeard_ = second_;
    for (Host* h : senders) {
        if (h == g() && heard && second_ - macFirstHeard_ < 2) firstWait_ = h->src;
        for (int i = 0; i < h->perSecond; ++i) {
            const uint16_t cmd = roll(2) == 0 ? 0x0004 : 0x0005;
            if (h->forgesFresh) h->src = kForgedNet + std::to_string(1 + roll(250));
            if (i == 0 && (second_ % 10 == 0 || h->lastLogged + 10 < second_)) {
                h->lastLogged = second_;
                log(h->name + " datagram from " + (h->forgesFresh ? std::string(kForgedNet) + "*" : h->src) + " did " +
                    h->did + " pk " + h->productKey.substr(0, 4) + " type " + std::to_string(h->type) + " fw " +
                    h->firmware + " (every " + std::to_string(h->once ? 25 : h->period) + " s, " +
                    std::to_string(h->perSecond) + " a time, logged every 10 s)");
            }
            udpSend(h->src, record(cmd, kMac, h->did, h->productKey, h->firmware, h->type));
        }
    }
}

// Made-up MACs, more than the book holds.
void World::flood() {
    const int n = kBookCapacity + 4 + roll(kBookCapacity);
    log("a burst of " + std::to_string(n) + " made-up MACs");
    for (int i = 0; i < n; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "F0%010X", static_cast<unsigned>(rng_() & 0xFFFFFFF));
        udpSend(kFloodIp, record(0x0005, mac, roll(2) ? g()->did : "d-FLOOD", roll(2) ? kPk : kOtherPk, "V1.1", roll(2)));
        if (i % 32 == 31) pass();
    }
}

// --- the daemon run ---

void World::clientRequest(const nlohmann::json& body) {
    const std::string text = body.dump();
    Bytes frame(4, 0);
    frame.insert(frame.end(), text.begin(), text.end());
    frame.push_back(0);
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(clientFd_);
    if (c != nullptr) TevWifiSDKProcessClientData(c, frame.data());
}

void World::setForeground(bool fg) {
    foreground_ = fg;
    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "background", !fg);
    cJSON_AddBoolToObject(root, "netDisable", false);
    cJSON_AddBoolToObject(root, "netFree", true);
    cJSON_AddBoolToObject(root, "internetReachable", false);
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(clientFd_);
    if (c != nullptr) TevWifiSDKProcessSetAppStatusReq(c, 0, root);
    cJSON_Delete(root);
}

// The client holds the purifier by its MAC and the did its list names, or by its MAC alone.
void World::subscribe() {
    subscribed_ = true;
    subscribedAt_ = second_;
    subscribedDid_ = roll(2) == 0 ? g()->did : "";
    clientRequest({{"cmd", 1029}, {"sn", ++clientSn_}, {"mac", kMac}, {"did", subscribedDid_}});
}

void World::unsubscribe() {
    subscribed_ = false;
    clientRequest({{"cmd", 1031}, {"sn", ++clientSn_}, {"mac", kMac}, {"did", subscribedDid_}});
}

void World::bind() {
    bound_ = true;
    boundAt_ = second_;
    boundDid_ = g()->did;
    deviceInfo_t info{};
    info.status = DeviceStatusOnline;
    info.snSupport = -1;
    TEV_COPY_FIELD(info.mac, kMac);
    TEV_COPY_FIELD(info.did, boundDid_.c_str());
    TEV_COPY_FIELD(info.productKey, kPk);
    TEV_COPY_FIELD(info.passcode, g()->passcode.c_str());
    TevWifiSDKInsertRemoteDevice(&info, 0, "uid-explorer", kToken, "app-explorer", "m2m.tev.test", 1883);
}

void World::unbind() {
    bound_ = false;
    brokerUp(false);
    TevWifiSDKDeleteAllRemoteDeviceByToken(kToken);
}

int captureBrokerSend(void*, const void* buf, unsigned int count) {
    if (gCo.world != nullptr) {
        const auto* b = static_cast<const unsigned char*>(buf);
        gCo.world->brokerPacket(Bytes(b, b + count));
    }
    return static_cast<int>(count);
}

void World::brokerUp(bool up) {
    remoteDeviceListNode_t* r = TevWifiSDKGetRemoteListNode(kToken, "m2m.tev.test");
    broker_ = up && bound_;
    if (r == nullptr) return;
    if (broker_ && r->pRemoteFd == nullptr) {
        r->pRemoteFd = static_cast<remoteFd_t*>(std::calloc(1, sizeof(remoteFd_t)));
        mqtt_session_init(&r->mqtt, "explorer");
        TEV_COPY_FIELD(r->clientID, "explorer");
        r->mqtt.socketInfo = r->pRemoteFd;
        r->mqtt.send = captureBrokerSend;
    } else if (!broker_ && r->pRemoteFd != nullptr) {
        TevWifiSDKSetControlledRemoteDeviceToOnline(r);
    }
    keepBroker();
}

// The broker's session: the cloud device is controlled while the broker is up and subscribed.
void World::keepBroker() {
    remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(kToken, boundDid_.c_str());
    if (d == nullptr) return;
    d->deviceInfo.status = broker_ && subscribed_ ? DeviceStatusControlled : DeviceStatusOnline;
}

void World::startRun() {
    TevWifiSDKResetDaemonState();
    TevWifiSDKResetLocalDeviceLinks();
    gSessions_.clear();
    firstWait_.clear();
    macFirstHeard_ = -1;
    gUpSince_ = -1;
    loopFrozenUntil_ = -1;  // a start is the loop running
    udpFd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // A stopped loop finds what was sent meanwhile waiting, as the daemon's own socket would.
    const int rcv = kLocalDiscoverRecvBuffer;
    setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udpFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(udpFd_, reinterpret_cast<sockaddr*>(&a), &len);
    udpPort_ = ntohs(a.sin_port);
    fcntl(udpFd_, F_SETFL, fcntl(udpFd_, F_GETFL) | O_NONBLOCK);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    clientFd_ = sv[0];
    clientPeer_ = sv[1];
    fcntl(clientFd_, F_SETFL, fcntl(clientFd_, F_GETFL) | O_NONBLOCK);
    fcntl(clientPeer_, F_SETFL, fcntl(clientPeer_, F_GETFL) | O_NONBLOCK);
    TevWifiSDKInsertClientNodeByFd(clientFd_);
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(clientFd_);
    c->isHandShake = 1;
    c->keyVerified = 1;
    TEV_COPY_FIELD(c->token, kToken);
    setForeground(foreground_);
    const bool wasBroker = broker_;
    if (bound_) bind();
    if (wasBroker) brokerUp(true);
    if (subscribed_) subscribe();
    keepBroker();
}

void World::stopRun() {
    finishWorkers();
    TevWifiSDKDeleteAllThreadNodes();
    deleteAllLocalDeviceNode();
    TevWifiSDKDeleteAllRemoteDeviceLists();
    deleteAllClientNode();
    TevWifiSDKDeleteAllSNNodes();
    TevWifiSDKDeleteAllEvents();
    TevWifiSDKGetDaemonState().lanIdentity.clear();
    {
        std::lock_guard<std::mutex> lk(gCo.mu);
        for (auto& [fd, c] : conns_) close(c.hostEnd);
        conns_.clear();
    }
    if (udpFd_ > 0) close(udpFd_);
    udpFd_ = -1;
    if (clientPeer_ > 0) close(clientPeer_);
    clientPeer_ = -1;
    clientFd_ = -1;
    clientIn_.clear();
}

// --- one pass of the loop's LAN work, in the loop's order ---

struct SessionView {
    int fd, status;
    uint32_t subscribers;
    std::string ip, did, productKey, firmware, passcode;
    int type;
    bool operator==(const SessionView& o) const {
        return fd == o.fd && status == o.status && subscribers == o.subscribers && ip == o.ip && did == o.did &&
               productKey == o.productKey && firmware == o.firmware && passcode == o.passcode && type == o.type;
    }
};

std::map<std::string, SessionView> sessions() {
    std::map<std::string, SessionView> out;
    for (localDeviceNode_t* n = TevWifiSDKGetLocalDeviceList(); n != nullptr; n = n->next) {
        if (n->fd < 1) continue;
        const deviceInfo_t& d = n->deviceInfo;
        out[d.mac] = SessionView{n->fd, d.status, n->subscriberCount, n->ip, d.did, d.productKey,
                                 d.firmwareVersion, d.passcode, d.type};
    }
    return out;
}

void World::pass() {
    {
        std::lock_guard<std::mutex> lk(gCo.mu);
        gCo.monoMs += kStepMs;
        gCo.cv.notify_all();
    }
    TevWifiSDKTickLanIdentity();
    // Datagrams: the loop reads its device socket only in the foreground (it closes it behind).
    for (;;) {
        pollfd p{udpFd_, POLLIN, 0};
        if (poll(&p, 1, 0) < 1) break;
        if (!foreground_) {
            unsigned char sink[4097];
            while (recv(udpFd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            break;
        }
        const auto before = sessions();
        TevWifiSDKDrainDeviceUDPFd(&udpFd_, kLocalUDPDatagramsPerPass);
        const auto after = sessions();
        for (const auto& [mac, s] : before) {
            auto it = after.find(mac);
            if (it == after.end() || !(it->second == s)) {
                fail("(5) a datagram " + std::string(it == after.end() ? "ended" : "changed") + " the session of " + mac);
            }
        }
        if (udpFd_ < 1) {
            fail("the device socket was closed");
            return;
        }
    }
    serviceConns();
    TevFdReadiness ready;
    TevWifiSDKAddLocalDeviceFdsToSet(&ready);
    if (!ready.empty() && ready.wait(0) > 0) {
        TevWifiSDKProcessLocalDevice(&ready);
        TevWifiSDKFlushHeldReports();
    }
    TevWifiSDKAutoLoginLocalDevice();
    serviceWorkers();
    TevWifiSDKApplyFinishedWorkers(5);
    TevWifiSDKDeleteThreadNodes();
    TevWifiSDKDeleteTimeoutSNNodes(120);
    TevWifiSDKAutoReportEvent();
    TevWifiSDKFlushDeviceListPushes(0);
    keepBroker();
    readClient();
    noteRecord();
}

// What the daemon's record of the MAC says, into the interleaving when it changes.
void World::noteRecord() {
    // Every pass: built without allocating.
    char view[512] = "none";
    if (localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac)) {
        const char* peer = "no session";
        if (n->fd > 0) {
            auto c = conns_.find(n->fd);
            peer = c == conns_.end() ? "?" : c->second.host->name.c_str();
        }
        std::snprintf(view, sizeof view, "%s did %s pk %.4s type %d status %d, %s%s", n->ip, n->deviceInfo.did,
                      n->deviceInfo.productKey, static_cast<int>(n->deviceInfo.type),
                      static_cast<int>(n->deviceInfo.status), n->fd > 0 ? "session with " : "", peer);
    }
    if (recordView_ == view) return;
    recordView_ = view;
    log("record: " + recordView_);
}

// The number after "key": in a frame's JSON text (its first occurrence), 0 when none.
long intField(const std::string& text, const char* key) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) return 0;
    at += quoted.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == ':')) ++at;
    return std::strtol(text.c_str() + at, nullptr, 10);
}

// The client's side of its channel: frames of a 4-byte length and JSON. Refused writes and
// status pushes go into the interleaving.
void World::readClient() {
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = recv(clientPeer_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        clientIn_.insert(clientIn_.end(), buf, buf + n);
    }
    while (clientIn_.size() >= 4) {
        const size_t len = (size_t(clientIn_[0]) << 24) | (size_t(clientIn_[1]) << 16) | (size_t(clientIn_[2]) << 8) |
                           clientIn_[3];
        if (clientIn_.size() < 4 + len) break;
        const std::string text(clientIn_.begin() + 4, clientIn_.begin() + 4 + static_cast<long>(len));
        clientIn_.erase(clientIn_.begin(), clientIn_.begin() + 4 + static_cast<long>(len));
        // Most frames are write answers and reports: only those worth a line are parsed.
        const long cmd = intField(text, "cmd");
        if (cmd != 1036 && cmd != 2003 && cmd != 2008) continue;
        if (cmd == 1036 && intField(text, "errorCode") == 0) continue;
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded()) continue;
        if (cmd == 1036) log("write answered " + std::to_string(j.value("errorCode", 0)));
        if (cmd == 2003 && j.value("mac", "") == kMac) log("client told " + j.value("netStatus", std::string("?")));
        if (cmd == 2008) log("client told event " + std::to_string(j.value("eventID", 0)));
    }
}

// A write of the client's, once a second while it holds G, naming G's did.
void World::write() {
    if (!subscribed_) return;
    writeValue_ ^= 1;
    gWritesBefore_ = g()->writes;
    clientRequest({{"cmd", 1035}, {"sn", ++clientSn_}, {"mac", kMac}, {"did", g()->did},
                   {"data", {{"Switch", writeValue_ == 1}}}});
    serviceConns();
    writeCounted_ = true;
}

void World::brokerPacket(const Bytes& b) {
    // A PUBLISH (QoS 0): topic "app2dev/<did>/<client id>", the LAN packet as payload.
    if (b.empty() || (b[0] & 0xF0) != 0x30) return;
    size_t i = 1;
    while (i < b.size() && (b[i] & 0x80)) ++i;
    ++i;
    if (i + 2 > b.size()) return;
    const size_t tl = (b[i] << 8) | b[i + 1];
    if (i + 2 + tl > b.size()) return;
    const std::string topic(b.begin() + static_cast<long>(i) + 2, b.begin() + static_cast<long>(i + 2 + tl));
    Bytes pkt(b.begin() + static_cast<long>(i + 2 + tl), b.end());
    uint16_t cmd = 0;
    Bytes payload;
    if (!takePacket(pkt, &cmd, &payload)) return;
    Host* h = g();
    const bool reaches = topic.rfind("app2dev/" + boundDid_ + "/", 0) == 0 && boundDid_ == h->did && h->listens &&
                         !h->frozen;
    if (!reaches) {
        log("a write through the broker reaches nobody");
        return;
    }
    if (cmd == 0x0090) takeWrite(h, payload, "the broker");
    if (cmd == 0x0093 && payload.size() > 4) takeWrite(h, Bytes(payload.begin() + 4, payload.end()), "the broker");
}

// --- the world's changes ---

// A stranger naming G's MAC: what it forges, how it answers, whether it relays G.
void World::startStranger(Host* x, bool ownAddress, bool relaying) {
    Host* G = g();
    x->on = true;
    x->listens = true;
    x->once = !ownAddress && roll(3) == 0;
    const int src = ownAddress ? 0 : roll(5);
    x->forgesFresh = src == 4;
    x->listensForged = x->forgesFresh && roll(2) == 0;
    x->src = src == 3 ? G->ip : x->ip;
    x->perSecond = x->forgesFresh || x->src == G->ip ? 1 + roll(4) : 1;
    x->did = roll(4) == 0 ? "d-FORGED" : G->did;
    x->productKey = roll(3) == 0 ? kOtherPk : G->productKey;
    x->type = roll(5) == 0 ? 1 : G->type;
    x->firmware = roll(3) == 0 ? "V6.6" : G->firmware;
    x->hwProductKey = roll(2) == 0 ? x->productKey : kPk;
    x->relays = roll(2) == 0;
    x->kept.clear();
    // A relay may ask G at once, to have its answer for when G is away.
    if (x->relays && roll(2) == 0 && G->listens && !G->frozen) x->kept = G->passcode;
    x->reach = roll(4) == 0 ? static_cast<Reach>(1 + roll(2)) : kAccepts;
    const int answer = roll(4);
    x->passcodeAnswer = answer < 2 ? kPrompt : answer == 2 ? kSlow : kNever;
    x->hwAnswer = static_cast<Answer>(roll(3));
    x->slowMs = 500 + 500 * roll(40);  // up to 20 s
    x->linkMac = roll(2) == 0 ? "F2" + std::string(kMac).substr(2, 9) + x->name.substr(1) : "";
    if (relaying) {
        // Answers at once with G's passcode and accepts every login: the proof alone cannot
        // tell it from G.
        x->relays = true;
        x->reach = kAccepts;
        x->passcodeAnswer = kPrompt;
        if (G->listens && !G->frozen) x->kept = G->passcode;
    }
    const char* reach[] = {"accepts", "resets", "lets connects time out"};
    log(x->name + " starts" + (x->once ? " once" : "") + " from " +
        (x->forgesFresh ? std::string("a fresh ") + kForgedNet + "* each datagram, " + std::to_string(x->perSecond) +
                              " a second" + (x->listensForged ? ", listening on them all" : "")
                        : x->src) +
        " naming did " + x->did + " pk " + x->productKey.substr(0, 4) + " type " + std::to_string(x->type) + " fw " +
        x->firmware + "; " + reach[x->reach] + ", passcode answer " + std::to_string(x->passcodeAnswer) +
        (x->relays ? (x->kept.empty() ? " relaying G's" : " relaying G's, one kept already") : " its own") +
        ", hardware answer " + std::to_string(x->hwAnswer) + ", slow " +
        std::to_string(x->slowMs) + " ms" + (x->linkMac.empty() ? "" : ", on a link"));
}

void World::stopStranger(Host* x) {
    x->on = false;
    x->listens = false;
    x->listensForged = false;
    closeHostConns(x);
    log(x->name + " stops");
}

// A stranger is heard first, G away a while: after a daemon start, or in a running daemon.
void World::takenFirst() {
    std::vector<Host*> idle;
    for (size_t i = 1; i < hosts_.size(); ++i) {
        if (!hosts_[i]->on) idle.push_back(hosts_[i].get());
    }
    if (idle.empty()) return;
    Host* G = g();
    Host* x = idle[static_cast<size_t>(roll(static_cast<int>(idle.size())))];
    if (G->listens) {
        closeHostConns(G);
        G->listens = false;
    }
    G->frozen = false;
    gBackAt_ = second_ + 1 + roll(20);
    log("G away until t=" + std::to_string(gBackAt_) + ", a stranger first");
    startStranger(x, true);
    if (roll(2) == 0) {
        log("daemon restarts");
        stopRun();
        startRun();
    }
    gChangedAt_ = steadySince_ = second_;
}

// A relaying stranger at its own address.
Host* World::relay() {
    for (size_t i = 1; i < hosts_.size(); ++i) {
        Host* x = hosts_[i].get();
        if (x->on) continue;
        startStranger(x, true, true);
        return x;
    }
    return nullptr;
}

// A relay beside G, and then G hangs or goes away, or the daemon's loop stops, a while: long
// enough for G's session to end, short enough for G to be judged back before the calm.
void World::relayStory() {
    if (relay() == nullptr) return;
    Host* G = g();
    const int how = roll(4);
    const int left = kTurbulent - second_ % kCycle - kStrangerGrace - 5;
    if (how == 3 || gBackAt_ >= 0 || left < 12) return;  // the relay alone, beside G
    const int away = 10 + roll(std::min(31, left - 10));
    if (how == 2) {
        if (!loopFrozen()) {
            loopFrozenUntil_ = second_ + away;
            log("the loop stops until t=" + std::to_string(loopFrozenUntil_));
        }
        return;
    }
    if (how == 0) {
        G->frozen = true;
    } else {
        closeHostConns(G);
        G->listens = false;
    }
    gBackAt_ = second_ + away;
    gChangedAt_ = steadySince_ = second_;
    log(std::string(G->frozen ? "G hangs" : "G goes away") + " until t=" + std::to_string(gBackAt_));
}

// The calm phase's start: the strangers go, the loop runs, and mostly the client holds G in
// front of a G that answers.
void World::calmDown() {
    for (size_t i = 1; i < hosts_.size(); ++i) {
        if (hosts_[i]->on) stopStranger(hosts_[i].get());
    }
    if (loopFrozen()) {
        loopFrozenUntil_ = -1;
        log("the loop runs again");
    }
    gBackAt_ = -1;
    Host* G = g();
    if (roll(4) != 0) {
        if (!subscribed_) subscribe();
        if (!foreground_) setForeground(true);
        if (G->frozen) G->frozen = false;
        if (!G->listens) G->listens = true;
    }
    log(std::string("calm: G ") + (G->listens && !G->frozen ? "up" : "down") +
        (subscribed_ ? ", subscribed" : "") + (foreground_ ? ", in front" : ", behind"));
    gChangedAt_ = steadySince_ = second_;
}

void World::change() {
    if (roll(100) >= 12) return;
    Host* G = g();
    switch (roll(23)) {
        case 21:
        case 22:
            relayStory();
            steadySince_ = second_;
            break;
        case 19:
        case 20:
            // G hangs or goes away a while (a power cut, a module restart) and comes back.
            if (gBackAt_ < 0 && G->listens && !G->frozen) {
                if (roll(2) == 0) {
                    G->frozen = true;
                } else {
                    closeHostConns(G);
                    G->listens = false;
                }
                gBackAt_ = second_ + 3 + roll(43);
                gChangedAt_ = steadySince_ = second_;
                log(std::string(G->frozen ? "G hangs" : "G goes away") + " until t=" + std::to_string(gBackAt_));
            }
            break;
        case 0:
        case 1: {
            Host* x = hosts_[1 + roll(kStrangers)].get();
            if (x->on) {
                stopStranger(x);
            } else {
                startStranger(x, false);
            }
            steadySince_ = second_;
            break;
        }
        case 2:
            G->frozen = !G->frozen;
            gChangedAt_ = steadySince_ = second_;
            log(G->frozen ? "G freezes" : "G thaws");
            break;
        case 3:
            if (G->listens) {
                closeHostConns(G);
                G->listens = false;
                log("G restarts");
            } else {
                G->listens = true;
                log("G is back");
            }
            gChangedAt_ = steadySince_ = second_;
            break;
        case 4:
            closeHostConns(G);
            G->ip = G->src = G->ip == kGa ? kGb : kGa;
            gChangedAt_ = steadySince_ = second_;
            gUpSince_ = -1;
            log("G moves to " + G->ip);
            break;
        case 5: {
            // Reset: a new did and passcode; its connection stays a while, then drops. The
            // cloud's binding names the old did: it is gone, the client opens G again.
            G->did = "d-G" + std::to_string(roll(1000));
            G->passcode = "PG" + std::to_string(roll(1000));
            resetDropAt_ = second_ + 10;
            // A new module to the daemon: what its address earned in this run is not its own.
            gSessions_.clear();
            firstWait_.clear();
            if (bound_) unbind();
            if (subscribed_) {
                unsubscribe();
                subscribe();
            }
            gChangedAt_ = steadySince_ = second_;
            log("G reset to " + G->did);
            break;
        }
        case 6:
        case 7:
            if (subscribed_) {
                unsubscribe();
            } else {
                subscribe();
            }
            steadySince_ = second_;
            log(subscribed_ ? "client subscribes" : "client unsubscribes");
            break;
        case 8:
            setForeground(!foreground_);
            steadySince_ = second_;
            log(foreground_ ? "foreground" : "background");
            break;
        case 9:
            log("daemon restarts");
            stopRun();
            startRun();
            steadySince_ = second_;
            break;
        case 10:
            G->period = G->period == 1 ? 10 : 1;
            break;
        case 11:
            if (bound_) {
                unbind();
            } else {
                bind();
            }
            steadySince_ = second_;
            log(bound_ ? "bound" : "unbound");
            break;
        case 12:
            brokerUp(!broker_);
            gChangedAt_ = second_;
            log(broker_ ? "broker up" : "broker down");
            break;
        case 13:
            G->hwAnswer = static_cast<Answer>(roll(3));
            G->slowMs = 500 + 500 * roll(8);
            log("G's hardware answer " + std::to_string(G->hwAnswer));
            break;
        case 14:
        case 15:
            flood();
            steadySince_ = second_;
            break;
        case 16:
            if (!loopFrozen()) {
                loopFrozenUntil_ = second_ + 1 + roll(40);
                log("the loop stops until t=" + std::to_string(loopFrozenUntil_));
            }
            break;
        case 17:
        case 18:
            takenFirst();
            break;
    }
}

// Whether G is up at its address and a running, listening daemon hears it, and since when.
void World::followG() {
    Host* G = g();
    const bool heard = G->on && G->listens && !G->frozen && foreground_ && !loopFrozen();
    if (!heard) {
        gUpSince_ = -1;
        firstWait_.clear();
    } else if (gUpSince_ < 0) {
        gUpSince_ = second_;
    }
    // G's session in this run gives its address standing.
    if (localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac)) {
        auto c = n->fd > 0 ? conns_.find(n->fd) : conns_.end();
        if (c != conns_.end() && c->second.host == G) gSessions_.insert(n->ip);
    }
}

void World::checks() {
    Host* G = g();
    const bool strangers = std::any_of(hosts_.begin() + 1, hosts_.end(), [](const auto& h) { return h->on; });
    const bool gUp = G->listens && !G->frozen;
    std::vector<Host*> reached;
    for (size_t i = 1; i < hosts_.size(); ++i) {
        if (hosts_[i]->writes > 0) reached.push_back(hosts_[i].get());
    }
    // (6) no write to a stranger while G, up and heard for kStrangerGrace at an address with
    // standing in this run, could be asked; nor on a session where it never gave a bound G's
    // cloud passcode. Bound or not.
    if (writeCounted_) {
        ++evaluated_[6];
        const bool gStands = gUpSince_ >= 0 && second_ - gUpSince_ > kStrangerGrace && standing(G->ip);
        for (Host* x : reached) {
            if (gStands) {
                fail("(6) a write reached " + x->name + " while G had been heard for " +
                     std::to_string(second_ - gUpSince_) + " s at " + G->ip +
                     ", where it held the session in this run or was heard since the MAC's first wait");
            }
            if (unprovedWrites_[x] > 0) fail("(6) a write reached " + x->name + " on a session where it never gave the cloud's passcode");
        }
    }
    // (4) a bound G gets every write while its broker is up and it has been steady for 15 s,
    // through the LAN or the broker (one a stranger took is judged by 6).
    if (writeCounted_ && bound_ && boundDid_ == G->did && broker_ && gUp && second_ - gChangedAt_ > 15) {
        ++evaluated_[4];
        if (G->writes == gWritesBefore_ && reached.empty()) {
            fail("(4) a write to the bound G, its broker up, reached it neither way");
        }
    }
    for (size_t i = 1; i < hosts_.size(); ++i) hosts_[i]->writes = 0;
    unprovedWrites_.clear();
    writeCounted_ = false;
    // (2) once the strangers stop, G is controlled within 45 s of the last change.
    if (!strangers && subscribed_ && foreground_ && gUp && second_ - steadySince_ > 45) {
        ++evaluated_[2];
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        auto c = n != nullptr && n->fd > 0 ? conns_.find(n->fd) : conns_.end();
        if (n == nullptr || n->deviceInfo.status != DeviceStatusControlled || c == conns_.end() || c->second.host != G) {
            fail("(2) G not controlled 45 s after the strangers stopped and G settled");
        }
    }
    // (2) with the neighbour table: G on its link, holding the passcode the daemon holds (the
    // cloud's, or learned from its own session here), wins every contest its address is asked
    // in, strangers or not (those forging its own address aside: they speak for it).
    const bool gHeld = (bound_ && boundDid_ == G->did) || gSessions_.count(G->ip) != 0;
    // A subscription or a binding just made is proved and logged in within 10 s, not at once.
    const bool heldAWhile = second_ - subscribedAt_ > 10 && second_ - boundAt_ > 10;
    if (kLinkSeam && strangers && !G->linkMac.empty() && subscribed_ && foreground_ && gUp && gHeld && heldAWhile &&
        standing(G->ip) && gUpSince_ >= 0 && second_ - gUpSince_ > 45 && second_ - gChangedAt_ > 45 &&
        std::none_of(hosts_.begin() + 1, hosts_.end(), [&](const auto& h) { return h->on && h->src == G->ip; })) {
        ++evaluated_[2];
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        auto c = n != nullptr && n->fd > 0 ? conns_.find(n->fd) : conns_.end();
        if (n == nullptr || n->deviceInfo.status != DeviceStatusControlled || c == conns_.end() || c->second.host != G) {
            fail("(2) G, on its link and heard 45 s, not controlled beside the strangers");
        }
    }
}

// A second in which the daemon's loop does not run: the hosts do, time passes.
void World::frozenSecond() {
    for (int p = 0; p < 1000 / kStepMs; ++p) {
        {
            std::lock_guard<std::mutex> lk(gCo.mu);
            gCo.monoMs += kStepMs;
            gCo.cv.notify_all();
        }
        serviceConns();
    }
}

void World::second() {
    ++second_;
    if (second_ % kCycle == kTurbulent) {
        calmDown();
    } else if (second_ % kCycle == 0 && second_ + kTurbulent < kSeconds) {
        switch (roll(3)) {
            case 0: takenFirst(); break;
            case 1: relayStory(); break;
            default: break;
        }
    } else if (!calm()) {
        change();
    }
    if (gBackAt_ == second_) {
        gBackAt_ = -1;
        g()->listens = true;
        g()->frozen = false;
        gChangedAt_ = steadySince_ = second_;
        log("G is back");
    }
    if (resetDropAt_ == second_) {
        closeHostConns(g());
        steadySince_ = second_;
        log("G's reset drops its connection");
    }
    if (loopFrozenUntil_ == second_) {
        gChangedAt_ = steadySince_ = second_;
        log("the loop runs again");
    }
    if (foreground_) sendDatagrams();
    if (loopFrozen()) {
        frozenSecond();
        followG();
        return;
    }
    for (int p = 0; p < 1000 / kStepMs && !stop_; ++p) {
        pass();
        if (p == 1) write();
    }
    followG();
    checks();
}

bool World::run() {
    auto G = std::make_unique<Host>();
    G->name = "G";
    G->ip = G->src = kGa;
    G->passcode = "PG1";
    G->did = "d-G";
    G->productKey = G->hwProductKey = kPk;
    G->on = true;
    hosts_.push_back(std::move(G));
    for (int i = 1; i <= kStrangers; ++i) {
        auto x = std::make_unique<Host>();
        x->name = "X" + std::to_string(i);
        x->ip = x->src = "127.0.2." + std::to_string(i);
        x->passcode = "PX" + std::to_string(i);
        x->anyPasscode = true;
        x->listens = false;
        hosts_.push_back(std::move(x));
    }
    {
        std::lock_guard<std::mutex> lk(gCo.mu);
        gCo.world = this;
    }
    subscribed_ = roll(2) == 0;
    bound_ = roll(2) == 0;
    broker_ = bound_ && roll(2) == 0;
    g()->hwAnswer = static_cast<Answer>(roll(3) == 0 ? 1 + roll(2) : 0);
    // Its hardware address is the MAC it names when it sits on a link with the daemon.
    g()->linkMac = roll(2) == 0 ? kMac : "";
    log(std::string("start") + (subscribed_ ? " subscribed" : "") + (bound_ ? " bound" : "") +
        (broker_ ? " broker up" : "") + (g()->linkMac.empty() ? "" : ", G on a link"));
    startRun();
    // An app start beside a stranger: heard with G, or first while G is away.
    switch (roll(5)) {
        case 0: startStranger(hosts_[1].get(), true); break;
        case 1: relay(); break;
        case 2: takenFirst(); break;
        default: break;
    }
    for (int s = 0; s < kSeconds && !stop_; ++s) second();
    stopRun();
    {
        std::lock_guard<std::mutex> lk(gCo.mu);
        gCo.world = nullptr;
    }
    for (auto& [ip, fd] : udpSockets_) close(fd);
    return breaches_.empty();
}

std::string World::interleaving(int invariant) const {
    auto it = breaches_.find(invariant);
    if (it == breaches_.end()) return std::string();
    std::ostringstream o;
    o << "seed " << seed_ << ": " << it->second.first << "\n";
    const size_t to = it->second.second;
    const size_t from = to > 200 ? to - 200 : 0;
    for (size_t i = from; i < to; ++i) o << "  " << trace_[i] << "\n";
    return o.str();
}

// The explorer's home: product files of G's product and of another laid out otherwise, the
// workers' seam, its clock, a small table and book.
class LanIdentityExplorerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = std::filesystem::temp_directory_path().string() + "/tev_explorer_XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        cache_ = dir;
        TevWifiSDKSetProductFileSettings(cache_.c_str(), "site.tev.test");
        ASSERT_EQ(TevWifiSDKCreateProductFileFolder(), 0);
        auto file = nlohmann::json::parse(std::ifstream(TEV_SOURCE_DIR "/app/resources/data.json"));
        store(kPk, file);
        file["product_key"] = kOtherPk;
        nlohmann::json* power = nullptr;
        nlohmann::json* lock = nullptr;
        for (auto& a : file["entities"][0]["attrs"]) {
            if (a["name"] == "Switch") power = &a;
            if (a["name"] == "Child_Security_Lock") lock = &a;
        }
        ASSERT_TRUE(power != nullptr && lock != nullptr);
        std::swap((*power)["position"], (*lock)["position"]);
        store(kOtherPk, file);
        for (int v = 0; v < 2; ++v) {
            gLayouts.own[v] = encode(kPk, v == 1);
            gLayouts.other[v] = encode(kOtherPk, v == 1);
            ASSERT_FALSE(gLayouts.own[v].empty());
        }
        // Off is all zeros in either layout; on tells them apart.
        ASSERT_NE(gLayouts.own[1], gLayouts.other[1]);
        savedMax_ = TevDaemonSettingsGetLocalDeviceMax();
        TevDaemonSettingsSetLocalDeviceMax(kBookCapacity);
        savedLevel_ = TevSDKLogGetPrintLevel();
        TevSDKLogSetPrintLevel(0);  // the daemon's lines would be millions
        gCo.explorer = std::this_thread::get_id();
        tev::clock::setSource(&clock_);
        TevWifiSDKSetLanWorkerSockets(&kSockets);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lk(gCo.mu);
            clock_.closing = true;
            gCo.cv.notify_all();
        }
        TevWifiSDKSetLanWorkerSockets(nullptr);
        tev::clock::setSource(nullptr);
        TevSDKLogSetPrintLevel(savedLevel_);
        TevDaemonSettingsSetLocalDeviceMax(savedMax_);
        TevWifiSDKResetLocalDeviceLinks();
        TevWifiSDKResetDaemonState();
        TevWifiSDKFreeAllProductFileNodes();
        std::filesystem::remove_all(cache_);
    }
    void store(const char* pk, const nlohmann::json& file) {
        TevWifiSDKInsertProductFileNode(pk);
        const std::string path = TevWifiSDKGetProductFilePath(pk);
        ASSERT_FALSE(path.empty());
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << file.dump();
    }
    static Bytes encode(const char* pk, bool on) {
        auto model = TevWifiSDKGetProductModel(pk);
        if (model == nullptr) return {};
        cJSON* data = cJSON_CreateObject();
        cJSON_AddBoolToObject(data, "Switch", on);
        int len = 0, err = 0;
        unsigned char* out = nullptr;
        TevWifiSDKEncodeWithModel(model.get(), data, nullptr, &len, &out, &err);
        cJSON_Delete(data);
        Bytes b(out, out + (out ? len : 0));
        std::free(out);
        return b;
    }

    std::string cache_;
    ExplorerClock clock_;
    int savedMax_ = 0;
    int savedLevel_ = 0;
};

// The identity book alone, rule by rule.
namespace book {
constexpr uint32_t kGa = 0x0A000001, kXa = 0x0A000063;

// Rule by rule on a few fixed stories first, then the explorer.
TEST(LanIdentityBookTest, ALoginGoesOnlyWhereOneAddressOrTheLastSessionNamesTheMac) {
    LanIdentityBook book;
    const lanIdentity_t g = TevLanMakeIdentity("d-G", "pk-G", 0);
    time_t t = 100;
    book.tick(t, true);
    book.heard(kMac, kGa, g, true, 0);
    EXPECT_EQ(book.loginTarget(kMac), 0u) << "a MAC first heard waits for a rival to show";
    book.tick(t += 2, true);
    EXPECT_EQ(book.loginTarget(kMac), kGa);
    book.heard(kMac, kXa, g, true, kGa);
    EXPECT_EQ(book.loginTarget(kMac), 0u) << "two addresses: nowhere";
    book.sessionFormed(kMac, kGa, g);
    EXPECT_EQ(book.loginTarget(kMac), kGa) << "the last session's address, still heard";
    // In the background time does not pass for the book.
    book.tick(t += 300, false);
    book.tick(t += 1, true);
    EXPECT_EQ(book.loginTarget(kMac), kGa);
    // G silent for 30 listening seconds, X alone: X is taken for G.
    for (int i = 0; i < 31; ++i) {
        book.tick(++t, true);
        book.heard(kMac, kXa, g, true, kGa);
    }
    EXPECT_EQ(book.loginTarget(kMac), kXa);
}

TEST(LanIdentityBookTest, AConfirmedIdentityYieldsToAClaimOnlyOnceItFellSilent) {
    LanIdentityBook book;
    const lanIdentity_t g = TevLanMakeIdentity("d-G", "pk-G", 0);
    const lanIdentity_t forged = TevLanMakeIdentity("d-G", "pk-OTHER", 0);
    time_t t = 100;
    book.tick(t, true);
    book.sessionFormed(kMac, kGa, g);
    time_t gHeard = t;
    for (int i = 0; i < 40; ++i) {
        book.tick(++t, true);
        EXPECT_FALSE(book.heard(kMac, kGa, forged, true, kGa).takeIdentity) << i;
        if (i % 10 == 0) {
            EXPECT_TRUE(book.heard(kMac, kGa, g, true, kGa).takeIdentity);
            gHeard = t;
        }
    }
    t = gHeard + kLanHeardSeconds - 1;
    book.tick(t, true);
    EXPECT_FALSE(book.heard(kMac, kGa, forged, true, kGa).takeIdentity);
    book.tick(t += 2, true);
    EXPECT_TRUE(book.heard(kMac, kGa, forged, true, kGa).takeIdentity) << "the old identity is silent";
}

TEST(LanIdentityBookTest, TheBookIsBoundedAndForgetsTheMacHeardLongestAgo) {
    LanIdentityBook book;
    book.setCapacity(3);
    book.tick(1, true);
    const lanIdentity_t id = TevLanMakeIdentity("d", "pk", 0);
    for (const char* mac : {"M1", "M2", "M3"}) book.sessionFormed(mac, kGa, id);
    book.heard("M1", kGa, id, true, kGa);
    book.sessionFormed("M4", kGa, id);
    EXPECT_EQ(book.size(), 3u);
    EXPECT_NE(book.confirmed("M1"), nullptr);
    EXPECT_EQ(book.confirmed("M2"), nullptr);
}

}  // namespace book

// kSeeds seeds of kSeconds virtual seconds each.
TEST_F(LanIdentityExplorerTest, EveryInterleavingKeepsTheInvariants) {
    // Per invariant: the seeds that broke it, and the first two interleavings.
    std::map<int, std::vector<uint32_t>> seeds;
    std::map<int, std::string> shown;
    // Longer runs by hand: TEV_EXPLORER_SEEDS seeds from TEV_EXPLORER_FIRST_SEED.
    const char* many = std::getenv("TEV_EXPLORER_SEEDS");
    const char* first = std::getenv("TEV_EXPLORER_FIRST_SEED");
    const uint32_t count = many != nullptr ? static_cast<uint32_t>(std::atoi(many)) : kSeeds;
    const uint32_t from = first != nullptr ? static_cast<uint32_t>(std::atoi(first)) : 1;
    std::map<int, long> evaluated;
    std::vector<uint32_t> order;
    for (uint32_t seed = from; seed < from + count; ++seed) order.push_back(seed);
    if (many == nullptr && first == nullptr) order.insert(order.end(), std::begin(kPinnedSeeds), std::end(kPinnedSeeds));
    for (uint32_t seed : order) {
        World w(seed);
        const bool kept = w.run();
        // TEV_EXPLORER_TRACE=seed: that seed's whole interleaving.
        if (const char* t = std::getenv("TEV_EXPLORER_TRACE");
            t != nullptr && (std::strcmp(t, "all") == 0 || std::strtoul(t, nullptr, 10) == seed)) {
            std::printf("seed %u\n", seed);
            std::printf("%s", w.trace().c_str());
        }
        for (const auto& [n, secs] : w.evaluated()) evaluated[n] += secs;
        if (kept) continue;
        for (int n : w.breached()) {
            seeds[n].push_back(seed);
            if (seeds[n].size() <= 2) shown[n] += w.interleaving(n);
        }
    }
    // A check that never finds its condition judges nothing: each of those judged by the second
    // is judged in at least one second in 100 (they run at 3 to 70 in 100; the old harness
    // judged its second in 3 of 8,000).
    const long total = static_cast<long>(order.size()) * kSeconds;
    std::string judged;
    for (int n : {2, 4, 6}) {
        judged += " " + std::to_string(n) + ": " + std::to_string(evaluated[n]);
        EXPECT_GE(evaluated[n] * 100, total) << "invariant " << n << " judged in " << evaluated[n] << " of " << total
                                            << " seconds";
    }
    std::printf("seconds judged of %ld, by invariant:%s\n", total, judged.c_str());
    for (const auto& [n, list] : seeds) {
        std::string ids;
        for (uint32_t s : list) ids += " " + std::to_string(s);
        std::ostringstream what;
        what << "invariant " << n << " broken in " << list.size() << " of " << order.size() << " seeds:" << ids << "\n"
             << shown[n];
        ADD_FAILURE() << what.str();
    }
}

}  // namespace
