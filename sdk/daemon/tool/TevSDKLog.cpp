// Minimal daemon log: console by print level and one ".sys" file once initialised.
// The full log (rotation, module and business files, upload) replaces this file.
#include "tool/TevSDKLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "clock/clock.h"

namespace {
std::mutex gLogMutex;
std::atomic<int> gPrintLevel{3};
FILE* gSysFile = nullptr;
constexpr int kLineLimit = 10240;

void writeLine(const char* line, bool console) {
    std::lock_guard<std::mutex> lk(gLogMutex);
    if (console) {
        std::fprintf(stderr, "%s\n", line);
    }
    if (gSysFile != nullptr) {
        std::fprintf(gSysFile, "%s\n", line);
        std::fflush(gSysFile);
    }
}

int vlog(int minLevel, const char* fmt, va_list ap) {
    char line[kLineLimit];
    int n = std::vsnprintf(line, sizeof(line) - 1, fmt, ap);
    if (n < 0) return -1;
    if (n >= kLineLimit - 1) line[kLineLimit - 2] = ']';
    writeLine(line, gPrintLevel.load() >= minLevel);
    return 0;
}
}  // namespace

int TevSDKLogInit(const char* openAPIHost, int openAPIPort, const char* appID, const char* phoneID,
                  const char* phoneModel, const char* phoneOS, const char* phoneOSVersion, const char* sdkVersion,
                  const char* cacheFolder, int printLevel) {
    (void)openAPIHost; (void)openAPIPort; (void)appID; (void)phoneID; (void)phoneModel;
    (void)phoneOS; (void)phoneOSVersion; (void)sdkVersion;
    if (printLevel > 3) return 10;
    if (cacheFolder == nullptr || cacheFolder[0] == '\0') return 9;
    std::string dir = cacheFolder;
    if (dir.back() != '/') dir += '/';
    dir += "TevSDKLog/Daemon/";
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') mkdir(dir.substr(0, pos).c_str(), 0775);
    }
    std::lock_guard<std::mutex> lk(gLogMutex);
    FILE* f = std::fopen((dir + "TevSDKLogFile.sys").c_str(), "a+");
    if (f == nullptr) return 9;
    if (gSysFile != nullptr) std::fclose(gSysFile);
    gSysFile = f;
    gPrintLevel = printLevel;
    return 0;
}

int TevSDKLogDebug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vlog(3, fmt, ap);
    va_end(ap);
    return r;
}

int TevSDKLogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vlog(1, fmt, ap);
    va_end(ap);
    return r;
}

int TevSDKLogData(const unsigned char* data, int len, const char* fmt, ...) {
    (void)data; (void)len;
    va_list ap;
    va_start(ap, fmt);
    int r = vlog(3, fmt, ap);
    va_end(ap);
    return r;
}

void TevSDKLogNuvant(const char*, const char*, const char*, int, const unsigned char*) {}

const char* TevSDKLogTimeString(void) {
    thread_local char buf[64];
    struct timeval tv = tev::clock::nowTimeval();
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char base[32];
    std::strftime(base, sizeof(base), "%Y-%m-%d %H:%M:%S", &tmv);
    std::snprintf(buf, sizeof(buf), "%s.%03d", base, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

int TevSDKLogProvision(const char*, int, const char*, const char*, const char*) { return 1; }

void TevSDKClose(int fd, const char* file, int line, const char* function) {
    if (fd < 1) return;
    TevSDKLogDebug("[SYS][DEBUG][%s][%s:%d %s][close fd %d]", TevSDKLogTimeString(), tevLogBaseName(file), line,
                   function, fd);
    close(fd);
}

void TevSDKLogSetPrintLevel(int level) {
    if (level >= 0 && level < 4) gPrintLevel = level;
}

int TevSDKLogGetPrintLevel(void) { return gPrintLevel.load(); }
