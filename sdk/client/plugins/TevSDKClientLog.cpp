// Client log writers and business records. Files, rotation and upload use the log core
// shared with the daemon once it is available; until then this keeps the two files itself.
#include "plugins/TevSDKClientLog.h"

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

constexpr int kLineLimit = 10240;
constexpr long kSysLimit = 10485760;
constexpr long kBizLimit = 1024000;

std::mutex gMutex;
std::atomic<int> gPrintLevel{0};
std::string gFolder;
FILE* gSys = nullptr;
FILE* gBiz = nullptr;
std::string gRememberedAppID;
int gRememberedLevel = 0;

// Cuts to the limit with a closing "]" and moves the closing bracket in front of the first
// newline, as the line form requires.
void finishLine(char* line, int n) {
    if (n >= kLineLimit - 1) {
        line[kLineLimit - 2] = ']';
        line[kLineLimit - 1] = '\0';
    }
    char* nl = std::strchr(line, '\n');
    if (nl == nullptr) return;
    char* bracket = std::strchr(nl, ']');
    if (bracket == nullptr) return;
    std::memmove(nl + 1, nl, static_cast<std::size_t>(bracket - nl));
    *nl = ']';
}

long fileSize(FILE* f) {
    struct stat st {};
    if (f == nullptr || fstat(fileno(f), &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

void rotateLocked(FILE*& f, const char* ending) {
    if (f != nullptr) std::fclose(f);
    f = nullptr;
    std::string cur = gFolder + "TevSDKClientLogFile" + ending;
    std::string old = cur + ".old";
    std::remove(old.c_str());
    std::rename(cur.c_str(), old.c_str());
    f = std::fopen(cur.c_str(), "a+");
}

void writeSys(const char* line, int consoleLevel) {
    std::lock_guard<std::mutex> lk(gMutex);
    if (gPrintLevel.load() >= consoleLevel) std::fprintf(stderr, "%s\n", line);
    if (gSys == nullptr) return;
    std::fprintf(gSys, "%s\n", line);
    std::fflush(gSys);
    if (fileSize(gSys) > kSysLimit) rotateLocked(gSys, ".sys");
}

int vline(int consoleLevel, const char* fmt, va_list ap) {
    char line[kLineLimit + 1];
    int n = std::vsnprintf(line, kLineLimit, fmt, ap);
    if (n < 0) return -1;
    finishLine(line, n);
    writeSys(line, consoleLevel);
    return 0;
}

}  // namespace

int TevSDKClientLogInit(const char* openAPIHost, int openAPIPort, const char* appID, const char* phoneID,
                        const char* phoneModel, const char* phoneOS, const char* phoneOSVersion,
                        const char* sdkVersion, const char* cacheFolder, int printLevel) {
    (void)openAPIHost, (void)openAPIPort, (void)appID, (void)phoneID, (void)phoneModel, (void)phoneOS,
        (void)phoneOSVersion, (void)sdkVersion;
    if (printLevel > 3) return 10;
    if (cacheFolder == nullptr || cacheFolder[0] == '\0') return 9;
    std::string dir = cacheFolder;
    dir += dir.back() == '/' ? "TevSDKLog/Client/" : "/TevSDKLog/Client/";
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') mkdir(dir.substr(0, pos).c_str(), 0775);
    }
    std::lock_guard<std::mutex> lk(gMutex);
    if (gSys != nullptr) std::fclose(gSys);
    if (gBiz != nullptr) std::fclose(gBiz);
    gSys = std::fopen((dir + "TevSDKClientLogFile.sys").c_str(), "a+");
    gBiz = std::fopen((dir + "TevSDKClientLogFile.biz").c_str(), "a+");
    gFolder = dir;
    gPrintLevel = printLevel;
    return gBiz != nullptr ? 0 : 9;
}

int TevSDKClientLogDebug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vline(3, fmt, ap);
    va_end(ap);
    return r;
}

int TevSDKClientLogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vline(1, fmt, ap);
    va_end(ap);
    return r;
}

int TevSDKClientLogTrace(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vline(2, fmt, ap);
    va_end(ap);
    return r;
}

int TevSDKClientLogBiz(const char* event, const char* result, const char* fmt, ...) {
    char line[kLineLimit + 1];
    int n = std::snprintf(line, kLineLimit, "[BIZ][%s][%s][%s]", TevSDKClientLogTimeString(), event, result);
    if (n < 0) return -1;
    if (n < kLineLimit - 1) {
        va_list ap;
        va_start(ap, fmt);
        int m = std::vsnprintf(line + n, static_cast<std::size_t>(kLineLimit - n), fmt, ap);
        va_end(ap);
        if (m > 0) n += m;
    }
    finishLine(line, n);
    std::lock_guard<std::mutex> lk(gMutex);
    if (gPrintLevel.load() >= 1) std::fprintf(stderr, "%s\n", line);
    if (gBiz == nullptr) {
        if (!gFolder.empty()) gBiz = std::fopen((gFolder + "TevSDKClientLogFile.biz").c_str(), "a+");
        return 0;
    }
    std::fprintf(gBiz, "%s\n", line);
    std::fflush(gBiz);
    if (fileSize(gBiz) > kBizLimit) rotateLocked(gBiz, ".biz");
    return 0;
}

const char* TevSDKClientLogTimeString(void) {
    thread_local char text[64];
    struct timeval tv = tev::clock::nowTimeval();
    std::time_t secs = tv.tv_sec;
    struct tm tmv {};
    localtime_r(&secs, &tmv);
    std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tmv);
    std::snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return text;
}

int TevSDKClientLogProvision(const char*, int, const char*, const char*, const char*) { return 1; }

void TevSDKClientClose(int fd, const char* file, int line, const char* function) {
    if (fd < 1) return;
    TevSDKClientLogDebug("[SYS][DEBUG][%s][%s:%d %s][close fd %d]", TevSDKClientLogTimeString(),
                         tevClientLogBaseName(file), line, function, fd);
    close(fd);
}

int TevSDKClientLogGetPrintLevel(void) { return gPrintLevel.load(); }

void tevClientLogInit(const std::string& appID, int printLevel) {
    {
        std::lock_guard<std::mutex> lk(gMutex);
        gRememberedAppID = appID;
        gRememberedLevel = printLevel;
    }
}

void tevClientLogReinit() {
    std::string appID;
    int level;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        appID = gRememberedAppID;
        level = gRememberedLevel;
    }
    tevClientLogInit(appID, level);
}

int tevClientLogProvision(const std::string&, const std::string&, const std::string&) { return 1; }

std::string tevClientLogBizPairs(std::initializer_list<TevBizPair> pairs) {
    std::string text = "{";
    std::size_t i = 0;
    for (const auto& [key, value] : pairs) {
        text += "\"" + key + "\": ";
        if (value.is_boolean()) {
            text += value.get<bool>() ? "1" : "0";
        } else if (value.is_number()) {
            text += value.dump();
        } else if (value.is_array()) {
            text += value.dump();
        } else if (value.is_string()) {
            text += "\"" + value.get<std::string>() + "\"";
        } else if (value.is_null()) {
            text += "\"\"";
        } else {
            text += "\"" + value.dump() + "\"";
        }
        text += (++i == pairs.size()) ? "}" : ", ";
    }
    return text;
}

void tevClientLogBIZ(const std::string& event, const std::string& resultName, std::initializer_list<TevBizPair> pairs) {
    std::string body;
    try {
        body = tevClientLogBizPairs(pairs);
    } catch (const std::exception& e) {
        TEV_CLIENT_LOG_ERROR("cause an exception: %s", e.what());
        return;
    }
    TevSDKClientLogBiz(event.c_str(), resultName.c_str(), "[%s]", body.c_str());
}
