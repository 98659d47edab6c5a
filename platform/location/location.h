#pragma once
// The phone's positioning, for a machine that has none: a fixed position and its place
// (from the application's settings) served through a location manager and a reverse
// geocoder shaped like the phone's. Answers arrive on the main queue, never inside the call
// that asked. Without a configured position a location request fails.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tev::location {

struct Coordinate {
    double latitude = 0;
    double longitude = 0;
};

// Fields a reverse geocoding fills; absent when the place has none.
struct Placemark {
    std::optional<std::string> country, administrativeArea, locality, subLocality, thoroughfare, subThoroughfare;
};

enum class Authorization { NotDetermined, Restricted, Denied, Always, WhenInUse };

struct FixedLocation {
    bool servicesEnabled = true;
    Authorization authorization = Authorization::Always;
    std::optional<Coordinate> coordinate;
    // Empty: the geocoder finds no place.
    std::vector<Placemark> placemarks;
};

void setFixedLocation(FixedLocation location);
FixedLocation fixedLocation();

bool locationServicesEnabled();
Authorization authorizationStatus();

class LocationManager;

class LocationManagerDelegate {
public:
    virtual ~LocationManagerDelegate() = default;
    virtual void didUpdateLocations(LocationManager&, const std::vector<Coordinate>&) {}
    virtual void didFailWithError(LocationManager&, const std::string& /*error*/) {}
};

class LocationManager : public std::enable_shared_from_this<LocationManager> {
public:
    static std::shared_ptr<LocationManager> create() { return std::shared_ptr<LocationManager>(new LocationManager); }
    void setDelegate(std::weak_ptr<LocationManagerDelegate> d) { delegate_ = std::move(d); }
    void setDesiredAccuracyBest() {}
    void setDistanceFilter(double metres) { distanceFilter_ = metres; }
    double distanceFilter() const { return distanceFilter_; }
    void requestAlwaysAuthorization() { alwaysRequested_ = true; }
    bool alwaysAuthorizationRequested() const { return alwaysRequested_; }
    // Delivers the position once (or the failure) while updating.
    void startUpdatingLocation();
    void stopUpdatingLocation() { updating_ = false; }
    bool isUpdating() const { return updating_; }

private:
    LocationManager() = default;
    std::weak_ptr<LocationManagerDelegate> delegate_;
    double distanceFilter_ = 0;
    bool alwaysRequested_ = false;
    bool updating_ = false;
};

// Reverse geocoding: the configured places, or an error text when there are none.
void reverseGeocodeLocation(Coordinate where,
                            std::function<void(const std::vector<Placemark>&, const std::optional<std::string>&)> done);

}  // namespace tev::location
