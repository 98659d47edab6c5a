// The client log: one TevLogCore (shared with the daemon log) with the client's folder,
// names and boundary and no module file, plus the business records.
#include "plugins/TevSDKClientLog.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "interfaces/TevWifiSDK.h"
#include "plugins/TevKeychainRecorder.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "plugins/TevPhoneInfo.h"
#include "plugins/TevStoreAccess.h"
#include "tool/TevLogCore.h"
#include "tool/TevLogRedact.h"
#include "tool/TevSDKLog.h"

using tev::log::TevLogCore;

namespace {

constexpr std::size_t kBizMax = 10240;

// Copied into the configuration when the core is built, so a later change has no effect.
std::atomic<bool> gUploaderThread{true};

// Builds the core on first use; the language runs a static's initialiser once even when several
// threads arrive together.
TevLogCore& core() {
    // Never destroyed: any thread may log until the process ends.
    static TevLogCore* c = [] {
        tev::log::LogCoreConfig cfg;
        cfg.subFolder = "TevSDKLog/Client/";
        cfg.baseName = "TevSDKClientLogFile";
        cfg.boundary = "----TevSDKClientLogBoundaryTevLora";
        cfg.uploadFileName = "TevSDKClientLogFile.old";
        cfg.moduleFile = false;
        cfg.bizRotateBytes = 1024000;
        cfg.wholeLog = tev::log::kClientWholeLogBound;
        cfg.uploaderThread = gUploaderThread.load();
        TevSDKLogBindDaemonSettings(cfg);
        return new TevLogCore(cfg);
    }();
    return *c;
}

// Guards the id and level below as a pair, so a restart cannot combine the id of one init with the
// level of another.
std::mutex gRememberMutex;
std::string gRememberedAppID;
int gRememberedLevel = 0;

// Secrets never reach the client's files, whoever formatted the line: every "key": value pair
// of a secret key is masked (the pattern check is skipped for lines without any pair).
std::string redact(std::string line) {
    if (line.find("\":") == std::string::npos && line.find("\" :") == std::string::npos) return line;
    // One scan for a line whose keys are all harmless (the channel's lines, already masked).
    if (!tevLogMayHoldSecretKey(line)) return line;
    return tevLogRedactJson(line);
}

// The debug, error and trace functions and the macros all get their ticket here, before any text
// is formatted. The peer matters for the payer only when the thread has no scope of its own.
tev::log::LineLimiter::Ticket checkLine(int level, const void* site, tev::log::PeerKey peer) {
    // Outside every scope a line naming a device comes from the application's own call.
    if (peer != tev::log::kNoPeer && tev::log::currentPayer().kind == tev::log::Payer::kNone) {
        // This scope lasts until the return, so only this one check is charged to the application.
        tev::log::ChargeTo application(tevClientLogApplicationPayer());
        return core().check(level, site, peer);
    }
    return core().check(level, site, peer);
}

// A line over its budget is never made (only the first refused one of a window, for its summary).
void writeSysV(int level, const void* site, tev::log::PeerKey peer, const char* fmt, va_list ap) {
    const tev::log::LineLimiter::Ticket t = checkLine(level, site, peer);
    if (!t.admitted && !t.wantsSample) return;
    core().write(t, redact(tev::log::formatLogLineV(fmt, ap)));
}

// Like writeSysV at debug level but without redact, so it is only for text whose secret keys are
// already known to be absent.
void writeScannedV(const void* site, tev::log::PeerKey peer, const char* fmt, va_list ap) {
    const tev::log::LineLimiter::Ticket t = checkLine(tev::log::kLevelDebug, site, peer);
    if (!t.admitted && !t.wantsSample) return;
    core().write(t, tev::log::formatLogLineV(fmt, ap));
}

}  // namespace

int TevSDKClientLogInit(const char* openAPIHost, int openAPIPort, const char* appID, const char* phoneID,
                        const char* phoneModel, const char* phoneOS, const char* phoneOSVersion,
                        const char* sdkVersion, const char* cacheFolder, int printLevel) {
    return core().init({openAPIHost, openAPIPort, appID, phoneID, phoneModel, phoneOS, phoneOSVersion, sdkVersion,
                        cacheFolder, printLevel});
}

int TevSDKClientLogDebug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A plain function has no LogSite, so the address of the format text serves as the site key.
    // Calls that share one format literal therefore share one site.
    writeSysV(tev::log::kLevelDebug, fmt, tev::log::kNoPeer, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKClientLogDebugScanned(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeScannedV(fmt, tev::log::kNoPeer, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKClientLogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeSysV(tev::log::kLevelError, fmt, tev::log::kNoPeer, fmt, ap);
    va_end(ap);
    return 0;
}

int TevSDKClientLogTrace(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeSysV(tev::log::kLevelTrace, fmt, tev::log::kNoPeer, fmt, ap);
    va_end(ap);
    return 0;
}

tev::log::Payer tevClientLogApplicationPayer() {
    // Static, so the key is computed once and every call returns the same payer.
    static const tev::log::Payer application{tev::log::Payer::kClient, tev::log::peerKey("application")};
    return application;
}

tev::log::LineLimiter::Ticket tevClientLogCheck(int minLevel, const tev::log::LogSite* site, tev::log::PeerKey peer) {
    return checkLine(minLevel, site, peer);
}

int TevSDKClientLogWrite(const tev::log::LineLimiter::Ticket& ticket, bool scanned, const char* fmt, ...) {
    // The macros have tested this already; the test here covers callers that hold a ticket and
    // call directly.
    if (!ticket.admitted && !ticket.wantsSample) return 0;
    va_list ap;
    va_start(ap, fmt);
    std::string line = tev::log::formatLogLineV(fmt, ap);
    va_end(ap);
    // A line not marked as scanned is masked before it reaches the core.
    core().write(ticket, scanned ? std::move(line) : redact(std::move(line)));
    return 0;
}

int TevSDKClientLogBiz(const char* event, const char* result, const char* fmt, ...) {
    // A null event or result gives empty brackets, since a null pointer must not be appended to a
    // string. For "bind" and "ok" the line starts with [BIZ][time][bind][ok].
    std::string line = "[BIZ][" + tev::log::timeString() + "][" + (event ? event : "") + "][" + (result ? result : "") + "]";
    va_list ap;
    va_start(ap, fmt);
    line += tev::log::printfStringV(fmt, ap);
    va_end(ap);
    tev::log::escapeControls(line);  // before the cut, so the cut counts what is written
    // No ticket is asked for here, unlike the SYS lines. The length limit passed is 10239, and
    // masking runs on the text that finishLine returns.
    core().writeBiz(tev::log::kLevelError, redact(tev::log::finishLine(std::move(line), kBizMax - 1)));
    return 0;
}

const char* TevSDKClientLogTimeString(void) {
    // The text has to be copied because timeString returns a temporary. The returned pointer stays
    // good for this thread until its next call here, which overwrites it.
    thread_local char buf[48];
    std::snprintf(buf, sizeof(buf), "%s", tev::log::timeString().c_str());
    return buf;
}

int TevSDKClientLogProvision(const char* openAPIHost, int openAPIPort, const char* appID, const char* uid,
                             const char* token) {
    return core().provision(openAPIHost, openAPIPort, appID, uid, token);
}

void TevSDKClientClose(int fd, const char* file, int line, const char* function) {
    // Zero and negative descriptors are ignored without a log line.
    if (fd < 1) return;
    close(fd);
    // File, line and function in the message are the caller's; the macro's own prefix names this
    // function instead.
    TEV_CLIENT_LOG_DEBUG("closed fd %d in <%s:%d %s> success", fd, tevClientLogBaseName(file ? file : ""), line,
                         function ? function : "");
}

int TevSDKClientLogGetPrintLevel(void) { return core().printLevel(); }

TevLogCore& tevClientLogCore() { return core(); }

void tevClientLogUseUploaderThread(bool on) { gUploaderThread = on; }

void tevClientLogInit(const std::string& appID, int printLevel) {
    {
        // Remembered before the start is tried, so tevClientLogReinit can repeat it even after a
        // failure. The lock covers just the two assignments.
        std::lock_guard<std::mutex> lk(gRememberMutex);
        gRememberedAppID = appID;
        gRememberedLevel = printLevel;
    }
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    // This may log a line itself when no machine id is found, so the core can be in use before the
    // init call below.
    std::string phoneID = tevGetPhoneId();
    std::string version = TevWifiSDK::getVersion();
    std::string folder = tevSDKDirectory().string();
    // The temporaries behind these c_str() pointers live until the call returns, and no longer.
    int r = TevSDKClientLogInit(env.openAPIHost().c_str(), env.openAPIPort(), appID.c_str(), phoneID.c_str(),
                                tevPhoneModel().c_str(), tevPhoneOS().c_str(), tevPhoneOSVersion().c_str(),
                                version.c_str(), folder.c_str(), printLevel);
    if (r != 0) TEV_CLIENT_LOG_ERROR("TevSDKClientLogInit failed: %d", r);
}

void tevClientLogReinit() {
    std::string appID;
    int level;
    {
        // The values are copied and the lock released before tevClientLogInit, which takes the
        // same non-recursive mutex; holding it across that call would deadlock. Before a first
        // init the copies are an empty id and level 0.
        std::lock_guard<std::mutex> lk(gRememberMutex);
        appID = gRememberedAppID;
        level = gRememberedLevel;
    }
    tevClientLogInit(appID, level);
}

int tevClientLogProvision(const std::string& appID, const std::string& uid, const std::string& token) {
    // Takes the endpoint as it stands at this call, so a provision after a service switch uses the
    // new host and port.
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    return TevSDKClientLogProvision(env.openAPIHost().c_str(), env.openAPIPort(), appID.c_str(), uid.c_str(),
                                    token.c_str());
}

std::string tevLogDump(const tev::Value& value) {
    return value.dump(-1, ' ', false, tev::Value::error_handler_t::replace);
}

// The pairs {"n", 3.0}, {"ok", true} and {"s", null} give {"n": 3, "ok": 1, "s": ""}.
std::string tevClientLogBizPairs(std::initializer_list<TevBizPair> pairs) {
    std::string text = "{";
    std::size_t i = 0;
    for (const auto& [key, value] : pairs) {
        text += "\"" + key + "\": ";
        if (value.is_boolean()) {
            // Booleans are written as 1 or 0, not as JSON words.
            text += value.get<bool>() ? "1" : "0";
        } else if (value.is_number_float() && std::isfinite(value.get<double>()) &&
                   std::floor(value.get<double>()) == value.get<double>() && std::fabs(value.get<double>()) < 1e15) {
            // A whole number reads as one ("0", not "0.0"), the way the platform prints numbers.
            text += std::to_string(static_cast<long long>(value.get<double>()));
        } else if (value.is_number() || value.is_array()) {
            text += tevLogDump(value);
        } else if (value.is_string()) {
            text += "\"" + value.get<std::string>() + "\"";
        } else if (value.is_null()) {
            text += "\"\"";
        } else {
            // Objects end up here, as JSON text inside quotes.
            text += "\"" + tevLogDump(value) + "\"";
        }
        // The counter goes up before the comparison, so the last pair gets the brace and the
        // others a comma.
        text += (++i == pairs.size()) ? "}" : ", ";
    }
    return text;
}

void tevClientLogBIZ(const std::string& event, const std::string& resultName, std::initializer_list<TevBizPair> pairs) {
    std::string body;
    // An exception while building the text must not reach the code that reports the event; the
    // record is dropped and an error line written in its place.
    try {
        body = tevClientLogBizPairs(pairs);
    } catch (const std::exception& e) {
        TEV_CLIENT_LOG_ERROR("cause an exception: %s", e.what());
        return;
    }
    // The body is passed as an argument, not as the format, so a percent sign in a value is
    // written as it is.
    TevSDKClientLogBiz(event.c_str(), resultName.c_str(), "[%s]", body.c_str());
}
