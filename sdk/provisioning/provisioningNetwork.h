#pragma once
// What the one-step engines take from the phone's network and time: the Wi-Fi interface's
// name and addresses, the default gateway, datagram sockets and their sends, pauses and the
// current time. One process-wide object, replaceable, so a test can record every datagram
// with its (virtual) time while it still goes out for real inside the test's namespace.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "net/interfaceAddresses.h"

namespace tev {

class ProvisioningNetwork {
public:
    virtual ~ProvisioningNetwork() = default;

    // The phone's Wi-Fi interface: the setting TEV_WIFI_INTERFACE, else "en0".
    virtual std::string wifiInterface();
    virtual std::optional<net::InterfaceIPv4> interfaceIPv4(const std::string& name);
    virtual std::map<std::string, std::string> interfaceAddresses();
    virtual std::optional<std::string> defaultGateway();

    virtual int openSocket(int family, int type, int protocol);
    virtual ssize_t sendTo(int fd, const void* buf, std::size_t len, const sockaddr* to, socklen_t toLen);

    virtual clock::MonoTime now() { return clock::monoNow(); }
    virtual void pause(std::chrono::nanoseconds d) { clock::sleepFor(d); }
};

std::shared_ptr<ProvisioningNetwork> provisioningNetwork();
// nullptr restores the default.
void setProvisioningNetwork(std::shared_ptr<ProvisioningNetwork> network);

// The engines' plain console lines (standard error). No caller passes a key, a content
// buffer or a pre-shared key.
void provisioningConsole(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Zeroes a buffer that held a secret in a way the compiler keeps.
void provisioningWipe(void* p, std::size_t n);
inline void provisioningWipe(std::string& s) { provisioningWipe(s.data(), s.size()); }

}  // namespace tev
