#pragma once
// What the device classes take from the facade's side of the client: error objects and
// legacy numbers, typed dictionary reads, the client log and business records. When those
// modules are part of the build they are used as they are; until then the small stand-ins
// below keep the device classes buildable and testable on their own.
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TevValue.h"
#include "tool/TevWifiErrorCode.h"

#if __has_include("plugins/TevWifiError.h") && __has_include("plugins/TevDictionary.h") && \
    __has_include("plugins/TevSDKClientLog.h")
#include "plugins/TevDictionary.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiError.h"
#define TEV_DEVICE_HAS_FACADE_SUPPORT 1
#else
#include "tool/TevWifiErrorCode.h"

enum TevWifiClientErrorCode { TEV_SDK_UNSUPPORTED_API = 8307, TEV_SDK_REQUEST_TIMEOUT = 8308 };

struct TevError {
    std::string domain;
    long code = 0;
    std::optional<std::string> message;
    bool operator==(const TevError&) const = default;
};

inline TevError tevErrorWithCode(long code, std::string_view className) {
    const char* name = TevWifiSDKErrorCodeName(static_cast<int>(code));
    return {std::string(className), code, name ? std::optional<std::string>(name) : std::nullopt};
}
inline TevError tevErrorWithCodeOrMessage(long code, const std::optional<std::string>& message,
                                          std::string_view className) {
    if (code >= 9001 && code <= 9999 && message) return {std::string(className), code, message};
    return tevErrorWithCode(code, className);
}
inline int tevTransErrorCodeToOldErrorCode(long code) {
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
inline std::string tevBizResultName(long code) {
    const char* name = TevWifiSDKErrorCodeName(static_cast<int>(code));
    return name ? name : "TEV_SDK_OTHERWISE";
}

inline std::string tevGetStringFromDict(const tev::Value& d, std::string_view key, const std::string& def = {}) {
    if (!d.is_object()) return def;
    auto it = d.find(std::string(key));
    return it != d.end() && it->is_string() ? it->get<std::string>() : def;
}
inline long long tevGetIntegerFromDict(const tev::Value& d, std::string_view key, long long def = 0) {
    if (!d.is_object()) return def;
    auto it = d.find(std::string(key));
    if (it == d.end()) return def;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return it->is_number() ? static_cast<long long>(it->get<double>()) : def;
}
inline bool tevGetBoolFromDict(const tev::Value& d, std::string_view key, bool def = false) {
    if (!d.is_object()) return def;
    auto it = d.find(std::string(key));
    if (it == d.end()) return def;
    if (it->is_boolean()) return it->get<bool>();
    return it->is_number() ? it->get<double>() != 0 : def;
}
inline tev::Value tevGetArrayFromDict(const tev::Value& d, std::string_view key,
                                      const tev::Value& def = tev::Value::array()) {
    if (!d.is_object()) return def;
    auto it = d.find(std::string(key));
    return it != d.end() && it->is_array() ? *it : def;
}
inline tev::Value tevGetDictionaryFromDict(const tev::Value& d, std::string_view key,
                                           const tev::Value& def = tev::Value::object()) {
    if (!d.is_object()) return def;
    auto it = d.find(std::string(key));
    return it != d.end() && it->is_object() ? *it : def;
}

using TevBizPair = std::pair<std::string, tev::Value>;
inline void tevClientLogBIZ(const std::string&, const std::string&, std::initializer_list<TevBizPair>) {}

inline void tevDeviceLogNoop(const char*, ...) {}
#define TEV_CLIENT_LOG_DEBUG(fmt, ...) tevDeviceLogNoop(fmt __VA_OPT__(, ) __VA_ARGS__)
#define TEV_CLIENT_LOG_ERROR(fmt, ...) std::fprintf(stderr, "[SYS][ERROR][" fmt "]\n" __VA_OPT__(, ) __VA_ARGS__)
#define TEV_CLIENT_LOG_TRACE(fmt, ...) tevDeviceLogNoop(fmt __VA_OPT__(, ) __VA_ARGS__)
#endif

// A present key whose value is of the given kind.
inline bool tevDictHas(const tev::Value& d, const char* key, bool (tev::Value::*is)() const noexcept) {
    if (!d.is_object()) return false;
    auto it = d.find(key);
    return it != d.end() && ((*it).*is)();
}
