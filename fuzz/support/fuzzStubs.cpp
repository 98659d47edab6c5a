// What the parsers call outside themselves, reduced to what a fuzz run needs: log lines are
// formatted (so a bad format argument still shows) but go nowhere, sockets are closed, and
// the client table has no records.
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKTool.h"

namespace {
int sink(const char* fmt, va_list ap) {
    char line[8192];
    return std::vsnprintf(line, sizeof(line), fmt, ap);
}
}  // namespace

int TevSDKLogDebug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = sink(fmt, ap);
    va_end(ap);
    return n;
}

int TevSDKLogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = sink(fmt, ap);
    va_end(ap);
    return n;
}

namespace {
// The dump reads every byte it is given: a length past the data shows under ASan.
void readDump(const unsigned char* data, int len) {
    volatile unsigned char sum = 0;
    for (int i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + data[i]);
}
}  // namespace

int TevSDKLogData(const unsigned char* data, int len, const char* fmt, ...) {
    readDump(data, len);
    va_list ap;
    va_start(ap, fmt);
    int n = sink(fmt, ap);
    va_end(ap);
    return n;
}

int TevSDKLogDebugAt(const tev::log::LogSite*, tev::log::PeerKey, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = sink(fmt, ap);
    va_end(ap);
    return n;
}

int TevSDKLogErrorAt(const tev::log::LogSite*, tev::log::PeerKey, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = sink(fmt, ap);
    va_end(ap);
    return n;
}

int TevSDKLogDataAt(const tev::log::LogSite*, tev::log::PeerKey, const unsigned char* data, int len, const char* fmt,
                    ...) {
    readDump(data, len);
    va_list ap;
    va_start(ap, fmt);
    int n = sink(fmt, ap);
    va_end(ap);
    return n;
}

tev::log::LineLimiter::Ticket TevSDKLogCheck(int, const tev::log::LogSite*, tev::log::PeerKey, bool) { return {}; }

int TevSDKLogWrite(const tev::log::LineLimiter::Ticket&, bool dump, const unsigned char* data, int len,
                   const char* fmt, ...) {
    if (dump) readDump(data, len);
    va_list ap;
    va_start(ap, fmt);
    int n = sink(fmt, ap);
    va_end(ap);
    return n;
}

const char* TevSDKLogTimeString(void) { return "2026-01-01 00:00:00.000"; }

void TevWifiSDKClose(int fd, const char*, int, const char*) {
    if (fd > 0) close(fd);
}

bool TevWifiSDKIsFdReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void TevWifiSDKCloseClientConnection(clientNode_t* client) {
    if (client == nullptr || client->fd < 1) return;
    close(client->fd);
    client->fd = 0;
}

clientNode_t* TevWifiSDKGetClientNodeByFd(int) { return nullptr; }
clientNode_t* TevWifiSDKGetClientList() { return nullptr; }

time_t TevWifiSDKLocalNow(void) { return 1000; }

// The cloud record's default port; the settings store stays out of the fuzz build.
int TevDaemonSettingsGetOpenAPITLSPort(void) { return 443; }
int TevDaemonSettingsGetSitePort(void) { return 80; }
