// The DNS cache with a fake resolver on virtual time, and the plain resolver in the namespace.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "support/fake_cloud.h"
#include "tool/TevDomainCache.h"
#include "tool/TevWifiSDKTool.h"

using namespace std::chrono_literals;

namespace {

// Answers from a table the test changes; counts calls per host.
struct FakeResolver {
    // Guards both maps: the refresher thread calls the resolver while the test thread changes
    // answers and reads counts.
    std::mutex mu;
    std::map<std::string, std::string> answers;
    std::map<std::string, int> calls;
    void set(const std::string& host, const std::string& ip) {
        std::lock_guard<std::mutex> lk(mu);
        answers[host] = ip;
    }
    int callsFor(const std::string& host) {
        std::lock_guard<std::mutex> lk(mu);
        return calls[host];
    }
    // The returned function holds its own share of the resolver, so the tables last as long as the
    // cache that keeps the function, even on another thread.
    TevDomainCache::Resolver fn(std::shared_ptr<FakeResolver> self) {
        return [self](const char* host, char* ip) {
            std::lock_guard<std::mutex> lk(self->mu);
            ++self->calls[host];
            auto it = self->answers.find(host);
            // An unknown host or an empty answer leaves the buffer as it came; that is how this
            // fake reports failure, so a test makes a known host fail by setting its answer to an
            // empty string.
            if (it != self->answers.end() && !it->second.empty()) std::snprintf(ip, 128, "%s", it->second.c_str());
        };
    }
};

std::string lookup(TevDomainCache& cache, const char* host) {
    // Seeded so that a lookup that wrote an empty string can be told from one that wrote nothing.
    char ip[129] = "untouched";
    cache.lookup(host, ip);
    return ip;
}

}  // namespace

TEST(DnsCacheTest, HitMissAndUnresolvable) {
    tev::clock::ScopedVirtualClock clock;
    auto r = std::make_shared<FakeResolver>();
    TevDomainCache cache(r->fn(r));
    r->set("a.test", "10.0.0.1");
    EXPECT_EQ(lookup(cache, "a.test"), "10.0.0.1");  // miss: resolved and cached
    EXPECT_EQ(r->callsFor("a.test"), 1);
    clock->advance(3600s);
    r->set("a.test", "10.0.0.2");
    EXPECT_EQ(lookup(cache, "a.test"), "10.0.0.1");  // hit: no resolution, however old
    EXPECT_EQ(r->callsFor("a.test"), 1);

    EXPECT_EQ(lookup(cache, "none.test"), "");  // unresolvable: empty, nothing cached
    EXPECT_EQ(cache.size(), 1);
    EXPECT_EQ(lookup(cache, ""), "untouched");  // invalid parameter: output untouched
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(lookup(cache, "a.test"), "10.0.0.2");
}

TEST(DnsCacheTest, RefreshesOneEntryOlderThanFiftyNineSecondsPerCycle) {
    tev::clock::ScopedVirtualClock clock;
    auto r = std::make_shared<FakeResolver>();
    TevDomainCache cache(r->fn(r));
    r->set("old.test", "10.0.0.1");
    r->set("new.test", "10.0.0.2");
    lookup(cache, "old.test");
    clock->advance(10s);
    lookup(cache, "new.test");

    clock->advance(49s);  // old.test is 59 s old: not yet
    EXPECT_FALSE(cache.refreshOnce());
    clock->advance(1s);  // 60 s
    // Ages are now 60 s and 50 s, so only old.test is due, and the changed answer proves it was
    // really asked again.
    r->set("old.test", "10.0.1.1");
    EXPECT_TRUE(cache.refreshOnce());
    EXPECT_EQ(*cache.cachedIP("old.test"), "10.0.1.1");
    EXPECT_EQ(r->callsFor("new.test"), 1);

    // Counted from the start it is now 120 s: old.test, refreshed at 60 s, is 60 s old and
    // new.test, resolved at 10 s, is 110 s old. A refreshed entry drops back to age 0, so the next
    // call moves on to the other and the third finds nothing due.
    clock->advance(60s);  // both stale now: one per cycle, in list order (newest first)
    EXPECT_TRUE(cache.refreshOnce());
    EXPECT_EQ(r->callsFor("new.test"), 2);
    EXPECT_EQ(r->callsFor("old.test"), 2);
    EXPECT_TRUE(cache.refreshOnce());
    EXPECT_EQ(r->callsFor("old.test"), 3);
    EXPECT_FALSE(cache.refreshOnce());
}

TEST(DnsCacheTest, FailedRefreshKeepsTheOldAddressForAnotherMinute) {
    tev::clock::ScopedVirtualClock clock;
    auto r = std::make_shared<FakeResolver>();
    TevDomainCache cache(r->fn(r));
    r->set("a.test", "10.0.0.1");
    lookup(cache, "a.test");
    const time_t first = *cache.cachedTime("a.test");
    clock->advance(60s);
    r->set("a.test", "");
    EXPECT_TRUE(cache.refreshOnce());
    EXPECT_EQ(*cache.cachedIP("a.test"), "10.0.0.1");
    // The time moves on although the address did not; without that the failing host would be due
    // again at the next cycle instead of a minute later.
    EXPECT_EQ(*cache.cachedTime("a.test"), first + 60);
    clock->advance(59s);
    EXPECT_FALSE(cache.refreshOnce());
}

TEST(DnsCacheTest, RefresherThreadStartsOnceAndWakesOnVirtualTime) {
    tev::clock::ScopedVirtualClock clock;
    auto r = std::make_shared<FakeResolver>();
    auto cache = std::make_unique<TevDomainCache>(r->fn(r));
    for (const char* h : {"a.test", "b.test", "c.test"}) {
        r->set(h, "10.0.0.9");
        lookup(*cache, h);
    }
    clock->advance(60s);
    EXPECT_TRUE(cache->startRefresher());
    EXPECT_TRUE(cache->startRefresher());
    // Once the thread sleeps its first pass is over, so the count of one refresh below is settled.
    ASSERT_TRUE(tev::test::waitUntil([&] { return clock->sleepers() >= 1; }));
    std::this_thread::sleep_for(50ms);  // a second refresher, were there one, would show by now
    EXPECT_EQ(clock->sleepers(), 1);
    // Less the three lookups that filled the cache.
    auto refreshed = [&] { return r->callsFor("a.test") + r->callsFor("b.test") + r->callsFor("c.test") - 3; };
    EXPECT_EQ(refreshed(), 1);
    clock->advance(1s);
    EXPECT_TRUE(tev::test::waitUntil([&] { return refreshed() == 2; }));
    // Destruction has to finish while the clock stands still, with no further advance to wake the
    // refresher.
    cache.reset();
}

TEST(DnsCacheTest, ProcessCacheResolvesTestNamesInTheNamespace) {
    char ip[129] = {};
    TevWifiSDKGetIPByDomainUseCache("openapi.tev.test", ip);
    EXPECT_STREQ(ip, "127.0.0.1");
    char plain[128] = "keep";
    TevWifiSDKGetIPByDomain("bad!host", plain);
    EXPECT_STREQ(plain, "keep");
    // The process-wide cache outlives this test, so it is left empty for the next.
    TevWifiSDKClearDomainCache();
    EXPECT_EQ(TevWifiSDKDomainCache().size(), 0);
}
