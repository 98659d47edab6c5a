#pragma once
// The process-wide store of device objects: one object per device (MAC and did), made from
// the daemon's device lists, updated in place, never dropped. A device a newer list no
// longer names becomes unavailable and comes back as the same object.
//
// One non-recursive mutex guards the list; events of replies and pushes are applied outside
// it, device-list entries and unavailable marks (which call back nothing) under it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TevValue.h"
#include "interfaces/TevWifiDevice.h"

using TevWifiDeviceList = std::vector<std::shared_ptr<TevWifiDevice>>;

class TevDeviceCache {
public:
    static TevDeviceCache& sharedInstance();

    // Every push 2001 and reply 1016.
    static void addDevices(const tev::Value& entries);
    // Copy of the list, unavailable devices included.
    static TevWifiDeviceList devices();
    // [{"mac", "did"}] of the subscribed devices, in list order; nothing when there are none.
    static std::optional<tev::Value> subscribedDevices();
    static TevWifiDeviceRef getDeviceFromDict(const tev::Value& key);
    static void pushEvents(const tev::Value& key, const tev::Value& event);
    static void pushDeviceEvents(const TevWifiDeviceRef& device, const tev::Value& event);
    static void pushProductEvents(const std::string& productKey, const tev::Value& event);
    // {"result": 0|1|2[, "productUI"]} for the product key, or nothing.
    static std::optional<tev::Value> getProductInfo(const std::string& productKey,
                                                    const std::optional<tev::Value>& specialProductKeys);
    static void updateUI(const std::string& productKey, const std::optional<std::string>& ui);
    static TevWifiDeviceRef getSubDeviceWithSubDid(const std::string& subDid, const std::string& did);
    static TevWifiDeviceRef addDeviceWithoutCache(const tev::Value& entry);
    static TevWifiDeviceRef addDevice(const tev::Value& entry);
    static TevWifiDeviceRef getLanDeviceFromCache(const std::string& mac);
    static bool isValidSubProductKey(const std::string& productKey);
    static void setAllDevicesToUnavailable();

    // Empties the list (tests only: the application never drops a device).
    static void resetForTests();

private:
    TevDeviceCache() = default;
    // Identity rule over `list` (the caller holds the mutex).
    static TevWifiDeviceRef find(const TevWifiDeviceList& list, const std::string& mac, const std::string& did);
    void setDevicesToUnavailable(const std::vector<TevWifiDevice*>& present);

    std::mutex mu_;
    TevWifiDeviceList list_;
};

// The cache as the message center and the channel reach it.
class TevMessageCenterForDeviceCache;
std::shared_ptr<TevMessageCenterForDeviceCache> tevRealDeviceCacheTarget();
