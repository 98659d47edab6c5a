#pragma once
// The log core's shared state: settings, open files, back-off of uploads. Private to the
// log core's sources (TevLogCore.cpp writes lines, TevLogUpload.cpp uploads them).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tool/TevLogCore.h"
#include "tool/TevLogLimit.h"

namespace tev::log {

constexpr const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

struct Settings {
    std::string host;
    int port = 0;
    std::string appID, uid, token, phoneID, phoneModel, phoneOS, phoneOSVersion, sdkVersion, folder;
};

#define CORE_LINE(level, fmt, ...)                                                                 \
    formatLogLine("[SYS][" level "][%s][%s:%d %s][" fmt "]", timeString().c_str(), baseName(__FILE__), \
               __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define CORE_DEBUG(fmt, ...) writeSys(kLevelDebug, CORE_LINE("DEBUG", fmt __VA_OPT__(, ) __VA_ARGS__))
#define CORE_ERROR(fmt, ...) writeSys(kLevelError, CORE_LINE("ERROR", fmt __VA_OPT__(, ) __VA_ARGS__))

struct TevLogCore::State {
    LogCoreConfig cfg;
    mutable std::mutex mu;  // settings, files, times
    std::mutex passMu;      // one uploader pass at a time
    Settings s;
    std::atomic<int> printLevel{0};
    std::atomic<std::uint32_t> sysSwitch{0};
    std::atomic<std::uint32_t> bizSwitch{0};
    time_t sysOpenTime = 0;
    time_t bizRotateTime = 0;
    time_t moduleTime = 0;
    FILE* sysFile = nullptr;
    FILE* bizFile = nullptr;
    FILE* moduleFile = nullptr;
    // Sizes of the open files, kept here so a line costs its one write and no stat.
    std::uint64_t sysSize = 0;
    std::uint64_t bizSize = 0;
    std::uint64_t moduleSize = 0;
    bool firstPassDone = false;
    // Uploads the cloud did not take wait before they are tried again: 1 s after the first
    // failure, doubling to at most 600 s, so a refusing cloud is not sent up to 10 MiB a
    // second. Guarded by mu.
    struct Retry {
        std::int64_t delayMs = 0;  // 0: no failure pending
        std::int64_t notBeforeMs = 0;
        bool due(std::int64_t now) const { return delayMs == 0 || now >= notBeforeMs; }
        void failed(std::int64_t now) {
            delayMs = delayMs == 0 ? kRetryFirstMs : std::min(delayMs * 2, kRetryMaxMs);
            notBeforeMs = now + delayMs;
        }
        void succeeded() { delayMs = notBeforeMs = 0; }
    };
    static constexpr std::int64_t kRetryFirstMs = 1000;
    static constexpr std::int64_t kRetryMaxMs = 600000;
    Retry sysRetry, bizRetry, moduleRetry;
    std::atomic<bool> initialisedOnce{false};
    std::atomic<bool> uploaderStarted{false};
    std::atomic<bool> stop{false};
    LineLimiter limiter;
    std::mutex refusedMu;
    std::set<std::string> refusedTold;  // bounded: one per log path and folder

    ~State() {
        for (FILE* f : {sysFile, bizFile, moduleFile}) {
            if (f != nullptr) std::fclose(f);
        }
    }

    std::string path(const std::string& folder, const char* ending) const { return folder + cfg.baseName + ending; }
    bool consoleShows(int minLevel) const { return minLevel <= kLevelAlways || printLevel.load() >= minLevel; }
    void console(int minLevel, const std::string& line);
    std::uint64_t& sizeOf(FILE* const& f);
    // Caller holds mu.
    std::string systemInfoLine() const;
    // Caller holds mu. Every new ".sys" starts with the system-information line.
    void openSys();
    // Caller holds mu. The line and its newline, flushed: one write.
    void writeTo(FILE*& f, const std::string& line);
    Retry& retryFor(const char* ending);
    // Caller holds mu. Makes room for a new ".old": one the cloud refused survives this one
    // rotation as ".old.kept" (replacing an older kept file, so a kind never keeps more than
    // one); any other is removed as before.
    void clearOld(const char* ending);
    // Caller holds mu.
    void checkSys();
    // Caller holds mu. The file becomes ".old" when it holds anything, and is opened anew.
    void rotate(FILE*& f, const char* ending, time_t& when);
    LineLimiter::Ticket check(int minLevel, const void* site, PeerKey peer, bool dump = false);
    void write(const LineLimiter::Ticket& ticket, const std::string& line);
    // A line of a writing site (nullptr: not bounded) and peer through its budget, then
    // writeSysLine.
    void writeSys(int minLevel, const std::string& line, const void* site = nullptr, PeerKey peer = kNoPeer);
    void writeSysLine(int minLevel, const std::string& line);
    // Writes the summaries of sites whose window is over.
    void writeSummaries(std::vector<LineLimiter::Summary>& due);
    // A file or folder refused (a link, another user's): said on the console once per reason.
    void refused(const std::string& why);
    // Caller holds mu. openLogFile, a refusal said.
    FILE* openFile(const std::string& path, std::uint64_t* size);
    void writeBiz(int minLevel, std::string line);
    void writeModule(const char* mac, const char* did, const char* productKey, int len, const unsigned char* bytes);
    void writeSystemInfo();
    Settings settingsCopy() const;
    // POST over TLS to the OpenAPI host's TLS port: the answer's status, 0 without one.
    int post(const Settings& set, const char* urlPath, const std::string& headers, const std::string& body,
             std::string* answer);
    int uploadFile(const std::string& filePath);
    int provisionNow();
    static bool accepted(int status) { return status >= 200 && status < 300; }
    // `p` (the ".old" file or its kept predecessor) becomes the kind's ".old.uploaded".
    static void markUploaded(const std::string& p, const std::string& old);
    // No answer at all for a business file: its records go back into ".biz" for a later rotation.
    void mergeBackBiz(const std::string& folder, const std::string& file);
    // Uploads a kind's rotated files, the kept one first, while its back-off allows; a
    // failure stops the kind until its next turn.
    void uploadKind(const std::string& folder, const char* ending);
    void uploaderPass();
};

struct ThreadArg {
    std::shared_ptr<TevLogCore::State> state;
};
void* threadLogUpload(void* arg);
void* threadProvision(void* arg);
void plainResolve(const char* host, char* ip);

}  // namespace tev::log
