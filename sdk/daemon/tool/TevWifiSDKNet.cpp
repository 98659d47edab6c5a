// Connect and name resolution. Placeholder bodies; the DNS cache and the connect with its
// reachability probe replace them.
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tool/TevWifiSDKTool.h"

int TevWifiSDKConnectByIPPort(const char*, int, int, const char*, int, const char*) { return -1; }

void TevWifiSDKGetIPByDomain(const char* host, char* ip) {
    if (host == nullptr || ip == nullptr) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return;
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, 128);
    freeaddrinfo(res);
}

void TevWifiSDKStartAutoParserDomainThread(void) {}

void TevWifiSDKGetIPByDomainUseCache(const char* host, char* ip) {
    if (ip == nullptr) return;
    ip[0] = '\0';
    TevWifiSDKGetIPByDomain(host, ip);
}

void TevWifiSDKClearDomainCache(void) {}
