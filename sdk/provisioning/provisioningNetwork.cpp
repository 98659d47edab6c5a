/*
 * Forwards the default network object's calls to the socket API and the net helpers, and holds the
 * one shared instance. The getter creates that instance on first use and the setter swaps it, both
 * under the same mutex. The console and wipe helpers do not touch it.
 */
#include "provisioningNetwork.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tev {
namespace {
std::mutex gMu;
std::shared_ptr<ProvisioningNetwork> gNetwork;
}  // namespace

std::string ProvisioningNetwork::wifiInterface() {
    const char* name = std::getenv("TEV_WIFI_INTERFACE");
    return name != nullptr && *name != '\0' ? name : "en0";
}

std::optional<net::InterfaceIPv4> ProvisioningNetwork::interfaceIPv4(const std::string& name) {
    return net::interfaceIPv4(name);
}

std::map<std::string, std::string> ProvisioningNetwork::interfaceAddresses() { return net::interfaceAddressTexts(); }

std::optional<std::string> ProvisioningNetwork::defaultGateway() { return net::defaultGatewayIPv4(); }

int ProvisioningNetwork::openSocket(int family, int type, int protocol) {
    // Close-on-exec keeps the descriptor from leaking into programs the process executes.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

ssize_t ProvisioningNetwork::sendTo(int fd, const void* buf, std::size_t len, const sockaddr* to, socklen_t toLen) {
    // Without MSG_NOSIGNAL, sending on a broken stream connection could raise SIGPIPE and end the
    // process.
    return ::sendto(fd, buf, len, MSG_NOSIGNAL, to, toLen);
}

std::shared_ptr<ProvisioningNetwork> provisioningNetwork() {
    std::lock_guard<std::mutex> lk(gMu);
    if (!gNetwork) gNetwork = std::make_shared<ProvisioningNetwork>();
    // The caller's shared_ptr keeps its object alive even if the network is replaced meanwhile.
    return gNetwork;
}

void setProvisioningNetwork(std::shared_ptr<ProvisioningNetwork> network) {
    std::lock_guard<std::mutex> lk(gMu);
    gNetwork = std::move(network);
}

void provisioningConsole(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void provisioningWipe(void* p, std::size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

}  // namespace tev
