#include "tool/TevLogCore.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netdb.h>
#include <pthread.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "clock/clock.h"
#include "tool/TevHttpAnswer.h"
#include "tool/TevLogRedact.h"
#include "tool/TevTlsTransport.h"

namespace tev::log {

// ---- line texts ------------------------------------------------------------------------

std::string timeString() {
    struct timeval tv = tev::clock::nowTimeval();
    struct tm tmv;
    time_t sec = tv.tv_sec;
    localtime_r(&sec, &tmv);
    char base[32];
    std::strftime(base, sizeof(base), "%Y-%m-%d %H:%M:%S", &tmv);
    char out[48];
    std::snprintf(out, sizeof(out), "%s.%03d", base, static_cast<int>(tv.tv_usec / 1000));
    return out;
}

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
    va_end(ap);
    return out;
}

}  // namespace

std::string formatLineV(const char* fmt, va_list ap) {
    if (fmt == nullptr) return std::string();
    char buf[kLineMax + 1];
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0) return std::string();
    std::string line(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kLineMax));
    if (static_cast<std::size_t>(n) > kLineMax) line[kLineMax - 1] = ']';
    moveBracketBeforeNewline(line);
    return line;
}

std::string formatLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = formatLineV(fmt, ap);
    va_end(ap);
    return line;
}

std::string appendDump(const std::string& line, const unsigned char* data, int len) {
    std::string out = line;
    out += '\n';
    char entry[8];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(entry, sizeof(entry), "0x%02x ", i);
        out += entry;
    }
    out += '\n';
    out.append(80, '-');
    out += '\n';
    for (int i = 0; data != nullptr && i < len && out.size() <= kDataLineMax; ++i) {
        if (i > 0 && i % 16 == 0) out += '\n';
        unsigned char c = data[i];
        if (c >= 0x20 && c <= 0x7E) {
            std::snprintf(entry, sizeof(entry), "%02X=%c ", c, c);
        } else {
            std::snprintf(entry, sizeof(entry), " %02X  ", c);
        }
        out += entry;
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
    std::string line = "[Nuvant][" + timeString() + "][" + (mac ? mac : "") + "][" + (did ? did : "") + "][" +
                       (productKey ? productKey : "") + "][" +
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

#define CORE_LINE(level, fmt, ...)                                                                 \
    formatLine("[SYS][" level "][%s][%s:%d %s][" fmt "]", timeString().c_str(), baseName(__FILE__), \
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
    bool firstPassDone = false;
    std::atomic<bool> initialisedOnce{false};
    std::atomic<bool> uploaderStarted{false};
    std::atomic<bool> stop{false};

    ~State() {
        for (FILE* f : {sysFile, bizFile, moduleFile}) {
            if (f != nullptr) std::fclose(f);
        }
    }

    std::string path(const std::string& folder, const char* ending) const { return folder + cfg.baseName + ending; }

    void console(int minLevel, const std::string& line) {
        if (minLevel > kLevelAlways && printLevel.load() < minLevel) return;
        if (cfg.console) {
            cfg.console(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    // Caller holds mu.
    std::string systemInfoLine() const {
        return formatLine("[SYS][DEBUG][%s][%s:%d %s][appID:%s,phoneID:%s,phoneModel:%s,phoneOS:%s,phoneOSVer:%s,"
                          "verSDK:%s,logDir:%s,printLevel:%d]",
                          timeString().c_str(), baseName(__FILE__), __LINE__, "logBuildSysInfoLine", s.appID.c_str(),
                          s.phoneID.c_str(), s.phoneModel.c_str(), s.phoneOS.c_str(), s.phoneOSVersion.c_str(),
                          s.sdkVersion.c_str(), s.folder.c_str(), printLevel.load());
    }

    // Caller holds mu. Every new ".sys" starts with the system-information line.
    void openSys() {
        sysFile = std::fopen(path(s.folder, ".sys").c_str(), "a+");
        if (sysFile == nullptr) return;
        sysOpenTime = tev::clock::nowSeconds();
        if (fileSize(path(s.folder, ".sys")) == 0) writeTo(sysFile, systemInfoLine());
    }

    static void writeTo(FILE* f, const std::string& line) {
        if (f == nullptr) return;
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
    }

    // Caller holds mu.
    void checkSys() {
        if (sysFile == nullptr) return;
        struct stat st;
        if (fstat(fileno(sysFile), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= cfg.sysRotateBytes) return;
        std::fclose(sysFile);
        sysFile = nullptr;
        std::remove(path(s.folder, ".sys.old").c_str());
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
            std::remove(old.c_str());
            std::rename(cur.c_str(), old.c_str());
        }
        f = std::fopen(cur.c_str(), "a+");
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

    void writeBiz(int minLevel, const std::string& line) {
        console(minLevel, line);
        std::lock_guard<std::mutex> lk(mu);
        if (s.folder.empty()) return;
        if (cfg.bizRotateBytes == 0) {
            if (bizFile == nullptr) bizFile = std::fopen(path(s.folder, ".biz").c_str(), "a+");
            writeTo(bizFile, line);
            return;
        }
        if (bizFile == nullptr) {
            // The record reached the console only; the file is there for the following ones.
            bizFile = std::fopen(path(s.folder, ".biz").c_str(), "a+");
            if (bizFile != nullptr) bizRotateTime = tev::clock::nowSeconds();
            return;
        }
        writeTo(bizFile, line);
        struct stat st;
        if (fstat(fileno(bizFile), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cfg.bizRotateBytes) {
            rotate(bizFile, ".biz", bizRotateTime);
        }
    }

    void writeModule(const char* mac, const char* did, const char* productKey, int len, const unsigned char* bytes) {
        if (len < 1 || bytes == nullptr) return;
        std::string line = moduleLine(mac, did, productKey, bytes, len);
        console(kLevelAlways, line);
        std::lock_guard<std::mutex> lk(mu);
        if (s.folder.empty() || !cfg.moduleFile) return;
        if (moduleFile == nullptr) {
            moduleFile = std::fopen(path(s.folder, ".nuvant").c_str(), "a+");
            if (moduleFile == nullptr) return;
            moduleTime = tev::clock::nowSeconds();
        }
        writeTo(moduleFile, line);
        struct stat st;
        if (fstat(fileno(moduleFile), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= cfg.moduleRotateBytes) {
            rotate(moduleFile, ".nuvant", moduleTime);
        }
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

    static void markUploaded(const std::string& p) {
        const std::string target = p + ".uploaded";
        std::remove(target.c_str());
        std::rename(p.c_str(), target.c_str());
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
            const std::string bizOld = path(folder, ".biz.old");
            if (fileSize(bizOld) >= 0) {
                int status = uploadFile(bizOld);
                if (accepted(status)) {
                    markUploaded(bizOld);
                } else if (status == 0) {
                    // No answer at all: the records go back into ".biz" for a later rotation.
                    std::string text;
                    if (readWholeFile(bizOld, &text)) {
                        std::lock_guard<std::mutex> lk(mu);
                        if (bizFile == nullptr) bizFile = std::fopen(path(folder, ".biz").c_str(), "a+");
                        if (bizFile != nullptr) {
                            std::fwrite(text.data(), 1, text.size(), bizFile);
                            std::fflush(bizFile);
                            std::remove(bizOld.c_str());
                        }
                    }
                }
            }
            if (cfg.moduleFile) {
                const std::string moduleOld = path(folder, ".nuvant.old");
                if (fileSize(moduleOld) >= 0 && accepted(uploadFile(moduleOld))) markUploaded(moduleOld);
            }
        }
        if (sysSwitch.load() != 0) {
            const std::string sysOld = path(folder, ".sys.old");
            if (fileSize(sysOld) >= 0 && accepted(uploadFile(sysOld))) markUploaded(sysOld);
        }
    }
};

namespace {

struct ThreadArg {
    std::shared_ptr<TevLogCore::State> state;
};

// A detached thread: 0, or -1 with errno.
int startDetached(void* (*start)(void*), void* arg) {
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, start, arg);
    if (rc != 0) {
        errno = rc;  // callers log errno
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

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
            if (startDetached(threadLogUpload, arg) != 0) {
                delete arg;
                result = 11;
            }
        }
        st.uploaderStarted = true;  // marked whatever the outcome: no second uploader
    }

    std::string folder = id.cacheFolder;
    if (folder.back() != '/') folder += '/';
    folder += st.cfg.subFolder;
    for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/') mkdir(folder.substr(0, pos).c_str(), 0775);
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) return 9;
    if (result == 11) return 11;

    {
        std::lock_guard<std::mutex> lk(st.mu);
        FILE* biz = std::fopen(st.path(folder, ".biz").c_str(), "a+");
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
            st.s.folder = folder;
            st.openSys();
            if (st.cfg.moduleFile) st.moduleFile = std::fopen(st.path(folder, ".nuvant").c_str(), "a+");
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
                          id.openAPIHost, id.openAPIPort, id.appID, id.phoneID, id.phoneModel, id.phoneOS,
                          id.phoneOSVersion, id.sdkVersion, id.cacheFolder, id.printLevel, result));
    return result;
}

void TevLogCore::writeSys(int minLevel, const std::string& line) { state_->writeSys(minLevel, line); }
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
    if (startDetached(threadProvision, arg) != 0) {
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
