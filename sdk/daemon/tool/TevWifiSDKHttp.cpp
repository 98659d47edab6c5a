// The cloud workers' HTTP client: one connection per request, plain or TLS, the answer read
// by the bounded reader both share with the log upload.
#include "tool/TevWifiSDKHttp.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "coreData/daemonState.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevHttpAnswer.h"
#include "tool/TevLogRedact.h"
#include "tool/TevSDKLog.h"
#include "tool/TevTlsTransport.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

namespace {

const char* methodText(int method) {
    switch (method) {
        case TEV_HTTP_POST: return "POST";
        case TEV_HTTP_GET: return "GET";
        case TEV_HTTP_PUT: return "PUT";
        default: return "DELETE";
    }
}

// Extra header lines must be whole "Name: value\r\n" lines: a CR or LF anywhere else would
// let a value start a header or end the head early.
bool headerLinesOk(const std::string& lines) {
    std::size_t pos = 0;
    while (pos < lines.size()) {
        std::size_t eol = lines.find("\r\n", pos);
        if (eol == std::string::npos || eol == pos) return false;
        std::string line = lines.substr(pos, eol - pos);
        if (line.find_first_of("\r\n") != std::string::npos || line.find(':') == std::string::npos) return false;
        pos = eol + 2;
    }
    return true;
}

// A request target has no blanks and no control characters.
bool pathOk(const char* path) {
    if (path[0] != '/') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7f) return false;
    }
    return true;
}

bool secretHeaderName(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tevLogIsSecretKey(name) || name.find("auth") != std::string::npos ||
           name.find("signature") != std::string::npos;
}

// The head as logged: the values of token, auth and signature lines masked.
std::string headForLog(const std::string& head) {
    std::string out;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos && secretHeaderName(line.substr(0, colon))) {
            line = line.substr(0, colon + 1) + "******";
        }
        out += line;
        out += "\\r\\n";
        pos = eol + 2;
    }
    return out;
}

// A request body as logged: secret keys masked, and the QR text, which carries a passcode.
std::string bodyForLog(const char* body) {
    std::string text = tevLogRedactJson(body);
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) return text;
    if (cJSON_GetObjectItemCaseSensitive(root, "qr_content") != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(root, "qr_content", cJSON_CreateString("******"));
        char* printed = cJSON_PrintUnformatted(root);
        if (printed != nullptr) text = printed;
        cJSON_free(printed);
    }
    cJSON_Delete(root);
    return text;
}

// The answer as received, head and body, secrets masked. Sign-in answers carry tokens, so the
// body is masked whole before it is cut to the line's share.
void logAnswer(const char* tag, const tev::net::HttpAnswer& answer) {
    constexpr std::size_t kBodyShare = 2048;
    std::string text = headForLog(answer.head);
    if (!answer.body.empty()) {
        std::string body = tevLogRedactJson(answer.body);
        if (body.size() > kBodyShare) body = body.substr(0, kBodyShare) + "...";
        text += body;
    }
    if (std::strcmp(tag, "Https") == 0) {
        TEV_LOG_DEBUG("Https response: %s", text.c_str());
    } else {
        TEV_LOG_DEBUG("recv: %s data from cloud", text.c_str());
    }
}

struct Request {
    const char* host;
    int port;
    int timeoutSec;
    std::string head;
    std::string body;
};

// Checks, formats the head. 0 or an error code.
int prepare(Request* r, const char* host, int port, int timeoutSec, int method, const char* path,
            const char* headers, const char* body) {
    std::string extra = headers != nullptr ? headers : "";
    if (!headerLinesOk(extra) || !pathOk(path) || std::strpbrk(host, "\r\n /") != nullptr) {
        TEV_LOG_ERROR("Invalid parameter, header line or path refused, host %s", host);
        return TEV_SDK_PARAM_INVALID;
    }
    r->host = host;
    r->port = port;
    r->timeoutSec = timeoutSec;
    r->body = body != nullptr ? body : "";
    char head[4096];
    int n = std::snprintf(head, sizeof(head),
                          "%s %s HTTP/1.1\r\nlanguage: zh-CN\r\nUser-Agent: TevWifiSDK (v%s)\r\nHost: %s\r\n"
                          "Connection: keep-alive\r\n%sContent-Length: %d\r\n\r\n",
                          methodText(method), path, TEV_DAEMON_VERSION, host, extra.c_str(),
                          static_cast<int>(r->body.size()));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(head)) {
        TEV_LOG_ERROR("Invalid parameter, request head of %d bytes too long", n);
        return TEV_SDK_PARAM_INVALID;
    }
    r->head.assign(head, static_cast<std::size_t>(n));
    return 0;
}

// Resolves and connects. The socket, or -1 with *errorCode set.
int connectTo(const Request& r, int* errorCode) {
    char ip[129] = "";
    TevWifiSDKGetIPByDomainUseCache(r.host, ip);
    if (ip[0] == '\0') {
        TEV_LOG_ERROR("TevWifiSDKGetIPByDomainUseCache failed, domain:%s", r.host);
        *errorCode = TEV_SDK_DNS_FAILED;
        return -1;
    }
    errno = 0;
    int fd = TevWifiSDKConnectByIPPort(ip, r.port, r.timeoutSec, __FILE__, __LINE__, __func__);
    if (fd >= 0) return fd;
    int e = errno;
    TEV_LOG_ERROR("TevWifiSDK_CONNECT_BY_IP_PORT %s:%d failed, return %d", ip, r.port, fd);
    if (e == ETIMEDOUT) {
        // The connect helper has started the reachability probe: one per time-out, not two.
        *errorCode = TEV_SDK_CONNECTION_TIMEOUT;
    } else if (e == ECONNREFUSED) {
        *errorCode = TEV_SDK_CONNECTION_REFUSED;
    } else {
        *errorCode = TEV_SDK_CONNECTION_ERROR;
    }
    return -1;
}

int failureCode(tev::net::HttpAnswerFailure failure) {
    switch (failure) {
        case tev::net::HttpAnswerFailure::Closed: return TEV_SDK_CONNECTION_ERROR;
        case tev::net::HttpAnswerFailure::TimedOut: return TEV_SDK_CONNECTION_TIMEOUT;
        case tev::net::HttpAnswerFailure::TooLarge:
        case tev::net::HttpAnswerFailure::Malformed:
        default: return TEV_SDK_HTTP_ANSWER_PARAM_ERROR;
    }
}

// Writes the request and reads the answer over the stream; the body (malloc'ed) or nullptr.
char* exchange(tev::net::ByteStream& stream, const Request& r, const char* tag, int* status, int* length,
               char* eTag, int* errorCode) {
    TEV_LOG_DEBUG("%s request head: %s", tag, headForLog(r.head).c_str());
    if (!stream.writeAll(r.head.data(), r.head.size())) {
        TEV_LOG_ERROR("%s write of the request head to %s failed, errno %d: %s", tag, r.host, errno, strerror(errno));
        *errorCode = TEV_SDK_CONNECTION_ERROR;
        return nullptr;
    }
    if (!r.body.empty()) {
        TEV_LOG_DEBUG("%s request body: %s", tag, bodyForLog(r.body.c_str()).c_str());
        if (!stream.writeAll(r.body.data(), r.body.size())) {
            TEV_LOG_ERROR("%s write of the request body to %s failed, errno %d: %s", tag, r.host, errno,
                          strerror(errno));
            *errorCode = TEV_SDK_CONNECTION_ERROR;
            return nullptr;
        }
    }
    tev::net::HttpAnswer answer;
    tev::net::HttpAnswerLimits limits;
    limits.maxHead = 4096;
    limits.maxBody = kTevHttpMaxBody;
    std::string why;
    if (!tev::net::readHttpAnswer(stream, &answer, limits, &why)) {
        TEV_LOG_ERROR("%s answer from %s refused: %s", tag, r.host, why.c_str());
        *errorCode = failureCode(answer.failure);
        return nullptr;
    }
    *status = answer.status;
    logAnswer(tag, answer);
    TEV_LOG_DEBUG("%s answer status %d, %d bytes", tag, answer.status, static_cast<int>(answer.body.size()));
    if (eTag != nullptr) TevWifiSDKCopyText(eTag, 129, answer.etag.substr(0, 128).c_str());
    if (answer.body.empty()) {
        // Every answer without a body; callers that accept one look at the status. 304 (not
        // modified, the answer to a revalidation) and 204 never carry one: no fault to report.
        if (answer.status == 304 || answer.status == 204) {
            TEV_LOG_DEBUG("%s answer status %d carries no body", tag, answer.status);
        } else {
            TEV_LOG_ERROR("Response invalid http head: status %d, no body", answer.status);
        }
        *errorCode = TEV_SDK_HTTP_ANSWER_PARAM_ERROR;
        return nullptr;
    }
    TEV_LOG_DEBUG("%s Content-Length or first ChunckedSize: %d", tag, static_cast<int>(answer.body.size()));
    char* out = static_cast<char*>(std::malloc(answer.body.size() + 1));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc a size of %d space failed, errno %d: %s", static_cast<int>(answer.body.size() + 1), errno,
                      strerror(errno));
        *errorCode = TEV_SDK_MEMORY_MALLOC_FAILED;
        *status = 0;
        return nullptr;
    }
    std::memcpy(out, answer.body.data(), answer.body.size());
    out[answer.body.size()] = '\0';
    *length = static_cast<int>(answer.body.size());
    return out;
}

// Checks the arguments, formats the request and connects: the socket, or -1 (outputs written
// when they exist).
int begin(Request* r, const char* host, int port, int timeoutSec, int method, const char* path, const char* headers,
          const char* body, int* status, int* length, int* errorCode) {
    if (port < 0 || host == nullptr || path == nullptr || status == nullptr || length == nullptr ||
        errorCode == nullptr) {
        return -1;
    }
    *status = 0;
    *length = 0;
    if (int c = prepare(r, host, port, timeoutSec, method, path, headers, body)) {
        *errorCode = c;
        return -1;
    }
    return connectTo(*r, errorCode);
}

}  // namespace

char* TevWifiSDKHttpRequest(const char* host, int port, int timeoutSec, int method, const char* path,
                            const char* headers, const char* body, int* status, int* length, char* eTag,
                            int* errorCode) {
    Request r;
    int fd = begin(&r, host, port, timeoutSec, method, path, headers, body, status, length, errorCode);
    if (fd < 0) return nullptr;
    tev::net::PlainStream stream(fd);
    return exchange(stream, r, "Http", status, length, eTag, errorCode);
}

char* TevWifiSDKHttpsRequest(const char* host, int port, int timeoutSec, int method, const char* path,
                             const char* headers, const char* body, int* status, int* length, int* errorCode) {
    Request r;
    int fd = begin(&r, host, port, timeoutSec, method, path, headers, body, status, length, errorCode);
    if (fd < 0) return nullptr;
    std::string why;
    // Every set-up failure (context, session, handshake, verification) is a failed request.
    std::unique_ptr<tev::net::TlsStream> tls =
        tev::net::TlsStream::connect(fd, {host, TevDaemonSettingsGetCAFile()}, &why);
    if (!tls) {
        *errorCode = TEV_SDK_SSL_HANDSHAKE_FAILED;
        TEV_LOG_ERROR("sslConnectByIPPort %s:%d failed, errorCode %d: %s", host, port, *errorCode, why.c_str());
        return nullptr;
    }
    return exchange(*tls, r, "Https", status, length, nullptr, errorCode);
}
