#pragma once
// One HTTP/1.1 message of the FTC exchange as it arrives in pieces: a request (from a module
// on the engine's listener) or a response (to a request the engine sent). Bounded: a header
// beyond kMaxHeaderBytes, a Content-Length beyond kMaxBodyBytes or a malformed start or
// header line makes the message bad, and the engine closes that connection.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tev {

class FTCHttpMessage {
public:
    static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
    static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

    explicit FTCHttpMessage(bool request) : request_(request) {}
    bool isRequest() const { return request_; }

    // False once the message is bad.
    bool append(const std::uint8_t* data, std::size_t size);
    bool bad() const { return bad_; }
    bool headerComplete() const { return headerDone_; }
    // The header's integer value; 0 when absent, negative or not a number.
    std::size_t contentLength() const { return contentLength_; }
    // The body received so far (never more than contentLength once the header is complete).
    const std::vector<std::uint8_t>& body() const { return body_; }
    bool complete() const { return headerDone_ && body_.size() >= contentLength_; }

    const std::string& method() const { return method_; }
    // The path of the request's address (without query).
    const std::string& path() const { return path_; }
    int statusCode() const { return status_; }
    const std::map<std::string, std::string>& headers() const { return headers_; }

private:
    bool parseHeader(const std::string& head);
    bool request_;
    bool bad_ = false, headerDone_ = false;
    std::string head_;
    std::vector<std::uint8_t> body_;
    std::size_t contentLength_ = 0;
    std::string method_, path_;
    int status_ = 0;
    std::map<std::string, std::string> headers_;  // names lower-cased
};

// The messages the engine writes.
std::vector<std::uint8_t> ftcRequest(const std::string& method, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::vector<std::uint8_t>& body);
std::vector<std::uint8_t> ftcResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::vector<std::uint8_t>& body);

}  // namespace tev
