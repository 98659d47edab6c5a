/*
 * Translates numeric result codes into names, error objects and the older negative numbers. One
 * switch, generated from the daemon's and the client's code lists, supplies the names, and the
 * error builders take their text from it. A code without a name yields an error without text, for
 * which description() makes up a generic sentence.
 */
#include "plugins/TevWifiError.h"

#include <cstdio>

#include "tool/TevWifiErrorCode.h"

const char* tevTransErrorCodeToErrorStr(long code) {
    // The client spells 8032 differently from the daemon; applications match on this text.
    if (code == 8032) return "TEV_SDK_DEVICE_NOT_BINDED";
    // Both lists expand into this one switch, so a number listed twice fails to compile.
    switch (code) {
#define TEV_CLIENT_NAME_CASE(name, value) \
    case value:                           \
        return #name;
        TEV_DAEMON_ERROR_CODES(TEV_CLIENT_NAME_CASE)
        TEV_CLIENT_ERROR_CODES(TEV_CLIENT_NAME_CASE)
#undef TEV_CLIENT_NAME_CASE
    default:
        return nullptr;
    }
}

std::string tevBizResultName(long code) {
    const char* name = tevTransErrorCodeToErrorStr(code);
    return name != nullptr ? name : "TEV_SDK_OTHERWISE";
}

std::string TevError::description() const {
    if (message && !message->empty()) return *message;
    // For domain "A" and code 8301 the text ends in "(A error 8301.)"; a very long domain is cut
    // to fit the buffer.
    char text[160];
    std::snprintf(text, sizeof(text), "The operation couldn\xE2\x80\x99t be completed. (%s error %ld.)", domain.c_str(),
                  code);
    return text;
}

TevError tevErrorWithMessage(long code, const std::optional<std::string>& message, std::string_view className) {
    TevError error{std::string(className), code, std::nullopt};
    // Empty text is stored as absent, so errors built from either compare equal.
    if (message && !message->empty()) error.message = *message;
    return error;
}

TevError tevErrorWithCode(long code, std::string_view className) {
    const char* name = tevTransErrorCodeToErrorStr(code);
    return tevErrorWithMessage(code, name != nullptr ? std::optional<std::string>(name) : std::nullopt, className);
}

TevError tevErrorWithCodeOrMessage(long code, const std::optional<std::string>& message,
                                   std::string_view className) {
    // 9500 keeps the given message. 8308 ignores it and gets "TEV_SDK_REQUEST_TIMEOUT".
    if (code >= 9001 && code <= 9999) return tevErrorWithMessage(code, message, className);
    return tevErrorWithCode(code, className);
}

int tevTransErrorCodeToOldErrorCode(long code) {
    // Not reversible: 8310 and 8311 both become -39, and unlisted codes share -1.
    switch (code) {
    case 0: return 0;
    case 8002: return -49;
    case 8004: return -30;
    case 8006: case 8033: case 8036: case 8037: case 8038: return -20;
    case 8021: return -41;
    case 8022: case 8315: return -46;
    case 8023: case 8308: return -40;
    case 8029: return -11;
    case 8031: case 8049: return -9;
    case 8041: return -27;
    case 8044: return -21;
    case 8045: return -45;
    case 8046: return -19;
    case 8047: return -7;
    case 8099: return -25;
    case 8101: return -23;
    case 8102: return -15;
    case 8307: return -47;
    case 8310: case 8311: return -39;
    case 8312: return -42;
    case 8314: return -48;
    default: return -1;
    }
}
