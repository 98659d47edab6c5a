#pragma once
// A service-discovery backend for tests: services are announced by the test with the
// address, port and TXT record a module would advertise; browses and resolves answer on
// the browser's own EventLoop, as the real backend does.
#include "net/serviceDiscovery.h"

#include <memory>
#include <string>
#include <vector>

namespace tev::test {

struct FakeServiceEntry {
    std::string name, type;
    std::string host;
    std::uint16_t port;
    net::TxtRecord txt;
};

class FakeServiceDiscovery : public net::ServiceDiscovery, public std::enable_shared_from_this<FakeServiceDiscovery> {
public:
    std::shared_ptr<net::NetServiceBrowser> newBrowser(net::EventLoop& loop) override;
    // Found by every running browse of its type (and by later ones).
    void announce(FakeServiceEntry entry);
    int browsesStarted() const { return browses_; }
    int resolvesStarted() const { return resolves_; }

    struct Browser;
    std::vector<std::weak_ptr<Browser>> browsers_;
    std::vector<FakeServiceEntry> entries_;
    int browses_ = 0, resolves_ = 0;
};

net::TxtRecord txt(std::initializer_list<std::pair<const char*, const char*>> kv);

}  // namespace tev::test
