/*
 * Reads one HTTP answer from a byte stream: the head first, then a chunked body or one of known
 * length. Reader buffers what the stream gives and hands out pieces by advancing a position, so
 * body bytes that arrive along with the head are not lost. Each piece is held to a size limit and
 * one deadline covers the whole answer. A failure clears the caller's record and leaves only its
 * kind.
 */
#include "tool/TevHttpAnswer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "clock/clock.h"

namespace tev::net {

namespace {

// pos_ is the first unread byte, so buf_.size() - pos_ bytes are still to be handed out. The
// stream is held by reference and must outlive the reader.
class Reader {
public:
    // A maxMillis of 0 or less means no deadline.
    Reader(ByteStream& s, long maxMillis)
        : stream_(s), deadline_(maxMillis > 0 ? tev::clock::monoMillis() + maxMillis : 0) {}

    // Reads until `buf_` holds at least `n` unread bytes; false when the stream ends first.
    bool fill(std::size_t n) {
        while (buf_.size() - pos_ < n) {
            // Checked between reads only: a read that blocks is not interrupted, and bytes already
            // buffered are still handed out after the deadline.
            if (deadline_ != 0 && tev::clock::monoMillis() >= deadline_) {
                timedOut_ = true;
                return false;
            }
            char chunk[4096];
            long got = stream_.read(chunk, sizeof(chunk));
            // Zero and negative results are treated alike, so a read error also shows as a closed
            // stream.
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            buf_.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    // One line up to CRLF (not included), at most `limit` bytes.
    bool line(std::size_t limit, std::string* out) {
        for (;;) {
            std::size_t eol = buf_.find("\r\n", pos_);
            if (eol != std::string::npos) {
                // Needed although the length is checked below: one read can bring an overlong line
                // complete with its CRLF.
                if (eol - pos_ > limit) return false;
                out->assign(buf_, pos_, eol - pos_);
                pos_ = eol + 2;
                return true;
            }
            if (buf_.size() - pos_ > limit) return false;
            // Asking for one byte more than is buffered forces another read. The search then
            // starts at pos_ again, so a CRLF split between two reads is found.
            if (!fill(buf_.size() - pos_ + 1)) return false;
        }
    }

    bool closed() const { return closed_; }
    bool timedOut() const { return timedOut_; }

    bool take(std::size_t n, std::string* out) {
        if (!fill(n)) return false;
        // Appends, so successive chunks collect in the same string.
        out->append(buf_, pos_, n);
        pos_ += n;
        compact();
        return true;
    }

    // The head up to and including the blank line, within `limit` bytes.
    bool head(std::size_t limit, std::string* out) {
        for (;;) {
            std::size_t end = buf_.find("\r\n\r\n", pos_);
            // The limit includes the four bytes of the blank line. An end found beyond it falls
            // through to the size check, which then fails.
            if (end != std::string::npos && end + 4 - pos_ <= limit) {
                out->assign(buf_, pos_, end + 4 - pos_);
                pos_ = end + 4;
                return true;
            }
            if (buf_.size() - pos_ >= limit) return false;
            if (!fill(buf_.size() - pos_ + 1)) return false;
        }
    }

private:
    void compact() {
        // Waits for 64 KiB of used bytes, so that small chunks do not each shift the buffer.
        if (pos_ > 65536) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }
    ByteStream& stream_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::int64_t deadline_;
    bool closed_ = false;
    bool timedOut_ = false;
};

std::string lower(std::string s) {
    // Taken as unsigned char because tolower is undefined for negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Decimal digits only, no sign, at most `max`.
bool parseLength(const std::string& text, std::size_t max, std::size_t* out) {
    // Twelve digits cannot overflow a 64-bit size; leading zeros count towards them.
    if (text.empty() || text.size() > 12) return false;
    std::size_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

bool parseChunkSize(const std::string& line, std::size_t* out) {
    // Drops a chunk extension: "1a;x=1" leaves "1a", which is 26. Eight hex digits at most fit in
    // 32 bits.
    std::string text = trim(line.substr(0, line.find(';')));
    if (text.empty() || text.size() > 8) return false;
    std::size_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<std::size_t>(d);
    }
    *out = v;
    return true;
}

}  // namespace

bool readHttpAnswer(ByteStream& stream, HttpAnswer* answer, const HttpAnswerLimits& limits, std::string* error) {
    Reader r(stream, limits.maxMillis);
    auto failAs = [&](HttpAnswerFailure kind, const char* why) {
        // Also reached with a null record, when only the error text can be given.
        if (answer != nullptr) {
            answer->status = 0;
            answer->body.clear();
            answer->etag.clear();
            answer->head.clear();
            answer->failure = kind;
        }
        if (error != nullptr) *error = why;
        return false;
    };
    // A stream that ended is reported as such whatever rule the missing bytes broke.
    // A trickling peer that ran out the overall time likewise.
    auto fail = [&](const char* why) {
        if (r.timedOut()) return failAs(HttpAnswerFailure::TimedOut, "answer not complete in time");
        return failAs(r.closed() ? HttpAnswerFailure::Closed : HttpAnswerFailure::Malformed, why);
    };
    auto tooLarge = [&](const char* why) {
        if (r.timedOut()) return failAs(HttpAnswerFailure::TimedOut, "answer not complete in time");
        return failAs(r.closed() ? HttpAnswerFailure::Closed : HttpAnswerFailure::TooLarge, why);
    };
    if (answer == nullptr) return fail("no answer record");
    answer->status = 0;
    answer->body.clear();
    answer->etag.clear();
    answer->head.clear();
    answer->failure = HttpAnswerFailure::None;
    std::string head;
    if (!r.head(limits.maxHead, &head)) return tooLarge("no complete answer head");

    std::size_t eol = head.find("\r\n");
    std::string statusLine = head.substr(0, eol);
    if (statusLine.compare(0, 5, "HTTP/") != 0) return fail("not an HTTP answer");
    std::size_t sp = statusLine.find(' ');
    // Three characters must follow the space: "HTTP/1.1 200" has it at 8 and just reaches the 12
    // needed.
    if (sp == std::string::npos || statusLine.size() < sp + 4) return fail("no status");
    int status = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) return fail("status is not a number");
        status = status * 10 + (statusLine[i] - '0');
    }
    // Refuses a fourth digit, as in "2000", but lets the line end right after the code.
    if (statusLine.size() > sp + 4 && statusLine[sp + 4] != ' ') return fail("status is not a number");
    if (status < 100) return fail("status out of range");

    bool haveLength = false;
    bool chunked = false;
    std::size_t length = 0;
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
        // Always finds a CRLF, since the head ends with a blank line; that line is the empty field
        // that stops the loop.
        std::size_t next = head.find("\r\n", pos);
        std::string field = head.substr(pos, next - pos);
        pos = next + 2;
        if (field.empty()) break;
        std::size_t colon = field.find(':');
        if (colon == std::string::npos) return fail("malformed header line");
        std::string name = lower(trim(field.substr(0, colon)));
        std::string value = trim(field.substr(colon + 1));
        if (name == "content-length") {
            std::size_t v = 0;
            if (!parseLength(value, limits.maxBody, &v)) return tooLarge("Content-Length malformed or too large");
            // A repeated header is accepted if it agrees: 5 and 5 pass, 5 and 6 fail.
            if (haveLength && v != length) return fail("conflicting Content-Length");
            haveLength = true;
            length = v;
        } else if (name == "etag") {
            // Kept as sent, leading blank included, unlike the trimmed values.
            answer->etag = field.substr(colon + 1);
        } else if (name == "transfer-encoding") {
            if (lower(value).find("chunked") != std::string::npos) chunked = true;
        }
    }

    std::string body;
    // Chunked framing wins over a Content-Length, though that header must still have passed its
    // checks.
    if (chunked) {
        std::size_t total = 0;
        for (;;) {
            std::string sizeLine;
            if (!r.line(limits.maxHead, &sizeLine)) return fail("chunk size line missing or too long");
            std::size_t size = 0;
            if (!parseChunkSize(sizeLine, &size)) return fail("chunk size malformed");
            if (size == 0) break;
            // Written as a subtraction so that it cannot overflow; total never exceeds maxBody.
            // With a limit of 100 and 60 read, 40 passes and 41 fails.
            if (size > limits.maxBody - total) return tooLarge("chunked body too large");
            total += size;
            if (!r.take(size, &body)) return fail("chunk cut short");
            // A fresh string each time, because take() appends.
            std::string crlf;
            if (!r.take(2, &crlf) || crlf != "\r\n") return fail("chunk not followed by CRLF");
        }
    } else if (haveLength && length > 0) {
        // length was held to maxBody when parsed, which bounds this allocation. With neither
        // framing the body stays empty.
        body.reserve(length);
        if (!r.take(length, &body)) return fail("body cut short");
    }
    std::string etag = std::move(answer->etag);
    answer->status = status;
    answer->body = std::move(body);
    answer->etag = std::move(etag);
    answer->head = std::move(head);
    return true;
}

}  // namespace tev::net
