#pragma once
// Reader of one HTTP/1.1 answer from a ByteStream, with every size bounded: the head, the
// Content-Length, each chunk size and the whole body. An answer that breaks a bound or is
// malformed is refused as a whole (no status), never a large allocation or a hang past the
// stream's own time-out.
#include <cstddef>
#include <string>

#include "tool/TevTlsTransport.h"

namespace tev::net {

struct HttpAnswerLimits {
    std::size_t maxHead = 4096;       // status line and headers, blank line included
    std::size_t maxBody = 1u << 20;   // Content-Length, or the sum of the chunks
    // The whole answer, however it trickles in: each read is bounded by the stream's own
    // time-out, this bounds them together (monotonic clock). 0: no overall bound.
    long maxMillis = 60000;
};

// Why an answer was refused.
enum class HttpAnswerFailure {
    None,
    Closed,     // the stream ended or failed before the answer was complete
    Malformed,  // not a well-formed answer
    TooLarge,   // the head, the Content-Length or the chunks exceed their bound
    TimedOut,   // the answer was not complete within maxMillis
};

struct HttpAnswer {
    int status = 0;    // 0 when no complete, well-formed answer arrived
    std::string body;  // empty when the answer had none
    // The ETag header's value as sent (the text after the colon, a leading blank kept).
    std::string etag;
    // The head as received: status line and header lines, blank line included.
    std::string head;
    HttpAnswerFailure failure = HttpAnswerFailure::None;
};

// True with the status and the body; false (status 0, *error says why) otherwise.
bool readHttpAnswer(ByteStream& stream, HttpAnswer* answer, const HttpAnswerLimits& limits = {},
                    std::string* error = nullptr);

}  // namespace tev::net
