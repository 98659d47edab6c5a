#pragma once
// Addresses of the machine's network interfaces and its default IPv4 gateway, read from the
// kernel (getifaddrs, /proc/net/route). Shared by every engine that must know the Wi-Fi
// interface's address, netmask, broadcast address or gateway.
#include <netinet/in.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tev::net {

struct InterfaceIPv4 {
    in_addr address{};
    in_addr netmask{};
    // address AND netmask, OR the inverted netmask.
    in_addr broadcast() const;
    std::string addressText() const;
    std::string broadcastText() const;
};

// The first IPv4 address of the named interface, in the system's list order.
std::optional<InterfaceIPv4> interfaceIPv4(const std::string& name);

// Numeric address texts of the interfaces that are up, keyed "<name>/ipv4" and "<name>/ipv6";
// when an interface has several addresses of a family the later one in the list wins.
std::map<std::string, std::string> interfaceAddressTexts();

// The gateway of the routing table's IPv4 gateway routes: the last such route walked, given
// only when a default route (destination 0.0.0.0) is among them. Reads /proc/net/route.
std::optional<std::string> defaultGatewayIPv4();
// The same over the text of a /proc/net/route table.
std::optional<std::string> defaultGatewayFromRouteTable(std::string_view table);

}  // namespace tev::net
