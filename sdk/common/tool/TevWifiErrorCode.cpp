/*
 * Turns a listed error code into its name's text, and any other into nullptr.
 */
#include "tool/TevWifiErrorCode.h"

const char* TevWifiSDKErrorCodeName(int code) {
    switch (code) {
#define TEV_ERROR_NAME_CASE(name, value) \
    case value:                          \
        return #name;
        // Two entries of equal value would be duplicate cases and not compile.
        TEV_DAEMON_ERROR_CODES(TEV_ERROR_NAME_CASE)
#undef TEV_ERROR_NAME_CASE
    default:
        return nullptr;
    }
}
