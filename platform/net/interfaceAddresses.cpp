/*
 * Walks the kernel's interface list for addresses and parses the routing table for the gateway,
 * turning both into numeric text. Each list from getifaddrs() is freed before return, so results
 * are copied out of it first. A failed lookup gives an empty result, not an error.
 */
#include "net/interfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tev::net {

in_addr InterfaceIPv4::broadcast() const {
    in_addr b{};
    b.s_addr = (address.s_addr & netmask.s_addr) | ~netmask.s_addr;
    return b;
}

namespace {
std::string text4(in_addr a) {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}
}  // namespace

std::string InterfaceIPv4::addressText() const { return text4(address); }
std::string InterfaceIPv4::broadcastText() const { return text4(broadcast()); }

std::optional<InterfaceIPv4> interfaceIPv4(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<InterfaceIPv4> found;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An entry may carry no address at all, so the null test has to come before the family is
        // read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
        InterfaceIPv4 v;
        v.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        // Without a netmask the field stays zero, and broadcast() then gives 255.255.255.255.
        if (i->ifa_netmask != nullptr) v.netmask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
        found = v;
        break;
    }
    freeifaddrs(list);
    return found;
}

std::map<std::string, std::string> interfaceAddressTexts() {
    std::map<std::string, std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        char buf[INET6_ADDRSTRLEN] = {0};
        int family = i->ifa_addr->sa_family;
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof(buf));
            out[std::string(i->ifa_name) + "/ipv4"] = buf;
        } else if (family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof(buf));
            out[std::string(i->ifa_name) + "/ipv6"] = buf;
        }
    }
    freeifaddrs(list);
    return out;
}

std::optional<std::string> defaultGatewayFromRouteTable(std::string_view table) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // header
    std::optional<std::string> gateway;
    bool sawDefault = false;
    while (std::getline(in, line)) {
        char iface[64];
        unsigned dest = 0, gw = 0, flags = 0;
        // Iface Destination Gateway Flags ...; addresses are hex in network byte order.
        if (std::sscanf(line.c_str(), "%63s %x %x %x", iface, &dest, &gw, &flags) != 4) continue;
        // Routes to directly attached networks have no gateway flag and must not overwrite the
        // result.
        if ((flags & RTF_GATEWAY) == 0) continue;
        in_addr a{};
        // The parsed number is stored unswapped: on a little-endian machine 0101A8C0 lies in
        // memory as C0 A8 01 01, which reads 192.168.1.1.
        a.s_addr = gw;
        gateway = text4(a);
        // The default route only sets a flag; a later gateway route to another destination still
        // replaces the address.
        if (dest == 0) sawDefault = true;
    }
    if (!sawDefault) return std::nullopt;
    return gateway;
}

std::optional<std::string> defaultGatewayIPv4() {
    std::ifstream f("/proc/net/route");
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return defaultGatewayFromRouteTable(ss.str());
}

}  // namespace tev::net
