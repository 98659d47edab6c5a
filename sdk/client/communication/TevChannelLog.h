#pragma once
// Log lines of the channel and the message center, in the client's log. JSON texts pass
// through the redaction helper first; the channel key never reaches a line. Each line is
// charged to the payer of the thread's scope (a device, the application, a pool: the channel
// names it for each message it handles), else to its call site, and its budget is checked
// before anything of it is made.
#include <string>
#include <string_view>

#include "TevValue.h"
#include "plugins/TevSDKClientLog.h"
#include "tool/TevLogSite.h"

// A channel line of an admitted ticket (tevChannelLogDebug, tevChannelLogError).
void tevChannelLogWrite(const tev::log::LineLimiter::Ticket& ticket, bool error, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define TEV_CHANNEL_LOG_(minLevel, error, fmt, ...)                                                          \
    do {                                                                                                     \
        static tev::log::LogSite tevLogSite_;                                                                \
        const tev::log::LineLimiter::Ticket tevLogTicket_ =                                                  \
            tevClientLogCheck(minLevel, &tevLogSite_, tev::log::kNoPeer);                                    \
        if (tevLogTicket_.admitted || tevLogTicket_.wantsSample) {                                           \
            tevChannelLogWrite(tevLogTicket_, error, fmt __VA_OPT__(, ) __VA_ARGS__);                        \
        }                                                                                                    \
    } while (0)
#define tevChannelLogDebug(fmt, ...) TEV_CHANNEL_LOG_(tev::log::kLevelDebug, false, fmt __VA_OPT__(, ) __VA_ARGS__)
#define tevChannelLogError(fmt, ...) TEV_CHANNEL_LOG_(tev::log::kLevelError, true, fmt __VA_OPT__(, ) __VA_ARGS__)
// Compact JSON text of `v` with secret values masked, for a log line.
std::string tevChannelLogText(const tev::Value& v);
// The same for a message received as `text` and parsed into `message`.
std::string tevChannelLogReceivedText(const std::string& text, const tev::Value& message);
// The debug line "<prefix><text of v>" (prefix: a plain label without quotes). `received` is
// the text `v` was parsed from, logged as it came; without it `v` is printed. A text whose key
// scan finds nothing to mask is written without a second scan of the whole line. Nothing of
// the line is made when its payer's budget refuses it.
void tevChannelLogDebugMessage(const char* prefix, const tev::Value& v, const std::string* received = nullptr);
