// The daemon log: a thin layer over one TevLogCore with the daemon's folder and names.
#include "tool/TevSDKLog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tool/TevDaemonSettings.h"
#include "tool/TevLogCore.h"
#include "tool/TevWifiSDKPing.h"

using tev::log::TevLogCore;

// The callbacks capture nothing and read the settings each time they run, so a value changed by a
// setter after the core was built is still picked up.
void TevSDKLogBindDaemonSettings(tev::log::LogCoreConfig& config) {
    config.tlsPort = [] { return TevDaemonSettingsGetOpenAPITLSPort(); };
    config.caFile = [] { return TevDaemonSettingsGetCAFile(); };
    config.startProbe = [] { TevWifiSDKPingBaiduAsync(); };
}

// Built on the first call from any thread; the language runs a static local's initialiser once, so
// callers racing here get the same core.
TevLogCore& TevSDKLogCore(void) {
    // Never destroyed: threads of every module may log until the process ends.
    static TevLogCore* core = [] {
        tev::log::LogCoreConfig cfg;
        TevSDKLogBindDaemonSettings(cfg);
        return new TevLogCore(cfg);
    }();
    return *core;
}

int TevSDKLogInit(const char* openAPIHost, int openAPIPort, const char* appID, const char* phoneID,
                  const char* phoneModel, const char* phoneOS, const char* phoneOSVersion, const char* sdkVersion,
                  const char* cacheFolder, int printLevel) {
    // The braces fill the fields by position, so the order must match the parameter type of init;
    // two neighbouring texts swapped would still compile.
    return TevSDKLogCore().init({openAPIHost, openAPIPort, appID, phoneID, phoneModel, phoneOS, phoneOSVersion,
                                 sdkVersion, cacheFolder, printLevel});
}

namespace {

// One line of `level` (a DATA line with its dump when `dump`) charged to who caused it. A
// line over its payer's budget is never made; only the first refused one of a window is, to
// name the lines in their summary, and without its dump.
void writeV(int level, const void* site, tev::log::PeerKey peer, bool dump, const unsigned char* data, int len,
            const char* fmt, va_list ap) {
    TevLogCore& core = TevSDKLogCore();
    // The ticket carries the verdict from here to write, so both calls must concern the same line.
    const tev::log::LineLimiter::Ticket t = core.check(level, site, peer, dump);
    if (!t.admitted && !t.wantsSample) return;
    // This uses up ap, which therefore cannot be formatted a second time; va_end stays with the
    // variadic caller.
    std::string line = tev::log::formatLogLineV(fmt, ap);
    if (dump && t.admitted) line = tev::log::appendDump(line, data, len);
    core.write(t, line);
}

}  // namespace

int TevSDKLogDebug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Without a LogSite the format pointer stands in as the site, so calls sharing one format
    // pointer share a budget.
    writeV(tev::log::kLevelDebug, fmt, tev::log::kNoPeer, false, nullptr, 0, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKLogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeV(tev::log::kLevelError, fmt, tev::log::kNoPeer, false, nullptr, 0, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKLogData(const unsigned char* data, int len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // DATA has no level of its own here: it is checked as DEBUG, and the dump flag sets it apart.
    writeV(tev::log::kLevelDebug, fmt, tev::log::kNoPeer, true, data, len, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKLogDebugAt(const tev::log::LogSite* site, tev::log::PeerKey peer, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeV(tev::log::kLevelDebug, site, peer, false, nullptr, 0, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKLogErrorAt(const tev::log::LogSite* site, tev::log::PeerKey peer, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeV(tev::log::kLevelError, site, peer, false, nullptr, 0, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKLogDataAt(const tev::log::LogSite* site, tev::log::PeerKey peer, const unsigned char* data, int len,
                    const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeV(tev::log::kLevelDebug, site, peer, true, data, len, fmt, ap);
    va_end(ap);
    return 0;
}

// First half of what writeV does in one go. It is split so that the macros can skip evaluating
// their arguments when the ticket is neither admitted nor wants a sample; otherwise the ticket
// goes on to TevSDKLogWrite.
tev::log::LineLimiter::Ticket TevSDKLogCheck(int minLevel, const tev::log::LogSite* site, tev::log::PeerKey peer,
                                             bool dump) {
    return TevSDKLogCore().check(minLevel, site, peer, dump);
}

// Does not repeat the early return of writeV: the caller must already have dropped a ticket that
// is neither admitted nor wants a sample, or the line is formatted for nothing.
int TevSDKLogWrite(const tev::log::LineLimiter::Ticket& ticket, bool dump, const unsigned char* data, int len,
                   const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = tev::log::formatLogLineV(fmt, ap);
    va_end(ap);
    // A refused ticket's sample only names the line in a summary, so it gets no dump.
    if (dump && ticket.admitted) line = tev::log::appendDump(line, data, len);
    TevSDKLogCore().write(ticket, line);
    return 0;
}

// Module lines take no ticket here and go straight to the core.
void TevSDKLogNuvant(const char* mac, const char* did, const char* productKey, int len, const unsigned char* bytes) {
    TevSDKLogCore().writeModule(mac, did, productKey, len, bytes);
}

const char* TevSDKLogTimeString(void) {
    // The text is copied because timeString returns a temporary whose characters die with the
    // statement. A time such as "2024-01-02 03:04:05.678" takes 23 characters and fits. The next
    // call on the same thread overwrites it, so keep a copy if it must last.
    thread_local char buf[48];
    std::snprintf(buf, sizeof(buf), "%s", tev::log::timeString().c_str());
    return buf;
}

int TevSDKLogProvision(const char* openAPIHost, int openAPIPort, const char* appID, const char* uid,
                       const char* token) {
    return TevSDKLogCore().provision(openAPIHost, openAPIPort, appID, uid, token);
}

void TevSDKClose(int fd, const char* file, int line, const char* function) {
    // Descriptor 0 counts as no socket, as elsewhere in the daemon, so a zeroed field never closes
    // standard input.
    if (fd < 1) return;
    close(fd);
    // The caller's place is passed in as arguments because the macro's own prefix can only name
    // this function. Null texts become empty ones, since %s must not be given null. The descriptor
    // number is also the peer, so one client's closings use up only that peer's budget at this
    // site.
    TEV_LOG_DEBUG_FROM(fd, "closed fd %d in <%s:%d %s> success", fd, tevLogBaseName(file ? file : ""), line,
                       function ? function : "");
}

void TevSDKLogSetPrintLevel(int level) { TevSDKLogCore().setPrintLevel(level); }

int TevSDKLogGetPrintLevel(void) { return TevSDKLogCore().printLevel(); }

void TevSDKLogSystemInfo(void) { TevSDKLogCore().writeSystemInfo(); }
