#pragma once
// The phone's network reachability for one address (the zero address: "is there a network
// at all, and which kind"), as the bit set the phone's reachability call gives, with change
// notices. On Linux the answer comes from the kernel's routing view: a default route over
// a link that is up means reachable; a default route over a mobile-broadband link adds the
// mobile flag.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tev::net {

enum ReachabilityFlag : std::uint32_t {
    kReachabilityTransientConnection = 1u << 0,
    kReachabilityReachable = 1u << 1,
    kReachabilityConnectionRequired = 1u << 2,
    kReachabilityConnectionOnTraffic = 1u << 3,
    kReachabilityInterventionRequired = 1u << 4,
    kReachabilityConnectionOnDemand = 1u << 5,
    kReachabilityIsLocalAddress = 1u << 16,
    kReachabilityIsDirect = 1u << 17,
    kReachabilityIsWWAN = 1u << 18,
};

class ReachabilityProvider {
public:
    using ChangeHandler = std::function<void(std::uint32_t flags)>;
    virtual ~ReachabilityProvider() = default;
    // The flags now (reads the system every time).
    virtual std::uint32_t currentFlags() = 0;
    // Calls `handler` on a thread of the provider after each change of the flags; replaces
    // an earlier handler. After stopWatching() returns no further call starts.
    virtual void startWatching(ChangeHandler handler) = 0;
    virtual void stopWatching() = 0;
};

// Routes and links from rtnetlink; a watcher thread listens to the kernel's link, address
// and route notices while watching is on.
class NetlinkReachabilityProvider final : public ReachabilityProvider {
public:
    NetlinkReachabilityProvider();
    ~NetlinkReachabilityProvider() override;
    std::uint32_t currentFlags() override;
    void startWatching(ChangeHandler handler) override;
    void stopWatching() override;

private:
    struct Watcher;
    std::mutex mu_;
    std::unique_ptr<Watcher> watcher_;
};

// Flags set by hand (tests, demo): setFlags() notifies the watcher at once, on the caller's
// thread.
class ManualReachabilityProvider final : public ReachabilityProvider {
public:
    explicit ManualReachabilityProvider(std::uint32_t flags = 0) : flags_(flags) {}
    std::uint32_t currentFlags() override;
    void startWatching(ChangeHandler handler) override;
    void stopWatching() override;
    void setFlags(std::uint32_t flags);
    bool watching();

private:
    std::mutex mu_;
    std::uint32_t flags_;
    ChangeHandler handler_;
};

// The process-wide provider (netlink unless a test installed another); nullptr restores it.
std::shared_ptr<ReachabilityProvider> reachabilityProvider();
void setReachabilityProvider(std::shared_ptr<ReachabilityProvider> provider);

// Several watchers of the process-wide provider: the first one added starts the provider's
// watch, the last one removed stops it, and each change goes to every watcher, on the
// provider's thread. After removeReachabilityWatcher returns, no further call of that
// watcher starts. Use these rather than startWatching on the shared provider.
using ReachabilityWatcherToken = std::uint64_t;
ReachabilityWatcherToken addReachabilityWatcher(ReachabilityProvider::ChangeHandler handler);
void removeReachabilityWatcher(ReachabilityWatcherToken token);

// The phone's status names for a notifier's flags.
enum NetworkStatus { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

inline constexpr const char* kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

// A reachability notifier: while started, every change of the flags posts
// kReachabilityChangedNotification on the default notification centre, on the provider's
// thread, with the notifier as object and {"status": its status then} as user info (the
// object is only an identity: read the status from the user info).
class ReachabilityNotifier {
public:
    // The notifier of the local Wi-Fi link: reachable when a network is reachable over a
    // link that is not a mobile-broadband one.
    static std::shared_ptr<ReachabilityNotifier> reachabilityForLocalWiFi();
    ~ReachabilityNotifier();
    ReachabilityNotifier(const ReachabilityNotifier&) = delete;
    ReachabilityNotifier& operator=(const ReachabilityNotifier&) = delete;

    bool startNotifier();
    void stopNotifier();
    bool isNotifying() const;
    NetworkStatus currentReachabilityStatus() const;
    static NetworkStatus statusForFlags(std::uint32_t flags);

private:
    ReachabilityNotifier() = default;
    mutable std::mutex mu_;
    ReachabilityWatcherToken token_ = 0;
};

// The interface of the IPv4 default route of the main table ("" when there is none), and
// whether that link is a mobile-broadband one (kernel device type "wwan", or a name the
// setting TEV_MOBILE_INTERFACES lists, comma separated; default "wwan,ppp,rmnet").
std::string defaultRouteInterface();
bool isMobileInterface(const std::string& name);

}  // namespace tev::net
