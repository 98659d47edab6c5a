/*
 * Reads the settings from a JSON file and passes parts of them on to the process environment and
 * the location layer. load builds a fresh object and returns it without touching the one behind
 * shared(), so the caller has to store the result there. The two apply methods export whatever
 * their own object holds at that moment and therefore belong after loading. Text of the wrong type
 * is passed over and the default stays, whereas a bad port rejects the whole file.
 */
#include "model/IoTAppSettings.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "location/location.h"
#include "store/NSUserDefaults.h"

namespace fs = std::filesystem;

IoTAppSettings& IoTAppSettings::shared() {
    // Allocated once and never deleted, so the reference stays valid even while other static
    // objects are being destroyed at exit.
    static IoTAppSettings* s = new IoTAppSettings();
    return *s;
}

namespace {

void readText(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    // A missing key or a value that is not text keeps what out already holds. An empty string in
    // the file does count, and so replaces a default address with nothing.
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace

std::optional<IoTAppSettings> IoTAppSettings::load(const fs::path& file, std::string* error) {
    IoTAppSettings s;
    std::error_code ec;
    if (!fs::exists(file, ec)) return s;
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // With exceptions turned off, a syntax error gives a discarded value, tested below together
    // with a file that could not be opened. An empty file is an error too, unlike a missing one.
    nlohmann::json j = nlohmann::json::parse(buf.str(), nullptr, false);
    if (!in || j.is_discarded() || !j.is_object()) {
        // The file's content is not echoed: it holds secrets.
        if (error) *error = "settings file is not a JSON object: " + file.string();
        return std::nullopt;
    }
    readText(j, "appId", s.appId);
    readText(j, "productKey", s.productKey);
    readText(j, "productSecret", s.productSecret);
    readText(j, "smsAppSecret", s.smsAppSecret);
    readText(j, "analyticsKey", s.analyticsKey);
    readText(j, "webSiteURL", s.webSiteURL);
    readText(j, "shopURL", s.shopURL);
    readText(j, "weatherURL", s.weatherURL);
    readText(j, "weatherKey", s.weatherKey);
    readText(j, "mapServiceURL", s.mapServiceURL);
    readText(j, "mapServiceKey", s.mapServiceKey);
    readText(j, "cloudDataServiceURL", s.cloudDataServiceURL);
    readText(j, "airQualityServiceURL", s.airQualityServiceURL);
    readText(j, "dataServiceAppId", s.dataServiceAppId);
    readText(j, "dataServiceRestKey", s.dataServiceRestKey);
    readText(j, "defaultMachineId", s.defaultMachineId);
    if (auto loc = j.find("location"); loc != j.end() && loc->is_object()) {
        // Each member of the location is optional and checked by itself, so one of the wrong type
        // does not spoil the others.
        if (auto e = loc->find("enabled"); e != loc->end() && e->is_boolean()) s.locationEnabled = e->get<bool>();
        if (auto v = loc->find("latitude"); v != loc->end() && v->is_number()) s.latitude = v->get<double>();
        if (auto v = loc->find("longitude"); v != loc->end() && v->is_number()) s.longitude = v->get<double>();
        readText(*loc, "country", s.country);
        readText(*loc, "province", s.province);
        readText(*loc, "city", s.city);
        readText(*loc, "district", s.district);
        readText(*loc, "street", s.street);
    }
    readText(j, "serviceTel", s.serviceTel);
    readText(j, "crashReportMail", s.crashReportMail);
    readText(j, "openAPIHost", s.openAPIHost);
    readText(j, "siteHost", s.siteHost);
    readText(j, "pushHost", s.pushHost);
    readText(j, "caFile", s.caFile);
    readText(j, "probeHost", s.probeHost);
    readText(j, "probeURL", s.probeURL);
    if (auto it = j.find("m2mTLS"); it != j.end() && it->is_boolean()) s.m2mTLS = it->get<bool>();
    if (auto it = j.find("openAPITLSPort"); it != j.end()) {
        // Checked before any narrowing: 4294967297 must not turn into port 1.
        bool ok = false;
        // The parser stores non-negative whole numbers as unsigned and negative ones as signed, so
        // -1 reaches the second branch and fails there. A value such as 443.0 is a floating-point
        // number, matches neither branch and is refused too.
        if (it->is_number_unsigned()) {
            const auto p = it->get<std::uint64_t>();
            ok = p >= 1 && p <= 65535;
        } else if (it->is_number_integer()) {
            const auto p = it->get<std::int64_t>();
            ok = p >= 1 && p <= 65535;
        }
        if (!ok) {
            if (error) *error = "settings file " + file.string() + ": openAPITLSPort must be a whole number from 1 to 65535";
            return std::nullopt;
        }
        // Already known to lie within 1 to 65535, so the narrowing loses nothing.
        s.openAPITLSPort = static_cast<int>(it->get<std::int64_t>());
    }
    return s;
}

fs::path IoTAppSettings::defaultPath(int argc, char** argv) {
    // The bound guarantees a value after the option: a trailing --settings is ignored and the
    // environment is tried next. If the option is repeated, the first one wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--settings") return argv[i + 1];
    if (const char* env = std::getenv("TEV_APP_SETTINGS"); env && *env) return env;
    return tev::store::dataDirectory() / "settings.json";
}

void IoTAppSettings::applyToSDKEnvironment() const {
    auto put = [](const char* name, const std::string& value) {
        // The last argument 0 tells setenv to keep a variable that already exists. Empty settings
        // are skipped, so they do not create blank variables. Variables must be in place before
        // the SDK reads them.
        if (!value.empty()) ::setenv(name, value.c_str(), 0);
    };
    // The client's log upload and the daemon's cloud calls read the host under two names.
    put("TEV_OPENAPI_HOST", openAPIHost);
    put("TEV_OPENAPI_DOMAIN", openAPIHost);
    put("TEV_SITE_DOMAIN", siteHost);
    put("TEV_PUSH_DOMAIN", pushHost);
    put("TEV_CA_FILE", caFile);
    put("TEV_PROBE_HOST", probeHost);
    put("TEV_PROBE_URL", probeURL);
    // Exported only when switched on; false leaves the variable as it was and does not turn the
    // feature off. Port 0 likewise means that none was configured.
    if (m2mTLS) put("TEV_M2M_TLS", "1");
    if (openAPITLSPort > 0) put("TEV_OPENAPI_TLS_PORT", std::to_string(openAPITLSPort));
}

void IoTAppSettings::applyToLocation() const {
    tev::location::FixedLocation l;
    l.servicesEnabled = locationEnabled;
    // A city without a coordinate still has a place: the geocoder answers for any position.
    if (latitude && longitude) l.coordinate = tev::location::Coordinate{*latitude, *longitude};
    else if (!city.empty() || !province.empty()) l.coordinate = tev::location::Coordinate{};
    // A country, district or street alone is not enough for a placemark. Once there is one, its
    // blank parts become nullopt, so readers can tell a missing part from a text.
    if (!city.empty() || !province.empty()) {
        tev::location::Placemark p;
        auto opt = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
        p.country = opt(country);
        p.administrativeArea = opt(province);
        p.locality = opt(city);
        p.subLocality = opt(district);
        p.thoroughfare = opt(street);
        l.placemarks.push_back(p);
    }
    tev::location::setFixedLocation(std::move(l));
}
