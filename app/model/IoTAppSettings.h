#pragma once
// The application's settings, read at run time from a JSON settings file: the cloud
// application id and product key, the product and SMS secrets, the usage-statistics key,
// the maker's addresses, the customer-service number, and the cloud hosts and CA file the
// SDK is pointed at. Nothing secret is compiled in, and no value of it is logged.
#include <filesystem>
#include <optional>
#include <string>

struct IoTAppSettings {
    std::string appId;          // 32 characters
    std::string productKey;     // 32 characters, the purifier's product
    std::string productSecret;  // used only for the remote bind
    std::string smsAppSecret;   // application secret of the SMS-code request
    std::string analyticsKey;   // usage-statistics application key
    std::string webSiteURL = "https://www.tevlora.com";
    std::string shopURL = "https://shop.tevlora.com";
    std::string weatherURL;     // weather service endpoint (https, or http on loopback)
    std::string weatherKey;     // its access key ("ak"); travels only over https
    // Outdoor-data services of the helper queries and their keys.
    std::string mapServiceURL, mapServiceKey;
    std::string cloudDataServiceURL, airQualityServiceURL;
    std::string dataServiceAppId, dataServiceRestKey, defaultMachineId;
    // The machine's place (it has no positioning): a city and its coordinate.
    bool locationEnabled = true;
    std::optional<double> latitude, longitude;
    std::string country, province, city, district, street;
    // Hands the place to the location layer.
    void applyToLocation() const;
    std::string serviceTel;
    std::string crashReportMail;
    // Cloud: passed to the SDK through its environment settings unless already set there.
    std::string openAPIHost;
    int openAPITLSPort = 0;
    std::string siteHost;
    std::string pushHost;
    bool m2mTLS = false;
    std::string caFile;
    std::string probeHost;
    std::string probeURL;

    // The settings in force (defaults until load or set).
    static IoTAppSettings& shared();
    // Reads the file; a missing file gives the defaults; a file that is not a JSON object, or
    // holds a value out of its range, gives an error text (the application then refuses to
    // start rather than run on built-in defaults, public cloud hosts included).
    static std::optional<IoTAppSettings> load(const std::filesystem::path& file, std::string* error);
    // --settings PATH, else $TEV_APP_SETTINGS, else <data>/settings.json.
    static std::filesystem::path defaultPath(int argc, char** argv);
    // Exports the cloud values as the SDK's settings (an explicit environment value wins).
    void applyToSDKEnvironment() const;
};
