#pragma once
// The text of a purifier's QR label: "<anything>?key=value&key=value". Pure, so it can be
// tested and fuzzed without a screen.
#include <map>
#include <optional>
#include <string>

// The pairs after the text's single "?" (absent unless there is exactly one "?"); a piece
// without exactly one "=" is skipped.
std::optional<std::map<std::string, std::string>> IoTParseScanText(const std::string& text);
