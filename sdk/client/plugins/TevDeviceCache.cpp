/*
 * Turns device lists and events into calls on shared device objects, and answers lookups over the
 * one list they live in. An entry is matched to an object by find, then either updates that object
 * through applyEvents or makes a new one through TevWifiDevice::initWithDict. Several methods take
 * what they need under the mutex, release it and then work on their copies, which the shared
 * pointers keep alive. The second half wraps these static methods in a replaceable target object,
 * so that callers reach the cache through an interface.
 */
#include "plugins/TevDeviceCache.h"

#include <algorithm>

#include "communication/TevMessageTargets.h"
#include "interfaces/TevWifiCentralControlDevice.h"

namespace {

// A partial event: it goes through applyEvents like any other and carries nothing but the net
// status.
const tev::Value kUnavailable = {{"netStatus", "unavailable"}};

// A missing, null or non-string field reads as the empty string, which find then takes as not
// known.
std::string keyText(const tev::Value& key, const char* name) { return tevGetStringFromDict(key, name); }

// The device as a gateway that is not unavailable, or nothing.
std::shared_ptr<TevWifiCentralControlDevice> liveGateway(const TevWifiDeviceRef& d) {
    // Both tests come before the cast, so a device of another type or an unavailable one gives
    // nullptr. The cast gives nullptr as well when the object is not of the gateway class in spite
    // of its product type.
    if (d->productType() != TevDeviceCenterControl || d->netStatus() == TevDeviceUnavailable) return nullptr;
    return std::dynamic_pointer_cast<TevWifiCentralControlDevice>(d);
}

// {"result": 0|1|2[, "productUI"]} for what a device knows of its product file.
tev::Value productDecision(const TevWifiDevice& d) {
    // No file path gives 1, a path without a UI gives 2, and both together give 0 with the UI
    // attached. The path is asked first, so a UI without a path still counts as 1.
    auto path = d.productFilePath();
    if (!path) return tev::Value{{"result", 1}};
    auto ui = d.productUI();
    if (!ui) return tev::Value{{"result", 2}};
    return tev::Value{{"result", 0}, {"productUI", *ui}};
}

}  // namespace

TevDeviceCache& TevDeviceCache::sharedInstance() {
    // The language runs this initializer once even when several threads make the first call. The
    // object sits behind a plain pointer, so no static destructor runs for it at exit.
    static TevDeviceCache* instance = [] {
        auto* c = new (std::nothrow) TevDeviceCache();
        if (c == nullptr) TEV_CLIENT_LOG_ERROR("Could not alloc device cache.");
        return c;
    }();
    return *instance;
}

// The first match in list order wins. With a MAC, the device must have the same MAC and either the
// same did or none yet: key A/1 finds A/1 or A/"", but not A/2. Key A/"" does not find A/1.
// Without a MAC, a non-empty did is enough by itself.
TevWifiDeviceRef TevDeviceCache::find(const TevWifiDeviceList& list, const std::string& mac, const std::string& did) {
    for (const auto& d : list) {
        std::string dDid = d->did();
        if (mac.empty() && !did.empty() && dDid == did) return d;
        std::string dMac = d->macAddress();
        if (dDid == did && dMac == mac) return d;
        // A device first listed without a did is the same device once its did is known, so the
        // entry updates it instead of making a second object.
        if (dMac == mac && dDid.empty()) return d;
    }
    return nullptr;
}

// Compares object addresses, not MAC and did, and expects the caller to hold the mutex. The raw
// pointers are good only while the list owns the objects.
void TevDeviceCache::setDevicesToUnavailable(const std::vector<TevWifiDevice*>& present) {
    for (const auto& d : list_) {
        if (std::find(present.begin(), present.end(), d.get()) == present.end()) d->applyEvents(kUnavailable);
    }
}

// Takes the entries as the full picture of what is present. With A and B in the list and entries
// for B and C, B is updated, C is made and appended, and A is marked unavailable. Anything but an
// array counts as an empty list, which marks every device unavailable.
void TevDeviceCache::addDevices(const tev::Value& entries) {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    std::vector<TevWifiDevice*> present;
    TevWifiDeviceList added;
    if (entries.is_array()) {
        for (const auto& entry : entries) {
            std::string mac = keyText(entry, "mac"), did = keyText(entry, "did");
            auto device = find(c.list_, mac, did);
            // A device named twice in one list is made once; the second entry updates it.
            if (!device) device = find(added, mac, did);
            if (device) {
                device->applyEvents(entry);
            } else {
                device = TevWifiDevice::initWithDict(entry);
                // An entry no device can be made from is skipped, and the rest of the list still
                // counts.
                if (!device) continue;
                added.push_back(device);
            }
            present.push_back(device.get());
        }
    }
    // New devices join the list before the marking, which then owns every address in present.
    c.list_.insert(c.list_.end(), added.begin(), added.end());
    c.setDevicesToUnavailable(present);
}

// The vector is a copy but the device objects are shared, so a caller can walk it without the
// mutex and still sees later changes to each device.
TevWifiDeviceList TevDeviceCache::devices() {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    return c.list_;
}

std::optional<tev::Value> TevDeviceCache::subscribedDevices() {
    tev::Value out = tev::Value::array();
    // Walks the copy from devices(), so no device is asked anything while the mutex is held.
    for (const auto& d : devices()) {
        if (d->isSubscribed()) out.push_back(tev::Value{{"mac", d->macAddress()}, {"did", d->did()}});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

TevWifiDeviceRef TevDeviceCache::getDeviceFromDict(const tev::Value& key) {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    return find(c.list_, keyText(key, "mac"), keyText(key, "did"));
}

void TevDeviceCache::pushEvents(const tev::Value& key, const tev::Value& event) {
    // The lookup has released the mutex by the time the event is applied, so a callback from the
    // device can ask the cache again without deadlock.
    if (auto d = getDeviceFromDict(key)) d->applyEvents(event);
}

void TevDeviceCache::pushDeviceEvents(const TevWifiDeviceRef& device, const tev::Value& event) {
    if (device) device->applyEvents(event);
}

// The product key is the sole test: unavailable devices get the event too, while the sub-devices
// of a gateway are not searched here.
void TevDeviceCache::pushProductEvents(const std::string& productKey, const tev::Value& event) {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    for (const auto& d : c.list_) {
        if (d->productKey() == productKey) d->applyEvents(event);
    }
}

// Works in two passes: the candidates are picked under the mutex, then asked about their product
// files after it is released. Nothing comes back when neither a candidate nor a sub-device of a
// live gateway has the product key.
std::optional<tev::Value> TevDeviceCache::getProductInfo(const std::string& productKey,
                                                         const std::optional<tev::Value>& filter) {
    TevWifiDeviceList candidates;
    {
        auto& c = sharedInstance();
        std::lock_guard<std::mutex> lk(c.mu_);
        // A missing, empty or non-array filter lets every available device through.
        bool filtered = filter && filter->is_array() && !filter->empty();
        for (const auto& d : c.list_) {
            if (d->netStatus() == TevDeviceUnavailable) continue;
            // The filter looks at the device's own key, so a gateway whose key is not in it drops
            // out together with its sub-devices.
            if (filtered && std::find(filter->begin(), filter->end(), tev::Value(d->productKey())) == filter->end()) {
                continue;
            }
            candidates.push_back(d);
        }
    }
    // A device of the product decides and ends the walk; a gateway decides for its first
    // sub-device of the product, and a later device may decide again.
    std::optional<tev::Value> decision;
    for (const auto& d : candidates) {
        if (d->productKey() == productKey) return productDecision(*d);
        auto gateway = liveGateway(d);
        if (!gateway) continue;
        for (const auto& sub : gateway->subDeviceList()) {
            if (sub->subProductKey() != productKey) continue;
            // If one gateway's sub-device gives 1 and a later gateway's gives 0, the answer is 0.
            // A later device whose own key matches overrides both.
            decision = productDecision(*sub);
            break;
        }
    }
    return decision;
}

void TevDeviceCache::updateUI(const std::string& productKey, const std::optional<std::string>& ui) {
    // Nothing to set leaves the devices as they are, but an empty string is a value and is passed
    // on.
    if (!ui) return;
    TevWifiDeviceList hits;
    {
        auto& c = sharedInstance();
        std::lock_guard<std::mutex> lk(c.mu_);
        for (const auto& d : c.list_) {
            if (d->productKey() == productKey) hits.push_back(d);
        }
    }
    // Applied after the mutex is released, since a device may call back into the cache.
    for (const auto& d : hits) d->applyEvents(tev::Value{{"productUI", *ui}});
}

// did names the gateway and subDid the device behind it. The result is nullptr when no live
// gateway has that did or when the gateway does not list the sub-device.
TevWifiDeviceRef TevDeviceCache::getSubDeviceWithSubDid(const std::string& subDid, const std::string& did) {
    std::shared_ptr<TevWifiCentralControlDevice> gateway;
    {
        auto& c = sharedInstance();
        std::lock_guard<std::mutex> lk(c.mu_);
        for (const auto& d : c.list_) {
            // A device with the right did that is no live gateway does not end the search.
            if (d->did() != did) continue;
            gateway = liveGateway(d);
            if (gateway) break;
        }
    }
    if (!gateway) return nullptr;
    for (const auto& sub : gateway->subDeviceList()) {
        if (sub->subDid() == subDid) return sub;
    }
    return nullptr;
}

// Does not look in the list, so the result can be a second object for a device the cache already
// holds. Later lists do not update it.
TevWifiDeviceRef TevDeviceCache::addDeviceWithoutCache(const tev::Value& entry) {
    return TevWifiDevice::initWithDict(entry);
}

// Search and append share one lock, so two threads adding the same device end up with one object.
// Unlike addDevices, this leaves the other devices' status alone.
TevWifiDeviceRef TevDeviceCache::addDevice(const tev::Value& entry) {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    auto device = find(c.list_, keyText(entry, "mac"), keyText(entry, "did"));
    if (device) {
        device->applyEvents(entry);
        return device;
    }
    device = TevWifiDevice::initWithDict(entry);
    if (device) c.list_.push_back(device);
    return device;
}

TevWifiDeviceRef TevDeviceCache::getLanDeviceFromCache(const std::string& mac) {
    // Without this an empty MAC would match a LAN device whose own MAC is still empty.
    if (mac.empty()) return nullptr;
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    for (const auto& d : c.list_) {
        if (d->macAddress() == mac && d->isLAN()) return d;
    }
    return nullptr;
}

// Asks the live gateways alone, so a key can stop being valid when its gateway becomes
// unavailable.
bool TevDeviceCache::isValidSubProductKey(const std::string& productKey) {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    for (const auto& d : c.list_) {
        auto gateway = liveGateway(d);
        if (!gateway) continue;
        for (const auto& sub : gateway->subDeviceList()) {
            if (sub->subProductKey() == productKey) return true;
        }
    }
    return false;
}

// The objects stay in the list, and a later entry for the same device updates the same object.
void TevDeviceCache::setAllDevicesToUnavailable() {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    for (const auto& d : c.list_) d->applyEvents(kUnavailable);
}

void TevDeviceCache::resetForTests() {
    auto& c = sharedInstance();
    std::lock_guard<std::mutex> lk(c.mu_);
    c.list_.clear();
}

// ---- the message center's view of the cache ----

namespace {

// Holds no state of its own and forwards to the static methods; the three device queries at the
// end also accept a null device.
class RealCacheTarget final : public TevMessageCenterForDeviceCache {
public:
    void addDevices(const tev::Value& devices) override { TevDeviceCache::addDevices(devices); }
    TevWifiDeviceList devices() override { return TevDeviceCache::devices(); }
    void updateUI(const std::string& productKey, const std::string& ui) override {
        TevDeviceCache::updateUI(productKey, ui);
    }
    void pushEvents(const tev::Value& key, const tev::Value& event) override { TevDeviceCache::pushEvents(key, event); }
    void pushProductEvents(const std::string& productKey, const tev::Value& event) override {
        TevDeviceCache::pushProductEvents(productKey, event);
    }
    void pushDeviceEvents(const std::shared_ptr<TevWifiDevice>& device, const tev::Value& event) override {
        TevDeviceCache::pushDeviceEvents(device, event);
    }
    std::shared_ptr<TevWifiDevice> getDeviceFromDict(const tev::Value& key) override {
        return TevDeviceCache::getDeviceFromDict(key);
    }
    std::shared_ptr<TevWifiDevice> addDeviceWithoutCache(const tev::Value& message) override {
        return TevDeviceCache::addDeviceWithoutCache(message);
    }
    std::optional<tev::Value> subscribedDevices() override { return TevDeviceCache::subscribedDevices(); }
    // A null device answers 3 instead of being dereferenced.
    long deviceNetStatus(const std::shared_ptr<TevWifiDevice>& d) override { return d ? long(d->netStatus()) : 3; }
    std::string deviceIpAddress(const std::shared_ptr<TevWifiDevice>& d) override {
        return d ? d->ipAddress() : std::string();
    }
    bool deviceIsLAN(const std::shared_ptr<TevWifiDevice>& d) override { return d && d->isLAN(); }
};

// Never destroyed: a message still being handled on a worker thread may ask for the target
// while the process exits and runs its static destructors.
struct TargetSlot {
    std::mutex mutex;
    std::shared_ptr<TevMessageCenterForDeviceCache> target;
};
TargetSlot& targetSlot() {
    static auto* s = new TargetSlot;
    return *s;
}

}  // namespace

// Every call gives the same object, and the pointer itself is never freed, so it stays usable
// during process exit.
std::shared_ptr<TevMessageCenterForDeviceCache> tevRealDeviceCacheTarget() {
    static auto* real = new std::shared_ptr<TevMessageCenterForDeviceCache>(std::make_shared<RealCacheTarget>());
    return *real;
}

std::shared_ptr<TevMessageCenterForDeviceCache> tevDeviceCacheTarget() {
    TargetSlot& s = targetSlot();
    std::lock_guard<std::mutex> lk(s.mutex);
    // Filled on first use, and again after the slot was set to null, so setting null brings back
    // the real cache.
    if (!s.target) s.target = tevRealDeviceCacheTarget();
    return s.target;
}

// A caller that already fetched the old target keeps it alive through its own shared pointer and
// finishes on it.
void tevSetDeviceCacheTarget(std::shared_ptr<TevMessageCenterForDeviceCache> cache) {
    TargetSlot& s = targetSlot();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.target = std::move(cache);
}
