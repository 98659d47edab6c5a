/*
 * Queries a map service and a data service and reduces their JSON to what the caller needs: an
 * icon name, a city name or a raw result value. Each request joins its address from the settings,
 * escapes it as a whole and parses the body without exceptions, so a malformed answer turns into a
 * null or absent value. The two map queries call their block on a failed request too, with the
 * sunny icon or no city. The two data service queries then only log the error.
 */
#include "control/OAManegerHttpData.h"

#include <cctype>
#include <ctime>

#include "control/IoTDataPoint.h"
#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "net/qt/HTTPClient.h"

using tev::net::HTTPClient;

namespace {

// Used by the two data service queries; the map queries send their key in the address instead.
tev::net::HTTPRequestOptions dataServiceHeaders() {
    tev::net::HTTPRequestOptions o;
    const auto& s = IoTAppSettings::shared();
    o.headers["X-ZRN-Application-Id"] = s.dataServiceAppId;
    o.headers["X-ZRN-REST-API-Key"] = s.dataServiceRestKey;
    return o;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

std::string OAManegerHttpData::escapeAddress(const std::string& address) {
    // The percent sign is among the kept characters, so a sequence that is already escaped is not
    // escaped twice.
    return IoTPercentEscape(address, ":/?#[]@!$&'()*+,;=%");
}

std::string OAManegerHttpData::weatherIcon(const std::optional<std::string>& weather) {
    if (!weather || *weather == "晴") return "weather_sunny.png";
    const std::string& w = *weather;
    if (w == "多云") return "weather_cloudy.png";
    if (w == "阴") return "weather_partly.png";
    // Rain is tested before snow because "雨夹雪" contains both characters and has its own icon here.
    // Inside, the later exact matches override the earlier choice: "中雨" stays at heavy rain, "阵雨"
    // moves on from heavy rain to shower, and "小雨" keeps the first value.
    if (contains(w, "雨")) {
        std::string icon = "weather_rain.png";
        if (w != "小雨") icon = "weather_heavy_rain.png";
        if (w == "阵雨") icon = "weather_shower.png";
        if (w == "冰雨") icon = "weather_sleet.png";
        if (w == "雷阵雨") icon = "weather_thundershowers.png";
        if (w == "雷阵雨伴有冰雹") icon = "weather_sleet_rain.png";
        if (w == "雨夹雪") icon = "weather_rain_snow.png";
        return icon;
    }
    // Snow other than "小雪" counts as heavy, so "中雪" gives the heavy snow icon.
    if (contains(w, "雪")) return w == "小雪" ? "weather_snow.png" : "weather_heavy_snow.png";
    if (w == "雾") return "weather_fog.png";
    return "weather_dust.png";
}

// Reads results[0].weather_data[0].weather, checking the type at every step. If a step is missing
// the text stays absent, which weatherIcon answers with the sunny icon.
std::string OAManegerHttpData::parserDicForWeather(const tev::Value& answer) {
    std::optional<std::string> weather;
    if (answer.is_object()) {
        auto r = answer.find("results");
        if (r != answer.end() && r->is_array() && !r->empty() && (*r)[0].is_object()) {
            auto wd = (*r)[0].find("weather_data");
            if (wd != (*r)[0].end() && wd->is_array() && !wd->empty() && (*wd)[0].is_object()) {
                auto w = (*wd)[0].find("weather");
                if (w != (*wd)[0].end() && w->is_string()) weather = w->get<std::string>();
            }
        }
    }
    return weatherIcon(weather);
}

std::optional<std::string> OAManegerHttpData::paserCityDic(const tev::Value& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto r = answer.find("result");
    if (r == answer.end() || !r->is_object()) return std::nullopt;
    auto a = r->find("addressComponent");
    if (a == r->end() || !a->is_object()) return std::nullopt;
    auto c = a->find("city");
    if (c == a->end() || !c->is_string()) return std::nullopt;
    std::string city = c->get<std::string>();
    // Cuts at the first "市" and drops what follows: "上海市" becomes "上海", while a name without it
    // stays whole.
    if (auto at = city.find("市"); at != std::string::npos) city.resize(at);
    return city;
}

void OAManegerHttpData::requestWeatherInfo(const std::string& city, std::function<void(const std::string&)> block) {
    const auto& s = IoTAppSettings::shared();
    const std::string url =
        escapeAddress(s.mapServiceURL + "/telematics/v3/weather?location=" + city + "&output=json&ak=" + s.mapServiceKey);
    HTTPClient::GETRaw(
        url, {},
        [block](int, const std::string&, const std::string& body) {
            // A body that is not JSON comes back as discarded and is replaced by null, so the
            // parser takes its path for a missing text.
            auto j = tev::Value::parse(body, nullptr, false);
            if (block) block(parserDicForWeather(j.is_discarded() ? tev::Value() : j));
        },
        [block](const std::string&) {
            if (block) block(weatherIcon(std::nullopt));
        });
}

void OAManegerHttpData::requestAirQualifyInfo(const std::string& area, std::function<void(const tev::Value&)> block) {
    const std::string url = escapeAddress(IoTAppSettings::shared().cloudDataServiceURL + "/1/pm25?area=" + area);
    HTTPClient::GETRaw(
        url, dataServiceHeaders(),
        [block](int, const std::string&, const std::string& body) {
            auto j = tev::Value::parse(body, nullptr, false);
            // Stays null when the body is not JSON or has no "result"; the block is called all the
            // same.
            tev::Value result;
            if (!j.is_discarded() && j.is_object() && j.contains("result")) result = j["result"];
            if (block) block(result);
        },
        [](const std::string& error) { IoTLog("error = " + error); });
}

void OAManegerHttpData::requestCityByCLLoacation(tev::location::Coordinate where,
                                                 std::function<void(const std::optional<std::string>&)> block) {
    const auto& s = IoTAppSettings::shared();
    // Latitude goes before longitude, and %f writes six decimals: 31.2304 becomes "31.230400".
    const std::string url = escapeAddress(
        s.mapServiceURL +
        IoTFormat("/geocoder/v2/?ak=%s&callback=renderReverse&location=%f,%f&output=json&pois=1",
                  s.mapServiceKey.c_str(), where.latitude, where.longitude));
    HTTPClient::GETRaw(
        url, {},
        [block](int, const std::string&, const std::string& body) {
            // The answer is a script call around the JSON, such as
            // renderReverse&&renderReverse({"status":0}). Dropping the last character removes the
            // closing parenthesis, and the text after the prefix is the bare object. The body must
            // therefore end exactly with that parenthesis. Without the prefix the city stays
            // absent.
            static const std::string prefix = "renderReverse&&renderReverse(";
            std::optional<std::string> city;
            std::string text = body;
            if (!text.empty()) text.pop_back();
            if (auto at = text.find(prefix); at != std::string::npos) {
                auto j = tev::Value::parse(text.substr(at + prefix.size()), nullptr, false);
                if (j.is_discarded()) IoTLog("parserError_all = answer is not JSON");
                else city = paserCityDic(j);
            }
            if (block) block(city);
        },
        [block](const std::string&) {
            if (block) block(std::nullopt);
        });
}

// With a machine id the day is taken in the device's local time zone: at UTC+8, 17:00 UTC on 1
// March already gives 2 March. Without an id the date argument is not used, and a fixed day goes
// with the default machine id.
std::string OAManegerHttpData::dayWhere(std::chrono::system_clock::time_point date,
                                        const std::optional<std::string>& machineId) {
    std::string day, did;
    if (machineId) {
        const std::time_t t = std::chrono::system_clock::to_time_t(date);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        day = buf;
        did = *machineId;
    } else {
        day = "2014-09-10";
        did = IoTAppSettings::shared().defaultMachineId;
    }
    // The day is matched as a pattern inside the stored date text, so records from any time of
    // that day fit. The line breaks and spaces of the printed JSON are harmless because the caller
    // escapes the address.
    tev::Value where = {{"date", {{"$regex", day}}}, {"did", did}};
    return where.dump(2);
}

// Asks for one day, the one dayWhere picks, and for one page of at most 24 records. The block gets
// null if the answer has no "results".
void OAManegerHttpData::requestAirqualityInCurrentMonth(std::chrono::system_clock::time_point date,
                                                        const std::optional<std::string>& machineId,
                                                        std::function<void(const tev::Value&)> block) {
    const std::string url = escapeAddress(IoTAppSettings::shared().airQualityServiceURL +
                                          "/1/classes/air_quality?&where=" + dayWhere(date, machineId) +
                                          "&limit=24&skip=0");
    HTTPClient::GETRaw(
        url, dataServiceHeaders(),
        [block](int, const std::string&, const std::string& body) {
            auto j = tev::Value::parse(body, nullptr, false);
            tev::Value results;
            if (j.is_discarded()) IoTLog("parserError_all = answer is not JSON");
            else if (j.is_object() && j.contains("results")) results = j["results"];
            if (block) block(results);
        },
        [](const std::string& error) { IoTLog("error = " + error); });
}
