#pragma once
// The log core shared by the daemon log and the SDK client's log: line texts, the ".sys",
// ".biz" and ".nuvant" files with their rotation, the uploader thread (one pass a second),
// the provision exchange and the multipart upload, both over verified TLS.
//
// A log is one TevLogCore with its own LogCoreConfig (folder, base name, boundary, which
// files it keeps); the daemon's TevSDKLog* functions are a thin layer over one instance.
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "tool/TevLogLimit.h"
#include "tool/TevLogLine.h"
#include "tool/TevLogSite.h"

namespace tev::log {

// ---- the core ---------------------------------------------------------------------------

struct LogCoreConfig {
    std::string subFolder = "TevSDKLog/Daemon/";  // under the cache folder
    std::string baseName = "TevSDKLogFile";
    std::string boundary = "----TevSDKLogBoundaryTevLora";
    std::string uploadFileName = "TevSDKLogFile.old";  // filename of the multipart part
    bool moduleFile = true;                             // keeps ".nuvant"
    bool uploaderThread = true;                         // false: passes only by uploaderPass()
    std::uint64_t sysRotateBytes = 10485760;            // ".sys" rotates when larger
    std::uint64_t moduleRotateBytes = 10241;            // ".nuvant" rotates at or above
    int moduleRotateSeconds = 60;
    int bizRotateSeconds = 600;
    // The client's business file: rotated right after a record that makes it larger than
    // this (0: no size rule), and a record arriving while it is closed only reopens it.
    std::uint64_t bizRotateBytes = 0;
    int timeoutSeconds = 60;                 // connect, send and receive
    std::size_t maxAnswerBytes = 64 * 1024;  // bound on a cloud answer's body
    // Empty functions take plain defaults: port 443, the system trust store, no probe, a
    // plain getaddrinfo resolver, stderr. The daemon's log and the client's log bind the
    // daemon's settings and probe (TevSDKLogBindDaemonSettings).
    std::function<int()> tlsPort;
    std::function<std::string()> caFile;
    std::function<void()> startProbe;
    std::function<void(const char* host, char* ip)> resolve;  // ip: 128 bytes
    std::function<void(const std::string& line)> console;
    // Lines of a peer nobody registered (TevLogLimit.h): false, the pool of unknown senders
    // (the daemon: its peers are the network); true, a client's budget of the peer's own.
    bool peersPayOwnBudget = false;
    // What all devices and unknown senders cause together (TevLogLimit.h).
    WholeLogBound wholeLog;
};

// The arguments of an initialisation, in TevSDKLogInit's order.
struct LogIdentity {
    const char* openAPIHost = nullptr;
    int openAPIPort = 0;
    const char* appID = nullptr;
    const char* phoneID = nullptr;
    const char* phoneModel = nullptr;
    const char* phoneOS = nullptr;
    const char* phoneOSVersion = nullptr;
    const char* sdkVersion = nullptr;
    const char* cacheFolder = nullptr;
    int printLevel = 0;
};

// Console thresholds of the line kinds.
enum LogLevel { kLevelAlways = 0, kLevelError = 1, kLevelTrace = 2, kLevelDebug = 3 };

class TevLogCore {
public:
    explicit TevLogCore(LogCoreConfig config = {});
    // The uploader and provision threads keep the shared state alive and stop at their next wake.
    ~TevLogCore();
    TevLogCore(const TevLogCore&) = delete;
    TevLogCore& operator=(const TevLogCore&) = delete;

    // 0, or the number of the failed check (see TevSDKLogInit).
    int init(const LogIdentity& id);

    // A formatted line: to the console when the print level reaches `minLevel`, to ".sys".
    // With a site (the address of the call site's LogSite) the line is bounded by the budget
    // of that site and of its peer, if any (TevLogLimit.h): lines a peer causes cannot flood
    // console or file.
    void writeSys(int minLevel, const std::string& line, const void* site = nullptr, PeerKey peer = kNoPeer);
    // The same in two steps, so a refused line is never made: check() says who pays for a
    // line of `site` and `peer` written now and whether it may be written (a refused one is
    // counted); write() takes the line made for an admitted ticket, or, for a refused one
    // that wantsSample, only to name it in the summary.
    LineLimiter::Ticket check(int minLevel, const void* site, PeerKey peer, bool dump = false);
    void write(const LineLimiter::Ticket& ticket, const std::string& line);
    // Lines of `peer` outside any charge scope are charged to `payer` (TevLogLimit.h).
    void setPeer(PeerKey peer, Payer payer);
    void clearPeer(PeerKey peer);
    // The payer registered for `peer`, or the pool.
    Payer payerOfPeer(PeerKey peer);
    // True when the console shows lines of `minLevel` (a caller may skip console-only work).
    bool consoleShows(int minLevel) const;
    // A business record line to ".biz" (the client log's records).
    void writeBiz(int minLevel, const std::string& line);
    // A module log line: console always, ".nuvant"; charged to the thread's scope, or to the
    // module registered for its MAC, or to the pool.
    void writeModule(const char* mac, const char* did, const char* productKey, int len, const unsigned char* bytes);
    // The system-information line into ".sys".
    void writeSystemInfo();

    // Stores host, port, application id, uid and token and starts the provision thread:
    // 0 started, 1 refused or not started.
    int provision(const char* host, int port, const char* appID, const char* uid, const char* token);
    // The provision exchange itself, synchronously: the HTTP status (0 without one).
    int provisionNow();
    // One uploader pass (what the thread does each second).
    void uploaderPass();
    // One upload of a rotated file: the HTTP status of the answer, 0 without one.
    int uploadFile(const std::string& path);

    void setPrintLevel(int level);
    int printLevel() const;
    std::uint32_t sysSwitch() const;
    std::uint32_t bizSwitch() const;
    void setSwitches(std::uint32_t sys, std::uint32_t biz);
    // The log folder ("" before a successful initialisation) and a file of it by ending.
    std::string folder() const;
    std::string filePath(const std::string& ending) const;
    bool uploaderStarted() const;

    struct State;  // shared with the core's threads

private:
    std::shared_ptr<State> state_;
};

}  // namespace tev::log
