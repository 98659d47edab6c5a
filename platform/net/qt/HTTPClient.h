#pragma once
// The application's HTTP GET (Qt Network): one request of a full address, the answer read
// as JSON when its content type says JSON ("application/json", "text/json",
// "text/javascript"), success or failure delivered on the main thread.
//
// Safety: an address that carries service keys goes only over HTTPS, except to a loopback
// host (tests and the demo); each answer is capped in size (however many are in flight, Qt
// buffers little more than the cap) and has an overall deadline besides the inactivity
// time-out, so neither an endless nor a trickling answer holds a lookup; failure texts
// never contain the address (its query holds keys).
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tev::net {

struct HTTPRequestOptions {
    std::map<std::string, std::string> headers;
    std::size_t maxBytes = 256 * 1024;
    // Inactivity: no byte for this long ends the exchange.
    int timeoutMs = 60000;
    // Overall: the whole answer must be in by then, however steadily it trickles.
    int deadlineMs = 30000;
};

class HTTPClient {
public:
    using Success = std::function<void(const nlohmann::ordered_json& answer)>;
    using Failure = std::function<void(const std::string& error)>;
    using RawSuccess = std::function<void(int status, const std::string& contentType, const std::string& body)>;

    // The JSON form.
    static void GET(const std::string& url, const HTTPRequestOptions& options, Success success, Failure failure);
    // The body as it came (any content type).
    static void GETRaw(const std::string& url, const HTTPRequestOptions& options, RawSuccess success, Failure failure);

    // Whether an address may be asked at all: https anywhere, http only to loopback hosts.
    static bool isAllowedAddress(const std::string& url, std::string* why = nullptr);
    // The client's default headers.
    static std::string acceptLanguage();
    // The header for a given list of preferred languages.
    static std::string acceptLanguage(const std::vector<std::string>& languages);
    static std::string userAgent();
};

}  // namespace tev::net
