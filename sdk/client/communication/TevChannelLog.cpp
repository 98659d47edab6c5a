#include "communication/TevChannelLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "tool/TevLogRedact.h"

namespace {
constexpr std::size_t kFormatMax = 4095;
}  // namespace

// The channel is part of the client: its lines belong in the client's own log.
#define CHANNEL_LINE(ticket, scanned, level, text)                                                          \
    TevSDKClientLogWrite(ticket, scanned, "[SYS][" level "][%s][%s:%d %s][%s]", TevSDKClientLogTimeString(), \
                         tevClientLogBaseName(__FILE__), __LINE__, __func__, text)

void tevChannelLogWrite(const tev::log::LineLimiter::Ticket& ticket, bool error, const char* fmt, ...) {
    char buf[kFormatMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (error) {
        CHANNEL_LINE(ticket, false, "ERROR", buf);
    } else {
        CHANNEL_LINE(ticket, false, "DEBUG", buf);
    }
}

namespace {
// The anonymous account's user name is the phone id, its only credential; the channel key
// never reaches a line.
bool needsMasking(const tev::Value& v) {
    if (!v.is_object()) return false;
    if (v.contains("channelKey")) return true;
    auto type = v.find("userType");
    return type != v.end() && *type == "anonymous" && v.contains("username");
}

std::string compactText(const tev::Value& v) { return tevLogDump(v); }
}  // namespace

std::string tevChannelLogText(const tev::Value& v) {
    if (!needsMasking(v)) return tevLogRedactCompactJson(compactText(v));
    tev::Value copy = v;
    copy.erase("channelKey");
    auto type = copy.find("userType");
    if (type != copy.end() && *type == "anonymous" && copy.contains("username")) copy["username"] = "******";
    return tevLogRedactJson(compactText(copy));
}

std::string tevChannelLogReceivedText(const std::string& text, const tev::Value& message) {
    // The daemon's own compact text, logged as it came (no print of the parsed message).
    if (needsMasking(message)) return tevChannelLogText(message);
    return tevLogRedactCompactJson(text);
}

void tevChannelLogDebugMessage(const char* prefix, const tev::Value& v, const std::string* received) {
    static tev::log::LogSite site;
    const tev::log::LineLimiter::Ticket ticket = tevClientLogCheck(tev::log::kLevelDebug, &site, tev::log::kNoPeer);
    if (!ticket.admitted && !ticket.wantsSample) return;
    if (!needsMasking(v)) {
        std::string printed;
        if (received == nullptr) printed = compactText(v);
        const std::string& text = received ? *received : printed;
        if (!tevLogMayHoldSecretKey(text)) {
            // The label holds no key and the text none to mask: the line is clean as a whole.
            std::string line(prefix);
            line.append(text, 0, kFormatMax - std::min(kFormatMax, line.size()));  // as tevChannelLogDebug cuts it
            CHANNEL_LINE(ticket, true, "DEBUG", line.c_str());
            return;
        }
    }
    std::string line(prefix);
    line += received ? tevChannelLogReceivedText(*received, v) : tevChannelLogText(v);
    if (line.size() > kFormatMax) line.resize(kFormatMax);
    CHANNEL_LINE(ticket, false, "DEBUG", line.c_str());
}
