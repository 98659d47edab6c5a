#include "tool/TevLogCore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <cjson/cJSON.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "clock/clock.h"
#include "tool/TevDetachedThread.h"
#include "tool/TevHttpAnswer.h"
#include "tool/TevLogRedact.h"
#include "tool/TevTlsTransport.h"

namespace tev::log {

// ---- line texts ------------------------------------------------------------------------

std::string timeString() {
    struct timeval tv = tev::clock::nowTimeval();
    // Lines come many to a second: the calendar part is made once per second and thread.
    thread_local time_t cachedSec = -1;
    thread_local char base[32];
    thread_local std::size_t baseLen = 0;
    if (tv.tv_sec != cachedSec) {
        struct tm tmv;
        time_t sec = tv.tv_sec;
        localtime_r(&sec, &tmv);
        baseLen = std::strftime(base, sizeof(base), "%Y-%m-%d %H:%M:%S", &tmv);
        cachedSec = tv.tv_sec;
    }
    const int ms = static_cast<int>(tv.tv_usec / 1000);
    std::string out(base, baseLen);
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    return out;
}

std::string formatLogLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace {

// The closing "]" goes in front of the first newline: the first "]" after it moves there.
void moveBracketBeforeNewline(std::string& line) {
    std::size_t nl = line.find('\n');
    if (nl == std::string::npos) return;
    std::size_t br = line.find(']', nl + 1);
    if (br == std::string::npos) return;
    line.erase(br, 1);
    line.insert(nl, 1, ']');
}

std::string printfString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printfString(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = printfStringV(fmt, ap);
    va_end(ap);
    return out;
}

}  // namespace

std::string printfStringV(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

std::string finishLine(std::string line, std::size_t max) {
    if (line.size() > max) {
        line.resize(max);
        if (max > 0) line.back() = ']';
    }
    moveBracketBeforeNewline(line);
    return line;
}

std::string formatLineV(const char* fmt, va_list ap) {
    if (fmt == nullptr) return std::string();
    char buf[kLineMax + 2];  // one character more than a line: tells a cut line
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0) return std::string();
    return finishLine(std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kLineMax + 1)));
}

namespace {
// Whether any byte is below 0x20 or is 0x7F, eight bytes at a time: nearly every line has
// none, and this runs over every byte of every line.
bool hasControlBytes(const std::string& text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        const std::uint64_t del = x ^ (0x7F * kOnes);
        // A byte below 0x20 (with its high bit clear), or a byte equal to 0x7F.
        if (((x - 0x20 * kOnes) & ~x & kHigh) != 0 || ((del - kOnes) & ~del & kHigh) != 0) return true;
    }
    for (; n > 0; ++p, --n) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}
}  // namespace

void escapeControls(std::string& text) {
    if (!hasControlBytes(text)) return;
    std::size_t extra = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) extra += (c == '\n' || c == '\r' || c == '\t') ? 1 : 3;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + extra);
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    text.swap(out);
}

std::string formatLogLineV(const char* fmt, va_list ap) {
    if (fmt == nullptr) return std::string();
    thread_local char buf[kLineMax + 2];  // one character more than a line: tells a cut line
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0) return std::string();
    std::string line(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kLineMax + 1));
    escapeControls(line);
    return finishLine(std::move(line));
}

std::string formatLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = formatLineV(fmt, ap);
    va_end(ap);
    return line;
}

std::string appendDump(const std::string& line, const unsigned char* data, int len) {
    static const char kHex[] = "0123456789ABCDEF";
    static const std::string kHeader = [] {
        std::string h;
        for (int i = 0; i < 16; ++i) h += std::string("0x0") + "0123456789abcdef"[i] + " ";
        return h + "\n" + std::string(80, '-') + "\n";
    }();
    std::string out;
    const std::size_t bytes = data != nullptr && len > 0 ? static_cast<std::size_t>(len) : 0;
    out.reserve(std::min(line.size() + 1 + kHeader.size() + bytes * 5 + bytes / 16 + 2, kDataLineMax + 8));
    out = line;
    out += '\n';
    out += kHeader;
    for (std::size_t i = 0; i < bytes && out.size() <= kDataLineMax; ++i) {
        if (i > 0 && i % 16 == 0) out += '\n';
        const unsigned char c = data[i];
        char entry[5];
        if (c >= 0x20 && c <= 0x7E) {
            entry[0] = kHex[c >> 4];
            entry[1] = kHex[c & 15];
            entry[2] = '=';
            entry[3] = static_cast<char>(c);
        } else {
            entry[0] = ' ';
            entry[1] = kHex[c >> 4];
            entry[2] = kHex[c & 15];
            entry[3] = ' ';
        }
        entry[4] = ' ';
        out.append(entry, 5);
    }
    out += "\n\n";
    if (out.size() >= kDataLineMax) {
        out.resize(kDataLineMax);
        out.back() = '\n';
    }
    return out;
}

std::string base64Encode(const unsigned char* data, std::size_t len) {
    if (data == nullptr || len == 0) return std::string();
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string moduleLine(const char* mac, const char* did, const char* productKey, const unsigned char* bytes,
                       int len) {
    // The module's names come from the network: shown escaped, they cannot start a line.
    std::string names = std::string(mac ? mac : "") + "][" + (did ? did : "") + "][" + (productKey ? productKey : "");
    escapeControls(names);
    std::string line = "[Nuvant][" + timeString() + "][" + names + "][" +
                       base64Encode(bytes, len > 0 ? static_cast<std::size_t>(len) : 0) + "]";
    if (line.size() > kModuleLineMax) line.resize(kModuleLineMax);
    return line;
}

// ---- the core ----------------------------------------------------------------------------

namespace {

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

bool hasCRLF(const std::string& v) { return v.find_first_of("\r\n") != std::string::npos; }

// A log file for appending, readable by its owner alone (a file an older build left wider
// is narrowed); *size gets its current size.
FILE* openLogFile(const std::string& path, std::uint64_t* size) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if ((st.st_mode & 0777) != 0600) fchmod(fd, 0600);
        if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    } else if (size != nullptr) {
        *size = 0;
    }
    FILE* f = fdopen(fd, "a+");
    if (f == nullptr) ::close(fd);
    return f;
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool readWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

void plainResolve(const char* host, char* ip) {
    if (host == nullptr || host[0] == '\0' || ip == nullptr) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        const void* addr = nullptr;
        if (ai->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
        if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        char text[128];
        if (addr != nullptr && inet_ntop(ai->ai_family, addr, text, sizeof(text)) != nullptr) {
            std::snprintf(ip, 128, "%s", text);
            break;
        }
    }
    freeaddrinfo(res);
}

// A switch value from a provision answer: the number after `key` up to the next "," or
// "}"; text that is not a number counts as 0; an absent key leaves the switch unchanged.
void readSwitch(const std::string& answer, const char* key, std::atomic<std::uint32_t>& sw) {
    std::size_t pos = answer.find(key);
    if (pos == std::string::npos) return;
    pos += std::strlen(key);
    std::size_t end = answer.find_first_of(",}", pos);
    std::string text = answer.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    sw = static_cast<std::uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

std::string formatLogLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = formatLogLineV(fmt, ap);
    va_end(ap);
    return line;
}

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

    ~State() {
        for (FILE* f : {sysFile, bizFile, moduleFile}) {
            if (f != nullptr) std::fclose(f);
        }
    }

    std::string path(const std::string& folder, const char* ending) const { return folder + cfg.baseName + ending; }

    bool consoleShows(int minLevel) const { return minLevel <= kLevelAlways || printLevel.load() >= minLevel; }

    void console(int minLevel, const std::string& line) {
        if (!consoleShows(minLevel)) return;
        if (cfg.console) {
            cfg.console(line);
            return;
        }
        // One write for the line and its newline, so lines of several threads never mix.
        std::string out;
        out.reserve(line.size() + 1);
        out += line;
        out += '\n';
        std::size_t off = 0;
        while (off < out.size()) {
            ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    std::uint64_t& sizeOf(FILE* const& f) {
        if (&f == &sysFile) return sysSize;
        if (&f == &bizFile) return bizSize;
        return moduleSize;
    }

    // Caller holds mu.
    std::string systemInfoLine() const {
        return formatLogLine("[SYS][DEBUG][%s][%s:%d %s][appID:%s,phoneID:%s,phoneModel:%s,phoneOS:%s,phoneOSVer:%s,"
                          "verSDK:%s,logDir:%s,printLevel:%d]",
                          timeString().c_str(), baseName(__FILE__), __LINE__, "logBuildSysInfoLine", s.appID.c_str(),
                          s.phoneID.c_str(), s.phoneModel.c_str(), s.phoneOS.c_str(), s.phoneOSVersion.c_str(),
                          s.sdkVersion.c_str(), s.folder.c_str(), printLevel.load());
    }

    // Caller holds mu. Every new ".sys" starts with the system-information line.
    void openSys() {
        sysFile = openLogFile(path(s.folder, ".sys"), &sysSize);
        if (sysFile == nullptr) return;
        sysOpenTime = tev::clock::nowSeconds();
        if (sysSize == 0) writeTo(sysFile, systemInfoLine());
    }

    // Caller holds mu. The line and its newline, flushed: one write.
    void writeTo(FILE*& f, const std::string& line) {
        if (f == nullptr) return;
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
        sizeOf(f) += line.size() + 1;
    }

    Retry& retryFor(const char* ending) {
        if (std::strcmp(ending, ".sys") == 0) return sysRetry;
        if (std::strcmp(ending, ".biz") == 0) return bizRetry;
        return moduleRetry;
    }

    // Caller holds mu. Makes room for a new ".old": one the cloud refused survives this one
    // rotation as ".old.kept" (replacing an older kept file, so a kind never keeps more than
    // one); any other is removed as before.
    void clearOld(const char* ending) {
        const std::string old = path(s.folder, ending) + ".old";
        if (retryFor(ending).delayMs != 0 && fileSize(old) >= 0) {
            const std::string kept = old + ".kept";
            std::remove(kept.c_str());
            std::rename(old.c_str(), kept.c_str());
            return;
        }
        std::remove(old.c_str());
    }

    // Caller holds mu.
    void checkSys() {
        if (sysFile == nullptr || sysSize <= cfg.sysRotateBytes) return;
        std::fclose(sysFile);
        sysFile = nullptr;
        clearOld(".sys");
        std::rename(path(s.folder, ".sys").c_str(), path(s.folder, ".sys.old").c_str());
        openSys();
    }

    // Caller holds mu. The file becomes ".old" when it holds anything, and is opened anew.
    void rotate(FILE*& f, const char* ending, time_t& when) {
        if (s.folder.empty()) return;
        if (f != nullptr) {
            std::fclose(f);
            f = nullptr;
        }
        const std::string cur = path(s.folder, ending);
        const std::string old = cur + ".old";
        if (fileSize(cur) >= 1) {
            clearOld(ending);
            std::rename(cur.c_str(), old.c_str());
        }
        f = openLogFile(cur, &sizeOf(f));
        if (f != nullptr) when = tev::clock::nowSeconds();
    }

    void writeSys(int minLevel, const std::string& line) {
        console(minLevel, line);
        std::lock_guard<std::mutex> lk(mu);
        if (s.folder.empty()) return;
        if (sysFile == nullptr) openSys();
        writeTo(sysFile, line);
        checkSys();
    }

    void writeBiz(int minLevel, std::string line) {
        escapeControls(line);
        console(minLevel, line);
        std::lock_guard<std::mutex> lk(mu);
        if (s.folder.empty()) return;
        if (cfg.bizRotateBytes == 0) {
            if (bizFile == nullptr) bizFile = openLogFile(path(s.folder, ".biz"), &bizSize);
            writeTo(bizFile, line);
            return;
        }
        if (bizFile == nullptr) {
            // The record reached the console only; the file is there for the following ones.
            bizFile = openLogFile(path(s.folder, ".biz"), &bizSize);
            if (bizFile != nullptr) bizRotateTime = tev::clock::nowSeconds();
            return;
        }
        writeTo(bizFile, line);
        if (bizSize > cfg.bizRotateBytes) rotate(bizFile, ".biz", bizRotateTime);
    }

    void writeModule(const char* mac, const char* did, const char* productKey, int len, const unsigned char* bytes) {
        if (len < 1 || bytes == nullptr) return;
        std::string line = moduleLine(mac, did, productKey, bytes, len);
        console(kLevelAlways, line);
        std::lock_guard<std::mutex> lk(mu);
        if (s.folder.empty() || !cfg.moduleFile) return;
        if (moduleFile == nullptr) {
            moduleFile = openLogFile(path(s.folder, ".nuvant"), &moduleSize);
            if (moduleFile == nullptr) return;
            moduleTime = tev::clock::nowSeconds();
        }
        writeTo(moduleFile, line);
        if (moduleSize >= cfg.moduleRotateBytes) rotate(moduleFile, ".nuvant", moduleTime);
    }

    void writeSystemInfo() {
        std::lock_guard<std::mutex> lk(mu);
        if (s.folder.empty()) return;
        if (sysFile == nullptr) openSys();
        writeTo(sysFile, systemInfoLine());
        checkSys();
    }

    Settings settingsCopy() const {
        std::lock_guard<std::mutex> lk(mu);
        return s;
    }

    // POST over TLS to the OpenAPI host's TLS port: the answer's status, 0 without one.
    int post(const Settings& set, const char* urlPath, const std::string& headers, const std::string& body,
             std::string* answer) {
        answer->clear();
        if (set.host.empty() || urlPath == nullptr) {
            CORE_ERROR("Invalid parameter, host %s", set.host.c_str());
            return 0;
        }
        std::string head = printfString("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %zu\r\n%sConnection: keep-alive\r\n\r\n",
                                         urlPath, set.host.c_str(), body.size(), headers.c_str());
        if (head.size() >= 4096) {
            CORE_ERROR("request head of %zu bytes is too long", head.size());
            return 0;
        }
        char ip[129] = {};
        cfg.resolve(set.host.c_str(), ip);
        if (ip[0] == '\0') {
            CORE_ERROR("getIPByDomain %s failed", set.host.c_str());
            return 0;
        }
        const int port = cfg.tlsPort();
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        const std::string service = std::to_string(port);
        if (getaddrinfo(ip, service.c_str(), &hints, &res) != 0 || res == nullptr) {
            CORE_ERROR("address %s is not usable", ip);
            return 0;
        }
        int fd = socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (fd < 0) {
            CORE_ERROR("socket failed errno %d: %s", errno, strerror(errno));
            freeaddrinfo(res);
            return 0;
        }
        int on = 1;
        struct timeval tv{cfg.timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int rc = tev::net::connectWithTimeout(fd, res->ai_addr, res->ai_addrlen, cfg.timeoutSeconds);
        int e = errno;
        freeaddrinfo(res);
        if (rc != 0) {
            CORE_ERROR("connect to %s port %d failed errno %d: %s", set.host.c_str(), port, e, strerror(e));
            ::close(fd);
            if (e == ETIMEDOUT) cfg.startProbe();
            return 0;
        }
        std::string why;
        auto tls = tev::net::TlsStream::connect(fd, {set.host, cfg.caFile()}, &why);
        if (!tls) {
            CORE_ERROR("TLS to %s port %d failed: %s", set.host.c_str(), port, why.c_str());
            return 0;
        }
        if (!tls->writeAll(head.data(), head.size()) || !tls->writeAll(body.data(), body.size())) {
            CORE_ERROR("write to %s failed", set.host.c_str());
            return 0;
        }
        tev::net::HttpAnswer got;
        tev::net::HttpAnswerLimits limits;
        limits.maxBody = cfg.maxAnswerBytes;
        if (!tev::net::readHttpAnswer(*tls, &got, limits, &why)) {
            CORE_ERROR("answer from %s refused: %s", set.host.c_str(), why.c_str());
            return 0;
        }
        *answer = std::move(got.body);
        return got.status;
    }

    int uploadFile(const std::string& filePath) {
        Settings set = settingsCopy();
        std::string text;
        if (!readWholeFile(filePath, &text)) return 0;
        if (hasCRLF(set.appID) || hasCRLF(set.token) || hasCRLF(set.phoneID) || hasCRLF(set.sdkVersion)) {
            CORE_ERROR("upload of %s refused: a header value holds CR or LF", filePath.c_str());
            return 0;
        }
        const std::string& b = cfg.boundary;
        std::string headers = "X-Tevlora-Application-Id: " + set.appID + "\r\nX-Tevlora-User-token: " + set.token +
                              "\r\nX-Tevlora-User-Phone-Id: " + set.phoneID + "\r\nX-Tevlora-SDK-Version: " +
                              set.sdkVersion + "\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\n";
        std::string body;
        body.reserve(text.size() + 10240);
        const std::pair<const char*, const std::string*> parts[] = {
            {"os", &set.phoneOS}, {"os_ver", &set.phoneOSVersion}, {"phone_model", &set.phoneModel}};
        for (const auto& [name, value] : parts) {
            if (value->empty()) continue;
            body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + *value + "\r\n--" +
                    b + "\r\n";
        }
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"" + cfg.uploadFileName +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + text + "\r\n--" + b + "--\r\n";
        std::string answer;
        int status = post(set, "/app/logging", headers, body, &answer);
        CORE_DEBUG("upload status %d, answer %s, file %s", status, tevLogRedactJson(answer).c_str(), filePath.c_str());
        return status;
    }

    int provisionNow() {
        Settings set = settingsCopy();
        if (hasCRLF(set.appID) || hasCRLF(set.token)) {
            CORE_ERROR("provision refused: a header value holds CR or LF");
            return 0;
        }
        cJSON* obj = cJSON_CreateObject();
        cJSON_AddItemToObject(obj, "phone_id", cJSON_CreateString(set.phoneID.c_str()));
        cJSON_AddItemToObject(obj, "phone_model", cJSON_CreateString(set.phoneModel.c_str()));
        cJSON_AddItemToObject(obj, "os", cJSON_CreateString(set.phoneOS.c_str()));
        cJSON_AddItemToObject(obj, "os_ver", cJSON_CreateString(set.phoneOSVersion.c_str()));
        cJSON_AddItemToObject(obj, "sdk_version", cJSON_CreateString(set.sdkVersion.c_str()));
        char* printed = cJSON_PrintUnformatted(obj);
        std::string body = printed != nullptr ? printed : "";
        cJSON_free(printed);
        cJSON_Delete(obj);
        if (body.empty()) {
            CORE_ERROR("provision body could not be built");
            return 0;
        }
        std::string headers = "Content-Type: application/json\r\nX-Tevlora-Application-Id: " + set.appID +
                              "\r\nX-Tevlora-User-token: " + set.token + "\r\n";
        CORE_DEBUG("provision body %s", tevLogRedactJson(body).c_str());
        std::string answer;
        int status = post(set, "/app/provision", headers, body, &answer);
        CORE_DEBUG("provision status %d, answer %s", status, tevLogRedactJson(answer).c_str());
        if (status == 200 && !answer.empty()) {
            readSwitch(answer, "\"biz_log\":", bizSwitch);
            readSwitch(answer, "\"sys_log\":", sysSwitch);
        }
        return status;
    }

    static bool accepted(int status) { return status >= 200 && status < 300; }

    // `p` (the ".old" file or its kept predecessor) becomes the kind's ".old.uploaded".
    static void markUploaded(const std::string& p, const std::string& old) {
        const std::string target = old + ".uploaded";
        std::remove(target.c_str());
        std::rename(p.c_str(), target.c_str());
    }

    // No answer at all for a business file: its records go back into ".biz" for a later rotation.
    void mergeBackBiz(const std::string& folder, const std::string& file) {
        std::string text;
        if (!readWholeFile(file, &text)) return;
        std::lock_guard<std::mutex> lk(mu);
        if (bizFile == nullptr) bizFile = openLogFile(path(folder, ".biz"), &bizSize);
        if (bizFile != nullptr) {
            std::fwrite(text.data(), 1, text.size(), bizFile);
            std::fflush(bizFile);
            bizSize += text.size();
            std::remove(file.c_str());
        }
    }

    // Uploads a kind's rotated files, the kept one first, while its back-off allows; a
    // failure stops the kind until its next turn.
    void uploadKind(const std::string& folder, const char* ending) {
        const std::string old = path(folder, ending) + ".old";
        const bool biz = std::strcmp(ending, ".biz") == 0;
        for (const std::string& file : {old + ".kept", old}) {
            if (fileSize(file) < 0) continue;
            {
                std::lock_guard<std::mutex> lk(mu);
                if (!retryFor(ending).due(tev::clock::monoMillis())) return;
            }
            const int status = uploadFile(file);
            if (accepted(status)) {
                markUploaded(file, old);
                std::lock_guard<std::mutex> lk(mu);
                retryFor(ending).succeeded();
                continue;
            }
            if (status == 0 && biz) mergeBackBiz(folder, file);
            std::int64_t delay = 0;
            {
                std::lock_guard<std::mutex> lk(mu);
                Retry& r = retryFor(ending);
                r.failed(tev::clock::monoMillis());
                delay = r.delayMs;
            }
            CORE_DEBUG("upload of %s failed (status %d), next try in %lld ms", file.c_str(), status,
                       static_cast<long long>(delay));
            return;
        }
    }

    void uploaderPass() {
        std::lock_guard<std::mutex> pass(passMu);
        std::string folder;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (s.appID.empty() || s.folder.empty()) return;
            folder = s.folder;
            const time_t now = tev::clock::nowSeconds();
            if (!firstPassDone) {
                if (cfg.moduleFile) rotate(moduleFile, ".nuvant", moduleTime);
                rotate(bizFile, ".biz", bizRotateTime);
                firstPassDone = true;
            } else {
                if (cfg.moduleFile && moduleTime != 0 && now - moduleTime >= cfg.moduleRotateSeconds) {
                    rotate(moduleFile, ".nuvant", moduleTime);
                }
                if (bizRotateTime != 0 && bizSwitch.load() != 0 && now - bizRotateTime >= cfg.bizRotateSeconds) {
                    rotate(bizFile, ".biz", bizRotateTime);
                }
            }
        }
        if (bizSwitch.load() != 0) {
            uploadKind(folder, ".biz");
            if (cfg.moduleFile) uploadKind(folder, ".nuvant");
        }
        if (sysSwitch.load() != 0) uploadKind(folder, ".sys");
    }
};

namespace {

struct ThreadArg {
    std::shared_ptr<TevLogCore::State> state;
};

void* threadLogUpload(void* arg) {
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<ThreadArg> a(static_cast<ThreadArg*>(arg));
    while (!a->state->stop.load()) {
        tev::clock::sleepFor(std::chrono::seconds(1));
        if (a->state->stop.load()) break;
        a->state->uploaderPass();
    }
    return nullptr;
}

void* threadProvision(void* arg) {
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<ThreadArg> a(static_cast<ThreadArg*>(arg));
    a->state->provisionNow();
    return nullptr;
}

}  // namespace

TevLogCore::TevLogCore(LogCoreConfig config) : state_(std::make_shared<State>()) {
    if (!config.tlsPort) config.tlsPort = [] { return 443; };
    if (!config.caFile) config.caFile = [] { return std::string(); };
    if (!config.startProbe) config.startProbe = [] {};
    if (!config.resolve) config.resolve = plainResolve;
    state_->cfg = std::move(config);
}

TevLogCore::~TevLogCore() { state_->stop = true; }

int TevLogCore::init(const LogIdentity& id) {
    State& st = *state_;
    auto missing = [](const char* v) { return v == nullptr || v[0] == '\0'; };
    int check = 0;
    if (missing(id.openAPIHost)) check = 1;
    if (id.openAPIPort < 1) check = 2;
    if (id.appID == nullptr) check = 3;
    if (missing(id.phoneID)) check = 4;
    if (missing(id.phoneModel)) check = 5;
    if (missing(id.phoneOS)) check = 6;
    if (missing(id.phoneOSVersion)) check = 7;
    if (missing(id.sdkVersion)) check = 8;
    if (missing(id.cacheFolder)) check = 9;
    if (id.printLevel > 3) check = 10;
    if (check != 0) return check;

    int result = 0;
    if (!st.initialisedOnce.exchange(true)) {
        st.sysSwitch = 0;
        st.bizSwitch = 1;
        if (st.cfg.uploaderThread) {
            auto* arg = new ThreadArg{state_};
            if (tevStartDetachedThread(threadLogUpload, arg) != 0) {
                delete arg;
                result = 11;
            }
        }
        st.uploaderStarted = true;  // marked whatever the outcome: no second uploader
    }

    std::string folder = id.cacheFolder;
    if (folder.back() != '/') folder += '/';
    // The cache folder's levels are shared with other data (0775); the log's own levels
    // (".../TevSDKLog/Daemon/") are the owner's alone, narrowed when an older build made them wider.
    const std::size_t ownFrom = folder.size();
    folder += st.cfg.subFolder;
    for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') continue;
        const std::string level = folder.substr(0, pos);
        if (pos <= ownFrom) {
            mkdir(level.c_str(), 0775);
            continue;
        }
        if (mkdir(level.c_str(), 0700) != 0 && errno == EEXIST) {
            struct stat ls;
            if (lstat(level.c_str(), &ls) == 0 && S_ISDIR(ls.st_mode) && (ls.st_mode & 0777) != 0700) {
                chmod(level.c_str(), 0700);
            }
        }
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) return 9;
    if (result == 11) return 11;

    {
        std::lock_guard<std::mutex> lk(st.mu);
        std::uint64_t bizSize = 0;
        FILE* biz = openLogFile(st.path(folder, ".biz"), &bizSize);
        const bool hadFolder = !st.s.folder.empty();
        if (biz != nullptr || hadFolder) {
            st.s.host = id.openAPIHost;
            st.s.port = id.openAPIPort;
            st.s.appID = id.appID;
            st.s.phoneID = id.phoneID;
            st.s.phoneModel = id.phoneModel;
            st.s.phoneOS = id.phoneOS;
            st.s.phoneOSVersion = id.phoneOSVersion;
            st.s.sdkVersion = id.sdkVersion;
            st.printLevel = id.printLevel;
        }
        if (biz != nullptr) {
            for (FILE** f : {&st.sysFile, &st.bizFile, &st.moduleFile}) {
                if (*f != nullptr) std::fclose(*f);
                *f = nullptr;
            }
            st.bizFile = biz;
            st.bizSize = bizSize;
            st.s.folder = folder;
            st.openSys();
            if (st.cfg.moduleFile) st.moduleFile = openLogFile(st.path(folder, ".nuvant"), &st.moduleSize);
            const time_t now = tev::clock::nowSeconds();
            st.sysOpenTime = now;
            st.moduleTime = now;
        } else {
            // The earlier folder's files stay open: nothing is lost while the new one is unusable.
            result = 9;
        }
    }
    st.writeSys(kLevelDebug,
                CORE_LINE("DEBUG", "log init host %s, port %d, appID %s, phoneID %s, phoneModel %s, phoneOS %s, "
                          "phoneOSVer %s, verSDK %s, dir %s, printLevel %d, result %d",
                          // The phone id is the anonymous account's credential.
                          id.openAPIHost, id.openAPIPort, id.appID, "******", id.phoneModel, id.phoneOS,
                          id.phoneOSVersion, id.sdkVersion, id.cacheFolder, id.printLevel, result));
    return result;
}

void TevLogCore::writeSys(int minLevel, const std::string& line) { state_->writeSys(minLevel, line); }
bool TevLogCore::consoleShows(int minLevel) const { return state_->consoleShows(minLevel); }
void TevLogCore::writeBiz(int minLevel, const std::string& line) { state_->writeBiz(minLevel, line); }
void TevLogCore::writeModule(const char* mac, const char* did, const char* productKey, int len,
                             const unsigned char* bytes) {
    state_->writeModule(mac, did, productKey, len, bytes);
}
void TevLogCore::writeSystemInfo() { state_->writeSystemInfo(); }

int TevLogCore::provision(const char* host, int port, const char* appID, const char* uid, const char* token) {
    State& st = *state_;
    if (folder().empty()) {
        st.writeSys(kLevelError, CORE_LINE("ERROR", "please call init API first!!!"));
        return 1;
    }
    if (host == nullptr || host[0] == '\0' || port < 1 || appID == nullptr || uid == nullptr || uid[0] == '\0' ||
        token == nullptr) {
        st.writeSys(kLevelError, CORE_LINE("ERROR", "Invalid parameter, host %s, port %d, appID %s, uid %s",
                                           host ? host : "(null)", port, appID ? appID : "(null)",
                                           uid ? uid : "(null)"));
        return 1;
    }
    {
        std::lock_guard<std::mutex> lk(st.mu);
        st.s.host = host;
        st.s.port = port;
        st.s.appID = appID;
        st.s.uid = uid;
        st.s.token = token;
    }
    auto* arg = new ThreadArg{state_};
    if (tevStartDetachedThread(threadProvision, arg) != 0) {
        int e = errno;
        delete arg;
        st.writeSys(kLevelError, CORE_LINE("ERROR", "create threadProvision failed errno %d: %s", e, strerror(e)));
        return 1;
    }
    return 0;
}

int TevLogCore::provisionNow() { return state_->provisionNow(); }
void TevLogCore::uploaderPass() { state_->uploaderPass(); }
int TevLogCore::uploadFile(const std::string& path) { return state_->uploadFile(path); }

void TevLogCore::setPrintLevel(int level) {
    if (level >= 0 && level <= 3) state_->printLevel = level;
}
int TevLogCore::printLevel() const { return state_->printLevel.load(); }
std::uint32_t TevLogCore::sysSwitch() const { return state_->sysSwitch.load(); }
std::uint32_t TevLogCore::bizSwitch() const { return state_->bizSwitch.load(); }
void TevLogCore::setSwitches(std::uint32_t sys, std::uint32_t biz) {
    state_->sysSwitch = sys;
    state_->bizSwitch = biz;
}

std::string TevLogCore::folder() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->s.folder;
}

std::string TevLogCore::filePath(const std::string& ending) const {
    std::string f = folder();
    return f.empty() ? std::string() : f + state_->cfg.baseName + ending;
}

bool TevLogCore::uploaderStarted() const { return state_->uploaderStarted.load(); }

}  // namespace tev::log
