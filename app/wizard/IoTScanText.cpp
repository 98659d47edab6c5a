/*
 * Splits a label's text at "?", its second half at "&" and each piece at "=", and collects the
 * pairs in a map.
 */
#include "wizard/IoTScanText.h"

#include <vector>

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

std::optional<std::map<std::string, std::string>> IoTParseScanText(const std::string& text) {
    auto halves = split(text, '?');
    if (halves.size() != 2) return std::nullopt;
    std::map<std::string, std::string> pairs;
    for (const auto& piece : split(halves[1], '&')) {
        auto kv = split(piece, '=');
        // With a repeated key the last value wins: "x?a=1&b&c=2=3&a=4" yields only a=4.
        if (kv.size() == 2) pairs[kv[0]] = kv[1];
    }
    return pairs;
}
