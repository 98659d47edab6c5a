// The OpenAPI calls of the cloud workers. Bodies keep the cloud's formats byte for byte for
// plain values; every value is JSON-escaped, so a quote in a user name cannot add a key.
// Path segments and query values from outside are percent-encoded; header values holding CR
// or LF refuse the call (8006). Every call that carries a password, a code or a token goes over
// verified TLS; plain HTTP is left to the product site, whose answers carry no secret.
#include "process/processHttpData.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock/clock.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogRedact.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKHelpers.h"
#include "tool/TevWifiSDKHttp.h"

namespace {

// Number of product-file requests, shared between threads. It is raised before the request is
// sent, so failed calls and 304 answers count too.
std::atomic<unsigned> gDataPointRequests{0};

// Treats null and empty text alike. Parameters that may be empty but not null are compared with
// nullptr instead.
bool present(const char* s) { return s != nullptr && s[0] != '\0'; }

// The text as the inside of a JSON string: quotes, backslashes and control characters
// escaped, everything else (UTF-8 included) unchanged.
std::string J(const char* s) {
    // A null value becomes an empty text, so an optional value such as lang is sent as an empty
    // string and its key stays in the body.
    if (s == nullptr) return {};
    std::string quoted;
    TevWifiSDKAppendJsonString(quoted, s);
    // The helper writes the text with its surrounding quotes, while the body templates here
    // already contain theirs, so the first and last characters are cut off. An empty text comes
    // back as two quotes and leaves nothing.
    return quoted.substr(1, quoted.size() - 2);
}

// A path segment or query value: everything but the unreserved characters percent-encoded.
std::string pct(const char* s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned so that a UTF-8 byte above 127 gives a table index from 0 to 15
    // and not a negative one. A slash, 0x2F, becomes %2F and cannot open a new path segment. The
    // pointer must not be null.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
            *p == '.' || *p == '_' || *p == '~') {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        }
    }
    return out;
}

// Header lines built from values; a value with a line break refuses the whole set.
class Headers {
public:
    // "Name: value" (sep ": ") or "Name:value" (sep ":").
    Headers& add(const char* name, const char* value, const char* sep = ": ") {
        // A null value is refused like a line break. Once ok_ is false it stays false and nothing
        // more is appended, so callers can chain calls without testing each step; send looks at
        // the outcome once, before any connection is made.
        if (value == nullptr || std::strpbrk(value, "\r\n") != nullptr) ok_ = false;
        if (ok_) text_ += std::string(name) + sep + value + "\r\n";
        return *this;
    }
    // The two headers the JSON calls to the cloud share. Calls that need a token or signature
    // chain theirs behind these.
    Headers& json(const char* appID) {
        return add("Content-Type", "application/json").add("X-Tevlora-Application-Id", appID);
    }
    bool ok() const { return ok_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool ok_ = true;
};

// Picks host, port and transport in send. OpenAPI and Push go over TLS to different hosts; Site
// uses plain HTTP and is the route that fills Reply::etag.
enum class Route { OpenAPI, Push, Site };

// Holds the outcome of one request and owns its body, which the destructor frees. Copying is
// disabled because two owners would free the same body twice. Code that wants to keep the body
// takes the pointer and sets the member to null, as the product-file call does.
struct Reply {
    char* body = nullptr;
    int status = 0;
    int length = 0;
    int error = 0;  // the client's failure code when there is no body
    char etag[129] = "";
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { std::free(body); }
};

// One request; false (with reply->error 8006) when a header value was refused.
bool send(const cloudServiceInfo_t* cloud, Route route, int method, const std::string& path, const Headers& headers,
          const std::string& body, Reply* reply) {
    // Tested before anything is sent: a refused call leaves status at 0 and has had no effect in
    // the cloud.
    if (!headers.ok()) {
        TEV_LOG_ERROR("Invalid parameter, a header value holds CR or LF, path %s", path.c_str());
        reply->error = TEV_SDK_PARAM_INVALID;
        return false;
    }
    // An empty body is passed as null, so the GET calls and the token request go out without one.
    const char* b = body.empty() ? nullptr : body.c_str();
    switch (route) {
        case Route::OpenAPI:
            reply->body = TevWifiSDKHttpsRequest(cloud->openAPIDomain, static_cast<int>(cloud->openAPISSLPort),
                                                 kTevOpenAPITimeoutSec, method, path.c_str(), headers.text().c_str(),
                                                 b, &reply->status, &reply->length, &reply->error);
            break;
        case Route::Push:
            reply->body = TevWifiSDKHttpsRequest(cloud->pushDomain, TevDaemonSettingsGetPushTLSPort(),
                                                 kTevOpenAPITimeoutSec, method, path.c_str(), headers.text().c_str(),
                                                 b, &reply->status, &reply->length, &reply->error);
            break;
        case Route::Site:
            reply->body = TevWifiSDKHttpRequest(cloud->siteDomain, static_cast<int>(cloud->sitePort),
                                                kTevOpenAPITimeoutSec, method, path.c_str(), headers.text().c_str(),
                                                b, &reply->status, &reply->length, reply->etag, &reply->error);
            break;
    }
    if (reply->body != nullptr) {
        TEV_LOG_DEBUG("Recieve Data %s from service", tevLogRedactJson(reply->body).c_str());
    }
    // False also covers an answer that came back with no body; status and error then tell which
    // case it was. After true the body is non-null, so callers search it without another test.
    return reply->body != nullptr;
}

// Points at the code and message fields of a caller's result structure, so the same helpers can
// fill results of different types. It owns nothing, is passed by value, and the structure must
// outlive the call.
struct ErrorPair {
    int32_t* code;
    char* message;  // TEV_ERROR_MESSAGE_MAX + 1 bytes
};

// The JSON text with every "\u0000" escape turned into "\u0001": cJSON ends a string at a
// decoded NUL, which would hide it; the stand-in keeps it visible as a control character.
std::string nulEscapesVisible(const char* body) {
    std::string out(body);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] != '\\') continue;
        // The replacement has the same length, so positions stay valid. In a text with two
        // backslashes before u0000 the first escapes the second; skipping both leaves that plain
        // text alone, and just a real NUL escape is changed.
        if (out[i + 1] == 'u' && out.compare(i + 2, 4, "0000") == 0) out[i + 5] = '1';
        ++i;  // the escaped character is never the start of another escape
    }
    return out;
}

// A token of the answer copied whole into its field (33 bytes): false, and the field left
// empty, when the answer's value is not a text, is longer than the field or holds a NUL or
// another control character. A cut token would be accepted as success yet never work.
bool copyWholeToken(char* dst, std::size_t size, const char* body, const char* key) {
    // Cleared first, so that a refusal on any later line leaves an empty field and no earlier
    // token remains in it.
    dst[0] = '\0';
    std::string text = std::strstr(body, "\\u0000") != nullptr ? nulEscapesVisible(body) : std::string(body);
    cJSON* root = cJSON_Parse(text.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    // For a 33-byte field a token of 32 characters passes and one of 33 is refused, as the
    // terminator needs the last byte. A text that does not parse gives a null root; cJSON then
    // finds no item and the call ends in false.
    bool ok = cJSON_IsString(item) && item->valuestring != nullptr && std::strlen(item->valuestring) < size;
    for (const unsigned char* p = ok ? reinterpret_cast<const unsigned char*>(item->valuestring) : nullptr; p && *p;
         ++p) {
        if (*p < 0x20 || *p == 0x7f) ok = false;
    }
    if (ok) TevWifiSDKCopyText(dst, size, item->valuestring);
    cJSON_Delete(root);
    return ok;
}

// A missing item or one that is not a text leaves the destination as it was, so callers rely on
// their structure's initial values. Unlike copyWholeToken it does not refuse a text for its
// length.
void copyText(char* dst, std::size_t size, const cJSON* item) {
    if (cJSON_IsString(item) && item->valuestring != nullptr) TevWifiSDKCopyText(dst, size, item->valuestring);
}
// Field must be an array: its size is taken with sizeof, which for a pointer would give the size
// of the pointer.
#define COPY_ITEM(field, root, key) copyText((field), sizeof(field), cJSON_GetObjectItemCaseSensitive((root), (key)))

// "error_code" as a number or a decimal text.
bool codeOf(const cJSON* item, int32_t* code) {
    if (cJSON_IsNumber(item)) {
        *code = item->valueint;
        return true;
    }
    // The empty text is excluded here because strtol would return 0 for it with end at the
    // terminator, and an error answer would then read as code 0, success.
    if (cJSON_IsString(item) && item->valuestring != nullptr && item->valuestring[0] != '\0') {
        char* end = nullptr;
        long v = std::strtol(item->valuestring, &end, 10);
        // The whole text must be the number: "9004" gives 9004, while "90x" stops at the x and
        // counts as no code.
        if (end != nullptr && *end == '\0') {
            *code = static_cast<int32_t>(v);
            return true;
        }
    }
    return false;
}

// An answer whose text names "error_code" is an error answer: true with its code and message
// set. A text that names it but does not parse is 8096; one that parses without the key at
// its top level is taken as an ordinary answer (the words may stand inside a value).
bool errorAnswer(const char* body, ErrorPair e, bool detailAsDebug = false) {
    // A plain search first, so ordinary answers are not parsed here and then a second time by the
    // caller.
    if (std::strstr(body, "error_code") == nullptr) return false;
    cJSON* root = cJSON_Parse(body);
    if (root == nullptr) {
        *e.code = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
        return true;
    }
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "error_code");
    if (code == nullptr) {
        cJSON_Delete(root);
        return false;
    }
    // The key is there but holds neither a number nor a decimal text. It is still an error answer,
    // so a code must be set for the caller.
    if (!codeOf(code, e.code)) *e.code = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(root, "error_message");
    // An answer without a message leaves the caller's message as it was. A message given as an
    // object or array is stored as its compact JSON text, so its details still reach the client.
    if (cJSON_IsString(message)) {
        TevWifiSDKCopyText(e.message, TEV_ERROR_MESSAGE_MAX + 1, message->valuestring);
    } else if (cJSON_IsObject(message) || cJSON_IsArray(message)) {
        char* text = cJSON_PrintUnformatted(message);
        if (text != nullptr) TevWifiSDKCopyText(e.message, TEV_ERROR_MESSAGE_MAX + 1, text);
        cJSON_free(text);
    }
    const cJSON* detail = cJSON_GetObjectItemCaseSensitive(root, "detail_message");
    if (cJSON_IsString(detail)) {
        // The detail text goes to the log and not into the result. Calls that pass detailAsDebug
        // have it logged at the lower level.
        if (detailAsDebug) {
            TEV_LOG_DEBUG("Http detail_message: %s", detail->valuestring);
        } else {
            TEV_LOG_ERROR("Http detail_message: %s", detail->valuestring);
        }
    }
    cJSON_Delete(root);
    return true;
}

// Sends and returns the answer parsed, or nullptr with *e.code set: the transport's failure, an
// error answer's code, or unparsedCode for a text that does not parse.
cJSON* sendForJson(const cloudServiceInfo_t* cloud, Route route, int method, const std::string& path,
                   const Headers& headers, const std::string& body, ErrorPair e,
                   int unparsedCode = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR, bool detailAsDebug = false) {
    // The checks run in a fixed order: transport, error answer, then parsing. The returned tree
    // belongs to the caller, who must delete it; it holds its own copies of the strings, so
    // freeing the body at the end of this function does not affect it.
    Reply r;
    if (!send(cloud, route, method, path, headers, body, &r)) {
        *e.code = r.error;
        return nullptr;
    }
    if (errorAnswer(r.body, e, detailAsDebug)) return nullptr;
    cJSON* root = cJSON_Parse(r.body);
    // With a good answer *e.code is left alone, so the caller has to set it to 0 once it has found
    // the fields it needs.
    if (root == nullptr) *e.code = unparsedCode;
    return root;
}

void invalid(const char* call, const char* names, int32_t* code) {
    // The log names the parameters a call needs and not their values, which keeps passwords and
    // tokens out of it. The code pointer is null when the caller had no result structure; then the
    // log line is the whole report.
    TEV_LOG_ERROR("Invalid parameter, %s requires %s", call, names);
    if (code != nullptr) *code = TEV_SDK_PARAM_INVALID;
}

// ------------------------------------------------------------------ calls with an "updatedAt"

enum class UnparsedIs { Format, RequestFailed };

// PUT /app/users for a signed-in user; the answer's "updatedAt" goes to updatedAt (129 bytes).
void putUser(const cloudServiceInfo_t* cloud, ErrorPair e, char* updatedAt, const char* appID, const char* token,
             const std::string& body, int missingCode, UnparsedIs unparsed = UnparsedIs::Format) {
    Headers h;
    h.json(appID).add("X-Tevlora-User-token", token);
    cJSON* root = sendForJson(cloud, Route::OpenAPI, TEV_HTTP_PUT, "/app/users", h, body, e,
                              unparsed == UnparsedIs::Format ? TEV_SDK_HTTP_ANSWER_FORMAT_ERROR
                                                             : TEV_SDK_HTTP_REQUEST_FAILED);
    // The code was already set by sendForJson, with the transport failure, the cloud's own code or
    // the one chosen for unparsed text.
    if (root == nullptr) return;
    // An "updatedAt" text is what counts as success. Without it the call gives missingCode, which
    // the callers choose differently, even though the answer was valid JSON without an error.
    const cJSON* at = cJSON_GetObjectItemCaseSensitive(root, "updatedAt");
    if (cJSON_IsString(at)) {
        TevWifiSDKCopyText(updatedAt, 129, at->valuestring);
        *e.code = 0;
    } else {
        *e.code = missingCode;
    }
    cJSON_Delete(root);
}

// Calls whose success carries no fields: a body without "error_code" is success; an empty
// answer is success only with the call's own status.
void plainResult(Reply& r, bool sent, ErrorPair e, int emptyOkStatus, bool detailAsDebug = false) {
    // A missing body makes send return false, so an expected empty answer has to be told from a
    // real failure here. With emptyOkStatus 204, an empty 204 gives 0, while an empty 500 keeps
    // the transport's error.
    if (!sent) {
        *e.code = (r.error == TEV_SDK_HTTP_ANSWER_PARAM_ERROR && r.status == emptyOkStatus) ? 0 : r.error;
        return;
    }
    // Once there is a body the HTTP status is no longer looked at; the presence of "error_code"
    // decides.
    if (errorAnswer(r.body, e, detailAsDebug)) return;
    *e.code = 0;
}

// ------------------------------------------------------------------ application token

// request_token: the application token into token (33 bytes); 0 or an error code.
int requestToken(const cloudServiceInfo_t* cloud, const char* appID, const char* appSecret, char* token,
                 char* message) {
    // The ID and the secret are joined without a separator: "ab" and "cd" are hashed as "abcd".
    // Another order or an added character would give a different header value.
    char joined[128];
    std::snprintf(joined, sizeof(joined), "%s%s", appID, appSecret);
    // Room for the 32 hexadecimal digits of an MD5 value and the terminator.
    char auth[33];
    TevWifiSDKMD5Hex(reinterpret_cast<const unsigned char*>(joined), static_cast<int>(std::strlen(joined)), auth);
    Headers h;
    h.json(appID).add("X-Tevlora-Application-Auth", auth);
    Reply r;
    if (!send(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/request_token", h, "", &r)) return r.error;
    int32_t code = 0;
    if (errorAnswer(r.body, {&code, message})) return code;
    cJSON* root = cJSON_Parse(r.body);
    if (root == nullptr) return TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
    // The tree served as a test of validity: text that is not JSON gives the format error, while
    // valid JSON without a usable token gives TEV_SDK_HTTP_REQUEST_FAILED. copyWholeToken parses
    // the body again because it needs the NUL escapes made visible first.
    cJSON_Delete(root);
    return copyWholeToken(token, 33, r.body, "token") && token[0] != '\0' ? 0 : TEV_SDK_HTTP_REQUEST_FAILED;
}

// ------------------------------------------------------------------ bound devices

void fillBoundDevice(boundDeviceInfo_t* d, const cJSON* o) {
    // All keys are optional. One that is missing or has the wrong JSON type leaves its field as it
    // was, which is zero or empty for a node fresh from newBoundDevice.
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(o, "port");
    if (cJSON_IsNumber(port)) d->port = port->valueint;
    const cJSON* online = cJSON_GetObjectItemCaseSensitive(o, "is_online");
    // Just the JSON values true and false count; a number 1 or a text "true" is ignored.
    if (cJSON_IsBool(online)) d->is_online = cJSON_IsTrue(online) ? 1 : 0;
    const cJSON* disabled = cJSON_GetObjectItemCaseSensitive(o, "is_disabled");
    if (cJSON_IsBool(disabled)) d->is_disabled = cJSON_IsTrue(disabled) ? 1 : 0;
    COPY_ITEM(d->product_key, o, "product_key");
    COPY_ITEM(d->did, o, "did");
    COPY_ITEM(d->mac, o, "mac");
    COPY_ITEM(d->passcode, o, "passcode");
    COPY_ITEM(d->host, o, "host");
    COPY_ITEM(d->wifi_soft_version, o, "wifi_soft_version");
    COPY_ITEM(d->dev_alias, o, "dev_alias");
    COPY_ITEM(d->remark, o, "remark");
    // An unknown type name is not an error. It leaves the field at its initial 0, the same value
    // as "normal".
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(o, "type");
    if (cJSON_IsString(type)) {
        if (std::strcmp(type->valuestring, "normal") == 0) d->type = 0;
        if (std::strcmp(type->valuestring, "center_control") == 0) d->type = 1;
    }
}

// The node comes back zeroed, so fields the cloud did not send read as 0 or empty and next is
// null. The caller owns it and handles the null of a failed allocation, which is already logged
// here.
boundDeviceInfo_t* newBoundDevice() {
    auto* d = static_cast<boundDeviceInfo_t*>(std::calloc(1, sizeof(boundDeviceInfo_t)));
    if (d == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes space failed error %d: %s", static_cast<int>(sizeof(boundDeviceInfo_t)), errno,
                      strerror(errno));
    }
    return d;
}

// Bind and unbind answers: the did listed under "success" gives 0, a non-empty "failed" the
// call's failure code (looked at last, so it wins); anything else stays 8100.
void bindingResult(const Reply& r, ErrorPair e, char* didOut, const char* did, int failedCode) {
    if (errorAnswer(r.body, e)) return;
    *e.code = TEV_SDK_OTHERWISE;
    cJSON* root = cJSON_Parse(r.body);
    // The code set just before stays in place, so text that is not JSON ends in the same 8100 as
    // an answer that names neither result.
    if (root == nullptr) return;
    const cJSON* item = nullptr;
    // A missing "success" list gives no turns of the loop. For did A, success [A] with an empty
    // failed list gives 0; success [A] with failed [B] still ends in failedCode, because the size
    // of that list is tested and not its content. The requests here name a single did.
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "success")) {
        if (cJSON_IsString(item) && std::strcmp(item->valuestring, did) == 0) {
            // The field holds 22 characters and the terminator. The did copied is the one the
            // caller asked about, so the client can match the result to its request.
            TevWifiSDKCopyText(didOut, 23, did);
            *e.code = 0;
        }
    }
    const cJSON* failed = cJSON_GetObjectItemCaseSensitive(root, "failed");
    if (cJSON_IsArray(failed) && cJSON_GetArraySize(failed) > 0) {
        TevWifiSDKCopyText(didOut, 23, did);
        *e.code = failedCode;
    }
    cJSON_Delete(root);
}

}  // namespace

// ------------------------------------------------------------------ e-mail check

int isEmail(const char* email) {
    // Logs the address and yields the 0 that the function returns, so all refusals look the same
    // in the log.
    auto reject = [&] {
        TEV_LOG_ERROR("Invalid Email Address %s", email != nullptr ? email : "(null)");
        return 0;
    };
    if (email == nullptr) return reject();
    std::size_t len = std::strlen(email);
    if (len < 6 || len > 254) return reject();
    const char* at = std::strchr(email, '@');
    // There must be exactly one @ and something before it.
    if (at == nullptr || at == email || std::strchr(at + 1, '@') != nullptr) return reject();
    // Allowed are ASCII letters, digits, hyphen, dot, underscore and the @; a plus sign or a
    // non-ASCII letter is refused. An address that passes holds no character that JSON would have
    // to escape.
    for (const char* p = email; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '@';
        if (!ok) return reject();
    }
    const char* dot = std::strchr(at + 1, '.');
    if (dot == nullptr || dot == at + 1 || std::strlen(dot + 1) < 2) return reject();
    if (std::strlen(at + 1) < 4) return reject();
    return 1;
}

// ------------------------------------------------------------------ users: create and sign in

namespace {
void signIn(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out, const char* appID, const char* path,
            const std::string& body) {
    // Creating a user and logging in share this path because both answer with uid, token and
    // expire_at. They differ in the URL path and body the caller passes.
    Headers h;
    h.json(appID);
    Reply r;
    ErrorPair e{&out->errorCode, out->errorMessage};
    if (!send(cloud, Route::OpenAPI, TEV_HTTP_POST, path, h, body, &r)) {
        out->errorCode = r.error;
        return;
    }
    if (errorAnswer(r.body, e)) return;
    cJSON* root = cJSON_Parse(r.body);
    if (root == nullptr) {
        out->errorCode = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
        return;
    }
    // Copied out before the tree is deleted, as the strings belong to the tree. The token is read
    // later from r.body, which lives until this function returns.
    COPY_ITEM(out->uid, root, "uid");
    const cJSON* expire = cJSON_GetObjectItemCaseSensitive(root, "expire_at");
    // The expiry is optional: an answer without it still succeeds and leaves the field unchanged.
    if (cJSON_IsNumber(expire)) out->expire_at = expire->valueint;
    cJSON_Delete(root);
    // A token that does not fit its field whole is refused like a missing one.
    bool tokenOk = copyWholeToken(out->token, sizeof(out->token), r.body, "token");
    // Success needs both a uid and a whole token, since the later user calls identify the user by
    // the token. If one is missing the call fails even though the cloud reported no error.
    out->errorCode = (out->uid[0] != '\0' && tokenOk && out->token[0] != '\0') ? 0 : TEV_SDK_HTTP_REQUEST_FAILED;
}
}  // namespace

void createUserByhttpBody(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out, const char* appID,
                          const char* body) {
    // The register functions leave the null test of cloud to this place, so it must stay before
    // signIn, which reads through that pointer by way of send.
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(body)) {
        return invalid(__func__, "appID and body", out ? &out->errorCode : nullptr);
    }
    signIn(cloud, out, appID, "/app/users", body);
}

void TevWifiSDKHttpThirdAccountCreateUser(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                          const char* appID, const char* uid, const char* token, const char* src,
                                          const char* lang) {
    if (out == nullptr || !present(appID) || !present(uid) || !present(token) || !present(src) || !present(lang)) {
        return invalid(__func__, "appID, uid, token, src and lang", out ? &out->errorCode : nullptr);
    }
    // The account of the outside service is nested under "authData", while the language stands
    // beside it at the top level.
    std::string body = "{\"authData\":{\"src\":\"" + J(src) + "\",\"uid\":\"" + J(uid) + "\",\"token\":\"" + J(token) +
                       "\"},\"lang\":\"" + J(lang) + "\"}";
    createUserByhttpBody(cloud, out, appID, body.c_str());
}

void TevWifiSDKHttpAnonymousUserCreateAndLogin(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                               const char* appID, const char* phoneID, const char* lang) {
    // The language is not required here; a null one goes out as an empty text.
    if (out == nullptr || !present(appID) || !present(phoneID)) {
        return invalid(__func__, "appID and phone id", out ? &out->errorCode : nullptr);
    }
    std::string body = "{\"phone_id\":\"" + J(phoneID) + "\",\"lang\":\"" + J(lang) + "\"}";
    createUserByhttpBody(cloud, out, appID, body.c_str());
}

void TevWifiSDKHttpUserRegisterByUsername(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                          const char* appID, const char* username, const char* password,
                                          const char* lang) {
    if (out == nullptr || !present(appID) || !present(username) || !present(password) || !present(lang)) {
        return invalid(__func__, "appID, username, password and lang", out ? &out->errorCode : nullptr);
    }
    // The values pass through J one by one, so the braces and commas of the body come from this
    // template alone. The key order and spacing are part of the format and should stay as they
    // are.
    std::string body = "{\"username\":\"" + J(username) + "\",\"password\":\"" + J(password) + "\",\"lang\":\"" +
                       J(lang) + "\"}";
    createUserByhttpBody(cloud, out, appID, body.c_str());
}

void TevWifiSDKHttpUserRegisterByphone(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                       const char* appID, const char* phone, const char* password, const char* code,
                                       const char* lang) {
    // The phone is tested for null alone, so an empty one is sent and left to the cloud to judge.
    // The password, code and language must not be empty.
    if (out == nullptr || !present(appID) || phone == nullptr || !present(password) || !present(code) ||
        !present(lang)) {
        return invalid(__func__, "appID, phone, password, code and lang", out ? &out->errorCode : nullptr);
    }
    std::string body = "{\"phone\":\"" + J(phone) + "\",\"password\":\"" + J(password) + "\",\"code\":\"" + J(code) +
                       "\",\"lang\":\"" + J(lang) + "\"}";
    createUserByhttpBody(cloud, out, appID, body.c_str());
}

void TevWifiSDKHttpUserRegisterByEmail(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                       const char* appID, const char* email, const char* password, const char* lang) {
    // isEmail returns 0 for null and for empty text too, so the address needs no separate test.
    if (out == nullptr || !present(appID) || !present(password) || !present(lang) || !isEmail(email)) {
        return invalid(__func__, "appID, a valid email, password and lang", out ? &out->errorCode : nullptr);
    }
    // The blank before "lang" is the cloud's own format.
    std::string body = "{\"email\":\"" + J(email) + "\",\"password\":\"" + J(password) + "\", \"lang\":\"" +
                       J(lang) + "\"}";
    createUserByhttpBody(cloud, out, appID, body.c_str());
}

void TevWifiSDKHttpUserLogin(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out, const char* appID,
                             const char* username, const char* password, const char* lang) {
    // Unlike registration, signing in does not insist on a language; a null one becomes an empty
    // text. The null test of cloud is made here because this call goes straight to signIn without
    // createUserByhttpBody.
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(username) || !present(password)) {
        return invalid(__func__, "appID, username and password", out ? &out->errorCode : nullptr);
    }
    std::string body = "{\"username\":\"" + J(username) + "\",\"password\":\"" + J(password) + "\",\"lang\":\"" +
                       J(lang) + "\"}";
    signIn(cloud, out, appID, "/app/login", body);
}

// ------------------------------------------------------------------ users: change

void TevWifiSDKHttpAnonymousUserTransToUserNameAndPassword(const cloudServiceInfo_t* cloud,
                                                           anonymousUsersTransOut_t* out, const char* appID,
                                                           const char* token, const char* username,
                                                           const char* password) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(username) ||
        !present(password)) {
        return invalid(__func__, "appID, token, username and password", out ? &out->errorCode : nullptr);
    }
    // The body holds just the new name and password. Which anonymous user is changed follows from
    // the token in the header that putUser adds.
    std::string body = "{\"username\":\"" + J(username) + "\",\"password\":\"" + J(password) + "\"}";
    putUser(cloud, {&out->errorCode, out->errorMessage}, out->updatedAt, appID, token, body, TEV_SDK_PARAM_INVALID);
}

void TevWifiSDKHttpAnonymousTransToPhoneUser(const cloudServiceInfo_t* cloud, anonymousUsersTransOut_t* out,
                                             const char* appID, const char* token, const char* phone,
                                             const char* password, const char* code) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || phone == nullptr ||
        !present(password) || !present(code)) {
        return invalid(__func__, "appID, token, phone, password and code", out ? &out->errorCode : nullptr);
    }
    std::string body =
        "{\"phone\":\"" + J(phone) + "\",\"password\":\"" + J(password) + "\",\"code\":\"" + J(code) + "\"}";
    // Differs from the change to a user name in one case: an answer that is not JSON is reported
    // as TEV_SDK_HTTP_REQUEST_FAILED and not as a format error.
    putUser(cloud, {&out->errorCode, out->errorMessage}, out->updatedAt, appID, token, body, TEV_SDK_PARAM_INVALID,
            UnparsedIs::RequestFailed);
}

void TevWifiSDKHttpResetPasswordOfEmail(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                        const char* appID, const char* email) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !isEmail(email)) {
        return invalid(__func__, "appID and a valid email", out ? &out->errorCode : nullptr);
    }
    Headers h;
    h.json(appID);
    Reply r;
    // The reset by e-mail and the reset by phone use the same path and method; the keys in the
    // body tell the cloud which one is meant. An empty answer with status 200 counts as success.
    bool sent = send(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/reset_password", h,
                     "{\"email\":\"" + J(email) + "\"}", &r);
    plainResult(r, sent, {&out->errorCode, out->errorMessage}, 200);
}

void TevWifiSDKHttpResetPasswordOfPhone(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                        const char* appID, const char* phone, const char* newPassword,
                                        const char* code) {
    if (cloud == nullptr || out == nullptr || !present(appID) || phone == nullptr || !present(newPassword) ||
        !present(code)) {
        return invalid(__func__, "appID, phone, new password and code", out ? &out->errorCode : nullptr);
    }
    Headers h;
    h.json(appID);
    Reply r;
    // Here the new password travels with the code in a single request and no user token is needed,
    // as the code stands in for being signed in.
    std::string body =
        "{\"phone\":\"" + J(phone) + "\",\"code\":\"" + J(code) + "\",\"new_pwd\":\"" + J(newPassword) + "\"}";
    bool sent = send(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/reset_password", h, body, &r);
    plainResult(r, sent, {&out->errorCode, out->errorMessage}, 200);
}

void TevWifiSDKHttpchangeUserPassword(const cloudServiceInfo_t* cloud, changeUserPasswordOut_t* out,
                                      const char* appID, const char* token, const char* oldPassword,
                                      const char* newPassword) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(oldPassword) ||
        !present(newPassword)) {
        return invalid(__func__, "appID, token, old and new password", out ? &out->errorCode : nullptr);
    }
    // Both passwords are sent so that the cloud can check the old one; nothing is compared here.
    // The result follows putUser's rule that "updatedAt" marks success.
    std::string body = "{\"old_pwd\":\"" + J(oldPassword) + "\",\"new_pwd\":\"" + J(newPassword) + "\"}";
    putUser(cloud, {&out->errorCode, out->errorMessage}, out->updatedAt, appID, token, body, TEV_SDK_PARAM_INVALID);
}

void TevWifiSDKHttpUpdateUserPhoneInfo(const cloudServiceInfo_t* cloud, changeUserInfoOut_t* out, const char* appID,
                                       const char* token, const char* phone, const char* code) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || phone == nullptr ||
        !present(code)) {
        return invalid(__func__, "appID, token, phone and code", out ? &out->errorCode : nullptr);
    }
    // The code goes along with the new number in the same request. The user is named by the token
    // header, not in the body.
    std::string body = "{\"phone\":\"" + J(phone) + "\",\"code\":\"" + J(code) + "\"}";
    putUser(cloud, {&out->errorCode, out->errorMessage}, out->updatedAt, appID, token, body, TEV_SDK_PARAM_INVALID);
}

void TevWifiSDKHttpUpdateUserEmailInfo(const cloudServiceInfo_t* cloud, changeUserInfoOut_t* out, const char* appID,
                                       const char* token, const char* email) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !isEmail(email)) {
        return invalid(__func__, "appID, token and a valid email", out ? &out->errorCode : nullptr);
    }
    std::string body = "{\"email\":\"" + J(email) + "\"}";
    // An answer without "updatedAt" is reported as a format error here, while the phone change
    // gives TEV_SDK_PARAM_INVALID for the same case.
    putUser(cloud, {&out->errorCode, out->errorMessage}, out->updatedAt, appID, token, body,
            TEV_SDK_HTTP_ANSWER_FORMAT_ERROR);
}

void TevWifiSDKHttpUpdataUserAdditionalInfo(const cloudServiceInfo_t* cloud, changeUserInfoOut_t* out,
                                            const char* appID, const char* token, const char* additionalInfo) {
    // This call reports in its own code and message fields, so it does not overwrite the result of
    // a phone or e-mail change kept in the same structure. The updatedAt field is shared by all
    // three.
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || additionalInfo == nullptr) {
        return invalid(__func__, "appID, token and additional information",
                       out ? &out->additionalInfoErrorCode : nullptr);
    }
    // The information is the compact JSON text the request handler printed, not a value
    // formatted here.
    TEV_LOG_DEBUG("additionalInfo: %s", tevLogRedactJson(additionalInfo).c_str());
    // Sent unchanged as the whole body. Passing it through J would turn the object into the inside
    // of a string.
    putUser(cloud, {&out->additionalInfoErrorCode, out->additionalInfoErrorMessage}, out->updatedAt, appID, token,
            additionalInfo, TEV_SDK_HTTP_ANSWER_FORMAT_ERROR);
}

// ------------------------------------------------------------------ codes

namespace {
void getImageVerifyCode(const cloudServiceInfo_t* cloud, getImageVerifyCodeOut_t* out, const char* appID) {
    // out->token is an input here: requestToken must have filled it before this call.
    if (!present(appID) || !present(out->token)) return invalid(__func__, "appID and token", &out->errorCode);
    Headers h;
    h.json(appID).add("X-Tevlora-Application-Token", out->token);
    cJSON* root =
        sendForJson(cloud, Route::OpenAPI, TEV_HTTP_GET, "/app/verify/codes", h, "", {&out->errorCode, out->errorMessage});
    if (root == nullptr) return;
    // Copied without a test, so an answer lacking one of the two keys still ends with code 0 and
    // leaves that field as it was.
    COPY_ITEM(out->captchaUrl, root, "captcha_url");
    COPY_ITEM(out->captchaId, root, "captcha_id");
    cJSON_Delete(root);
    out->errorCode = 0;
}
}  // namespace

void TevWifiSDKHttpImageVerifyCode(const cloudServiceInfo_t* cloud, getImageVerifyCodeOut_t* out, const char* appID,
                                   const char* appSecret) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(appSecret)) {
        return invalid(__func__, "appID and appSecret", out ? &out->errorCode : nullptr);
    }
    // The application token is stored in the result and not just used, so the client gets it back
    // together with the captcha. The call that sends the captcha code needs an application token
    // again.
    out->errorCode = requestToken(cloud, appID, appSecret, out->token, out->errorMessage);
    // requestToken has already put the cloud's message into the result, so nothing is left to fill
    // in.
    if (out->errorCode != 0) return;
    getImageVerifyCode(cloud, out, appID);
}

void TevWifiSDKHttpPhoneVerifyCaptchaCode(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                          const char* appID, const char* token, const char* captchaId,
                                          const char* captchaCode, const char* phone, const char* lang) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(captchaId) ||
        !present(captchaCode) || phone == nullptr || lang == nullptr) {
        return invalid(__func__, "appID, token, captchaId, captchaCode, phone and lang",
                       out ? &out->errorCode : nullptr);
    }
    Headers h;
    h.json(appID).add("X-Tevlora-Application-Token", token);
    std::string body = "{\"captcha_id\":\"" + J(captchaId) + "\",\"captcha_code\":\"" + J(captchaCode) +
                       "\",\"phone\":\"" + J(phone) + "\"}";
    Reply r;
    // An empty answer with 201 is the success here, since this POST makes the cloud create a code.
    // An empty 200 would be reported as a failure.
    bool sent = send(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/verify/codes", h, body, &r);
    plainResult(r, sent, {&out->errorCode, out->errorMessage}, 201);
}

void TevWifiSDKHttpPhoneVerifySMSCode(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out, const char* appID,
                                      const char* token, const char* smsCode, const char* phone) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(smsCode) ||
        phone == nullptr) {
        return invalid(__func__, "appID, token, SMS code and phone", out ? &out->errorCode : nullptr);
    }
    Headers h;
    h.json(appID).add("X-Tevlora-Application-Token", token);
    std::string body = "{\"sms_code\":\"" + J(smsCode) + "\",\"phone\":\"" + J(phone) + "\"}";
    Reply r;
    // Same path as the captcha call but with PUT, which checks a code instead of requesting one;
    // an empty answer must therefore carry 200 and not 201.
    bool sent = send(cloud, Route::OpenAPI, TEV_HTTP_PUT, "/app/verify/codes", h, body, &r);
    plainResult(r, sent, {&out->errorCode, out->errorMessage}, 200);
}

void TevWifiSDKHttpGetUserInfo(const cloudServiceInfo_t* cloud, getUserInfoOut_t* out, const char* appID,
                               const char* token) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token)) {
        return invalid(__func__, "appID and token", out ? &out->errorCode : nullptr);
    }
    Headers h;
    h.json(appID).add("X-Tevlora-User-token", token);
    cJSON* root =
        sendForJson(cloud, Route::OpenAPI, TEV_HTTP_GET, "/app/users", h, "", {&out->errorCode, out->errorMessage});
    if (root == nullptr) return;
    // A user need not have all of these values. Keys that are missing or null leave their fields
    // alone, and the call still succeeds.
    COPY_ITEM(out->uid, root, "uid");
    COPY_ITEM(out->username, root, "username");
    COPY_ITEM(out->email, root, "email");
    COPY_ITEM(out->phone, root, "phone");
    const cJSON* anonymous = cJSON_GetObjectItemCaseSensitive(root, "is_anonymous");
    // A value that is not a JSON boolean leaves the field as it was, so a missing key is not
    // turned into "not anonymous" here.
    if (cJSON_IsBool(anonymous)) out->is_anonymous = cJSON_IsTrue(anonymous) ? 1 : 0;
    COPY_ITEM(out->name, root, "name");
    COPY_ITEM(out->gender, root, "gender");
    COPY_ITEM(out->birthday, root, "birthday");
    COPY_ITEM(out->address, root, "address");
    COPY_ITEM(out->lang, root, "lang");
    COPY_ITEM(out->remark, root, "remark");
    cJSON_Delete(root);
    out->errorCode = 0;
}

void TevWifiSDKHttpsGetPhoneSMSCodeByAppSecret(const cloudServiceInfo_t* cloud, getPhoneCodeByAppSecretOut_t* out,
                                               const char* appID, const char* appSecret, const char* phone) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(appSecret) || !present(phone)) {
        return invalid(__func__, "appID, appSecret and phone", out ? &out->errorCode : nullptr);
    }
    // Two requests in a row: the first obtains an application token, the second uses it to have
    // the SMS sent. If the first fails, no SMS is requested.
    out->errorCode = requestToken(cloud, appID, appSecret, out->token, out->errorMessage);
    if (out->errorCode != 0) return;
    Headers h;
    h.json(appID).add("X-Tevlora-Application-Token", out->token);
    Reply r;
    bool sent = send(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/sms_code", h, "{\"phone\":\"" + J(phone) + "\"}", &r);
    ErrorPair e{&out->errorCode, out->errorMessage};
    plainResult(r, sent, e, 200, true);
    // plainResult accepts a body without looking whether it is JSON, so that is tested here. An
    // empty 200 has sent false and skips the test, and a body that contains the words "error_code"
    // was already parsed by errorAnswer.
    if (sent && out->errorCode == 0 && std::strstr(r.body, "error_code") == nullptr) {
        cJSON* root = cJSON_Parse(r.body);
        if (root == nullptr) out->errorCode = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
        cJSON_Delete(root);
    }
}

// ------------------------------------------------------------------ bindings

void TevWifiSDKHttpGetAllBoundDevicesFromIndex(const cloudServiceInfo_t* cloud, boundDeviceListOut_t* out,
                                               const char* appID, const char* token, int num, int index,
                                               int showDisabled) {
    // A page must hold at least one device, and the index counts from 0.
    if (cloud == nullptr || out == nullptr || num < 1 || index < 0 || !present(appID) || !present(token)) {
        return invalid(__func__, "num >= 1, index >= 0, appID and token", out ? &out->errorCode : nullptr);
    }
    char path[128];
    // The index is a number of devices to skip, not a page number: num 20 and index 40 ask for the
    // 41st to the 60th device.
    std::snprintf(path, sizeof(path), "/app/bindings?show_disabled=%d&limit=%d&skip=%d", showDisabled, num, index);
    Headers h;
    h.json(appID).add("X-Tevlora-User-token", token);
    cJSON* root = sendForJson(cloud, Route::OpenAPI, TEV_HTTP_GET, path, h, "", {&out->errorCode, out->errorMessage});
    if (root == nullptr) return;
    const cJSON* devices = cJSON_GetObjectItemCaseSensitive(root, "devices");
    // A missing list is an error, because taking it for an empty one would look as if the user had
    // no devices. A list that is present but empty is a success and adds nothing.
    if (!cJSON_IsArray(devices)) {
        TEV_LOG_ERROR("cJSON_GetObjectItem failed");
        cJSON_Delete(root);
        out->errorCode = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
        return;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, devices) {
        boundDeviceInfo_t* d = newBoundDevice();
        if (d == nullptr) {
            // A cut list would read as devices unbound: report the failure, keep nothing.
            TEV_LOG_ERROR("deviceInfo malloc failed");
            // This frees the whole list of the result, including nodes it held before this call,
            // and the count goes to 0 with it so that the two still agree.
            TevWifiSDKFreeBoundDeviceList(out->deviceList);
            out->deviceList = nullptr;
            out->deviceCount = 0;
            cJSON_Delete(root);
            out->errorCode = TEV_SDK_MEMORY_MALLOC_FAILED;
            return;
        }
        fillBoundDevice(d, item);
        // Nodes go in at the front, so devices A, B, C end up as C, B, A. Existing nodes stay
        // behind the new ones, which lets several pages gather in one result.
        d->next = out->deviceList;
        out->deviceList = d;
        ++out->deviceCount;
    }
    cJSON_Delete(root);
    out->errorCode = 0;
}

void TevWifiSDKHttpBindDevice(const cloudServiceInfo_t* cloud, bindDeviceOut_t* out, const char* appID,
                              const char* token, const char* did, const char* passcode, int isRemark,
                              const char* remark, int isAlias, const char* alias) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(did) ||
        !present(passcode)) {
        return invalid(__func__, "appID, token, did and passcode", out ? &out->errorCode : nullptr);
    }
    std::string body = "{\"devices\":[{\"did\":\"" + J(did) + "\",\"passcode\":\"" + J(passcode) + "\"";
    // The flags decide and not the texts: with flag 1 and an empty or null remark the key is sent
    // with an empty value, while any flag other than 1 leaves the key out.
    if (isRemark == 1) body += ",\"remark\":\"" + J(remark) + "\"";
    if (isAlias == 1) body += ",\"dev_alias\":\"" + J(alias) + "\"";
    body += "}]}";
    // The log shows the did and the flags but leaves out the passcode.
    TEV_LOG_DEBUG("bind device did %s, remark flag %d, alias flag %d", did, isRemark, isAlias);
    Headers h;
    h.json(appID).add("X-Tevlora-User-token", token);
    Reply r;
    if (!send(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/bindings", h, body, &r)) {
        out->errorCode = r.error;
        return;
    }
    // The answer can hold a success list and a failed list, so a request the cloud accepted is not
    // yet a bound device; bindingResult decides that.
    bindingResult(r, {&out->errorCode, out->errorMessage}, out->did, did, TEV_SDK_BIND_DEVICE_FAILED);
}

void TevWifiSDKHttpUnBindDevice(const cloudServiceInfo_t* cloud, unBindDeviceOut_t* out, const char* appID,
                                const char* token, const char* did) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(did)) {
        return invalid(__func__, "appID, token and did", out ? &out->errorCode : nullptr);
    }
    Headers h;
    h.json(appID).add("X-Tevlora-User-token", token);
    Reply r;
    // The did travels in the body of the DELETE request, in the same list form as for binding, and
    // the answer is read by the same rules with another failure code.
    if (!send(cloud, Route::OpenAPI, TEV_HTTP_DELETE, "/app/bindings", h, "{\"devices\":[{\"did\":\"" + J(did) + "\"}]}",
              &r)) {
        out->errorCode = r.error;
        return;
    }
    bindingResult(r, {&out->errorCode, out->errorMessage}, out->did, did, TEV_SDK_UNBIND_DEVICE_FAILED);
}

void TevWifiSDKHttpsRemoteBindDevice(const cloudServiceInfo_t* cloud, remoteBindDeviceOut_t* out,
                                     const char* productSecret, const char* productKey, const char* mac) {
    if (cloud == nullptr || out == nullptr || !present(productSecret) || !present(productKey) || !present(mac)) {
        return invalid(__func__, "product secret, productKey and mac", out ? &out->errorCode : nullptr);
    }
    // One time for both the header and the signature, so the cloud can check one against the other.
    char timestamp[32];
    std::snprintf(timestamp, sizeof(timestamp), "%ld", static_cast<long>(tev::clock::nowSeconds()));
    char joined[128];
    // The signature is the MD5 of the secret followed directly by the time text. The secret itself
    // is not sent; the cloud can repeat the calculation with the timestamp header.
    std::snprintf(joined, sizeof(joined), "%s%s", productSecret, timestamp);
    char signature[33];
    TevWifiSDKMD5Hex(reinterpret_cast<const unsigned char*>(joined), static_cast<int>(std::strlen(joined)), signature);
    Headers h;
    // These headers have no blank after the colon, unlike the ones built by json(). The
    // application ID and user token are taken from the result structure, so the caller must fill
    // those two fields before the call.
    h.add("Content-Type", "application/json", ":")
        .add("X-Tevlora-Application-Id", out->appID, ":")
        .add("X-Tevlora-User-token", out->token, ":")
        .add("X-Tevlora-Timestamp", timestamp, ":")
        .add("X-Tevlora-Signature", signature, ":");
    std::string body = "{\"product_key\":\"" + J(productKey) + "\",\"mac\":\"" + J(mac) + "\"}";
    cJSON* root = sendForJson(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/bind_mac", h, body,
                              {&out->errorCode, out->errorMessage}, TEV_SDK_HTTP_ANSWER_FORMAT_ERROR, true);
    if (root == nullptr) return;
    boundDeviceInfo_t* d = newBoundDevice();
    if (d == nullptr) {
        cJSON_Delete(root);
        out->errorCode = TEV_SDK_MEMORY_MALLOC_FAILED;
        return;
    }
    // The answer's top-level object is the device itself, not a list, so the root is passed
    // directly.
    fillBoundDevice(d, root);
    cJSON_Delete(root);
    // The earlier device is released only once the new one is complete. A failed call thus leaves
    // the old one in place, and a repeated call does not leak it.
    TevWifiSDKFreeBoundDeviceList(out->device);
    out->device = d;
    out->errorCode = 0;
}

namespace {
// QR binding and the push channel: "error_code" may be a number or a decimal text, a body
// without it is success, an empty answer is success with the call's own status.
void pushStyleResult(Reply& r, bool sent, openAPIResultOut_t* out, int emptyOkStatus) {
    plainResult(r, sent, {&out->errorCode, out->errorMessage}, emptyOkStatus);
}
}  // namespace

void TevWifiSDKHttpBindDeviceByQRContent(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                         const char* appID, const char* token, const char* QRContent) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(QRContent)) {
        return invalid(__func__, "appID, token and QR content", out ? &out->errorCode : nullptr);
    }
    out->errorCode = TEV_SDK_HTTP_REQUEST_FAILED;
    Headers h;
    h.json(appID).add("X-Tevlora-User-Token", token);
    Reply r;
    bool sent = send(cloud, Route::OpenAPI, TEV_HTTP_POST, "/app/bind_latest", h,
                     "{\"qr_content\":\"" + J(QRContent) + "\"}", &r);
    // 201: the cloud created the binding; the loop answers and refreshes the bound list.
    if (!sent && r.error == TEV_SDK_HTTP_ANSWER_PARAM_ERROR && r.status == 201) {
        // Reported as 201 and not as 0 so that the caller can tell a new binding from an ordinary
        // success. This applies to an empty 201; one with a body goes on to the common rules and
        // gives 0 when it names no error.
        out->errorCode = 201;
        return;
    }
    pushStyleResult(r, sent, out, 200);
}

void TevWifiSDKHttpUpdateDeviceInfo(const cloudServiceInfo_t* cloud, updateDeviceInfoOut_t* out, const char* appID,
                                    const char* token, const char* did, int isRemark, const char* remark,
                                    int isAlias, const char* alias) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(did)) {
        return invalid(__func__, "appID, token and did", out ? &out->errorCode : nullptr);
    }
    // With neither flag equal to 1 the body stays empty, and send then passes no body at all. A
    // flag set to 1 with a null text sends an empty value, which is how a remark or alias can be
    // cleared.
    std::string body;
    if (isRemark == 1 && isAlias == 1) {
        body = "{\"remark\":\"" + J(remark) + "\",\"dev_alias\":\"" + J(alias) + "\"}";
    } else if (isRemark == 1) {
        body = "{\"remark\":\"" + J(remark) + "\"}";
    } else if (isAlias == 1) {
        body = "{\"dev_alias\":\"" + J(alias) + "\"}";
    }
    // The did is encoded because it becomes part of the path; a slash or question mark in it would
    // otherwise change which address is called.
    std::string path = "/app/bindings/" + pct(did);
    TEV_LOG_DEBUG("update device info path %s", path.c_str());
    TEV_LOG_DEBUG("update device info body %s", body.c_str());
    Headers h;
    h.json(appID).add("X-Tevlora-User-token", token);
    Reply r;
    if (!send(cloud, Route::OpenAPI, TEV_HTTP_PUT, path, h, body, &r)) {
        out->errorCode = r.error;
        return;
    }
    cJSON* root = cJSON_Parse(r.body);
    // The parsed key decides, not the words alone: a remark that happens to contain "error_code"
    // must not turn a success into an error. The search before it merely saves the lookup in
    // ordinary answers.
    if (std::strstr(r.body, "error_code") != nullptr && root != nullptr &&
        cJSON_GetObjectItemCaseSensitive(root, "error_code") != nullptr) {
        if (!codeOf(cJSON_GetObjectItemCaseSensitive(root, "error_code"), &out->errorCode)) {
            out->errorCode = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
        }
        COPY_ITEM(out->errorMessage, root, "error_message");
    } else if (root == nullptr) {
        out->errorCode = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
    } else {
        // The values come from the answer and not from the request, so the client sees what the
        // cloud stored. A key missing from the answer leaves its field unchanged.
        COPY_ITEM(out->remark, root, "remark");
        COPY_ITEM(out->alias, root, "dev_alias");
        out->errorCode = 0;
    }
    cJSON_Delete(root);
}

// ------------------------------------------------------------------ push channel

void TevWifiSDKHttpClientAppBindChannelID(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                          const char* appID, const char* token, const char* channelID,
                                          const char* alias, const char* pushType) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(channelID) ||
        !present(pushType)) {
        return invalid(__func__, "appID, token, channel id and push type", out ? &out->errorCode : nullptr);
    }
    out->errorCode = TEV_SDK_HTTP_REQUEST_FAILED;
    std::string body;
    // The word may stand anywhere in the push type. Other types are sent without "cid_type".
    if (std::strstr(pushType, "jiguang") == nullptr) {
        body = "{\"cid\":\"" + J(channelID) + "\",\"type\":\"" + J(pushType) + "\"}";
    } else if (present(alias)) {
        // The alias replaces the channel ID in "cid", and cid_type tells the cloud which of the
        // two it got: 1 for the alias, 2 for the channel ID. The channel ID is required above even
        // when the alias is used.
        body = "{\"cid\":\"" + J(alias) + "\",\"type\":\"" + J(pushType) + "\",\"cid_type\":1}";
    } else {
        body = "{\"cid\":\"" + J(channelID) + "\",\"type\":\"" + J(pushType) + "\",\"cid_type\":2}";
    }
    Headers h;
    h.json(appID).add("X-Tevlora-User-Token", token);
    Reply r;
    bool sent = send(cloud, Route::Push, TEV_HTTP_POST, "/tevlora_clound_push/push/clients", h, body, &r);
    pushStyleResult(r, sent, out, 200);
}

void TevWifiSDKHttpClientAppUnBindChannelID(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                            const char* appID, const char* token, const char* channelID) {
    if (cloud == nullptr || out == nullptr || !present(appID) || !present(token) || !present(channelID)) {
        return invalid(__func__, "appID, token and channel id", out ? &out->errorCode : nullptr);
    }
    out->errorCode = TEV_SDK_HTTP_REQUEST_FAILED;
    Headers h;
    h.json(appID).add("X-Tevlora-User-Token", token);
    Reply r;
    // The channel ID is part of the path and is therefore encoded. There is no body, and success
    // without an answer text is 204 here, where binding expects 200.
    bool sent =
        send(cloud, Route::Push, TEV_HTTP_DELETE, "/tevlora_clound_push/push/clients/" + pct(channelID), h, "", &r);
    pushStyleResult(r, sent, out, 204);
}

// ------------------------------------------------------------------ product file

unsigned TevWifiSDKGetDataPointRequestCount(void) { return gDataPointRequests.load(); }

void TevWifiSDKHttpUpdateDeviceDatapointInfo(const cloudServiceInfo_t* cloud, updateDeviceConfigFileOut_t* out,
                                             const char* productKey, const char* eTag) {
    // A refused call is only logged: the result structure keeps its earlier values, so the caller
    // should set result before calling.
    if (cloud == nullptr || out == nullptr || !present(productKey)) {
        TEV_LOG_ERROR("Invalid parameter, updateDeviceConfigFileOut %p, productKey: %s, eTag %s",
                      static_cast<void*>(out), productKey ? productKey : "(null)", eTag ? eTag : "(null)");
        return;
    }
    Headers h;
    // The ETag of the stored file makes the request conditional: the site can answer 304 instead
    // of sending the same file again. Without one the full file is requested.
    if (present(eTag)) h.add("If-None-Match", eTag);
    unsigned count = ++gDataPointRequests;
    TEV_LOG_DEBUG("countDataPoint: %u", count);
    std::string path = "/v2/datapoint?product_key=" + pct(productKey) + "&format=json";
    Reply r;
    bool sent = send(cloud, Route::Site, TEV_HTTP_GET, path, h, "", &r);
    TEV_LOG_DEBUG("request product file return %d bytes data, productKey %s, eTag %s, responseCode %d, errorCode %d",
                  r.length, productKey, r.etag, r.status, r.error);
    if (!sent) {
        // A 304 has no body, so send returns false and it must be picked out before the failures.
        // The text and ETag in the result stay untouched.
        if (r.error == TEV_SDK_HTTP_ANSWER_PARAM_ERROR && r.status == 304) {
            out->result = 304;
        } else {
            out->result = r.error;
            TEV_LOG_ERROR("TevWifiSDKHttpUpdateDeviceDatapointInfo failed, productKey %s, errorCode %d, responseCode %d",
                          productKey, r.error, r.status);
        }
        return;
    }
    if (r.status != 200) {
        // An error page without the key, such as the HTML of a proxy, is no statement about the
        // product. It is reported as an unavailable service and its text is dropped, since this
        // return comes before the body is handed over.
        if (std::strstr(r.body, "error_code") == nullptr) {
            out->result = TEV_SDK_DATAPOINT_SERVICE_UNAVAILABLE;
            return;
        }
        cJSON* root = cJSON_Parse(r.body);
        if (root == nullptr) {
            out->result = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
        } else {
            // The words may stand inside a value with no such key at the top level; the lookup
            // then gives null, codeOf returns false and the format error is set.
            if (!codeOf(cJSON_GetObjectItemCaseSensitive(root, "error_code"), &out->result)) {
                out->result = TEV_SDK_HTTP_ANSWER_FORMAT_ERROR;
            }
            const cJSON* message = cJSON_GetObjectItemCaseSensitive(root, "error_message");
            if (cJSON_IsString(message)) {
                TevWifiSDKCopyText(out->errorMessage, sizeof(out->errorMessage), message->valuestring);
                TEV_LOG_ERROR("Http error_message: %s", message->valuestring);
            }
            const cJSON* detail = cJSON_GetObjectItemCaseSensitive(root, "detail_message");
            if (cJSON_IsString(detail)) TEV_LOG_ERROR("Http detail_message: %s", detail->valuestring);
            cJSON_Delete(root);
        }
    } else {
        out->result = 200;
    }
    // The error document is kept too: the product-file store records that the site has none.
    std::free(out->jsonStr);
    // Ownership moves to the result. Setting r.body to null keeps the destructor of r from freeing
    // the text the caller now holds, and the earlier text was freed just before.
    out->jsonStr = r.body;
    r.body = nullptr;
    // An answer without an ETag leaves the previous one in the result, although the text has been
    // replaced.
    if (r.etag[0] != '\0') TEV_COPY_FIELD(out->ETag, r.etag);
}
