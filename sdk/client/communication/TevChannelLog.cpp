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

std::string tevChannelLogText(const tev::Value& v) {
    tev::Value copy = v;
    if (copy.is_object()) {
        copy.erase("channelKey");
        // The anonymous account's user name is the phone id, its only credential.
        auto type = copy.find("userType");
        if (type != copy.end() && *type == "anonymous" && copy.contains("username")) copy["username"] = "******";
    }
    return tevLogRedactJson(copy.dump(-1, ' ', false, tev::Value::error_handler_t::replace));
}
