#pragma once
// Log lines of the channel and the message center. JSON texts pass through the redaction
// helper first; the channel key never reaches a line.
#include <string>
#include <string_view>

#include "TevValue.h"
#include "tool/TevLogSite.h"

// A channel line charged to the caller's site (tevChannelLogDebug, tevChannelLogError).
void tevChannelLogDebugAt(const tev::log::LogSite* site, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tevChannelLogErrorAt(const tev::log::LogSite* site, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define tevChannelLogDebug(fmt, ...)                                                  \
    do {                                                                             \
        static tev::log::LogSite tevLogSite_;                                        \
        tevChannelLogDebugAt(&tevLogSite_, fmt __VA_OPT__(, ) __VA_ARGS__);          \
    } while (0)
#define tevChannelLogError(fmt, ...)                                                  \
    do {                                                                             \
        static tev::log::LogSite tevLogSite_;                                        \
        tevChannelLogErrorAt(&tevLogSite_, fmt __VA_OPT__(, ) __VA_ARGS__);          \
    } while (0)
// Compact JSON text of `v` with secret values masked, for a log line.
std::string tevChannelLogText(const tev::Value& v);
// The same for a message received as `text` and parsed into `message`.
std::string tevChannelLogReceivedText(const std::string& text, const tev::Value& message);
// The debug line "<prefix><text of v>" (prefix: a plain label without quotes). `received` is
// the text `v` was parsed from, logged as it came; without it `v` is printed. A text whose key
// scan finds nothing to mask is written without a second scan of the whole line. The line is
// charged to the prefix and the message's cmd and device, so one device's stream of pushes
// silences neither other devices' messages nor the replies to the application's requests.
void tevChannelLogDebugMessage(const char* prefix, const tev::Value& v, const std::string* received = nullptr);
