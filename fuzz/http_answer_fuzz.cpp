// The HTTP answer reader (cloud, product site, log upload): the server's bytes arriving in
// the pieces the first byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/TevHttpAnswer.h"

namespace {
class MemoryStream final : public tev::net::ByteStream {
public:
    MemoryStream(const uint8_t* d, size_t n, size_t piece) : d_(d), n_(n), piece_(piece) {}
    bool writeAll(const void*, std::size_t) override { return true; }
    // Gives at most piece_ bytes a call, fewer when the buffer or the remaining input is smaller,
    // so the reader must join parts itself. The 0 at the end reads as a peer that closed.
    long read(void* buf, std::size_t len) override {
        if (pos_ >= n_) return 0;
        size_t k = n_ - pos_;
        if (k > piece_) k = piece_;
        if (k > len) k = len;
        std::memcpy(buf, d_ + pos_, k);
        pos_ += k;
        return static_cast<long>(k);
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t piece_;
    size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte gives a piece size from 1 to 2332: 2 gives 1 + 2 * 37 = 75, and 66 gives the
    // same.
    MemoryStream stream(data + 1, size - 1, 1 + data[0] % 64 * 37);
    tev::net::HttpAnswer answer;
    tev::net::HttpAnswerLimits limits;
    limits.maxHead = 1024;
    limits.maxBody = 8192;
    std::string why;
    bool ok = tev::net::readHttpAnswer(stream, &answer, limits, &why);
    if (ok && (answer.status < 100 || answer.body.size() > limits.maxBody)) std::abort();
    // A failed read must leave status at 0, so a caller can't take a half-read answer for a real
    // one.
    if (!ok && answer.status != 0) std::abort();
    return 0;
}
