// FTC messages: a module's request on the engine's listener or its response, arriving in the
// pieces the first byte chooses; its second byte picks which.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FTCHttpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t piece = 1 + data[0] % 64 * 37;
    tev::FTCHttpMessage m((data[1] & 1) != 0);
    data += 2;
    size -= 2;
    for (size_t pos = 0; pos < size && !m.bad() && !m.complete();) {
        size_t n = size - pos < piece ? size - pos : piece;
        m.append(data + pos, n);
        pos += n;
    }
    if (m.headerComplete() && m.body().size() > m.contentLength()) std::abort();
    if (m.body().size() > tev::FTCHttpMessage::kMaxBodyBytes) std::abort();
    m.method();
    m.path();
    m.statusCode();
    return 0;
}
