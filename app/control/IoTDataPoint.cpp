/*
 * Translates between the numeric codes of data points and the named dictionaries exchanged with
 * the purifier. Writes and checked reads share one code-to-name switch, so a code absent from it
 * can be neither written nor read. What a read finds is optional and goes on to the float or
 * integer conversion, where a missing value becomes the caller's fallback. A second path fetches
 * fields by their name, without logging, for values that have no code. No state is kept between
 * calls, so they can come in any order.
 */
#include "control/IoTDataPoint.h"

#include <cmath>
#include <cctype>
#include <cstdlib>

#include "model/IoTLog.h"

std::optional<std::string> IoTDataPointName(std::int64_t code) {
    switch (code) {
    case IoTDataPointSwitch: return "Switch";
    case IoTDataPointSwitchPlasma: return "Switch_Plasma";
    case IoTDataPointChildSecurityLock: return "Child_Security_Lock";
    case IoTDataPointLEDAirQuality: return "LED_Air_Quality";
    case IoTDataPointCountDownOnMin: return "CountDown_On_min";
    case IoTDataPointCountDownOffMin: return "CountDown_Off_min";
    case IoTDataPointWindVelocity: return "Wind_Velocity";
    case IoTDataPointAirQuality: return "Air_Quality";
    case IoTDataPointAirSensitivity: return "Air_Sensitivity";
    case IoTDataPointFilterLife: return "Filter_Life";
    case IoTDataPointWeekRepeat: return "Week_Repeat";
    default: return std::nullopt;
    }
}

std::optional<tev::Value> IoTDataPointWriteForm(std::int64_t code, const std::optional<tev::Value>& value) {
    // Handled before the name lookup, which would reject this code; the value passed with it is
    // ignored.
    if (code == IoTDataPointStatusQuery) return tev::Value{{"cmd", 2}};
    auto name = IoTDataPointName(code);
    if (!name) {
        IoTLog("Error: write invalid datapoint, skip.");
        return std::nullopt;
    }
    tev::Value entity = tev::Value::object();
    // A missing value still writes its key, with an explicit null. Code 7 with value 2 gives cmd 1
    // and entity0 {"Wind_Velocity": 2}.
    entity[*name] = value ? *value : tev::Value(nullptr);
    return tev::Value{{"cmd", 1}, {"entity0", entity}};
}

std::optional<tev::Value> IoTDataPointRead(std::int64_t code, const tev::Value& data) {
    if (!data.is_object()) {
        IoTLog("Error: could not read data, error data format.");
        return std::nullopt;
    }
    auto cmd = data.find("cmd");
    if (cmd == data.end() || !cmd->is_number()) {
        IoTLog("Error: could not read cmd, error cmd format.");
        return std::nullopt;
    }
    // Compared as a double, so 3.0 is accepted and 3.5 is refused rather than cut to 3.
    const double c = cmd->get<double>();
    if (c != 3 && c != 4) {
        IoTLog("Error: command is invalid, skip.");
        return std::nullopt;
    }
    auto entity = data.find("entity0");
    if (entity == data.end() || !entity->is_object()) {
        IoTLog("Error: could not read attributes, error attributes format.");
        return std::nullopt;
    }
    auto name = IoTDataPointName(code);
    if (!name) {
        IoTLog("Error: read invalid datapoint, skip.");
        return std::nullopt;
    }
    auto it = entity->find(*name);
    // An absent attribute is no format error: it returns nothing without a log line, and the
    // caller's fallback applies.
    if (it == entity->end()) return std::nullopt;
    return *it;
}

double IoTPrepareForUpdateFloat(const std::optional<tev::Value>& value, double fallback) {
    if (!value) return fallback;
    // Narrowing to float costs precision above 16777216: 16777217 comes back as 16777216.
    if (value->is_number()) return static_cast<float>(value->get<double>());
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_string()) {
        const auto& s = value->get_ref<const std::string&>();
        if (s.empty()) return fallback;
        // strtof reads the leading decimal number and gives 0 when there is none; hex and
        // the words inf/nan are not decimal numbers here.
        const char* p = s.c_str();
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        const char* q = p;
        if (*q == '+' || *q == '-') ++q;
        if (!(std::isdigit(static_cast<unsigned char>(*q)) || *q == '.')) return 0.0;
        if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) return 0.0;
        float f = std::strtof(p, nullptr);
        // Text too large for a float, such as "1e50", makes strtof return infinity, which becomes
        // 0 here.
        return std::isfinite(f) ? f : 0.0;
    }
    return fallback;
}

std::int64_t IoTPrepareForUpdateInteger(const std::optional<tev::Value>& value, std::int64_t fallback) {
    if (!value) return fallback;
    // NaN marks "no value", which keeps it apart from a real 0. The integer fallback is then
    // returned directly and never loses digits by passing through a float.
    const double nan = std::nan("");
    double d = IoTPrepareForUpdateFloat(value, nan);
    if (std::isnan(d)) return fallback;
    // Checked before the cast, because converting a double outside the 64-bit range is undefined.
    // The cast itself cuts toward zero, so "2.9" gives 2.
    if (d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
}

std::optional<tev::Value> IoTDirectField(const tev::Value& data, const char* name) {
    if (!data.is_object()) return std::nullopt;
    auto entity = data.find("entity0");
    if (entity == data.end() || !entity->is_object()) return std::nullopt;
    auto it = entity->find(name);
    if (it == entity->end()) return std::nullopt;
    return *it;
}

std::int32_t IoTAirQualityCount(const tev::Value& data) {
    // Neither name has a code in the switch, so both are read directly; a missing one counts as 0.
    // High 1 and low 44 give 300.
    const float high = static_cast<float>(IoTPrepareForUpdateFloat(IoTDirectField(data, "Dust_Air_Quality"), 0));
    const float low = static_cast<float>(IoTPrepareForUpdateFloat(IoTDirectField(data, "Peculiar_Air_Quality"), 0));
    const float count = high * 256.0f + low;
    // As a float, 2147483647 rounds up to 2147483648, so the comparison must be >= to keep that
    // value out of the cast.
    if (!std::isfinite(count) || count >= 2147483647.0f || count <= -2147483648.0f) return 0;
    return static_cast<std::int32_t>(count);
}

std::string IoTTimingOffText(const tev::Value& data) {
    auto v = IoTDirectField(data, "Timing_Off");
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<long long>());
    if (v->is_number()) {
        double d = v->get<double>();
        // A whole double prints like an integer, so 1 and 1.0 both give "1" and match in the model
        // detection's text comparison. The bound keeps the cast within exact integers.
        if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
        return v->dump();
    }
    return {};
}

std::string IoTPercentEscape(const std::string& text, const std::string& keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and for indexing the hex table. A
    // space (0x20) becomes %20.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            keep.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
