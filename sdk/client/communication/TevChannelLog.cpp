#include "communication/TevChannelLog.h"

#include <cstdarg>
#include <cstdio>

#include "tool/TevLogRedact.h"
#include "plugins/TevSDKClientLog.h"

namespace {
constexpr std::size_t kFormatMax = 4095;

std::string format(const char* fmt, va_list ap) {
    char buf[kFormatMax + 1];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}
}  // namespace

// The channel is part of the client: its lines belong in the client's own log.
#define CHANNEL_LINE(writer, level, site, peer, text)                                                        \
    writer(site, peer, "[SYS][" level "][%s][%s:%d %s][%s]", TevSDKClientLogTimeString(),                    \
           tevClientLogBaseName(__FILE__), __LINE__, __func__, text)

void tevChannelLogDebugAt(const tev::log::LogSite* site, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    CHANNEL_LINE(TevSDKClientLogDebugAt, "DEBUG", site, tev::log::kNoPeer, line.c_str());
}

void tevChannelLogErrorAt(const tev::log::LogSite* site, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    CHANNEL_LINE(TevSDKClientLogErrorAt, "ERROR", site, tev::log::kNoPeer, line.c_str());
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

// "cmd|mac" of a message (what of it there is): whose line it is.
std::string messagePeer(const tev::Value& v) {
    if (!v.is_object()) return {};
    std::string out;
    auto cmd = v.find("cmd");
    if (cmd != v.end() && cmd->is_number_integer()) out = std::to_string(cmd->get<long long>());
    auto mac = v.find("mac");
    if (mac != v.end() && mac->is_string()) out += "|" + mac->get<std::string>();
    return out;
}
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
    const tev::log::PeerKey peer = tev::log::peerKey(std::string(prefix) + '|' + messagePeer(v));
    if (!needsMasking(v)) {
        std::string printed;
        if (received == nullptr) printed = compactText(v);
        const std::string& text = received ? *received : printed;
        if (!tevLogMayHoldSecretKey(text)) {
            // The label holds no key and the text none to mask: the line is clean as a whole.
            std::string line(prefix);
            line += text;
            if (line.size() > kFormatMax) line.resize(kFormatMax);  // as tevChannelLogDebug cuts it
            CHANNEL_LINE(TevSDKClientLogDebugScannedAt, "DEBUG", &site, peer, line.c_str());
            return;
        }
    }
    std::string line(prefix);
    line += received ? tevChannelLogReceivedText(*received, v) : tevChannelLogText(v);
    if (line.size() > kFormatMax) line.resize(kFormatMax);
    CHANNEL_LINE(TevSDKClientLogDebugAt, "DEBUG", &site, peer, line.c_str());
}
