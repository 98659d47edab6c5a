#include "communication/TevChannelLog.h"

#include <cstdarg>
#include <cstdio>

#include "tool/TevLogRedact.h"
#include "plugins/TevSDKClientLog.h"

namespace {
std::string format(const char* fmt, va_list ap) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}
}  // namespace

void tevChannelLogDebug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    // The channel is part of the client: its lines belong in the client's own log.
    TEV_CLIENT_LOG_DEBUG("%s", line.c_str());
}

void tevChannelLogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    TEV_CLIENT_LOG_ERROR("%s", line.c_str());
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
}  // namespace

std::string tevChannelLogText(const tev::Value& v) {
    if (!needsMasking(v)) return tevLogRedactCompactJson(v.dump(-1, ' ', false, tev::Value::error_handler_t::replace));
    tev::Value copy = v;
    copy.erase("channelKey");
    auto type = copy.find("userType");
    if (type != copy.end() && *type == "anonymous" && copy.contains("username")) copy["username"] = "******";
    return tevLogRedactJson(copy.dump(-1, ' ', false, tev::Value::error_handler_t::replace));
}

std::string tevChannelLogReceivedText(const std::string& text, const tev::Value& message) {
    // The daemon's own compact text, logged as it came (no print of the parsed message).
    if (needsMasking(message)) return tevChannelLogText(message);
    return tevLogRedactCompactJson(text);
}
