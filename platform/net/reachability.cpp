/*
 * Works out from the kernel's routing table whether there is a network and of which kind, and
 * passes changes on. A change travels from a kernel notice to the provider's watcher thread, which
 * recomputes the flags and calls its handler only if they differ; for the shared provider that
 * handler is fanOut(), which calls each registered watcher, and a notifier's watcher posts a
 * notification. The hub and the provider slot are process-wide, each under its own locks. Handlers
 * run with none of these locks held, because stopping a watch can wait for a handler to finish.
 */
#include "net/reachability.h"

#include "ui/NSNotificationCenter.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace tev::net {

namespace {

// One route dump: the lowest-metric IPv4 default unicast route of the main table.
std::string dumpDefaultRoute(int fd) {
    // The request narrows the dump by address family alone; destination, type and table are
    // filtered from the answers below.
    struct {
        nlmsghdr nh;
        rtmsg rt;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    if (send(fd, &req, req.nh.nlmsg_len, 0) < 0) return {};

    std::string best;
    std::uint32_t bestMetric = UINT32_MAX;
    std::vector<char> buf(32768);
    // A dump comes as several datagrams, each holding several messages, and ends with NLMSG_DONE.
    // A time-out or error in between gives the best route found so far, which may be none.
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return best;
        int len = static_cast<int>(n);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
            if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) return best;
            if (nh->nlmsg_type != RTM_NEWROUTE) continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
            if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
            // rtm_table has only 8 bits, so an RTA_TABLE attribute, when present, overrides it. A
            // route without RTA_PRIORITY keeps metric 0, the most preferred.
            std::uint32_t table = rt->rtm_table, metric = 0;
            int oif = 0;
            int alen = static_cast<int>(RTM_PAYLOAD(nh));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                // The copy below reads four bytes, so shorter attributes are passed over.
                if (RTA_PAYLOAD(a) < sizeof(std::uint32_t)) continue;
                std::uint32_t v;
                std::memcpy(&v, RTA_DATA(a), sizeof(v));
                if (a->rta_type == RTA_TABLE) table = v;
                if (a->rta_type == RTA_OIF) oif = static_cast<int>(v);
                if (a->rta_type == RTA_PRIORITY) metric = v;
            }
            char name[IF_NAMESIZE] = {};
            // A route that names no output interface leaves oif at 0 and is skipped, as is one
            // whose interface has gone since the dump, where the name lookup fails.
            if (table != RT_TABLE_MAIN || oif <= 0 || if_indextoname(static_cast<unsigned>(oif), name) == nullptr) {
                continue;
            }
            // The empty test lets the first candidate in whatever its metric, even UINT32_MAX; the
            // strict comparison keeps the earlier of two equals. Metrics 600, 100, 100 give the
            // second route.
            if (best.empty() || metric < bestMetric) best = name, bestMetric = metric;
        }
    }
}

bool linkIsUp(const std::string& name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    // ifr starts zeroed and the last byte is never written, so the name stays terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // IFF_UP says only that the interface is switched on; IFF_RUNNING adds that it is operational.
    // An Ethernet port without a cable can have the first and lack the second.
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
    close(fd);
    return up;
}

// Reads the system afresh and keeps no state, so callers and the watcher thread can use it without
// a lock. A running wlan0 with the default route gives 2; a running wwan0 gives 2 | 262144 =
// 262146; no route or a link that is down gives 0.
std::uint32_t flagsNow() {
    std::string name = defaultRouteInterface();
    if (name.empty() || !linkIsUp(name)) return 0;
    std::uint32_t flags = kReachabilityReachable;
    if (isMobileInterface(name)) flags |= kReachabilityIsWWAN;
    return flags;
}

}  // namespace

std::string defaultRouteInterface() {
    // A socket of its own for each query keeps the dump's answers apart from change notices and
    // from other callers.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return {};
    timeval tv{2, 0};  // a kernel answer is immediate; bound it anyway
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string name = dumpDefaultRoute(fd);
    close(fd);
    return name;
}

bool isMobileInterface(const std::string& name) {
    // The name becomes part of a path, so one that could lead out of /sys/class/net is turned
    // down.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return false;
    std::ifstream uevent("/sys/class/net/" + name + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line == "DEVTYPE=wwan") return true;
    }
    const char* setting = std::getenv("TEV_MOBILE_INTERFACES");
    // The setting replaces the default list rather than adding to it. A uevent file that cannot be
    // read gives no lines above, which leaves the decision to these prefixes.
    std::stringstream prefixes(setting != nullptr ? setting : "wwan,ppp,rmnet");
    for (std::string prefix; std::getline(prefixes, prefix, ',');) {
        // An empty piece, as in "wwan,,ppp", would match every name and is skipped. Matching is at
        // the start only: "ppp" takes ppp0 but not xppp0. Spaces around a piece are not trimmed.
        if (!prefix.empty() && name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// ---- netlink provider ------------------------------------------------------------------

struct NetlinkReachabilityProvider::Watcher {
    // -1 means not opened, so the destructor can also clean up a Watcher that startWatching() gave
    // up on halfway.
    int nl = -1;
    int wake = -1;
    std::thread thread;
    ChangeHandler handler;

    ~Watcher() {
        if (wake >= 0) {
            // An eventfd takes an 8-byte count. run() never reads it back, so the descriptor stays
            // readable and a thread busy in a handler still sees the stop at its next poll.
            std::uint64_t one = 1;
            (void)!write(wake, &one, sizeof(one));
        }
        if (thread.joinable()) {
            // Stopped from its own handler: the thread sees the wake-up and ends by itself.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
                return;
            }
            // The join comes before the closes because run() polls both descriptors until it
            // returns.
            thread.join();
        }
        if (nl >= 0) close(nl);
        if (wake >= 0) close(wake);
    }

    // `last` is the state at the start of the watch. Notices serve only as a trigger: their
    // content is thrown away and the flags are computed anew.
    void run(std::uint32_t last) {
        std::vector<char> buf(16384);
        for (;;) {
            pollfd fds[2] = {{nl, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the notices, so a stop wins over changes still queued and no handler
            // call follows it.
            if (fds[1].revents != 0) return;
            // Drain every notice queued now; one evaluation covers them all.
            while (recv(nl, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
            }
            // Evaluated after the drain: a notice that arrives during the evaluation stays queued
            // and starts another round, so its change is not lost.
            std::uint32_t flags = flagsNow();
            // A renewed address that leaves the flags at 2 calls nobody; losing the default route
            // turns 2 into 0 and calls the handler once.
            if (flags != last) {
                last = flags;
                handler(flags);
            }
        }
    }
};

NetlinkReachabilityProvider::NetlinkReachabilityProvider() = default;

NetlinkReachabilityProvider::~NetlinkReachabilityProvider() { stopWatching(); }

std::uint32_t NetlinkReachabilityProvider::currentFlags() { return flagsNow(); }

void NetlinkReachabilityProvider::startWatching(ChangeHandler handler) {
    stopWatching();
    auto w = std::make_unique<Watcher>();
    w->handler = std::move(handler);
    w->nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    w->wake = eventfd(0, EFD_CLOEXEC);
    // On this return or the one after bind, w closes whatever it opened and no watch is on.
    if (w->nl < 0 || w->wake < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR;
    if (bind(w->nl, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    // Read after bind, so a later change has its notice queued before the thread even runs. Read
    // earlier, a change between the two steps would go unnoticed.
    std::uint32_t start = flagsNow();
    // Moving w into watcher_ moves only the pointer, so the Watcher keeps the address the thread
    // uses.
    Watcher* raw = w.get();
    w->thread = std::thread([raw, start] { raw->run(start); });
    std::lock_guard<std::mutex> lk(mu_);
    watcher_ = std::move(w);
}

// The watcher is taken out under mu_ but destroyed after the lock is released. The join waits for
// a running handler, and a handler that itself calls stopWatching() would otherwise wait for mu_
// for ever. With no watch on, nothing happens.
void NetlinkReachabilityProvider::stopWatching() {
    std::unique_ptr<Watcher> w;
    {
        std::lock_guard<std::mutex> lk(mu_);
        w = std::move(watcher_);
    }
    // The destructor wakes the thread and joins it.
}

// ---- manual provider ------------------------------------------------------------------

std::uint32_t ManualReachabilityProvider::currentFlags() {
    std::lock_guard<std::mutex> lk(mu_);
    return flags_;
}

void ManualReachabilityProvider::startWatching(ChangeHandler handler) {
    std::lock_guard<std::mutex> lk(mu_);
    handler_ = std::move(handler);
}

void ManualReachabilityProvider::stopWatching() {
    std::lock_guard<std::mutex> lk(mu_);
    handler_ = nullptr;
}

bool ManualReachabilityProvider::watching() {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<bool>(handler_);
}

// The handler is copied under the lock and called outside it, so it may call back into this
// provider. Unlike the netlink provider, this one also notifies when the value is unchanged.
void ManualReachabilityProvider::setFlags(std::uint32_t flags) {
    ChangeHandler handler;
    {
        std::lock_guard<std::mutex> lk(mu_);
        flags_ = flags;
        handler = handler_;
    }
    if (handler) handler(flags);
}

// ---- process-wide provider ------------------------------------------------------------

namespace {
// Never destroyed: the status detection's tick on a worker thread may ask for the provider
// while the process exits and runs its static destructors.
struct ProviderSlot {
    std::mutex mutex;
    std::shared_ptr<ReachabilityProvider> provider;
};
ProviderSlot& slot() {
    static auto* s = new ProviderSlot;
    return *s;
}
}  // namespace

std::shared_ptr<ReachabilityProvider> reachabilityProvider() {
    ProviderSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.mutex);
    // Built on first use, and again on the first request after the slot was set to nullptr.
    if (!s.provider) s.provider = std::make_shared<NetlinkReachabilityProvider>();
    return s.provider;
}

// A watch already running stays with the provider it was started on; the new one takes over when
// the hub next goes from no watchers to one.
void setReachabilityProvider(std::shared_ptr<ReachabilityProvider> provider) {
    ProviderSlot& s = slot();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.provider = std::move(provider);
}

// ---- several watchers of the shared provider --------------------------------------------

namespace {
// Two locks: the watch's start and stop may wait for the provider's thread (netlink joins
// it), and that thread only ever takes the handler lock, briefly, to copy the handlers.
struct WatcherHub {
    std::mutex control;
    // Guarded by `control`; set only while there are watchers.
    std::shared_ptr<ReachabilityProvider> provider;
    std::mutex handlersMu;
    // Shared pointers keep a handler alive through a call in progress even if it is removed
    // meanwhile.
    std::map<ReachabilityWatcherToken, std::shared_ptr<ReachabilityProvider::ChangeHandler>> handlers;
    // Starts at 1 because ReachabilityNotifier uses 0 for "no watcher".
    ReachabilityWatcherToken next = 1;
};
WatcherHub& hub() {
    static auto* h = new WatcherHub;  // never destroyed, like the provider slot
    return *h;
}

void fanOut(std::uint32_t flags) {
    std::vector<std::pair<ReachabilityWatcherToken, std::shared_ptr<ReachabilityProvider::ChangeHandler>>> now;
    {
        std::lock_guard<std::mutex> lk(hub().handlersMu);
        // The copy fixes who hears of this change, in order of adding; a watcher added during the
        // round waits for the next one.
        now.assign(hub().handlers.begin(), hub().handlers.end());
    }
    for (auto& [token, handler] : now) {
        {
            // Removed meanwhile: not called any more.
            std::lock_guard<std::mutex> lk(hub().handlersMu);
            if (hub().handlers.count(token) == 0) continue;
        }
        (*handler)(flags);
    }
}
}  // namespace

ReachabilityWatcherToken addReachabilityWatcher(ReachabilityProvider::ChangeHandler handler) {
    WatcherHub& h = hub();
    std::lock_guard<std::mutex> control(h.control);
    ReachabilityWatcherToken token;
    bool first;
    {
        std::lock_guard<std::mutex> lk(h.handlersMu);
        first = h.handlers.empty();
        token = h.next++;
        h.handlers[token] = std::make_shared<ReachabilityProvider::ChangeHandler>(std::move(handler));
    }
    // The handler is already in the map here, so the watch's first change finds it.
    if (first) {
        // Remembered so that the stop goes to the provider that was started, even if the slot has
        // been changed since.
        h.provider = reachabilityProvider();
        h.provider->startWatching(fanOut);
    }
    return token;
}

void removeReachabilityWatcher(ReachabilityWatcherToken token) {
    WatcherHub& h = hub();
    std::lock_guard<std::mutex> control(h.control);
    bool last;
    {
        std::lock_guard<std::mutex> lk(h.handlersMu);
        // An unknown or already removed token leaves the watch alone.
        if (h.handlers.erase(token) == 0) return;
        last = h.handlers.empty();
    }
    // handlersMu is released by now: stopWatching() may wait for a thread inside fanOut(), which
    // needs that lock to finish.
    if (last && h.provider) {
        h.provider->stopWatching();
        h.provider.reset();
    }
}

// ---- reachability notifier -------------------------------------------------------------

std::shared_ptr<ReachabilityNotifier> ReachabilityNotifier::reachabilityForLocalWiFi() {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<ReachabilityNotifier>(new ReachabilityNotifier());
}

ReachabilityNotifier::~ReachabilityNotifier() { stopNotifier(); }

// Flags 2 give ReachableViaWiFi, for a wired link too; 262146 (reachable and mobile) and 0 both
// give NotReachable. ReachableViaWWAN is never returned.
NetworkStatus ReachabilityNotifier::statusForFlags(std::uint32_t flags) {
    if (!(flags & kReachabilityReachable) || (flags & kReachabilityIsWWAN)) return NotReachable;
    return ReachableViaWiFi;
}

NetworkStatus ReachabilityNotifier::currentReachabilityStatus() const {
    return statusForFlags(reachabilityProvider()->currentFlags());
}

bool ReachabilityNotifier::isNotifying() const {
    std::lock_guard<std::mutex> lk(mu_);
    return token_ != 0;
}

bool ReachabilityNotifier::startNotifier() {
    std::lock_guard<std::mutex> lk(mu_);
    // A repeated start adds no second watcher, so a single stop is enough.
    if (token_ != 0) return true;
    // The watcher holds nothing of the notifier: the object is only the notice's identity,
    // so a change in flight while the notifier goes away touches no freed memory.
    const void* identity = this;
    token_ = addReachabilityWatcher([identity](std::uint32_t flags) {
        tev::ui::NSNotificationCenter::defaultCenter().postNotification(
            kReachabilityChangedNotification, identity, nlohmann::ordered_json{{"status", statusForFlags(flags)}});
    });
    return true;
}

void ReachabilityNotifier::stopNotifier() {
    ReachabilityWatcherToken token;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Swapped out under the lock, so of two concurrent stops only one removes the watcher. The
        // removal runs unlocked because it may wait for a handler whose observer calls
        // isNotifying().
        token = std::exchange(token_, 0);
    }
    if (token != 0) removeReachabilityWatcher(token);
}

}  // namespace tev::net
