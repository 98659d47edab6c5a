#pragma once
// The one way the client reads a dictionary that came from the channel or the application:
// a missing dictionary or key, a value of another type or a null value gives the caller's
// default, so no reader ever branches on JSON types itself.
#include <string>
#include <string_view>

#include "TevValue.h"

// The classes a value may be asked for. Numbers and booleans share one class, as they do in
// the JSON the phone platform decodes.
enum class TevValueClass { String, Number, Array, Dictionary };

tev::Value tevGetObjectFromDict(const tev::Value* dict, TevValueClass cls, std::string_view key,
                                const tev::Value& defaultValue);

std::string tevGetStringFromDict(const tev::Value* dict, std::string_view key, const std::string& defaultValue = {});
long long tevGetIntegerFromDict(const tev::Value* dict, std::string_view key, long long defaultValue = 0);
bool tevGetBoolFromDict(const tev::Value* dict, std::string_view key, bool defaultValue = false);
double tevGetDoubleFromDict(const tev::Value* dict, std::string_view key, double defaultValue = 0);
tev::Value tevGetArrayFromDict(const tev::Value* dict, std::string_view key,
                               const tev::Value& defaultValue = tev::Value::array());
tev::Value tevGetDictionaryFromDict(const tev::Value* dict, std::string_view key,
                                    const tev::Value& defaultValue = tev::Value::object());

// Reference forms for a dictionary that is known to exist.
inline std::string tevGetStringFromDict(const tev::Value& dict, std::string_view key, const std::string& def = {}) {
    return tevGetStringFromDict(&dict, key, def);
}
inline long long tevGetIntegerFromDict(const tev::Value& dict, std::string_view key, long long def = 0) {
    return tevGetIntegerFromDict(&dict, key, def);
}
inline bool tevGetBoolFromDict(const tev::Value& dict, std::string_view key, bool def = false) {
    return tevGetBoolFromDict(&dict, key, def);
}
inline double tevGetDoubleFromDict(const tev::Value& dict, std::string_view key, double def = 0) {
    return tevGetDoubleFromDict(&dict, key, def);
}
inline tev::Value tevGetArrayFromDict(const tev::Value& dict, std::string_view key,
                                      const tev::Value& def = tev::Value::array()) {
    return tevGetArrayFromDict(&dict, key, def);
}
inline tev::Value tevGetDictionaryFromDict(const tev::Value& dict, std::string_view key,
                                           const tev::Value& def = tev::Value::object()) {
    return tevGetDictionaryFromDict(&dict, key, def);
}
