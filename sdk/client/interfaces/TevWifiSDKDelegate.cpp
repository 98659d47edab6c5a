/*
 * Turns an event's type text into the enum value at the same index of a table ordered like
 * TevEventType.
 */
#include "interfaces/TevWifiSDKDelegate.h"

TevEventType tevEventTypeFromText(const std::string& text) {
    static const char* const kTypes[] = {"daemon", "device", "m2m", "openapi", "configServer", "token"};
    for (std::int64_t i = 0; i < 6; ++i) {
        if (text == kTypes[i]) return static_cast<TevEventType>(i);
    }
    return TevEventDaemon;
}
