/*
 * Answers one-shot requests for a position, a city or an address through one shared object. A
 * getter stores its block in a member and starts a location manager; the next non-empty update
 * starts a reverse lookup, serves the position block and stops the updates. The lookup's answer
 * then serves the city and address blocks. There is one slot per kind of block, so a second
 * request of the same kind replaces a block that is still waiting.
 */
#include "control/LocationHelper.h"

#include "store/NSUserDefaults.h"

using tev::store::NSUserDefaults;

std::shared_ptr<LocationHelper> LocationHelper::shareLocation() {
    // The pointer is not deleted, so the helper outlives static destruction at exit. A shared_ptr
    // has to own it, or weak_from_this() would give an empty pointer.
    static auto* helper = new std::shared_ptr<LocationHelper>(std::make_shared<LocationHelper>());
    return *helper;
}

LocationHelper::LocationHelper() {
    auto& d = NSUserDefaults::standardUserDefaults();
    longitude = static_cast<float>(d.doubleForKey("GeoLastLongitude"));
    latitude = static_cast<float>(d.doubleForKey("GeoLastLatitude"));
    lastCoordinate = {latitude, longitude};
    lastCity = d.stringForKey("GeoLastCity");
    lastAddress = d.stringForKey("GeoLastAddress");
}

void LocationHelper::getLocationCoordinate(CoordinateBlock block) {
    locationBlock = std::move(block);
    startLocation();
}

void LocationHelper::getLocationCoordinate(CoordinateBlock block, TextBlock address) {
    locationBlock = std::move(block);
    addressBlock = std::move(address);
    startLocation();
}

void LocationHelper::getAddress(TextBlock block) {
    addressBlock = std::move(block);
    startLocation();
}

void LocationHelper::getCity(TextBlock block) {
    cityBlock = std::move(block);
    startLocation();
}

void LocationHelper::startLocation() {
    const auto auth = tev::location::authorizationStatus();
    // With location off or denied no manager is made, and the stored block waits for a later
    // start.
    if (!tev::location::locationServicesEnabled() || auth == tev::location::Authorization::Denied) return;
    manager_ = tev::location::LocationManager::create();
    manager_->setDelegate(weak_from_this());
    manager_->setDesiredAccuracyBest();
    manager_->requestAlwaysAuthorization();
    manager_->setDistanceFilter(100);
    manager_->startUpdatingLocation();
}

void LocationHelper::stopLocation() {
    if (manager_) manager_->stopUpdatingLocation();
    manager_.reset();
}

void LocationHelper::didUpdateLocations(tev::location::LocationManager& manager,
                                        const std::vector<tev::location::Coordinate>& locations) {
    if (locations.empty()) return;
    const auto where = locations.back();
    std::weak_ptr<LocationHelper> weak = weak_from_this();
    tev::location::reverseGeocodeLocation(where, [weak](const std::vector<tev::location::Placemark>& places,
                                                        const std::optional<std::string>&) {
        if (auto self = weak.lock()) self->geocoded(places);
    });
    lastCoordinate = where;
    if (locationBlock) {
        // Moved out and cleared before the call, so a block that asks again can store its
        // successor without having it wiped here.
        auto block = std::move(locationBlock);
        locationBlock = nullptr;
        block(where);
    }
    auto& d = NSUserDefaults::standardUserDefaults();
    d.setDouble("GeoLastLatitude", where.latitude);
    d.setDouble("GeoLastLongitude", where.longitude);
    d.synchronize();
    manager.stopUpdatingLocation();
}

void LocationHelper::geocoded(const std::vector<tev::location::Placemark>& places) {
    auto& d = NSUserDefaults::standardUserDefaults();
    // Without a place the earlier city and address stay, and the waiting blocks below get those.
    if (!places.empty()) {
        const auto& p = places.front();
        auto f = [](const std::optional<std::string>& v) { return v.value_or(""); };
        lastCity = f(p.locality);
        d.setString("GeoLastCity", *lastCity);
        // Missing parts stay as empty fields, so the five commas are always there: with only a
        // country and a locality the text is "中国,,上海市,,,".
        lastAddress = f(p.country) + "," + f(p.administrativeArea) + "," + f(p.locality) + "," + f(p.subLocality) +
                      "," + f(p.thoroughfare) + "," + f(p.subThoroughfare);
        d.setString("GeoLastAddress", *lastAddress);
        d.synchronize();
    }
    if (cityBlock) {
        auto block = std::move(cityBlock);
        cityBlock = nullptr;
        block(lastCity);
    }
    if (addressBlock) {
        auto block = std::move(addressBlock);
        addressBlock = nullptr;
        block(lastAddress);
    }
}
