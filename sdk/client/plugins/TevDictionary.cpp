/*
 * Reads typed values out of a decoded dictionary and falls back to the caller's default when the
 * value does not fit. The getters share one lookup, which checks the dictionary, the key and the
 * class and hands back a pointer or nullptr. The getters then convert: numbers and booleans share
 * a class, so each numeric getter handles a boolean itself.
 */
#include "plugins/TevDictionary.h"

#include <cmath>
#include <limits>

#include "plugins/TevSDKClientLog.h"

namespace {

// The switch has no default label, so a compiler can warn when a new class is not handled here.
bool isOfClass(const tev::Value& v, TevValueClass cls) {
    switch (cls) {
    case TevValueClass::String: return v.is_string();
    case TevValueClass::Number: return v.is_number() || v.is_boolean();
    case TevValueClass::Array: return v.is_array();
    case TevValueClass::Dictionary: return v.is_object();
    }
    return false;
}

const char* className(TevValueClass cls) {
    switch (cls) {
    case TevValueClass::String: return "NSString";
    case TevValueClass::Number: return "NSNumber";
    case TevValueClass::Array: return "NSArray";
    case TevValueClass::Dictionary: return "NSDictionary";
    }
    return "";
}

// The value under the key when it is of the class, else nullptr (after the log line the
// rules ask for).
const tev::Value* lookup(const tev::Value* dict, TevValueClass cls, std::string_view key) {
    if (dict == nullptr) return nullptr;
    if (!dict->is_object()) {
        TEV_CLIENT_LOG_ERROR("dict is not NSDictionary class");
        return nullptr;
    }
    auto it = dict->find(key);
    if (it == dict->end() || it->is_null()) return nullptr;
    if (!isOfClass(*it, cls)) {
        TEV_CLIENT_LOG_DEBUG("value is not %s class", className(cls));
        return nullptr;
    }
    return &*it;
}

// Expects a value that passed the Number class. Fractions are cut toward zero, so 3.9 gives 3 and
// -3.9 gives -3; true gives 1 and 1e300 gives the largest long long.
long long toInteger(const tev::Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            // A value above the signed maximum, such as 9223372036854775808, would turn negative
            // in a plain conversion, so it is held at the maximum.
            auto u = v.get<unsigned long long>();
            return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                       ? std::numeric_limits<long long>::max()
                       : static_cast<long long>(u);
        }
        return v.get<long long>();
    }
    double d = v.get<double>();
    // NaN fails both range comparisons below and would otherwise reach the cast.
    if (std::isnan(d)) return 0;
    // Clamp before converting: an out-of-range double is undefined behaviour in a cast.
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
}

}  // namespace

// Gives back a copy, so the result outlives the dictionary. The default is returned as given,
// without a check of its class.
tev::Value tevGetObjectFromDict(const tev::Value* dict, TevValueClass cls, std::string_view key,
                                const tev::Value& defaultValue) {
    const tev::Value* v = lookup(dict, cls, key);
    return v != nullptr ? *v : defaultValue;
}

std::string tevGetStringFromDict(const tev::Value* dict, std::string_view key, const std::string& defaultValue) {
    const tev::Value* v = lookup(dict, TevValueClass::String, key);
    return v != nullptr ? v->get<std::string>() : defaultValue;
}

long long tevGetIntegerFromDict(const tev::Value* dict, std::string_view key, long long defaultValue) {
    const tev::Value* v = lookup(dict, TevValueClass::Number, key);
    return v != nullptr ? toInteger(*v) : defaultValue;
}

bool tevGetBoolFromDict(const tev::Value* dict, std::string_view key, bool defaultValue) {
    const tev::Value* v = lookup(dict, TevValueClass::Number, key);
    if (v == nullptr) return defaultValue;
    if (v->is_boolean()) return v->get<bool>();
    // Compared as a double, so 0.5 is true here although the integer getter reads it as 0.
    return v->get<double>() != 0;
}

// Integers come back as doubles, so those beyond 2^53 can lose their last digits.
double tevGetDoubleFromDict(const tev::Value* dict, std::string_view key, double defaultValue) {
    const tev::Value* v = lookup(dict, TevValueClass::Number, key);
    if (v == nullptr) return defaultValue;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    return v->get<double>();
}

tev::Value tevGetArrayFromDict(const tev::Value* dict, std::string_view key, const tev::Value& defaultValue) {
    return tevGetObjectFromDict(dict, TevValueClass::Array, key, defaultValue);
}

tev::Value tevGetDictionaryFromDict(const tev::Value* dict, std::string_view key, const tev::Value& defaultValue) {
    return tevGetObjectFromDict(dict, TevValueClass::Dictionary, key, defaultValue);
}
