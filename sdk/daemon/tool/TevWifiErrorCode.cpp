/*
 * Turns daemon error codes into text. The switch is generated from the TEV_DAEMON_ERROR_CODES
 * list, so a code added there gets its name here without an edit.
 */
#include "tool/TevWifiErrorCode.h"

#include <cstdio>
#include <cstring>

#include "tool/TevSDKLog.h"

const char* TevWifiSDKErrorCodeName(int code) {
    switch (code) {
#define TEV_ERROR_NAME_CASE(name, value) \
    case value:                          \
        return #name;
        TEV_DAEMON_ERROR_CODES(TEV_ERROR_NAME_CASE)
#undef TEV_ERROR_NAME_CASE
    default:
        return nullptr;
    }
}

void TevWifiSDKTransErrorCodeToErrorStr(int code, char* text) {
    if (text == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, errorStr %s", "NULL");
        return;
    }
    const char* name = TevWifiSDKErrorCodeName(code);
    if (name != nullptr) {
        // The caller's buffer must hold 64 bytes; a longer name is cut and still NUL-terminated.
        std::snprintf(text, 64, "%s", name);
    } else {
        std::snprintf(text, 64, "Unknow errorCode %d", code);
    }
}
