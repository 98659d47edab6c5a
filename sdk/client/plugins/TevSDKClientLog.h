#pragma once
// The SDK client's own log: the daemon log's line forms, rotation and upload, with the
// client's folder ("TevSDKLog/Client/"), file names and upload boundary, plus the business
// records (".biz") written by tevClientLogBIZ.
//
// Who pays for a line (tool/TevLogLimit.h), as in the daemon's log: the payer of the thread's
// tev::log::ChargeTo scope, which the channel names for each message it handles (a device
// for what that device sent, the application for its requests and their replies, a small
// pool for device lists and for devices the client does not hold). Outside every scope, a
// line naming a device or peer is the application's own (its calls), and any other line is
// charged to its call site. The budget is checked before the line is made: a refused line
// is neither formatted nor dumped nor redacted (but for the first of a window, which its
// summary names), and the macros do not even evaluate their arguments then.
#include <initializer_list>
#include <string>
#include <utility>

#include "TevValue.h"
#include "tool/TevLogCore.h"
#include "tool/TevLogLimit.h"
#include "tool/TevLogSite.h"

int TevSDKClientLogInit(const char* openAPIHost, int openAPIPort, const char* appID, const char* phoneID,
                        const char* phoneModel, const char* phoneOS, const char* phoneOSVersion,
                        const char* sdkVersion, const char* cacheFolder, int printLevel);
int TevSDKClientLogDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int TevSDKClientLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int TevSDKClientLogTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// TevSDKClientLogDebug for a line whose every part the caller has already found free of secret
// keys (the line is not scanned again). Anything else goes through TevSDKClientLogDebug.
int TevSDKClientLogDebugScanned(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The application's budget: its own calls, requests, their replies and time-outs.
tev::log::Payer tevClientLogApplicationPayer();
// Whether a line of `minLevel` from `site` naming `peer` may be written now, charged as above.
tev::log::LineLimiter::Ticket tevClientLogCheck(int minLevel, const tev::log::LogSite* site, tev::log::PeerKey peer);
// Writes the line of a ticket from tevClientLogCheck (a refused one only names its summary).
// `scanned`: the caller found every part of it free of secret keys (no scan again).
int TevSDKClientLogWrite(const tev::log::LineLimiter::Ticket& ticket, bool scanned, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int TevSDKClientLogBiz(const char* event, const char* result, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Local time "%Y-%m-%d %H:%M:%S.mmm"; the buffer is the calling thread's own.
const char* TevSDKClientLogTimeString(void);
int TevSDKClientLogProvision(const char* openAPIHost, int openAPIPort, const char* appID, const char* uid,
                             const char* token);
void TevSDKClientClose(int fd, const char* file, int line, const char* function);
int TevSDKClientLogGetPrintLevel(void);

namespace tev::log {
class TevLogCore;
}
// The client log's core (tests drive its uploader passes and provision through it).
tev::log::TevLogCore& tevClientLogCore();
// Whether the core starts its uploader thread; only before the log's first use (tests drive
// the passes themselves).
void tevClientLogUseUploaderThread(bool on);

// Starts (or restarts) the client log with the shared settings' endpoint, the phone facts
// and the documents folder; remembers the id and level for tevClientLogReinit.
void tevClientLogInit(const std::string& appID, int printLevel);
// Starts the log again with the remembered id and level (after a cloud-service switch).
void tevClientLogReinit();
int tevClientLogProvision(const std::string& appID, const std::string& uid, const std::string& token);

// One business record: the pairs in order; a number is written bare, an array as JSON, any
// other value quoted, null as the empty text. Secrets must never be passed here.
using TevBizPair = std::pair<std::string, tev::Value>;
void tevClientLogBIZ(const std::string& event, const std::string& resultName, std::initializer_list<TevBizPair> pairs);
// The text between the brackets of a record (exposed for tests).
std::string tevClientLogBizPairs(std::initializer_list<TevBizPair> pairs);

// Compact JSON of a value for a log line. A caller's text need not be valid UTF-8: bad bytes
// become U+FFFD here, so a dump meant only for the log never throws out of an API call.
std::string tevLogDump(const tev::Value& value);

constexpr const char* tevClientLogBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// One static LogSite per expansion: the call site's key. The budget is checked first; the
// arguments are evaluated only for a line that is written.
#define TEV_CLIENT_LOG_AT_(minLevel, scanned, level, peer, fmt, ...)                                       \
    do {                                                                                                 \
        static tev::log::LogSite tevLogSite_;                                                            \
        const tev::log::LineLimiter::Ticket tevLogTicket_ = tevClientLogCheck(minLevel, &tevLogSite_, peer); \
        if (tevLogTicket_.admitted || tevLogTicket_.wantsSample) {                                       \
            TevSDKClientLogWrite(tevLogTicket_, scanned, "[SYS][" level "][%s][%s:%d %s][" fmt "]",         \
                                 TevSDKClientLogTimeString(), tevClientLogBaseName(__FILE__), __LINE__,  \
                                 __func__ __VA_OPT__(, ) __VA_ARGS__);                                   \
        }                                                                                                \
    } while (0)

#define TEV_CLIENT_LOG_DEBUG(fmt, ...) \
    TEV_CLIENT_LOG_AT_(tev::log::kLevelDebug, false, "DEBUG", tev::log::kNoPeer, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_CLIENT_LOG_DEBUG_SCANNED(fmt, ...) \
    TEV_CLIENT_LOG_AT_(tev::log::kLevelDebug, true, "DEBUG", tev::log::kNoPeer, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_CLIENT_LOG_ERROR(fmt, ...) \
    TEV_CLIENT_LOG_AT_(tev::log::kLevelError, false, "ERROR", tev::log::kNoPeer, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_CLIENT_LOG_TRACE(fmt, ...) \
    TEV_CLIENT_LOG_AT_(tev::log::kLevelTrace, false, "DEBUG", tev::log::kNoPeer, fmt __VA_OPT__(, ) __VA_ARGS__)
// Lines about one device or peer (`peer`: its MAC or what the site knows it by): paid by the
// thread's scope, else by the application (whose call names the device).
#define TEV_CLIENT_LOG_DEBUG_FROM(peer, fmt, ...) \
    TEV_CLIENT_LOG_AT_(tev::log::kLevelDebug, false, "DEBUG", tev::log::peerKey(peer), fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_CLIENT_LOG_ERROR_FROM(peer, fmt, ...) \
    TEV_CLIENT_LOG_AT_(tev::log::kLevelError, false, "ERROR", tev::log::peerKey(peer), fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_CLIENT_LOG_TRACE_FROM(peer, fmt, ...) \
    TEV_CLIENT_LOG_AT_(tev::log::kLevelTrace, false, "DEBUG", tev::log::peerKey(peer), fmt __VA_OPT__(, ) __VA_ARGS__)
