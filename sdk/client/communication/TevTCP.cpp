/*
 * Runs the client's end of a loopback TCP channel to a daemon that lives on a thread of the same
 * process. Requests go through a serial send queue, get a client serial number, are entered in
 * TevTCPQueue and leave as whole frames. One receive thread cuts the incoming bytes into frames
 * and puts them in an inbox; the channel lane empties it in order, matches replies to queue
 * entries and calls the delegate. Until the handshake (cmd 1001) succeeds, other requests are
 * refused. The receive thread also rebuilds a lost connection and repeats the handshake.
 */
#include "communication/TevTCP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "clock/clock.h"
#include "communication/TevChannelLog.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevMessageTargets.h"
#include "communication/TevReportMerge.h"
#include "communication/TevSNManager.h"
#include "tool/TevLogSite.h"
#include "tool/TevTlsTransport.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevStoreAccess.h"

namespace td = tev::dispatch;
using namespace std::chrono_literals;

namespace {

// Real-time bounds of the start: these wait on threads and sockets, not on a rule of time.
constexpr auto kDaemonStartBound = 3s;
constexpr auto kWriteBound = 2s;

// Where both are needed, gChannelMutex is taken before gInstanceMu. The first may be held for
// seconds during a start, the second only while the pointer is read or changed, so
// sharedInstance() does not wait for a start.
std::mutex gChannelMutex;  // creation and destruction of the instance
std::mutex gInstanceMu;    // the pointer itself
std::shared_ptr<TevTCP> gInstance;
std::mutex gDelegateMu;
std::weak_ptr<TevTCPDelegate> gDelegate;

// Belongs to the process and not to an instance: the daemon thread outlives unInit(), and the next
// instance finds it running and only connects.
std::atomic<bool> gDaemonRunning{false};
std::atomic<TevChannelMarkObserver> gMarkObserver{nullptr};

void mark(TevChannelMark m, long cmd) {
    if (auto f = gMarkObserver.load(std::memory_order_relaxed)) f(m, cmd);
}

// Hands back a strong reference, so the delegate stays alive through a callback and gDelegateMu is
// already free when that callback runs and perhaps sets another delegate.
std::shared_ptr<TevTCPDelegate> delegate() {
    std::lock_guard<std::mutex> lk(gDelegateMu);
    return gDelegate.lock();
}

double nowSeconds() {
    return std::chrono::duration<double>(tev::clock::wallNow().time_since_epoch()).count();
}

// A missing key, a value that is no number or a message that is no object all read as 0, so
// callers cannot tell an absent "errorCode" from one that is 0.
long intOf(const tev::Value& m, const char* key) {
    if (!m.is_object()) return 0;
    auto it = m.find(key);
    if (it == m.end() || !it->is_number()) return 0;
    return it->get<long>();
}

// Serial numbers use the full 64 bits, so integers are read as integers first; going through a
// double would round values above 2^53 and the reply would no longer match its queue entry.
std::uint64_t snOf(const tev::Value& m) {
    if (!m.is_object()) return 0;
    auto it = m.find("sn");
    if (it == m.end() || !it->is_number()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return static_cast<std::uint64_t>(it->get<double>());
}

std::string textOf(const tev::Value& m, const char* key) {
    if (!m.is_object()) return {};
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Replies are even, one above their request: 1034 (to 1033) qualifies, 1033 and 1044 do not.
// Outcomes in this range carry the device's key fields taken from the request.
bool isDeviceReply(long reply) { return reply >= 1020 && reply <= 1042 && reply % 2 == 0; }

// Copies "mac", "did" and "subdid" of `from` into `to` where present.
void copyDeviceKey(const tev::Value& from, tev::Value& to) {
    if (!from.is_object()) return;
    for (const char* k : {"mac", "did", "subdid"}) {
        auto it = from.find(k);
        if (it != from.end()) to[k] = *it;
    }
}

// Compares through textOf, so an absent key equals an empty string: a request without "subdid"
// matches a report whose "subdid" is "".
bool sameDevice(const tev::Value& a, const tev::Value& b) {
    for (const char* k : {"mac", "did", "subdid"}) {
        if (textOf(a, k) != textOf(b, k)) return false;
    }
    return true;
}

// Allocated once and never destroyed, so the receive thread and the lane can still use it while
// the process runs its static destructors. The inbox is shared by successive instances.
TevChannelInbox& inbox() {
    static auto* in = new TevChannelInbox;
    return *in;
}

// Messages handled per lane block before the lane takes others in (time-outs, local errors).
constexpr int kInboxBatch = 64;

constexpr int kChannelReceiveBuffer = 64 * 1024;

// Who pays for the lines of a message in the name of the device `key` names (its "mac" and
// "did"): that device while the latest device list holds it, the pool of strangers otherwise.
tev::log::Payer payerOfDevice(const tev::Value& key) {
    const std::string mac = textOf(key, "mac");
    if (mac.empty()) return tev::log::poolPayer();
    auto cache = tevDeviceCacheTarget();
    auto device = cache ? cache->getDeviceFromDict(tev::Value{{"mac", mac}, {"did", textOf(key, "did")}}) : nullptr;
    if (!device || cache->deviceNetStatus(device) == 3) return tev::log::poolPayer();
    return tev::log::devicePayer(mac.c_str());
}

// The user's devices (bound, or subscribed by this client) as the last device list named
// them. A list that names one of them for the first time, changes one or drops one is the
// user's own; a list that differs from the last only in devices nobody holds is strangers'.
std::mutex gHeldMu;
std::unordered_map<std::string, std::string> gHeldEntries;

// Replaces the remembered set with the user's devices of this list and tells whether the two
// differ. It must see each list, even one whose payer is settled otherwise, or the next comparison
// would be made against an outdated set.
bool noteUsersDevices(const tev::Value& m) {
    auto devices = m.find("devices");
    if (devices == m.end() || !devices->is_array()) return false;
    // Keys are mac and did joined by a newline, the same form as in gHeldEntries, so the two can
    // be looked up against each other.
    std::unordered_map<std::string, bool> subscribed;
    auto cache = tevDeviceCacheTarget();
    if (auto held = cache ? cache->subscribedDevices() : std::nullopt; held && held->is_array()) {
        for (const auto& k : *held) subscribed[textOf(k, "mac") + '\n' + textOf(k, "did")] = true;
    }
    std::unordered_map<std::string, std::string> now;
    for (const auto& e : *devices) {
        if (!e.is_object()) continue;
        std::string key = textOf(e, "mac") + '\n' + textOf(e, "did");
        auto bind = e.find("isBind");
        const bool bound = bind != e.end() && bind->is_boolean() && bind->get<bool>();
        if (!bound && !subscribed.count(key)) continue;
        now[std::move(key)] = e.dump();
    }
    std::lock_guard<std::mutex> lk(gHeldMu);
    // With equal sizes it is enough to look up each new entry in the old set. Old {A, B} and new
    // {A, C} both hold two, but C is not found, so the list counts as changed; a dropped device
    // always shows as a different size or a missing key.
    bool changed = now.size() != gHeldEntries.size();
    for (auto it = now.begin(); !changed && it != now.end(); ++it) {
        auto was = gHeldEntries.find(it->first);
        changed = was == gHeldEntries.end() || was->second != it->second;
    }
    gHeldEntries.swap(now);
    return changed;
}

// Who pays for the lines a message from the daemon causes, on the lane and in the callbacks
// it leads to: replies and what answers a request of the application are the application's;
// what a device sent (its reports, status, sub-device lists, events in its name) is that
// device's; a device list is the application's when it changes the user's devices, else it
// shares a small pool of strangers' lists.
tev::log::Payer payerOfMessage(const tev::Value& m, long cmd, std::uint64_t sn, bool answersRequest) {
    // Evaluated before the early return below because noteUsersDevices also updates the remembered
    // set, which has to happen for a list that answers a request too.
    const bool usersList = (cmd == 2001 || cmd == 1016) && noteUsersDevices(m);
    if (sn != 0 || answersRequest) return tevClientLogApplicationPayer();
    switch (cmd) {
    case 2001: return usersList ? tevClientLogApplicationPayer() : tev::log::strangersListPayer();
    case 2002: return payerOfDevice(m.is_object() && m.contains("centralDevice") ? m["centralDevice"] : tev::Value());
    case 2003:
    case 2005: return payerOfDevice(m);
    // A device's status report: state the next one replaces, the first lines the whole log
    // does without.
    case 2006: return tev::log::reportOf(payerOfDevice(m));
    case 2004: return tev::log::poolPayer();
    case 2008: {
        if (textOf(m, "eventType") != "device") return tevClientLogApplicationPayer();
        // The source has the form mac+did and is split at the first plus: "AA+7" gives mac "AA"
        // and did "7". Without a plus no device can be named and the pool pays.
        const std::string source = textOf(m, "eventSource");
        const auto plus = source.find('+');
        if (plus == std::string::npos) return tev::log::poolPayer();
        return payerOfDevice(tev::Value{{"mac", source.substr(0, plus)}, {"did", source.substr(plus + 1)}});
    }
    default: return tevClientLogApplicationPayer();
    }
}

std::string osRelease() {
    struct utsname u;
    if (uname(&u) != 0) return "unknown";
    return u.release;
}

// The machine model: the setting TEV_PHONE_MODEL, else the firmware's product name, else
// the architecture.
std::string machineModel() {
    if (const char* v = std::getenv("TEV_PHONE_MODEL"); v && *v) return v;
    std::ifstream f("/sys/class/dmi/id/product_name");
    std::string name;
    if (f && std::getline(f, name) && !name.empty()) return name;
    struct utsname u;
    if (uname(&u) == 0) return u.machine;
    return "unknown";
}

// Worked out once per process; later calls return the same text, including the empty one left when
// no documents directory was found.
std::string cacheFolder() {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        std::string docs = tevChannelDocumentsDirectory();
        if (docs.empty()) {
            tevChannelLogError("Get appCachePath failed.");
            return;
        }
        path = tevSDKDirectory().string();
    });
    return path;
}

// Accepts a negative number and does nothing, so the result of fd_.exchange(-1) can be passed in
// directly.
void closeFd(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

void tevSetChannelMarkObserver(TevChannelMarkObserver observer) { gMarkObserver = observer; }

// Returns a connected non-blocking socket that the caller owns, or -1. Descriptor 0 is given back
// as a failure because the rest of the code takes only numbers from 1 up as a live channel.
int tcpConnect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd <= 0) {
        if (fd == 0) {
            tevChannelLogError("socket() get a file descriptor.");
            ::close(fd);
        } else {
            tevChannelLogError("socket() failed, errno %d: %s", errno, std::strerror(errno));
        }
        return -1;
    }
    int one = 1;
    // A small receive buffer (the system doubles it) rather than the megabytes the system grows
    // it to: what is not read yet waits in the daemon's output queue, where a device's newer
    // report replaces the waiting one, not here, where every old one stays ahead of the newer.
    int receiveBuffer = kChannelReceiveBuffer;
    // The options are set before connect because the receive buffer size influences the window
    // that TCP negotiates in its opening handshake.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        tevChannelLogError("set channel socket options failed, errno %d: %s", errno, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TevTCP::kChannelPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = std::chrono::steady_clock::now();
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A non-blocking connect normally reports EINPROGRESS. The wait for its end is cut into polls
    // of 100 ms, at most about 5 s in all; a signal or an empty poll goes round again.
    if (rc != 0 && errno == EINPROGRESS) {
        rc = -1;
        while (std::chrono::steady_clock::now() - start < 5s) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, 100);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) continue;
            // A writable socket does not yet mean a successful connect: SO_ERROR holds the real
            // outcome, and its value is moved into errno for the log line below.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 && (p.revents & POLLOUT)) rc = 0;
            else errno = err ? err : errno;
            break;
        }
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        tevChannelLogError("connect failed, errno: %d, elapsed: %.3fms", errno, ms);
        ::close(fd);
        return -1;
    }
    tevChannelLogDebug("connect to daemon success, elapsed: %.3fms", ms);
    return fd;
}

// The one lane on which replies, pushes, time-outs and local errors are handled, which gives the
// delegate a single order of events. The queue object is never destroyed, so late threads can
// still post to it.
td::QueueRef TevTCP::channelQueue() {
    static auto* q = new td::QueueRef(td::createSerialQueue("TevSDKChannel"));
    return *q;
}

// Separate from the channel lane, so a write that waits for the daemon to read does not by itself
// hold up the handling of incoming messages.
static td::QueueRef sendQueue() {
    static auto* q = new td::QueueRef(td::createSerialQueue("TevSDKChannelSend"));
    return *q;
}

TevTCP::TevTCP(long netStatus) : netStatus_(netStatus) {}

// The receive thread holds a reference to the instance, so the last one may be dropped on that
// very thread. A thread cannot join itself, hence the detach in that case.
TevTCP::~TevTCP() {
    recvRunning_ = false;
    if (recvThread_.joinable()) {
        if (recvThread_.get_id() == std::this_thread::get_id()) recvThread_.detach();
        else recvThread_.join();
    }
    closeFd(fd_.exchange(-1));
}

// Builds the daemon's command line from the net status. -1 yields only -netDisable true; otherwise
// -netDisable is false and two flags follow: 0 gives -netFree false and -internetReachable false,
// 1 gives false and true, 2 gives true and true.
std::vector<std::string> TevTCP::daemonOptions(long netStatus, const std::string& cachePath) {
    std::vector<std::string> o = {"-phoneOS",     "Linux",          "-phoneOSVersion", osRelease(),
                                  "-phoneID",     tevChannelPhoneId(), "-phoneModel",  machineModel(),
                                  "-fileCachePath", cachePath,
                                  "-netDisable",  netStatus == -1 ? "true" : "false"};
    if (netStatus != -1) {
        o.insert(o.end(), {"-netFree", netStatus == 2 ? "true" : "false", "-internetReachable",
                           netStatus == 0 ? "false" : "true"});
    }
    return o;
}

// Creates and starts the single instance; while one exists the call does nothing. gChannelMutex is
// held throughout, so unInit() on another thread waits until the start is over.
void TevTCP::initWithNetStatus(long netStatus, const std::string& appId, std::function<void(bool)> completion) {
    std::lock_guard<std::mutex> lk(gChannelMutex);
    {
        std::lock_guard<std::mutex> ik(gInstanceMu);
        if (gInstance) return;
    }
    auto inst = std::make_shared<TevTCP>(netStatus);
    {
        std::lock_guard<std::mutex> ik(gInstanceMu);
        // Published before start() because sending looks the instance up through sharedInstance(),
        // and the handshake below would otherwise find none.
        gInstance = inst;
    }
    inst->start(std::move(completion));
    // Without a socket the handshake is not sent here: the receive thread sees fd_ below 1, keeps
    // trying to connect and sends it itself once it succeeds.
    if (inst->fd_.load() >= 1) sendWithAppID(appId);
}

void TevTCP::start(std::function<void(bool)> completion) {
    {
        // The completion is stored before any connection exists, so the handshake reply finds it
        // however early it comes.
        std::lock_guard<std::mutex> lk(mu_);
        initBlock_ = std::move(completion);
    }
    TevCommonData::sharedInstance()->setErrorCode(8300);
    if (startDaemon()) {
        std::this_thread::sleep_for(50ms);
        waitForListener();
        connectToDaemon();
    }
    // Started even when the daemon or the connection failed, since this thread is also the one
    // that retries.
    startRecvThread();
    TevTCPQueue::setDelegate(std::static_pointer_cast<TevTCPQueueDelegate>(shared_from_this()));
}

// Returns true when the daemon thread runs or has been launched, which does not yet mean that it
// listens; waitForListener() covers that gap.
bool TevTCP::startDaemon() {
    if (gDaemonRunning.load()) {
        tevChannelLogDebug("Daemon server is running.");
        return true;
    }
    std::vector<std::string> opts = daemonOptions(netStatus_, cacheFolder());
    try {
        // Set before the thread exists: waitForListener() gives up as soon as the flag is false,
        // so setting it inside the thread could end the wait before the daemon had begun.
        gDaemonRunning = true;
        std::thread([opts] {
            std::vector<std::string> words;
            words.push_back("TevWifiSDKDaemon");
            words.insert(words.end(), opts.begin(), opts.end());
            std::vector<char*> argv;
            // The pointers are taken only after `words` is complete, because a growing vector
            // would move its strings. `words` stays in scope until mainEntry returns, and the
            // closing null is not counted in argc.
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            tevDaemonApi().mainEntry(static_cast<int>(words.size()), argv.data());
            tevChannelLogDebug("Daemon was exited.");
            tev::net::releaseThreadState();
            gDaemonRunning = false;
        }).detach();
    } catch (const std::exception&) {
        // Thread creation failed, so the flag is taken back to let a later attempt start the
        // daemon, and the delegate hears it as a failed handshake reply (1002) with error 8305.
        gDaemonRunning = false;
        processErrorHandler(1002, 0, 8305);
        tevChannelLogError("Could not start daemon server.");
        return false;
    }
    return true;
}

// Makes up to three attempts, 50 ms apart, and stores the new socket in fd_. The handshake is left
// to the caller.
bool TevTCP::connectToDaemon() {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        tevChannelLogDebug("connect to daemon, try %d", attempt);
        int fd = tcpConnect();
        if (fd >= 1) {
            fd_ = fd;
            return true;
        }
        if (fd_.load() >= 1) return true;
        tevChannelLogError("Connect to daemon failed, retry...");
        std::this_thread::sleep_for(50ms);
    }
    fd_ = -1;
    return false;
}

// Used when the daemon thread has ended: starts it again, gives its listener time to bind, then
// connects. The handshake is still the caller's to send.
bool TevTCP::reconnectToDaemon() {
    if (!startDaemon()) return false;
    waitForListener();
    return connectToDaemon();
}

// Waits until the daemon reports its listener bound; bounded, and over at once when the
// daemon thread has already ended (its start failed).
bool TevTCP::waitForListener() {
    auto deadline = std::chrono::steady_clock::now() + kDaemonStartBound;
    while (gDaemonRunning.load() && std::chrono::steady_clock::now() < deadline) {
        if (tevDaemonApi().waitListenerReady(50)) return true;
    }
    tevChannelLogError("daemon listener not ready");
    return false;
}

void TevTCP::startRecvThread() {
    // The exchange lets only the first caller start a thread. Its lambda owns a reference to the
    // instance, so dropping gInstance alone does not destroy the object; cleanup() has to end the
    // loop first.
    if (recvRunning_.exchange(true)) return;
    auto self = shared_from_this();
    recvThread_ = std::thread([self] { self->onRecvThread(); });
}

// Closing is left to the receive thread (or done after it has ended), under the write
// lock, so no thread ever reads or writes a number that was closed and handed out again.
void TevTCP::closeSocket() {
    std::lock_guard<std::mutex> lk(writeMu_);
    int old = fd_.exchange(-1);
    if (old >= 0) {
        tevChannelLogDebug("close channel socket %d", old);
        closeFd(old);
    }
}

// Reads until recvRunning_ is cleared. The 100 ms poll limit makes the loop look at that flag, and
// at a changed fd_, even when the daemon sends nothing. Errors and the end of the stream both lead
// to resumeErrorConnection(), which returns with a socket in place or when the loop is to stop.
void TevTCP::onRecvThread() {
    std::vector<char> buf(64 * 1024);
    while (recvRunning_.load()) {
        int fd = fd_.load();
        if (fd < 1) {
            tevChannelLogError("select error: fd = %i, %s", fd, "no socket");
            resumeErrorConnection();
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, 100);
        if (n == 0) continue;
        if (n < 0) {
            if (errno == EINTR) continue;
            tevChannelLogError("select error: fd = %i, %s", fd, std::strerror(errno));
            resumeErrorConnection();
            continue;
        }
        if (fd_.load() != fd) continue;  // replaced or closed meanwhile
        ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got <= 0) {
            tevChannelLogError("recv from fd %d failed: %s", fd, got == 0 ? "closed by daemon" : std::strerror(errno));
            resumeErrorConnection();
            continue;
        }
        mark(TevChannelMark::BytesRead, 0);
        std::vector<std::string> frames;
        auto r = reader_.feed(buf.data(), static_cast<std::size_t>(got), frames);
        // Frames the reader handed back are queued before its result is looked at, so those that
        // came ahead of a bad length are still handled.
        for (auto& f : frames) enqueueFrame(std::move(f));
        if (r == TevFrameReader::Result::BadLength) {
            // The stream cannot be resynchronised after a bad length: start over.
            tevChannelLogError("recv data error: invalid data len, reconnect.");
            resumeErrorConnection();
        }
    }
}

// Drops the connection and blocks the receive thread until there is a new one or the instance
// shuts down. Attempts are at least one second apart, the first a second after the loss, and none
// is made while the application is in the background.
void TevTCP::resumeErrorConnection() {
    closeSocket();
    // From here doSend refuses everything but 1001 with error 8002, until the new handshake is
    // answered. The reader is reset as well, since half a frame of the old stream must not be
    // joined to the first bytes of the new one.
    isInitialized_ = false;
    reader_.reset();
    auto last = tev::clock::monoNow();
    while (recvRunning_.load()) {
        if (fd_.load() >= 0) return;
        auto now = tev::clock::monoNow();
        if (now - last >= 1s) {
            last = now;
            if (!TevCommonData::sharedInstance()->isAppBackground()) {
                tevChannelLogDebug("Try to re-connecting to daemon...");
                std::string appId = TevCommonData::sharedInstance()->appId().value_or("");
                // With the daemon thread still alive a new socket is enough; otherwise the daemon
                // has to be started first.
                if (gDaemonRunning.load()) {
                    tevDaemonApi().updateBackground(0);
                    int fd = tcpConnect();
                    if (fd >= 1) {
                        fd_ = fd;
                        sendWithAppID(appId);
                        return;
                    }
                    tevChannelLogError("ConnectToDaemon() return 0");
                } else if (reconnectToDaemon()) {
                    tevChannelLogDebug("Re-connect to daemon succeed, set appid...");
                    sendWithAppID(appId);
                    return;
                }
                tevChannelLogError("Re-connect to daemon failed.");
            }
        }
        wake_.wait(100ms);  // on the clock: a test drives the cadence; cleanup wakes it
    }
}

std::shared_ptr<TevTCP> TevTCP::sharedInstance() {
    std::lock_guard<std::mutex> lk(gInstanceMu);
    return gInstance;
}

void TevTCP::setDelegate(std::weak_ptr<TevTCPDelegate> d) {
    std::lock_guard<std::mutex> lk(gDelegateMu);
    gDelegate = std::move(d);
}

void TevTCP::send(const tev::Value& request) { send(request, std::nullopt, tev::Value()); }

void TevTCP::send(const tev::Value& request, std::optional<double> timeout, const tev::Value& customInfo) {
    // A request's lines are its sender's: the application's, unless a device's message led to it.
    tev::log::Payer payer = tev::log::currentPayer();
    if (payer.kind == tev::log::Payer::kNone) payer = tevClientLogApplicationPayer();
    // Written on the caller's thread while no other send is under way; frames still leave
    // one at a time, in the order they were sent.
    sendQueue()->runOrAsync([request, timeout, customInfo, payer] {
        tev::log::ChargeTo charge(payer);
        // The instance is looked up when the block runs, not when send() was called, so a request
        // that waited across unInit() is dropped here or goes to the instance that followed.
        auto self = sharedInstance();
        if (!self) {
            tevChannelLogError("failed: no instance alloced");
            return;
        }
        self->doSend(request, timeout, customInfo);
    });
}

// Runs on the send queue. It swaps the caller's serial number for a client one, enters the request
// in TevTCPQueue and writes the frame. A failure on the way is reported through onCallbackError
// with the caller's own number.
void TevTCP::doSend(const tev::Value& request, std::optional<double> timeout, const tev::Value& customInfo) {
    long cmd = intOf(request, "cmd");
    std::uint64_t userSN = snOf(request);
    // Errors are reported under the reply's number: 1003 becomes 1004, while an even cmd, itself
    // no valid request, keeps its number.
    long replyForLocal = cmd % 2 != 0 ? cmd + 1 : cmd;
    double ts = nowSeconds();
    if (!isInitialized_.load() && cmd != 1001) {
        onCallbackError(replyForLocal, userSN, ts, 8002, std::nullopt);
        return;
    }
    std::uint64_t clientSN = TevSNManager::clientSN();
    // Keeps the request as the caller gave it, with the caller's "sn" and custom info, so that the
    // outcome can be built from it.
    tev::Value userInfo = {{"message", request}, {"customInfo", customInfo}};
    std::optional<std::string> frame;
    std::string json;
    if (request.is_object()) {
        tev::Value copy = request;
        copy["sn"] = clientSN;
        // The key goes only into the copy that is written; the log line and the queue entry use
        // `request`, which does not hold it.
        if (cmd == 1001) copy["channelKey"] = tevDaemonApi().channelKey();
        try {
            json = copy.dump();
            frame = tevFrameEncode(json);
        } catch (const std::exception&) {
            frame.reset();
        }
    }
    // No frame means that the request was no object or that writing it as text or encoding it
    // threw. Even numbers belong to replies and are refused too.
    if (!frame || cmd % 2 == 0) {
        onCallbackError(replyForLocal, userSN, ts, 8001, userInfo);
        return;
    }
    tevChannelLogDebugMessage("send request: ", request);
    int fd = fd_.load();
    if (fd < 1) {
        tevChannelLogDebug("no channel socket (%d)", fd);
        onCallbackError(cmd + 1, userSN, ts, 8304, userInfo);
        return;
    }
    // The time-out is cut to whole seconds: 2.7 is entered as 2, and 0.9 falls below 1 and is
    // treated as if none had been given. Either way the entry is made before the write, because
    // the reply may arrive before writeFrame returns.
    if (timeout && static_cast<long>(*timeout) >= 1) {
        TevTCPQueue::pushItemWithTimeout(static_cast<double>(static_cast<long>(*timeout)), cmd, userSN, clientSN, ts,
                                         userInfo);
    } else {
        TevTCPQueue::pushItem(cmd, userSN, clientSN, ts, userInfo);
    }
    bool written = writeFrame(fd, *frame);
    mark(TevChannelMark::FrameWritten, cmd);
    if (!written) {
        // Whoever removes the entry reports the outcome. If a reply or time-out took it first,
        // nothing more is said here, so the request is not answered twice.
        if (!TevTCPQueue::popItem(cmd, clientSN)) return;  // its time-out or reply already came
        tevChannelLogError("write failed: %s", std::strerror(errno));
        {
            // The receive thread sees the end of the stream, closes and recovers.
            std::lock_guard<std::mutex> lk(writeMu_);
            // Compared again under the lock, since the receive thread may have replaced the socket
            // meanwhile and the new one must not be shut down for the old one's failure.
            if (fd_.load() == fd) ::shutdown(fd, SHUT_RDWR);
        }
        onCallbackError(cmd + 1, userSN, ts, 8304, userInfo);
    }
}

// Returns true only when every byte was handed to the system; on failure errno is meant for the
// caller's log line. closeSocket() needs the same lock, so the descriptor cannot be closed and
// reused during the write.
bool TevTCP::writeFrame(int fd, const std::string& frame) {
    // Whole frames only, one at a time: a frame cut short would desynchronise the daemon.
    std::lock_guard<std::mutex> lk(writeMu_);
    if (fd_.load() != fd) {
        errno = EBADF;
        return false;
    }
    std::size_t off = 0;
    // One deadline of 2 s for the whole frame, not for each piece. It is checked when the socket
    // accepts no more bytes.
    auto deadline = std::chrono::steady_clock::now() + kWriteBound;
    while (off < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default would end the whole process.
        ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        return false;
    }
    return true;
}

// Sends the handshake, needed on each new socket. "uid" and "token" go along only as a pair, and
// the subscribed devices are named again each time.
void TevTCP::sendWithAppID(const std::string& appId) {
    auto common = TevCommonData::sharedInstance();
    tev::Value req = tev::Value::object();
    req["cmd"] = 1001;
    // This is the caller's number, so the outcome reaches the delegate with sn 0. On the wire
    // doSend replaces it, because a reply with sn 0 would be taken for a push.
    req["sn"] = 0;
    req["clientVersion"] = kClientVersion;
    req["daemonVersion"] = tevDaemonApi().daemonVersion();
    req["appid"] = appId;
    std::string uid = common->uid().value_or(""), token = common->token().value_or("");
    if (!uid.empty() && !token.empty()) {
        req["uid"] = uid;
        req["token"] = token;
    }
    if (auto devices = tevDeviceCacheTarget()->subscribedDevices(); devices && devices->is_array()) {
        req["devices"] = *devices;
    }
    send(req);
}

// Both conditions count: the handshake has been answered and a socket is in place.
bool TevTCP::isInited() {
    auto self = sharedInstance();
    return self && self->isInitialized_.load() && self->fd_.load() >= 1;
}

bool TevTCP::isDaemonStarted() { return gDaemonRunning.load(); }

std::optional<std::string> TevTCP::getDaemonVersion() {
    auto self = sharedInstance();
    if (!self || !self->isInitialized_.load()) return std::nullopt;
    std::lock_guard<std::mutex> lk(self->mu_);
    return self->daemonVersionCache_;
}

void TevTCP::processErrorHandler(long cmd, std::uint64_t sn, long errorCode) {
    if (auto d = delegate()) d->onTCPCallback(tev::Value{{"errorCode", errorCode}}, cmd, sn, tev::Value());
}

// Only moves the time-out to the channel lane, where it takes its turn among replies and errors.
void TevTCP::queueItemDidTimeout(const tev::Value& item) {
    channelQueue()->async([item] { parseTimeout(item); });
}

// Turns an expired queue entry into an error reply: an entry for 1033 is reported as 1034 with
// error 8308.
void TevTCP::parseTimeout(const tev::Value& item) {
    tev::log::ChargeTo charge(tevClientLogApplicationPayer());
    long cmd = intOf(item, "cmd");
    long reply = cmd % 2 != 0 ? cmd + 1 : cmd;
    tevChannelLogError("request timed out: cmd %ld, clientSN %llu", cmd,
                       static_cast<unsigned long long>(item.value("clientSN", 0ULL)));
    std::optional<tev::Value> userInfo;
    if (isDeviceReply(reply)) {
        const tev::Value& info = item["userInfo"];
        // Only the fields that name the device are passed on, not the whole request, so the
        // outcome looks like a device reply whose key was filled in by copyDeviceKey.
        tev::Value key = tev::Value::object();
        if (info.is_object() && info.contains("message")) copyDeviceKey(info["message"], key);
        userInfo = tev::Value{{"message", key},
                              {"customInfo", info.is_object() ? info.value("customInfo", tev::Value()) : tev::Value()}};
    }
    onCallbackError(reply, item.value("userSN", 0ULL), item.value("ts", 0.0), 8308, userInfo);
}

// Builds a reply-shaped message out of the stored request, if there is one, and overwrites "cmd",
// "sn" and "errorCode" in it. Other fields, such as the device's key, stay and tell the delegate
// what failed.
void TevTCP::onCallbackError(long reply, std::uint64_t userSN, double ts, long errorCode,
                             const std::optional<tev::Value>& userInfo) {
    tev::Value message = tev::Value::object();
    tev::Value custom;
    if (userInfo && userInfo->is_object()) {
        auto m = userInfo->find("message");
        if (m != userInfo->end() && m->is_object()) message = *m;
        auto c = userInfo->find("customInfo");
        if (c != userInfo->end()) custom = *c;
    }
    message["cmd"] = reply;
    message["sn"] = userSN;
    message["errorCode"] = errorCode;
    // Every outcome goes through the one lane, in order with replies and time-outs.
    if (channelQueue().get() == td::currentQueue()) {
        onCallbacks(reply, userSN, ts, std::move(message), errorCode, custom);
    } else {
        channelQueue()->async([reply, userSN, ts, message = std::move(message), errorCode, custom,
                               payer = tev::log::currentPayer()]() mutable {
            tev::log::ChargeTo charge(payer);
            onCallbacks(reply, userSN, ts, std::move(message), errorCode, custom);
        });
    }
}

// Called on the receive thread. For a report the inbox asks how many 1033 requests for that device
// are open; the match uses sameDevice just as handleMessage does, so both agree on which report is
// an answer.
void TevTCP::enqueueFrame(std::string data) {
    const bool wake = inbox().put(std::move(data), [](const tev::Value& key) {
        return TevTCPQueue::countItems(1033, [&](const tev::Value& info) {
            return info.is_object() && info.contains("message") && sameDevice(info["message"], key);
        });
    });
    // Handled here while the lane is idle (no hand-off on the way of a reply or a push);
    // behind whatever the lane holds otherwise, so the order stays.
    if (wake) channelQueue()->runOrAsync([] { drainInbox(); });
}

std::size_t TevTCP::waitingMessages() { return inbox().size(); }

void TevTCP::drainInbox() {
    for (int handled = 0;; ++handled) {
        // After 64 messages the rest is posted as a new block, which lets time-outs and errors
        // already waiting on the lane run in between. The inbox has not yet reported itself empty,
        // so it still counts as scheduled and put() asks for no second drain.
        if (handled == kInboxBatch) {
            channelQueue()->async([] { drainInbox(); });
            return;
        }
        auto taken = inbox().take();
        if (!taken) return;
        mark(TevChannelMark::HandlingBegun, 0);
        if (!taken->message.is_object()) {
            tevChannelLogDebug("warning: data incorrect, droped. %.200s", taken->text.c_str());
            continue;
        }
        // The frame's text is passed along for logging only while it still says what the message
        // says; after a merge the message itself has to be written out.
        handleMessage(std::move(taken->message), taken->changed ? nullptr : &taken->text);
    }
}

// Sorts one message. Those with sn 0 are pushes and go to the delegate as events; the others are
// replies, whose queue entry yields the caller's serial number and custom info.
void TevTCP::handleMessage(tev::Value msg, const std::string* data) {
    long cmd = intOf(msg, "cmd");
    std::uint64_t sn = snOf(msg);
    long errorCode = intOf(msg, "errorCode");
    bool answersRequest = false;
    if (sn == 0 && cmd == 2006) {
        // Only the same device's oldest status request is answered by its report.
        answersRequest = TevTCPQueue::cleanLastItem(1033, [&](const tev::Value& info) {
            return info.is_object() && info.contains("message") && sameDevice(info["message"], msg);
        });
    } else if (sn == 0 && cmd == 2010) {
        // Taken off by request number alone, without comparing devices: push 2010 settles a
        // waiting 1011.
        answersRequest = TevTCPQueue::cleanLastItem(1011);
    }
    // Every line of this message, here and wherever its handling leads, has one payer.
    tev::log::ChargeTo charge(payerOfMessage(msg, cmd, sn, answersRequest));
    tevChannelLogDebugMessage("recv: ", msg, data);
    // The answer to a status request is the client's and is never merged with later reports.
    if (answersRequest && cmd == 2006) msg["answersRequest"] = true;
    if (sn == 0) {
        if (auto d = delegate()) d->onTCPEvent(msg, cmd);
        mark(TevChannelMark::HandlingEnded, cmd);
        return;
    }
    // Returning here leaves the request in the queue on purpose. The later push removes it through
    // cleanLastItem above, and if the push never comes the entry is still there to time out or to
    // be answered by unInit().
    if (cmd == 1012 && errorCode == 0) return;  // the outcome comes as push 2010
    if (cmd == 1034 && errorCode == 0) {
        auto it = msg.find("attrStatus");
        if (it == msg.end() || !it->is_object() || it->empty()) return;  // the status comes as push 2006
    }
    // Entries are filed under the request's odd number, so reply 1034 is looked up as 1033,
    // together with the client serial number that doSend put on the wire.
    long request = cmd % 2 == 0 ? cmd - 1 : cmd;
    auto item = TevTCPQueue::popItem(request, sn);
    if (!item) {
        tevChannelLogDebugMessage("warning: The following message has already been dealt ", msg, data);
        return;
    }
    std::uint64_t userSN = item->value("userSN", 0ULL);
    double ts = item->value("ts", 0.0);
    const tev::Value& info = (*item)["userInfo"];
    tev::Value reqMsg = info.is_object() ? info.value("message", tev::Value::object()) : tev::Value::object();
    tev::Value custom = info.is_object() ? info.value("customInfo", tev::Value()) : tev::Value();
    // Only a 1012 with an error gets this far, and the network name it concerns is taken from the
    // request.
    if (cmd == 1012 && reqMsg.is_object() && reqMsg.contains("ssid")) msg["ssid"] = reqMsg["ssid"];
    if (isDeviceReply(cmd)) copyDeviceKey(reqMsg, msg);
    // Gives back the number the caller used; the one in the frame was the client's own and means
    // nothing to the application.
    msg["sn"] = userSN;
    onCallbacks(cmd, userSN, ts, std::move(msg), errorCode, custom);
    mark(TevChannelMark::HandlingEnded, cmd);
}

// The common end of replies, time-outs and local errors, run on the channel lane. `ts` is the time
// at which doSend took up the request.
void TevTCP::onCallbacks(long reply, std::uint64_t userSN, double ts, tev::Value message, long error,
                         const tev::Value& customInfo) {
    if (error != 0) {
        tevChannelLogError("cmd %li failed, errorCode: %li, sn: %llu", reply, error,
                           static_cast<unsigned long long>(userSN));
    }
    double elapsedMs = (nowSeconds() - ts) * 1000;
    // Handled before the delegate is called, so on success the channel already counts as
    // initialized when the delegate hears of it. After unInit() there is no instance left, and
    // only an error code is recorded.
    if (reply == 1002) {
        if (auto self = sharedInstance()) self->handshakeReply(error, message);
        else if (error != 0) TevCommonData::sharedInstance()->setErrorCode(error);
        tevChannelLogDebug("handshake answered after %.3fms", elapsedMs);
    }
    if (auto d = delegate()) d->onTCPCallback(message, reply, userSN, customInfo);
}

void TevTCP::handshakeReply(long errorCode, const tev::Value& message) {
    // The completion is moved out under mu_ and called after the lock is released, since it may
    // call getDaemonVersion(), which takes mu_ again. Moving it out also means that it runs once:
    // handshakes after a reconnect find it empty.
    std::function<void(bool)> block;
    if (errorCode != 0) {
        TevCommonData::sharedInstance()->setErrorCode(errorCode);
        tevChannelLogError("TCP initialized failed, errorCode = %li.", errorCode);
        {
            std::lock_guard<std::mutex> lk(mu_);
            block = std::move(initBlock_);
            initBlock_ = nullptr;
        }
        if (block) block(false);
        // With the daemon thread gone as well, the whole instance is taken down, and a later
        // initWithNetStatus() can start afresh.
        if (!gDaemonRunning.load()) {
            tevChannelLogDebug("cleanup...");
            unInit();
        }
        return;
    }
    // Set before the completion runs, so requests sent from inside it are no longer refused with
    // 8002.
    isInitialized_ = true;
    {
        std::lock_guard<std::mutex> lk(mu_);
        daemonVersionCache_ = textOf(message, "daemonVersion");
        block = std::move(initBlock_);
        initBlock_ = nullptr;
    }
    tevWifiSDKOnUpdateStatus();
    if (block) block(true);
}

// Stops the receive thread, then closes the socket, in that order: the flag is cleared first, then
// the signal and the shutdown rouse the thread from its waits so that it sees the flag.
void TevTCP::cleanup() {
    recvRunning_ = false;
    wake_.signal();
    TevTCPQueue::setDelegate({});
    isInitialized_ = false;
    {
        std::lock_guard<std::mutex> lk(writeMu_);
        int fd = fd_.load();
        // Only shut down here and closed after the join, because the receive thread may still be
        // polling this descriptor.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (recvThread_.joinable()) {
        // True when cleanup is reached from a callback that the receive thread runs itself, as
        // enqueueFrame does while the lane is idle. The loop then ends once that callback returns.
        if (recvThread_.get_id() == std::this_thread::get_id()) recvThread_.detach();
        else recvThread_.join();
    }
    closeSocket();
}

// Takes the instance down but leaves the daemon thread running. The pointer is removed first, so
// new sends find no instance while cleanup() waits for the receive thread.
void TevTCP::unInit() {
    std::lock_guard<std::mutex> lk(gChannelMutex);
    std::shared_ptr<TevTCP> inst;
    {
        std::lock_guard<std::mutex> ik(gInstanceMu);
        inst.swap(gInstance);
    }
    if (!inst) return;
    inst->cleanup();
    // Requests still waiting would otherwise hear nothing: each gets one outcome.
    for (const tev::Value& item : TevTCPQueue::cleanup()) {
        long cmd = intOf(item, "cmd");
        // Entries always hold odd request numbers, since doSend refuses even ones, so adding 1
        // gives the reply's number.
        onCallbackError(cmd + 1, item.value("userSN", 0ULL), item.value("ts", 0.0), 8304, item["userInfo"]);
    }
}

// Here the daemon is told to stop as well, after the client has closed its socket and given up its
// waiting requests; the other way round the receive thread would see the lost connection and try
// to restore it.
void TevTCP::willTerminate() {
    unInit();
    tevDaemonApi().daemonStop();
}
