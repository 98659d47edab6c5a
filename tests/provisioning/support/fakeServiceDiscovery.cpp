/*
 * Keeps the announced services in a list and hands them to browsers whose type matches, both those
 * already searching and those that start later. Each find and each resolve is posted to the
 * browser's EventLoop, so a delegate is not called from inside the call that caused it. Posted
 * tasks hold weak pointers and check the stop state when they run, so a browser or service that
 * was stopped or destroyed meanwhile stays silent.
 */
#include "fakeServiceDiscovery.h"

#include <cstring>

namespace tev::test {
namespace {

class FakeService final : public net::NetService, public std::enable_shared_from_this<FakeService> {
public:
    FakeService(const FakeServiceEntry& e, net::EventLoop& loop, FakeServiceDiscovery& owner)
        : NetService(e.name, e.type, "local"), entry_(e), loop_(loop), owner_(owner)
    {
    }
    void resolveWithTimeout(double) override
    {
        owner_.resolves_++;
        // A strong pointer here would keep the service alive until the loop ran the task; with a
        // weak one, dropping the service cancels the answer.
        std::weak_ptr<FakeService> weak = shared_from_this();
        loop_.post([weak] {
            auto self = weak.lock();
            if (!self || self->stopped_)
                return;
            // Address, port and TXT record are filled in only now, before the delegate is told, so
            // it can read them from the service inside the callback.
            self->addresses_ = {net::sockaddrBytes(self->entry_.host, self->entry_.port)};
            self->port_ = self->entry_.port;
            self->txt_ = self->entry_.txt;
            if (self->delegate_)
                self->delegate_->netServiceDidResolveAddress(*self);
        });
    }
    void stop() override { stopped_ = true; }

private:
    FakeServiceEntry entry_;
    net::EventLoop& loop_;
    FakeServiceDiscovery& owner_;
    bool stopped_ = false;
};

}  // namespace

struct FakeServiceDiscovery::Browser final : net::NetServiceBrowser, std::enable_shared_from_this<Browser> {
    Browser(net::EventLoop& l, FakeServiceDiscovery& o) : loop(l), owner(o) {}
    void searchForServicesOfType(const std::string& t, const std::string&) override
    {
        type = t;
        searching = true;
        owner.browses_++;
        // `type` and `searching` must be set before this replay, because found() drops entries
        // when the browser is idle or the type differs.
        for (const auto& e : owner.entries_)
            found(e);
    }
    void stop() override { searching = false; }
    void found(const FakeServiceEntry& e)
    {
        if (!searching || e.type != type)
            return;
        std::weak_ptr<Browser> weak = shared_from_this();
        // The entry is captured by value, since the caller's reference may be gone when the loop
        // gets here.
        loop.post([weak, e] {
            auto self = weak.lock();
            if (!self || !self->searching || !self->delegate_)
                return;
            // The fake keeps no pointer to the new service. A delegate that wants it resolved has
            // to hold on to it, or the pending resolve finds nothing to lock.
            auto s = std::make_shared<FakeService>(e, self->loop, self->owner);
            self->delegate_->didFindService(*self, s, false);
        });
    }
    net::EventLoop& loop;
    FakeServiceDiscovery& owner;
    std::string type;
    bool searching = false;
};

std::shared_ptr<net::NetServiceBrowser> FakeServiceDiscovery::newBrowser(net::EventLoop& loop)
{
    auto b = std::make_shared<Browser>(loop, *this);
    browsers_.push_back(b);
    return b;
}

void FakeServiceDiscovery::announce(FakeServiceEntry entry)
{
    // Stored as well as passed on, so that a search started later finds it too.
    entries_.push_back(entry);
    for (auto& w : browsers_)
        if (auto b = w.lock())
            b->found(entry);
}

net::TxtRecord txt(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    net::TxtRecord r;
    for (const auto& [k, v] : kv)
        r[k] = std::vector<std::uint8_t>(v, v + std::strlen(v));
    return r;
}

}  // namespace tev::test
