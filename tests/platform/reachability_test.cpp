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
