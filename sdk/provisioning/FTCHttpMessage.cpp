/*
 * Parses an HTTP request or response that arrives in arbitrary chunks, and builds both kinds as
 * bytes. append gathers text in head_ until the blank line, has parseHeader read it once, then
 * fills body_ up to contentLength_. A malformed or oversized header sets bad_, after which further
 * calls fail. The builders share serialize and do not touch the parser.
 */
#include "FTCHttpMessage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tev {
namespace {

std::string lower(std::string s)
{
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s)
{
    // A text of blanks alone has no first character to keep and comes back empty.
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Unknown";
    }
}

void appendText(std::vector<std::uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

std::vector<std::uint8_t> serialize(const std::string& startLine,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> out;
    appendText(out, startLine + "\r\n");
    // Headers go out in the order given and none is added, so a Content-Length has to come from
    // the caller.
    for (const auto& [k, v] : headers)
        appendText(out, k + ": " + v + "\r\n");
    appendText(out, "\r\n");
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

bool FTCHttpMessage::append(const std::uint8_t* data, std::size_t size)
{
    if (bad_)
        return false;
    std::size_t used = 0;
    if (!headerDone_) {
        // Look for the blank line only in what can still belong to the header.
        const std::size_t room = kMaxHeaderBytes + 4 - head_.size();
        const std::size_t take = std::min(size, room);
        const std::size_t before = head_.size();
        head_.append(reinterpret_cast<const char*>(data), take);
        // The search restarts 3 bytes back because the four-byte terminator may be split between
        // calls.
        const auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos || end > kMaxHeaderBytes) {
            if (head_.size() > kMaxHeaderBytes) {
                bad_ = true;
                return false;
            }
            return true;
        }
        // How many bytes of this chunk the header took. With 10 bytes held and the terminator
        // starting at 8, 2 bytes of the chunk complete it and the body begins at data + 2.
        used = end + 4 - before;
        // Cuts off the terminator and any body bytes taken along; those are read again from data
        // below.
        head_.resize(end);
        headerDone_ = true;
        if (!parseHeader(head_)) {
            bad_ = true;
            return false;
        }
    }
    // Bytes beyond contentLength_ are dropped, so body_ never grows past it.
    const std::size_t want = contentLength_ - std::min(contentLength_, body_.size());
    const std::size_t take = std::min(want, size - used);
    body_.insert(body_.end(), data + used, data + used + take);
    return true;
}

bool FTCHttpMessage::parseHeader(const std::string& head)
{
    // When there is no line break the start line is the whole head, and the header loop below does
    // not run.
    std::size_t pos = head.find("\r\n");
    const std::string start = head.substr(0, pos);
    const auto sp1 = start.find(' ');
    if (sp1 == std::string::npos)
        return false;
    if (request_) {
        const auto sp2 = start.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || start.compare(sp2 + 1, 5, "HTTP/") != 0)
            return false;
        method_ = start.substr(0, sp1);
        std::string target = start.substr(sp1 + 1, sp2 - sp1 - 1);
        if (method_.empty() || target.empty())
            return false;
        // An absolute address carries scheme and host before its path.
        if (const auto scheme = target.find("://"); scheme != std::string::npos) {
            const auto slash = target.find('/', scheme + 3);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        path_ = target.substr(0, target.find_first_of("?#"));
    } else {
        if (start.compare(0, 5, "HTTP/") != 0)
            return false;
        // In "HTTP/1.1 200 OK" this picks "200". Checking for three digits first keeps stoi from
        // throwing.
        const std::string code = start.substr(sp1 + 1, 3);
        if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit))
            return false;
        status_ = std::stoi(code);
    }
    while (pos != std::string::npos) {
        // pos stands on the line break before the current header line, hence the steps of 2. The
        // last line has no break after it and runs to the end of the head.
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        if (line.empty())
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        // Names are stored in lower case so that the lookup below matches any spelling. A repeated
        // name overwrites the earlier value.
        headers_[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    if (auto it = headers_.find("content-length"); it != headers_.end()) {
        long long v = 0;
        const auto& s = it->second;
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // A number too large for long long is refused like one above kMaxBodyBytes. Text that is
        // not a number, zero and negative values leave contentLength_ as it was.
        if (ec == std::errc::result_out_of_range)
            return false;
        if (ec == std::errc() && v > 0) {
            if (static_cast<unsigned long long>(v) > kMaxBodyBytes)
                return false;
            contentLength_ = static_cast<std::size_t>(v);
        }
    }
    return true;
}

std::vector<std::uint8_t> ftcRequest(const std::string& method, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::vector<std::uint8_t>& body)
{
    return serialize(method + " " + path + " HTTP/1.1", headers, body);
}

std::vector<std::uint8_t> ftcResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::vector<std::uint8_t>& body)
{
    // Status 200 gives "HTTP/1.1 200 OK"; codes without a phrase of their own are sent with
    // "Unknown".
    return serialize("HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status), headers, body);
}

}  // namespace tev
