#pragma once
// The daemon log. Every daemon line goes through the TEV_LOG_* macros, which fill the
// "[SYS][LEVEL][time][file:line function][" prefix the way every caller must. JSON texts of
// requests, replies and cloud answers go through tevLogRedactJson before they are logged.
// Console: ERROR lines from print level 1, DEBUG and DATA lines at 3, module lines always;
// every line goes to its file whatever the level. Each TEV_LOG_* call site has a budget per
// window, and the TEV_LOG_*_FROM forms one per peer of the site (a device's IP or MAC, a
// client's fd), so a peer's flood cannot flood console or file nor silence other peers:
// lines over a budget are counted and summarised in one line (TevLogLimit.h). The budget is
// checked before the line is made: the macros evaluate their arguments (a time text, a
// redacted frame, a dump) only for a line that is written, or for the first refused one of a
// window, which its summary names.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "tool/TevLogCore.h"
#include "tool/TevLogLimit.h"
#include "tool/TevLogRedact.h"
#include "tool/TevLogSite.h"

// Result codes of TevSDKLogInit: 0, or the number of the check that failed.
int TevSDKLogInit(const char* openAPIHost, int openAPIPort, const char* appID, const char* phoneID,
                  const char* phoneModel, const char* phoneOS, const char* phoneOSVersion,
                  const char* sdkVersion, const char* cacheFolder, int printLevel);

int TevSDKLogDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int TevSDKLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int TevSDKLogData(const unsigned char* data, int len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same, charged to a call site and a peer (what the TEV_LOG_* macros call); the forms
// above are charged to their format text.
int TevSDKLogDebugAt(const tev::log::LogSite* site, tev::log::PeerKey peer, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int TevSDKLogErrorAt(const tev::log::LogSite* site, tev::log::PeerKey peer, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int TevSDKLogDataAt(const tev::log::LogSite* site, tev::log::PeerKey peer, const unsigned char* data, int len,
                    const char* fmt, ...) __attribute__((format(printf, 5, 6)));
// Whether a line of `minLevel` from `site` naming `peer` may be written now, and who pays.
tev::log::LineLimiter::Ticket TevSDKLogCheck(int minLevel, const tev::log::LogSite* site, tev::log::PeerKey peer,
                                             bool dump = false);
// Writes the line of a ticket from TevSDKLogCheck (a refused one only names its summary); a
// DATA line when `dump`, with the dump of `data` for an admitted ticket.
int TevSDKLogWrite(const tev::log::LineLimiter::Ticket& ticket, bool dump, const unsigned char* data, int len,
                   const char* fmt, ...) __attribute__((format(printf, 5, 6)));
void TevSDKLogNuvant(const char* mac, const char* did, const char* productKey, int len, const unsigned char* bytes);
// Local time "%Y-%m-%d %H:%M:%S.mmm"; the buffer is the calling thread's own.
const char* TevSDKLogTimeString(void);
int TevSDKLogProvision(const char* openAPIHost, int openAPIPort, const char* appID, const char* uid,
                       const char* token);
void TevSDKClose(int fd, const char* file, int line, const char* function);
void TevSDKLogSetPrintLevel(int level);
int TevSDKLogGetPrintLevel(void);
// Writes the system-information line into ".sys" (the daemon loop does so every 60 s).
void TevSDKLogSystemInfo(void);

namespace tev::log {
class TevLogCore;
struct LogCoreConfig;
}
// Points a log core's uploader at the daemon's settings (OpenAPI TLS port, CA file) and its
// connect time-outs at the daemon's Internet probe; the daemon's and the client's logs both do.
void TevSDKLogBindDaemonSettings(tev::log::LogCoreConfig& config);
// The daemon log's core (folder "TevSDKLog/Daemon/", base name "TevSDKLogFile"); lives for the process.
tev::log::TevLogCore& TevSDKLogCore(void);

// __FILE__ without its directories, computed at compile time.
constexpr const char* tevLogBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// One static LogSite per expansion: the call site's key. The budget is checked first; the
// arguments are evaluated only for a line that is made, with errno as the caller left it.
#define TEV_LOG_CHECKED_(minLevel, level, peer, dump, data, len, fmt, ...)                             \
    do {                                                                                             \
        static tev::log::LogSite tevLogSite_;                                                        \
        const int tevLogErrno_ = errno;                                                              \
        const tev::log::LineLimiter::Ticket tevLogTicket_ = TevSDKLogCheck(minLevel, &tevLogSite_, peer, dump); \
        if (tevLogTicket_.admitted || tevLogTicket_.wantsSample) {                                   \
            errno = tevLogErrno_;                                                                    \
            TevSDKLogWrite(tevLogTicket_, dump, data, len, "[SYS][" level "][%s][%s:%d %s][" fmt "]",  \
                           TevSDKLogTimeString(), tevLogBaseName(__FILE__), __LINE__,                \
                           __func__ __VA_OPT__(, ) __VA_ARGS__);                                     \
        }                                                                                            \
        errno = tevLogErrno_;                                                                        \
    } while (0)
#define TEV_LOG_AT_(minLevel, level, peer, fmt, ...) \
    TEV_LOG_CHECKED_(minLevel, level, peer, false, nullptr, 0, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_LOG_DATA_AT_(peer, data, len, fmt, ...) \
    TEV_LOG_CHECKED_(tev::log::kLevelDebug, "DATA", peer, true, data, len, fmt __VA_OPT__(, ) __VA_ARGS__)

#define TEV_LOG_DEBUG(fmt, ...) TEV_LOG_AT_(tev::log::kLevelDebug, "DEBUG", tev::log::kNoPeer, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_LOG_ERROR(fmt, ...) TEV_LOG_AT_(tev::log::kLevelError, "ERROR", tev::log::kNoPeer, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_LOG_DATA(data, len, fmt, ...) TEV_LOG_DATA_AT_(tev::log::kNoPeer, data, len, fmt __VA_OPT__(, ) __VA_ARGS__)
// Lines a peer causes: `peer` is what the site knows it by (IP or MAC text, a socket number).
#define TEV_LOG_DEBUG_FROM(peer, fmt, ...) \
    TEV_LOG_AT_(tev::log::kLevelDebug, "DEBUG", tev::log::peerKey(peer), fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_LOG_ERROR_FROM(peer, fmt, ...) \
    TEV_LOG_AT_(tev::log::kLevelError, "ERROR", tev::log::peerKey(peer), fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_LOG_DATA_FROM(peer, data, len, fmt, ...) \
    TEV_LOG_DATA_AT_(tev::log::peerKey(peer), data, len, fmt __VA_OPT__(, ) __VA_ARGS__)
