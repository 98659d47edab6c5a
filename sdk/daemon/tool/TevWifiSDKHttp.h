#pragma once
// One blocking HTTP/1.1 request per call, plain or over verified TLS 1.2, for the cloud
// workers. Each call resolves the host through the DNS cache, opens its own connection,
// writes the request, reads one bounded answer and closes. Re-entrant: no state between calls.
#include <cstddef>

// Method numbers of the callers; any other number sends "DELETE".
enum { TEV_HTTP_POST = 1, TEV_HTTP_GET = 2, TEV_HTTP_DELETE = 3, TEV_HTTP_PUT = 4 };

// Largest answer body a cloud call accepts (Content-Length, or the sum of the chunks).
constexpr std::size_t kTevHttpMaxBody = 4u << 20;

// Returns the answer body (malloc'ed, zero-terminated, the caller frees it) or nullptr.
// status: the answer's status (kept for an empty answer, whose errorCode is 8097); length:
// the body's length; eTag (optional, 129 bytes): the answer's ETag value as sent, leading
// blank included; errorCode: written only on failure, so the caller presets it.
// headers: extra header lines, each ending in "\r\n"; a line break inside a value refuses
// the request with 8006. Arguments missing: nullptr, no output written.
char* TevWifiSDKHttpRequest(const char* host, int port, int timeoutSec, int method, const char* path,
                            const char* headers, const char* body, int* status, int* length, char* eTag,
                            int* errorCode);
// The same over TLS 1.2, the chain verified against the CA-file setting (or the system trust
// store) and the certificate checked for host; a failed set-up or handshake gives 8048.
char* TevWifiSDKHttpsRequest(const char* host, int port, int timeoutSec, int method, const char* path,
                             const char* headers, const char* body, int* status, int* length, int* errorCode);
