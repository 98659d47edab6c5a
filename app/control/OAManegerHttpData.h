#pragma once
// Four outdoor-data queries: the weather icon of a city, the PM2.5 of an area, the city at a
// position and the air-quality records of one machine for one day. Each builds an address
// from the settings, runs one GET and hands the parsed answer to the caller's block, at
// most once, on the main thread. Keys travel only over HTTPS (loopback excepted).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "TevValue.h"
#include "location/location.h"

class OAManegerHttpData {
public:
    // The block gets the weather icon's image name ("weather_sunny.png", ...).
    static void requestWeatherInfo(const std::string& city, std::function<void(const std::string& icon)> block);
    static void requestAirQualifyInfo(const std::string& area, std::function<void(const tev::Value& result)> block);
    static void requestCityByCLLoacation(tev::location::Coordinate where,
                                         std::function<void(const std::optional<std::string>& city)> block);
    static void requestAirqualityInCurrentMonth(std::chrono::system_clock::time_point date,
                                                const std::optional<std::string>& machineId,
                                                std::function<void(const tev::Value& results)> block);

    static std::string parserDicForWeather(const tev::Value& answer);
    static std::optional<std::string> paserCityDic(const tev::Value& answer);
    // The icon for a weather text (absent: sunny).
    static std::string weatherIcon(const std::optional<std::string>& weather);
    // Percent-escapes what may not stand in an address (UTF-8), keeping its delimiters.
    static std::string escapeAddress(const std::string& address);
    // The where text of a day query (pretty-printed JSON).
    static std::string dayWhere(std::chrono::system_clock::time_point date, const std::optional<std::string>& machineId);
};
