// Avahi backend of the service browser. Avahi's callbacks run on its own threaded poll,
// with the poll's lock held; they copy what they learnt and post it to the owner's
// EventLoop, so the owner only ever sees its own thread. Objects are freed under the lock,
// and posted blocks hold weak references, so a late callback of a stopped browse or
// resolve does nothing.
#include "net/serviceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

namespace tev::net {
namespace {

// Owns one Avahi client and the thread that runs its callbacks. Browsers and services share it by
// shared_ptr, so it outlives what they made from its client, and they hold lock() around Avahi
// calls because that thread is running.
class AvahiConnection {
public:
    static std::shared_ptr<AvahiConnection> open()
    {
        auto c = std::shared_ptr<AvahiConnection>(new AvahiConnection);
        c->poll_ = avahi_threaded_poll_new();
        // On this and the later failures the shared_ptr drops c, and the destructor frees just
        // what was made so far.
        if (!c->poll_)
            return nullptr;
        int error = 0;
        // Made before the thread starts, so no lock is needed yet.
        c->client_ = avahi_client_new(avahi_threaded_poll_get(c->poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!c->client_) {
            std::fprintf(stderr, "avahi: %s\n", avahi_strerror(error));
            return nullptr;
        }
        if (avahi_threaded_poll_start(c->poll_) < 0)
            return nullptr;
        return c;
    }
    ~AvahiConnection()
    {
        // The thread is stopped first so that no callback is running; then the client goes before
        // the poll it is attached to.
        if (poll_)
            avahi_threaded_poll_stop(poll_);
        if (client_)
            avahi_client_free(client_);
        if (poll_)
            avahi_threaded_poll_free(poll_);
    }
    AvahiClient* client() const { return client_; }
    void lock() { avahi_threaded_poll_lock(poll_); }
    void unlock() { avahi_threaded_poll_unlock(poll_); }

private:
    AvahiConnection() = default;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
};

// A found service that can be resolved on demand. It must be owned by a shared_ptr, because the
// resolve callback and the time-out reach it through weak_from_this.
class AvahiNetService final : public NetService, public std::enable_shared_from_this<AvahiNetService> {
public:
    AvahiNetService(std::shared_ptr<AvahiConnection> conn, EventLoop& loop, AvahiIfIndex iface, AvahiProtocol proto,
                    std::string name, std::string type, std::string domain)
        : NetService(std::move(name), std::move(type), std::move(domain)), conn_(std::move(conn)), loop_(loop),
          iface_(iface), proto_(proto)
    {
    }
    ~AvahiNetService() override { stop(); }

    void resolveWithTimeout(double seconds) override
    {
        // Starting again replaces a resolve in progress; the old resolver has to be freed before
        // the ctx_ it points to is overwritten.
        stop();
        ctx_ = std::make_unique<Ctx>(Ctx{weak_from_this(), &loop_});
        conn_->lock();
        resolver_ = avahi_service_resolver_new(conn_->client(), iface_, proto_, name_.c_str(), type_.c_str(),
                                               domain_.c_str(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &onResolved,
                                               ctx_.get());
        conn_->unlock();
        // The delegate gets -1 here and for a failed lookup, and -2 when the time-out passes. This
        // call comes from inside resolveWithTimeout, not on a later pass of the loop.
        if (!resolver_) {
            if (delegate_)
                delegate_->didNotResolve(*this, -1);
            return;
        }
        // Zero or a negative value sets no limit, so the resolver stays until stop.
        if (seconds > 0) {
            std::weak_ptr<AvahiNetService> weak = weak_from_this();
            timer_ = loop_.schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(seconds)),
                                    [weak] {
                                        if (auto self = weak.lock()) {
                                            self->timer_ = 0;
                                            // The resolver is freed before the callback, so the
                                            // delegate can start a new resolve from inside it.
                                            self->stop();
                                            if (self->delegate_)
                                                self->delegate_->didNotResolve(*self, -2);
                                        }
                                    });
        }
    }

    void stop() override
    {
        loop_.cancel(timer_);
        timer_ = 0;
        if (resolver_) {
            conn_->lock();
            avahi_service_resolver_free(resolver_);
            conn_->unlock();
            resolver_ = nullptr;
        }
        // Deleted only after the resolver is freed: onResolved reads it on Avahi's thread, and
        // taking the lock for the free waits out a callback in progress.
        ctx_.reset();
    }

private:
    struct Ctx {
        std::weak_ptr<AvahiNetService> self;
        EventLoop* loop;
    };
    // Runs on Avahi's thread and works only on ctx and its arguments; the service's fields are
    // written by the posted block, on the owner's loop.
    static void onResolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char*, const AvahiAddress* a,
                           uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata)
    {
        auto* ctx = static_cast<Ctx*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND || !a) {
            ctx->loop->post([weak = ctx->self] {
                if (auto self = weak.lock(); self && self->delegate_)
                    self->delegate_->didNotResolve(*self, -1);
            });
            return;
        }
        char host[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(host, sizeof host, a);
        TxtRecord record;
        for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
            const auto* text = avahi_string_list_get_text(l);
            const std::size_t size = avahi_string_list_get_size(l);
            // An entry is counted bytes, not a C string, and is split at its first '='. The 6
            // bytes id=a=b have eq at offset 2, giving key id and value a=b; an entry flag without
            // '=' gives that key and an empty value.
            const auto* eq = static_cast<const std::uint8_t*>(std::memchr(text, '=', size));
            const std::size_t keyLen = eq ? std::size_t(eq - text) : size;
            std::string key(reinterpret_cast<const char*>(text), keyLen);
            std::vector<std::uint8_t> value;
            if (eq)
                value.assign(eq + 1, text + size);
            record.emplace(std::move(key), std::move(value));
        }
        auto addr = sockaddrBytes(host, port);
        ctx->loop->post([weak = ctx->self, addr = std::move(addr), port, record = std::move(record)] {
            auto self = weak.lock();
            if (!self)
                return;
            // The list holds at most this one address; an earlier result is replaced, not added
            // to.
            self->addresses_.clear();
            if (!addr.empty())
                self->addresses_.push_back(addr);
            self->port_ = port;
            self->txt_ = record;
            if (self->delegate_)
                self->delegate_->netServiceDidResolveAddress(*self);
        });
    }

    std::shared_ptr<AvahiConnection> conn_;
    EventLoop& loop_;
    AvahiIfIndex iface_;
    AvahiProtocol proto_;
    AvahiServiceResolver* resolver_ = nullptr;
    std::unique_ptr<Ctx> ctx_;
    EventLoop::TimerId timer_ = 0;
};

class AvahiBrowser final : public NetServiceBrowser, public std::enable_shared_from_this<AvahiBrowser> {
public:
    AvahiBrowser(std::shared_ptr<AvahiConnection> conn, EventLoop& loop) : conn_(std::move(conn)), loop_(loop) {}
    ~AvahiBrowser() override { stop(); }

    void searchForServicesOfType(const std::string& type, const std::string& domain) override
    {
        stop();
        ctx_ = std::make_unique<Ctx>(Ctx{weak_from_this(), &loop_, conn_});
        conn_->lock();
        browser_ = avahi_service_browser_new(conn_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                             domain.c_str(), AvahiLookupFlags(0), &onBrowse, ctx_.get());
        conn_->unlock();
    }

    void stop() override
    {
        if (browser_) {
            conn_->lock();
            avahi_service_browser_free(browser_);
            conn_->unlock();
            browser_ = nullptr;
        }
        ctx_.reset();
    }

private:
    // Carries the connection so that a found service shares the client of the browser that found
    // it, and keeps it open after the browser is gone.
    struct Ctx {
        std::weak_ptr<AvahiBrowser> self;
        EventLoop* loop;
        std::shared_ptr<AvahiConnection> conn;
    };
    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                         void* userdata)
    {
        // Only additions are passed on; removals, failures and end-of-batch events are ignored.
        if (event != AVAHI_BROWSER_NEW || !name || !type || !domain)
            return;
        auto* ctx = static_cast<Ctx*>(userdata);
        // The names are copied into strings because Avahi's pointers are valid only during the
        // callback.
        ctx->loop->post([weak = ctx->self, conn = ctx->conn, loop = ctx->loop, iface, proto, n = std::string(name),
                         t = std::string(type), d = std::string(domain)] {
            auto self = weak.lock();
            if (!self || !self->delegate_)
                return;
            // Interface and protocol go along so that the resolve asks where the service was seen;
            // one seen on two interfaces is reported twice. The object lives on only if the
            // delegate keeps the pointer.
            auto service = std::make_shared<AvahiNetService>(conn, *loop, iface, proto, n, t, d);
            self->delegate_->didFindService(*self, service, false);
        });
    }

    std::shared_ptr<AvahiConnection> conn_;
    EventLoop& loop_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::unique_ptr<Ctx> ctx_;
};

class AvahiDiscovery final : public ServiceDiscovery {
public:
    std::shared_ptr<NetServiceBrowser> newBrowser(EventLoop& loop) override
    {
        std::lock_guard lock(mu_);
        // Opened at the first request and shared by later browsers. A failure is not remembered:
        // the caller gets nullptr and the next call tries again. The mutex keeps two threads from
        // opening two connections.
        if (!conn_)
            conn_ = AvahiConnection::open();
        if (!conn_)
            return nullptr;
        return std::make_shared<AvahiBrowser>(conn_, loop);
    }

private:
    std::mutex mu_;
    std::shared_ptr<AvahiConnection> conn_;
};

}  // namespace

std::shared_ptr<ServiceDiscovery> avahiServiceDiscovery() { return std::make_shared<AvahiDiscovery>(); }

}  // namespace tev::net
