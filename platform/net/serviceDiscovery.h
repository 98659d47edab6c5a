#pragma once
// Service discovery (DNS-SD browse and resolve, with TXT records) for the provisioning
// engines, as the phone's network-service browser gives it. Browsing and resolving only:
// nothing here ever advertises a service. Callbacks arrive on the EventLoop of the thread
// that made the browser or service.
//
// Backends: Avahi (the system's mDNS daemon over D-Bus) for real use, and whatever a test
// installs with setServiceDiscovery().
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/eventLoop.h"

namespace tev::net {

using TxtRecord = std::map<std::string, std::vector<std::uint8_t>>;

class NetService;
class NetServiceBrowser;

class NetServiceDelegate {
public:
    virtual ~NetServiceDelegate() = default;
    virtual void netServiceDidResolveAddress(NetService& /*service*/) {}
    virtual void didNotResolve(NetService& /*service*/, int /*error*/) {}
};

class NetServiceBrowserDelegate {
public:
    virtual ~NetServiceBrowserDelegate() = default;
    virtual void didFindService(NetServiceBrowser& /*browser*/, std::shared_ptr<NetService> /*service*/,
                                bool /*moreComing*/) {}
};

// A found service. Delegates are not owned; their owners clear them before they go.
class NetService {
public:
    virtual ~NetService() = default;
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }
    NetServiceDelegate* delegate() const { return delegate_; }
    void setDelegate(NetServiceDelegate* d) { delegate_ = d; }

    // A time-out of zero or below means none.
    virtual void resolveWithTimeout(double seconds) = 0;
    virtual void stop() = 0;

    // After a resolve: socket addresses (struct sockaddr bytes), port and TXT record.
    const std::vector<std::vector<std::uint8_t>>& addresses() const { return addresses_; }
    std::uint16_t port() const { return port_; }
    const TxtRecord& txtRecord() const { return txt_; }

protected:
    NetService(std::string name, std::string type, std::string domain)
        : name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}
    std::string name_, type_, domain_;
    NetServiceDelegate* delegate_ = nullptr;
    std::vector<std::vector<std::uint8_t>> addresses_;
    std::uint16_t port_ = 0;
    TxtRecord txt_;
};

class NetServiceBrowser {
public:
    virtual ~NetServiceBrowser() = default;
    NetServiceBrowserDelegate* delegate() const { return delegate_; }
    void setDelegate(NetServiceBrowserDelegate* d) { delegate_ = d; }
    virtual void searchForServicesOfType(const std::string& type, const std::string& domain) = 0;
    virtual void stop() = 0;

protected:
    NetServiceBrowserDelegate* delegate_ = nullptr;
};

class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;
    // None when the backend cannot browse (no daemon, no bus).
    virtual std::shared_ptr<NetServiceBrowser> newBrowser(EventLoop& loop) = 0;
};

// The Avahi backend (connects to the system's avahi-daemon on first browse).
std::shared_ptr<ServiceDiscovery> avahiServiceDiscovery();

// Process-wide backend: Avahi unless a test installed another; nullptr restores Avahi.
std::shared_ptr<ServiceDiscovery> serviceDiscovery();
void setServiceDiscovery(std::shared_ptr<ServiceDiscovery> backend);

// The text of a socket address held as bytes: IPv4 dotted or IPv6, none for other families.
std::optional<std::string> sockaddrHost(const std::vector<std::uint8_t>& sockaddrBytes);
// A sockaddr_in or sockaddr_in6 as bytes, for backends and tests.
std::vector<std::uint8_t> sockaddrBytes(const std::string& numericHost, std::uint16_t port);

}  // namespace tev::net
