#pragma once
// The cache of resolved cloud host names. Workers look names up through it so that a
// connect does not wait for a resolver; a refresher thread re-resolves, once a second,
// the first entry whose age is 60 s or more, keeping the old address when that fails.
// The process-wide instance serves TevWifiSDKGetIPByDomainUseCache and friends; tests make
// their own with a fake resolver.
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct domainCacheNode_t {
    time_t resolveTime;
    char domain[129];
    char ip[129];
    domainCacheNode_t* next;
};

class TevDomainCache {
public:
    // Resolves a host into a 128-byte text; leaves the text untouched when it cannot.
    using Resolver = std::function<void(const char* host, char* ip)>;

    explicit TevDomainCache(Resolver resolver);
    ~TevDomainCache();  // stops the refresher at its next wake
    TevDomainCache(const TevDomainCache&) = delete;
    TevDomainCache& operator=(const TevDomainCache&) = delete;

    // `ip` (129 bytes) gets the cached or freshly resolved address, or "" when unresolvable.
    void lookup(const char* host, char* ip);
    // One refresher cycle without its sleep: true when an entry was re-resolved.
    bool refreshOnce();
    void clear();
    // Tests: another resolver from now on (the process-wide cache's, for a lookup that hangs).
    void setResolver(Resolver resolver);
    // Starts the refresher thread once; false when it could not be started (a later call tries again).
    bool startRefresher();

    // For tests: the cached address of a host, and the number of entries.
    std::optional<std::string> cachedIP(const std::string& host);
    std::optional<time_t> cachedTime(const std::string& host);
    int size();

    struct State;  // shared with the refresher thread, which may outlive the object

private:
    std::shared_ptr<State> state_;
};

// The process-wide cache (resolver: TevWifiSDKGetIPByDomain).
TevDomainCache& TevWifiSDKDomainCache(void);
