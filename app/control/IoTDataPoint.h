#pragma once
// The purifier's data points as the application reads and writes them through the SDK's
// older dictionary form: codes, names, the write form, the reading and value conversion,
// and the purifier model with its per-device marker in the user defaults.
#include <cstdint>
#include <optional>
#include <string>

#include "TevValue.h"

enum IoTDataPoint : std::int64_t {
    IoTDataPointStatusQuery = 0,
    IoTDataPointSwitch = 1,
    IoTDataPointSwitchPlasma = 2,
    IoTDataPointChildSecurityLock = 3,
    IoTDataPointLEDAirQuality = 4,
    IoTDataPointCountDownOnMin = 5,
    IoTDataPointCountDownOffMin = 6,
    IoTDataPointWindVelocity = 7,
    IoTDataPointAirQuality = 8,
    IoTDataPointAirSensitivity = 9,
    IoTDataPointFilterLife = 10,
    IoTDataPointWeekRepeat = 18,
};

enum IoTPurifierModel : std::int32_t {
    IoTPurifierModelUnknown = 0,
    IoTPurifierModelVX1108 = 1,
    IoTPurifierModelVX1105 = 2,
};

// Wind levels of Wind_Velocity.
enum : std::int64_t { IoTWindStrong = 0, IoTWindStandard = 1, IoTWindSleep = 2, IoTWindAuto = 3, IoTWindUnknown = -1 };

// The data-point name of a code, or nothing for a code that is no data point (0 included).
std::optional<std::string> IoTDataPointName(std::int64_t code);

// The dictionary `write` takes for a code, or nothing (logged) for an invalid code.
std::optional<tev::Value> IoTDataPointWriteForm(std::int64_t code, const std::optional<tev::Value>& value);

// The value of a data point in a report's "data" dictionary, or nothing (checks logged).
std::optional<tev::Value> IoTDataPointRead(std::int64_t code, const tev::Value& data);

// A number's value, or a text's leading decimal number (0 when it has none); the default
// for nothing, an empty text or another object. Single precision, as the device's values are.
double IoTPrepareForUpdateFloat(const std::optional<tev::Value>& value, double fallback);
std::int64_t IoTPrepareForUpdateInteger(const std::optional<tev::Value>& value, std::int64_t fallback);

// "entity0" of a report's "data" read without the checks (nothing when not a dictionary).
std::optional<tev::Value> IoTDirectField(const tev::Value& data, const char* name);
// Percent-escapes UTF-8 text: every byte but letters, digits, "-._~" and the characters
// of `keep` becomes %XX.
std::string IoTPercentEscape(const std::string& text, const std::string& keep = "");

// The indoor air-quality count of a report: Dust_Air_Quality * 256 + Peculiar_Air_Quality.
std::int32_t IoTAirQualityCount(const tev::Value& data);
// "Timing_Off" as text ("" when missing); a number compares by its decimal text.
std::string IoTTimingOffText(const tev::Value& data);
