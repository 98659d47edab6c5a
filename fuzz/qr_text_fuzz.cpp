// The text of a scanned QR label, as the reader hands it over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wizard/IoTScanText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto pairs = IoTParseScanText(text);
    if (!pairs) return 0;
    // Pairs come only from the part after the one "?", and never hold a separator.
    std::size_t total = 0;
    for (const auto& [k, v] : *pairs) {
        if (k.find_first_of("?&=") != std::string::npos || v.find_first_of("?&=") != std::string::npos) std::abort();
        total += k.size() + v.size();
    }
    if (total > size) std::abort();
    return 0;
}
