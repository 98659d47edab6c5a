#pragma once
// Log lines of the channel and the message center. JSON texts pass through the redaction
// helper first; the channel key never reaches a line.
#include <string>
#include <string_view>

#include "TevValue.h"

void tevChannelLogDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tevChannelLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Compact JSON text of `v` with secret values masked, for a log line.
std::string tevChannelLogText(const tev::Value& v);
// The same for a message received as `text` and parsed into `message`.
std::string tevChannelLogReceivedText(const std::string& text, const tev::Value& message);
// The debug line "<prefix><text of v>" (prefix: a plain label without quotes). `received` is
// the text `v` was parsed from, logged as it came; without it `v` is printed. A text whose key
// scan finds nothing to mask is written without a second scan of the whole line.
void tevChannelLogDebugMessage(const char* prefix, const tev::Value& v, const std::string* received = nullptr);
