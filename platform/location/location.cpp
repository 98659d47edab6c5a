/*
 * Keeps one position setting for the whole process behind a mutex and answers position and
 * reverse-geocoding requests from it. The accessors move or copy the whole struct under the lock,
 * so a caller works on its own snapshot. Requests only queue a block; it reads the setting when it
 * runs, so a change made in between is what gets reported.
 */
#include "location/location.h"

#include <functional>
#include <mutex>

#include "dispatch/dispatch.h"

namespace tev::location {

namespace {
std::mutex& mu() {
    // Allocated once and not freed, so code still running during static destruction can use it.
    static auto* m = new std::mutex;
    return *m;
}
FixedLocation& current() {
    static auto* l = new FixedLocation;
    return *l;
}
}  // namespace

void setFixedLocation(FixedLocation location) {
    std::lock_guard<std::mutex> lk(mu());
    current() = std::move(location);
}

FixedLocation fixedLocation() {
    std::lock_guard<std::mutex> lk(mu());
    return current();
}

bool locationServicesEnabled() { return fixedLocation().servicesEnabled; }
Authorization authorizationStatus() { return fixedLocation().authorization; }

void LocationManager::startUpdatingLocation() {
    updating_ = true;
    std::weak_ptr<LocationManager> weak = shared_from_this();
    // The block holds a weak reference, so a manager released or stopped before its turn gets no
    // callback.
    dispatch::mainQueue()->async([weak] {
        auto self = weak.lock();
        if (!self || !self->updating_) return;
        auto d = self->delegate_.lock();
        if (!d) return;
        const FixedLocation l = fixedLocation();
        const bool allowed = l.servicesEnabled && l.authorization != Authorization::Denied &&
                             l.authorization != Authorization::Restricted;
        if (!allowed) {
            d->didFailWithError(*self, "location access denied");
        } else if (!l.coordinate) {
            d->didFailWithError(*self, "location unknown");
        } else {
            d->didUpdateLocations(*self, {*l.coordinate});
        }
    });
}

void reverseGeocodeLocation(Coordinate,
                            std::function<void(const std::vector<Placemark>&, const std::optional<std::string>&)> done) {
    dispatch::mainQueue()->async([done = std::move(done)] {
        auto places = fixedLocation().placemarks;
        if (places.empty()) done({}, std::string("no place known for this position"));
        else done(places, std::nullopt);
    });
}

}  // namespace tev::location
