#pragma once
// Finds the machine's position once, turns it into a city and an address text, hands them
// to the blocks the caller gave, and remembers the last position, city and address in the
// user defaults ("GeoLastLatitude", "GeoLastLongitude", "GeoLastCity", "GeoLastAddress").
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "location/location.h"

class LocationHelper : public tev::location::LocationManagerDelegate, public std::enable_shared_from_this<LocationHelper> {
public:
    using CoordinateBlock = std::function<void(tev::location::Coordinate)>;
    using TextBlock = std::function<void(const std::optional<std::string>&)>;

    static std::shared_ptr<LocationHelper> shareLocation();

    void getLocationCoordinate(CoordinateBlock block);
    void getLocationCoordinate(CoordinateBlock block, TextBlock address);
    void getAddress(TextBlock block);
    void getCity(TextBlock block);
    void startLocation();
    void stopLocation();

    void didUpdateLocations(tev::location::LocationManager&, const std::vector<tev::location::Coordinate>&) override;
    void didFailWithError(tev::location::LocationManager&, const std::string&) override { stopLocation(); }

    tev::location::Coordinate lastCoordinate;
    float latitude = 0, longitude = 0;
    std::optional<std::string> lastCity, lastAddress;
    CoordinateBlock locationBlock;
    TextBlock cityBlock, addressBlock;
    bool isLocating() const { return manager_ != nullptr; }

    LocationHelper();  // reads the saved values; use shareLocation()

private:
    void geocoded(const std::vector<tev::location::Placemark>& places);
    std::shared_ptr<tev::location::LocationManager> manager_;
};
