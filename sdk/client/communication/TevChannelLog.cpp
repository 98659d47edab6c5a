#include "communication/TevChannelLog.h"

#include <cstdarg>
#include <cstdio>

#include "tool/TevLogRedact.h"
#include "tool/TevSDKLog.h"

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
    TevSDKLogDebug("[client] %s", line.c_str());
}

void tevChannelLogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    TevSDKLogError("[client] %s", line.c_str());
}

std::string tevChannelLogText(const tev::Value& v) {
    tev::Value copy = v;
    if (copy.is_object()) copy.erase("channelKey");
    return tevLogRedactJson(copy.dump(-1, ' ', false, tev::Value::error_handler_t::replace));
}
