// The log core's uploads: the provision exchange and the multipart upload of rotated files,
// both over verified TLS, and the uploader's pass with its back-off.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "tool/TevHttpAnswer.h"
#include "tool/TevLogCoreState.h"
#include "tool/TevLogFile.h"
#include "tool/TevLogRedact.h"
#include "tool/TevTlsTransport.h"

namespace tev::log {

namespace {

// Guards values pasted into header lines: a CR or LF inside one would end its line early and let
// the rest pass as further headers, so uploadFile and provisionNow give up with status 0 before
// they connect.
bool hasCRLF(const std::string& v) { return v.find_first_of("\r\n") != std::string::npos; }

std::string printfString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printfString(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = printfStringV(fmt, ap);
    va_end(ap);
    return out;
}

// A switch value from a provision answer: the number after `key` up to the next "," or
// "}"; text that is not a number counts as 0; an absent key leaves the switch unchanged.
void readSwitch(const std::string& answer, const char* key, std::atomic<std::uint32_t>& sw) {
    // For {"biz_log":1,"sys_log":0} and the key "biz_log": (quotes and colon included) the match
    // is at 1, pos moves on by 10 to 11, the comma lies at 12 and the text is "1". This is a plain
    // text match: a space before the colon makes the key count as absent.
    std::size_t pos = answer.find(key);
    if (pos == std::string::npos) return;
    pos += std::strlen(key);
    std::size_t end = answer.find_first_of(",}", pos);
    std::string text = answer.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    sw = static_cast<std::uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// Writes the first IPv4 or IPv6 address found for the host, as text, into `ip`, which must have
// room for 128 bytes. On failure `ip` stays as it was, so a caller has to clear it first and read
// an empty string as "not resolved".
void plainResolve(const char* host, char* ip) {
    if (host == nullptr || host[0] == '\0' || ip == nullptr) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_ADDRCONFIG leaves out address families this machine has no address for; that matters
    // because the loop takes the first usable entry and no other is tried later.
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

// Network exchanges work on this copy, so `mu` is not held while they wait and a change of
// settings cannot mix old and new values within one request.
Settings TevLogCore::State::settingsCopy() const {
    std::lock_guard<std::mutex> lk(mu);
    return s;
}

// One request on a connection of its own. Returns the HTTP status, whatever it is, with the body
// in `answer`; 0 means that no complete answer was read, and `answer` is then empty. Each line in
// `headers` must end in CRLF, since the Connection header is appended directly behind it.
int TevLogCore::State::post(const Settings& set, const char* urlPath, const std::string& headers, const std::string& body,
         std::string* answer) {
    answer->clear();
    if (set.host.empty() || urlPath == nullptr) {
        CORE_ERROR("Invalid parameter, host %s", set.host.c_str());
        return 0;
    }
    std::string head = printfString("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %zu\r\n%sConnection: keep-alive\r\n\r\n",
                                     urlPath, set.host.c_str(), body.size(), headers.c_str());
    // Counts the request line and all headers: 4095 bytes pass, 4096 do not. The body is not part
    // of this limit.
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
    // `ip` is already numeric: with these two flags getaddrinfo does no lookup and only builds a
    // socket address of the right family with the port filled in.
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
    // Both time-outs stay on the socket after the connect, so they also bound the blocking reads
    // and writes of the TLS handshake and the exchange. They hold per call, not for the request as
    // a whole.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int rc = tev::net::connectWithTimeout(fd, res->ai_addr, res->ai_addrlen, cfg.timeoutSeconds);
    // Saved at once, because freeaddrinfo and the logging below may change errno.
    int e = errno;
    freeaddrinfo(res);
    if (rc != 0) {
        CORE_ERROR("connect to %s port %d failed errno %d: %s", set.host.c_str(), port, e, strerror(e));
        ::close(fd);
        // Only a connect that ran out of time starts the probe; a refused connection or an
        // unreachable network does not. This relies on connectWithTimeout reporting ETIMEDOUT.
        if (e == ETIMEDOUT) cfg.startProbe();
        return 0;
    }
    std::string why;
    // From here the stream owns the socket, also when the handshake fails, so no later return may
    // close `fd` again.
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

// Sends the whole file as a multipart form and returns the status of post; 0 also stands for an
// unreadable file or a refused header value. The file is not touched here: uploadKind decides by
// the status what becomes of it.
int TevLogCore::State::uploadFile(const std::string& filePath) {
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
    // Room for the log and 10240 bytes of form text, so that appending a large file does not make
    // the string grow and copy again; a longer form still works.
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
    // The answer comes from outside and may repeat credentials, so it is masked before it is
    // logged.
    CORE_DEBUG("upload status %d, answer %s, file %s", status, tevLogRedactJson(answer).c_str(), filePath.c_str());
    return status;
}

// Tells the cloud about the phone and takes the two upload switches from its answer. Returns the
// HTTP status, or 0 when the request was not built or got no answer.
int TevLogCore::State::provisionNow() {
    Settings set = settingsCopy();
    // Only these two values go into headers here. The phone id and SDK version, which uploadFile
    // checks as well, travel in the JSON body, where cJSON escapes control characters.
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
    // Printing gives null when memory runs out; the empty body then ends the exchange before
    // anything is sent.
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
    // The switches change only on a 200 with a body; after any other outcome they keep their
    // values, so a failed exchange does not turn uploads on or off.
    if (status == 200 && !answer.empty()) {
        readSwitch(answer, "\"biz_log\":", bizSwitch);
        readSwitch(answer, "\"sys_log\":", sysSwitch);
    }
    return status;
}

// The target is derived from `old` even when `p` is the ".kept" file: with old "a.biz.old", both
// "a.biz.old.kept" and "a.biz.old" end up as "a.biz.old.uploaded". Only the latest uploaded file
// of a kind remains.
void TevLogCore::State::markUploaded(const std::string& p, const std::string& old) {
    const std::string target = old + ".uploaded";
    std::remove(target.c_str());
    std::rename(p.c_str(), target.c_str());
}

// Puts the text of a file that could not be sent behind what the live biz file already holds, so
// it goes out with a later rotation. Takes `mu` itself: a caller must not hold it.
void TevLogCore::State::mergeBackBiz(const std::string& folder, const std::string& file) {
    std::string text;
    if (!readWholeFile(file, &text)) return;
    std::lock_guard<std::mutex> lk(mu);
    if (bizFile == nullptr) bizFile = openFile(path(folder, ".biz"), &bizSize);
    // The text is written and flushed before its source is removed, and bizSize grows with it to
    // keep matching the file. If the live file cannot be opened, the source stays for a later
    // pass.
    if (bizFile != nullptr) {
        std::fwrite(text.data(), 1, text.size(), bizFile);
        std::fflush(bizFile);
        bizSize += text.size();
        std::remove(file.c_str());
    }
}

// Uploads the rotated files of one kind, ".kept" before ".old". Both share one Retry, so a failure
// of the first ends the pass for this kind and holds the second back too; a missing file is
// skipped.
void TevLogCore::State::uploadKind(const std::string& folder, const char* ending) {
    const std::string old = path(folder, ending) + ".old";
    const bool biz = std::strcmp(ending, ".biz") == 0;
    for (const std::string& file : {old + ".kept", old}) {
        if (fileSize(file) < 0) continue;
        {
            std::lock_guard<std::mutex> lk(mu);
            // `mu` guards the Retry and is released before the upload, so threads that need it do
            // not wait for the network.
            if (!retryFor(ending).due(tev::clock::monoMillis())) return;
        }
        const int status = uploadFile(file);
        if (accepted(status)) {
            markUploaded(file, old);
            std::lock_guard<std::mutex> lk(mu);
            retryFor(ending).succeeded();
            continue;
        }
        // Status 0 means no answer came, so biz text returns to the live file. With a real but
        // unaccepted HTTP status, and for the other kinds, the file stays in place and is tried
        // again after the delay.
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

// One round of rotating and uploading. `passMu` is held throughout, so two passes cannot send or
// rename the same file at once; it is taken before `mu`, an order other code must keep. Nothing
// happens until both an app id and a folder are set.
void TevLogCore::State::uploaderPass() {
    std::lock_guard<std::mutex> pass(passMu);
    std::string folder;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (s.appID.empty() || s.folder.empty()) return;
        folder = s.folder;
        const time_t now = tev::clock::nowSeconds();
        // The first pass rotates whatever its age, so lines left from an earlier run are sent
        // soon. Later passes rotate by age, and a time of 0 means there is nothing to age.
        if (!firstPassDone) {
            if (cfg.moduleFile) rotate(moduleFile, ".nuvant", moduleTime);
            rotate(bizFile, ".biz", bizRotateTime);
            firstPassDone = true;
        } else {
            if (cfg.moduleFile && moduleTime != 0 && now - moduleTime >= cfg.moduleRotateSeconds) {
                rotate(moduleFile, ".nuvant", moduleTime);
            }
            // Unlike the module file, the biz file is rotated by age only while its switch is on.
            if (bizRotateTime != 0 && bizSwitch.load() != 0 && now - bizRotateTime >= cfg.bizRotateSeconds) {
                rotate(bizFile, ".biz", bizRotateTime);
            }
        }
    }
    // The module file has no switch of its own: it goes out under the biz switch, after the biz
    // files.
    if (bizSwitch.load() != 0) {
        uploadKind(folder, ".biz");
        if (cfg.moduleFile) uploadKind(folder, ".nuvant");
    }
    if (sysSwitch.load() != 0) uploadKind(folder, ".sys");
}

// Owns `arg` and frees it on return. SIGPIPE is ignored for the whole process, because OpenSSL
// writes to the socket without MSG_NOSIGNAL and a closed peer would otherwise end the program.
void* threadLogUpload(void* arg) {
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<ThreadArg> a(static_cast<ThreadArg*>(arg));
    while (!a->state->stop.load()) {
        tev::clock::sleepFor(std::chrono::seconds(1));
        // Checked again after the sleep, so a stop requested meanwhile does not start another pass
        // with its network waits.
        if (a->state->stop.load()) break;
        a->state->uploaderPass();
    }
    return nullptr;
}

// A single provision exchange with no retry of its own; the status is dropped, since provisionNow
// has already logged it and set the switches.
void* threadProvision(void* arg) {
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<ThreadArg> a(static_cast<ThreadArg*>(arg));
    a->state->provisionNow();
    return nullptr;
}

}  // namespace tev::log
