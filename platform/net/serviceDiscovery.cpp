/*
 * Holds the process-wide discovery backend, created under a lock on first request, and converts
 * numeric IP addresses to and from socket address bytes. The converters share no state; the port
 * goes into the bytes but is not part of the text that comes back.
 */
#include "net/serviceDiscovery.h"

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tev::net {
namespace {
std::mutex g_mu;
std::shared_ptr<ServiceDiscovery> g_backend;
}  // namespace

std::shared_ptr<ServiceDiscovery> serviceDiscovery()
{
    std::lock_guard lock(g_mu);
    if (!g_backend)
        g_backend = avahiServiceDiscovery();
    return g_backend;
}

void setServiceDiscovery(std::shared_ptr<ServiceDiscovery> backend)
{
    std::lock_guard lock(g_mu);
    g_backend = std::move(backend);
}

std::optional<std::string> sockaddrHost(const std::vector<std::uint8_t>& bytes)
{
    char buf[INET6_ADDRSTRLEN] = {};
    // The size test only permits the copy; the family decides. A 28-byte IPv6 address passes this
    // test too, fails on the family and is handled below. Copying avoids relying on the vector's
    // alignment.
    if (bytes.size() >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, bytes.data(), sizeof sin);
        if (sin.sin_family == AF_INET && ::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf))
            return std::string(buf);
    }
    if (bytes.size() >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, bytes.data(), sizeof sin6);
        if (sin6.sin6_family == AF_INET6 && ::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf))
            return std::string(buf);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> sockaddrBytes(const std::string& host, std::uint16_t port)
{
    sockaddr_in sin{};
    // inet_pton accepts numeric text only, so a host name fails both attempts and gives an empty
    // vector.
    if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        // Network byte order: port 80 is stored as the bytes 0, 80.
        sin.sin_port = htons(port);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&sin);
        return {p, p + sizeof sin};
    }
    sockaddr_in6 sin6{};
    if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&sin6);
        return {p, p + sizeof sin6};
    }
    return {};
}

}  // namespace tev::net
