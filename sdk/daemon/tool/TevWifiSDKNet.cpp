// Connect with a time-out, blocking name resolution and the DNS cache.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock/clock.h"
#include "tool/TevDomainCache.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKPing.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/TevWorkerStop.h"

namespace {

// Shared by connect and lookup, so both ask for TCP addresses of either family under the same
// rules.
addrinfo streamHints() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    return hints;
}

}  // namespace

// Returns a connected descriptor that the caller must close, or a negative step code: -1 for bad
// arguments or a failed resolution, -2 for the socket, -3 to -5 for its options, -6 for a stopping
// daemon or a failed connect. The host may be a name or a numeric address.
int TevWifiSDKConnectByIPPort(const char* host, int port, int timeoutSec, const char* file, int line,
                              const char* function) {
    (void)file;
    (void)line;
    (void)function;
    if (host == nullptr || host[0] == '\0' || port < 1) return -1;
    char service[16];
    std::snprintf(service, sizeof(service), "%d", port);
    addrinfo hints = streamHints();
    addrinfo* res = nullptr;
    int gai = getaddrinfo(host, service, &hints, &res);
    if (gai != 0 || res == nullptr) {
        TEV_LOG_ERROR("getaddrinfo %s failed error %d, %s", host, gai, gai_strerror(gai));
        if (res != nullptr) freeaddrinfo(res);
        return -1;
    }
    // Only the first address of the result is tried; there is no fallback to the others.
    int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd < 0) {
        int e = errno;
        TEV_LOG_ERROR("socket failed errno %d: %s", e, strerror(e));
        freeaddrinfo(res);
        errno = e;
        return -2;
    }
    // Asked before any option is set or the connect begins, so a refusal costs no connection
    // attempt.
    if (!tev::worker::watchSocket(fd)) {
        // The daemon is stopping: no new connection for a worker it waits for.
        TEV_LOG_ERROR_FROM(host, "connect to %s port %d given up, the daemon stops", host, port);
        TEV_CLOSE(fd);
        freeaddrinfo(res);
        errno = ECANCELED;
        return -6;
    }
    int on = 1;
    int step = 0;
    // Each option is set only when the one before it succeeded, and step keeps the code to return.
    if (TevWifiSDKSetTCPNoDelay(fd) != 0) {
        step = -3;
    } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        TEV_LOG_ERROR("setsockopt<SO_REUSEADDR> errno %d: %s", errno, strerror(errno));
        step = -4;
    } else if (TevWifiSDKSetSockTime(fd, timeoutSec, timeoutSec) != 0) {
        step = -5;
    }
    if (step != 0) {
        int e = errno;
        TEV_CLOSE(fd);
        freeaddrinfo(res);
        errno = e;
        return step;
    }
    struct timeval start = tev::clock::nowTimeval();
    int rc = TevWifiSDKConnectWithTimeout(fd, res->ai_addr, res->ai_addrlen, timeoutSec);
    // Saved at once, because the clock, the logging and the close below may all overwrite errno.
    int e = errno;
    struct timeval end = tev::clock::nowTimeval();
    double elapsed = TevWifiSDKElapsedSeconds(start.tv_sec, start.tv_usec, end.tv_sec, end.tv_usec);
    // Not earlier: the address passed to the connect lives inside this list.
    freeaddrinfo(res);
    if (rc == 0) {
        TEV_LOG_DEBUG_FROM(host, "connect to %s port %d success, fd %d, elapsed %.6fs", host, port, fd, elapsed);
        return fd;
    }
    TEV_LOG_ERROR_FROM(host, "connect to %s port %d failed errno %d: %s, elapsed %.6fs", host, port, e, strerror(e),
                       elapsed);
    if (e == ETIMEDOUT) TevWifiSDKPingBaiduAsync();
    TEV_CLOSE(fd);
    errno = e;  // the caller maps ETIMEDOUT and ECONNREFUSED to its own codes
    return -6;
}

// Writes up to 128 bytes to ip, and only on success. The cache refresh relies on this: it passes
// in the old address and gets it back when resolution fails. The caller must therefore initialise
// ip, which is also logged on failure.
void TevWifiSDKGetIPByDomain(const char* host, char* ip) {
    if (host == nullptr || host[0] == '\0' || ip == nullptr) return;
    struct timeval start = tev::clock::nowTimeval();
    addrinfo hints = streamHints();
    addrinfo* res = nullptr;
    int gai = getaddrinfo(host, nullptr, &hints, &res);
    if (gai != 0) {
        TEV_LOG_ERROR("getaddrinfo failed error %d, %s", gai, gai_strerror(gai));
    } else {
        // The first IPv4 or IPv6 address that can be printed wins, in the order the resolver
        // returned them.
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            char text[128];
            const void* addr = nullptr;
            if (ai->ai_family == AF_INET6) {
                addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
            } else if (ai->ai_family == AF_INET) {
                addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
            }
            if (addr != nullptr && inet_ntop(ai->ai_family, addr, text, sizeof(text)) != nullptr) {
                std::snprintf(ip, 128, "%s", text);
                break;
            }
        }
    }
    if (res != nullptr) freeaddrinfo(res);
    struct timeval end = tev::clock::nowTimeval();
    TEV_LOG_DEBUG("get IP %s from domain %s elapsed %.6fs", ip, host,
                  TevWifiSDKElapsedSeconds(start.tv_sec, start.tv_usec, end.tv_sec, end.tv_usec));
}

// ---- DNS cache -------------------------------------------------------------------------

struct TevDomainCache::State {
    Resolver resolver;
    // Guards the resolver and the node list. It is a spin lock, so the resolver is called with it
    // released; otherwise other threads would spin for the length of a DNS query.
    std::atomic<int> lock{0};
    domainCacheNode_t* head = nullptr;  // newest first
    std::atomic<bool> refresherStarted{false};
    std::atomic<bool> stop{false};

    // Takes no lock: it runs when the last shared owner lets go, so no other thread can still be
    // using the list.
    ~State() { freeAll(); }
    // The resolver as it is now (a test may swap it while lookups run).
    void resolveInto(const char* host, char* ip) {
        Resolver r;
        TevWifiSDKSpinLock(&lock);
        r = resolver;
        TevWifiSDKSpinUnlock(&lock);
        r(host, ip);
    }
    // Caller holds the lock.
    void freeAll() {
        while (head != nullptr) {
            domainCacheNode_t* n = head->next;
            delete head;
            head = n;
        }
    }
    // The caller holds the lock, and keeps it while using the node, since clear() may delete it as
    // soon as the lock is free.
    domainCacheNode_t* find(const char* host) {
        for (domainCacheNode_t* n = head; n != nullptr; n = n->next) {
            if (std::strncmp(n->domain, host, sizeof(n->domain)) == 0) return n;
        }
        return nullptr;
    }
    // Renews at most one entry, the first from the head that is 60 seconds old or more, and tells
    // whether it found one.
    bool refreshOnce() {
        domainCacheNode_t copy{};
        bool found = false;
        TevWifiSDKSpinLock(&lock);
        time_t now = tev::clock::nowSeconds();
        for (domainCacheNode_t* n = head; n != nullptr; n = n->next) {
            if (now - n->resolveTime > 59) {
                // Stamped before resolving, so a name that fails waits another minute instead of
                // being picked on each pass. If two names expire together, this pass takes the one
                // nearer the head and the next pass takes the other.
                n->resolveTime = now;
                copy = *n;
                found = true;
                break;
            }
        }
        TevWifiSDKSpinUnlock(&lock);
        if (!found) return false;
        resolveInto(copy.domain, copy.ip);  // keeps the old address when it fails
        TevWifiSDKSpinLock(&lock);
        // Searched again by name, because clear() may have deleted the node while the lock was
        // free; the result is then dropped.
        if (domainCacheNode_t* n = find(copy.domain)) std::memcpy(n->ip, copy.ip, sizeof(n->ip));
        TevWifiSDKSpinUnlock(&lock);
        return true;
    }
};

TevDomainCache::TevDomainCache(Resolver resolver) : state_(std::make_shared<State>()) {
    state_->resolver = std::move(resolver);
}

// Only raises the flag and does not wait for the refresher. That thread owns a share of the state,
// which stays alive until it sees the flag and ends.
TevDomainCache::~TevDomainCache() { state_->stop = true; }

// The ip buffer must hold 129 bytes. A hit is answered whatever its age, since renewal is left to
// refreshOnce(); a miss resolves the name and adds it. When resolution fails, ip becomes an empty
// string.
void TevDomainCache::lookup(const char* host, char* ip) {
    if (host == nullptr || host[0] == '\0' || ip == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, domain %s, ip %s", host ? host : "(null)", ip ? "given" : "(null)");
        return;
    }
    State& s = *state_;
    TevWifiSDKSpinLock(&s.lock);
    if (domainCacheNode_t* n = s.find(host)) {
        std::snprintf(ip, 129, "%s", n->ip);
        TevWifiSDKSpinUnlock(&s.lock);
        return;
    }
    TevWifiSDKSpinUnlock(&s.lock);

    // The resolver cannot be cut short: a worker told to give up leaves it to a helper, which
    // alone holds the lookup's record and the cache's state until it returns.
    struct Lookup {
        std::string host;
        char ip[129] = {};
    };
    // Holds its own copy of the host and its own result buffer, because the caller's may be gone
    // by the time an abandoned resolver returns.
    auto pending = std::make_shared<Lookup>();
    pending->host = host;
    std::shared_ptr<State> keep = state_;
    if (!tev::worker::callAbandonable([pending, keep] { keep->resolveInto(pending->host.c_str(), pending->ip); })) {
        TEV_LOG_ERROR("lookup of %s given up, the daemon stops", host);
        ip[0] = '\0';
        return;
    }
    char resolved[129] = {};
    std::memcpy(resolved, pending->ip, sizeof(resolved));
    // A resolver set from outside might fill all 129 bytes, so the end is forced before the text
    // is used as a string.
    resolved[128] = '\0';
    std::snprintf(ip, 129, "%s", resolved);
    // Failures are not cached, so the next lookup tries again.
    if (resolved[0] == '\0') return;
    // Built before the lock is taken, which keeps allocation and formatting out of the time others
    // spin.
    auto* node = new (std::nothrow) domainCacheNode_t{};
    if (node == nullptr) return;  // answered, just not cached
    node->resolveTime = tev::clock::nowSeconds();
    std::snprintf(node->domain, sizeof(node->domain), "%s", host);
    std::memcpy(node->ip, resolved, sizeof(node->ip));
    TevWifiSDKSpinLock(&s.lock);
    if (s.find(host) == nullptr) {  // two workers may have resolved the same name at once
        node->next = s.head;
        s.head = node;
        node = nullptr;
    }
    TevWifiSDKSpinUnlock(&s.lock);
    // Null when the node went into the list, and then this does nothing. Otherwise another worker
    // was first: its entry stays, while this caller keeps the address it resolved itself.
    delete node;
}

bool TevDomainCache::refreshOnce() { return state_->refreshOnce(); }

// Addresses already cached stay, and a resolution in progress finishes with the copy of the old
// resolver it took.
void TevDomainCache::setResolver(Resolver resolver) {
    TevWifiSDKSpinLock(&state_->lock);
    state_->resolver = std::move(resolver);
    TevWifiSDKSpinUnlock(&state_->lock);
}

// A lookup that is resolving at this moment can still add its entry afterwards.
void TevDomainCache::clear() {
    TevWifiSDKSpinLock(&state_->lock);
    state_->freeAll();
    TevWifiSDKSpinUnlock(&state_->lock);
}

namespace {
void* threadAutoParserDomain(void* arg) {
    // The signal disposition belongs to the whole process, so this affects writes to closed
    // sockets on every thread, which then fail with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    auto* holder = static_cast<std::shared_ptr<TevDomainCache::State>*>(arg);
    // The thread takes over the share and frees the heap holder, which existed only to pass it
    // through a void pointer.
    std::shared_ptr<TevDomainCache::State> state = std::move(*holder);
    delete holder;
    while (!state->stop.load()) {
        state->refreshOnce();
        // At one entry per pass, about 60 names can be kept under a minute or so; with more,
        // addresses get older before their turn.
        tev::clock::sleepFor(std::chrono::seconds(1));
    }
    return nullptr;
}
}  // namespace

bool TevDomainCache::startRefresher() {
    bool expected = false;
    // The exchange lets one caller through even when several race; the rest get true without a
    // second thread.
    if (!state_->refresherStarted.compare_exchange_strong(expected, true)) return true;
    auto* holder = new std::shared_ptr<State>(state_);
    if (TevWifiSDKCreateThread(threadAutoParserDomain, holder) != 0) {
        // No thread took the holder over, so it is freed here, and resetting the flag lets a later
        // call try again.
        delete holder;
        state_->refresherStarted = false;
        TEV_LOG_ERROR("create threadAutoParserDomain failed");
        return false;
    }
    TEV_LOG_DEBUG("create threadAutoParserDomain success");
    return true;
}

// Returns a copy made under the lock, or nothing for an unknown name; it does not resolve.
std::optional<std::string> TevDomainCache::cachedIP(const std::string& host) {
    std::optional<std::string> out;
    TevWifiSDKSpinLock(&state_->lock);
    if (domainCacheNode_t* n = state_->find(host.c_str())) out = n->ip;
    TevWifiSDKSpinUnlock(&state_->lock);
    return out;
}

std::optional<time_t> TevDomainCache::cachedTime(const std::string& host) {
    std::optional<time_t> out;
    TevWifiSDKSpinLock(&state_->lock);
    if (domainCacheNode_t* n = state_->find(host.c_str())) out = n->resolveTime;
    TevWifiSDKSpinUnlock(&state_->lock);
    return out;
}

int TevDomainCache::size() {
    int count = 0;
    TevWifiSDKSpinLock(&state_->lock);
    for (domainCacheNode_t* n = state_->head; n != nullptr; n = n->next) ++count;
    TevWifiSDKSpinUnlock(&state_->lock);
    return count;
}

TevDomainCache& TevWifiSDKDomainCache(void) {
    // Lives for the process: the refresher thread outlives every daemon run.
    static TevDomainCache* cache = new TevDomainCache(TevWifiSDKGetIPByDomain);
    return *cache;
}

// Repeated calls are harmless. If the thread cannot start, lookups still work, but a cached
// address then stays as it is until the cache is cleared.
void TevWifiSDKStartAutoParserDomainThread(void) { TevWifiSDKDomainCache().startRefresher(); }

void TevWifiSDKGetIPByDomainUseCache(const char* host, char* ip) { TevWifiSDKDomainCache().lookup(host, ip); }

void TevWifiSDKClearDomainCache(void) { TevWifiSDKDomainCache().clear(); }
