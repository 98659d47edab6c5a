// The Linux reachability provider against the kernel's routing view of the test's own
// network namespace: the default route over en0 (a wired or Wi-Fi link), its removal, a
// mobile-broadband link taking the default route, and the watcher's change notices.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "net/reachability.h"
#include "ui/NSNotificationCenter.h"

using namespace tev::net;

namespace {

// Changes the namespace's routes (only ever inside the namespace netns-run made).
void ip(const std::string& args) { ASSERT_EQ(std::system(("ip " + args).c_str()), 0) << args; }

class Notices {
public:
    void add(std::uint32_t flags) {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(flags);
        cv_.notify_all();
    }
    // Waits (real time, generous) until the last notice carries `flags`.
    bool waitLast(std::uint32_t flags) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !seen_.empty() && seen_.back() == flags; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::uint32_t> seen_;
};

}  // namespace

TEST(NetlinkReachability, DefaultRouteDecidesAndChangesAreNoticed) {
    NetlinkReachabilityProvider provider;
    EXPECT_EQ(defaultRouteInterface(), "en0");
    EXPECT_EQ(provider.currentFlags(), static_cast<std::uint32_t>(kReachabilityReachable));

    Notices notices;
    provider.startWatching([&](std::uint32_t flags) { notices.add(flags); });

    ip("route del default");
    EXPECT_TRUE(notices.waitLast(0));
    EXPECT_EQ(defaultRouteInterface(), "");

    // A veth pair stands in for the modem's link (its far end has no address: nothing leaves).
    ip("link add wwan0 type veth peer name wwan0p");
    ip("addr add 10.77.0.2/24 dev wwan0");
    ip("link set wwan0p up");
    ip("link set wwan0 up");
    ip("route add default dev wwan0");
    EXPECT_TRUE(notices.waitLast(kReachabilityReachable | kReachabilityIsWWAN));
    EXPECT_TRUE(isMobileInterface("wwan0"));

    ip("route del default dev wwan0");
    ip("route add default via 192.168.77.1 dev en0");
    EXPECT_TRUE(notices.waitLast(kReachabilityReachable));

    // A link that goes down takes its reachability with it.
    ip("link set en0 down");
    EXPECT_TRUE(notices.waitLast(0));
    provider.stopWatching();
    ip("link set en0 up");
    ip("route replace default via 192.168.77.1 dev en0");
    EXPECT_EQ(provider.currentFlags(), static_cast<std::uint32_t>(kReachabilityReachable));
}

TEST(NetlinkReachability, MobileInterfaceNames) {
    EXPECT_FALSE(isMobileInterface("en0"));
    EXPECT_TRUE(isMobileInterface("ppp0"));
    EXPECT_FALSE(isMobileInterface("../wwan0"));
    ::setenv("TEV_MOBILE_INTERFACES", "cell", 1);
    EXPECT_TRUE(isMobileInterface("cell1"));
    EXPECT_FALSE(isMobileInterface("ppp0"));
    ::unsetenv("TEV_MOBILE_INTERFACES");
}

// Several watchers of the shared provider: the first starts its one watch, each change
// reaches every watcher, the last one removed stops the watch.
TEST(ReachabilityWatchers, SeveralWatchersShareTheProvidersOneWatch) {
    auto manual = std::make_shared<ManualReachabilityProvider>(0);
    setReachabilityProvider(manual);
    std::vector<std::uint32_t> a, b;
    const auto ta = addReachabilityWatcher([&](std::uint32_t f) { a.push_back(f); });
    EXPECT_TRUE(manual->watching());
    const auto tb = addReachabilityWatcher([&](std::uint32_t f) { b.push_back(f); });
    manual->setFlags(kReachabilityReachable);
    removeReachabilityWatcher(ta);
    EXPECT_TRUE(manual->watching());
    manual->setFlags(0);
    removeReachabilityWatcher(tb);
    EXPECT_FALSE(manual->watching());
    manual->setFlags(kReachabilityReachable);
    EXPECT_EQ(a, (std::vector<std::uint32_t>{kReachabilityReachable}));
    EXPECT_EQ(b, (std::vector<std::uint32_t>{kReachabilityReachable, 0}));
    setReachabilityProvider(nullptr);
}

// A started notifier posts each change on the notification centre, its status in the
// user info: Wi-Fi when reachable over a link that is not mobile broadband.
TEST(ReachabilityWatchers, ANotifierPostsEachChangeWithItsStatus) {
    auto manual = std::make_shared<ManualReachabilityProvider>(kReachabilityReachable);
    setReachabilityProvider(manual);
    auto& center = tev::ui::NSNotificationCenter::defaultCenter();
    std::vector<int> statuses;
    const void* poster = nullptr;
    int key = 0;
    center.addObserver(&key, kReachabilityChangedNotification, [&](const tev::ui::NSNotification& n) {
        statuses.push_back(n.userInfo["status"].get<int>());
        poster = n.object;
    });
    auto notifier = ReachabilityNotifier::reachabilityForLocalWiFi();
    EXPECT_EQ(notifier->currentReachabilityStatus(), ReachableViaWiFi);
    ASSERT_TRUE(notifier->startNotifier());
    for (std::uint32_t flags : {std::uint32_t{kReachabilityReachable}, kReachabilityReachable | kReachabilityIsWWAN, 0u})
        manual->setFlags(flags);
    EXPECT_EQ(statuses, (std::vector<int>{ReachableViaWiFi, NotReachable, NotReachable}));
    EXPECT_EQ(poster, notifier.get());
    notifier->stopNotifier();
    EXPECT_FALSE(manual->watching());
    manual->setFlags(kReachabilityReachable);
    EXPECT_EQ(statuses.size(), 3u);
    center.removeObserver(&key);
    setReachabilityProvider(nullptr);
}
