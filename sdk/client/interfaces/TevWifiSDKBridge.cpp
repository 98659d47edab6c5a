#include "interfaces/TevWifiSDKBridge.h"

#if __has_include("interfaces/TevWifiDevice.h") && __has_include("plugins/TevDeviceCache.h")
#include "interfaces/TevWifiDevice.h"
#include "plugins/TevDeviceCache.h"
#define TEV_BRIDGE_HAS_DEVICES 1
#endif
#if __has_include("TevCommonData.h")
#include "TevCommonData.h"
#define TEV_BRIDGE_HAS_COMMON_DATA 1
#endif

TevDeviceBrief tevBridgeDeviceBrief(const std::shared_ptr<TevWifiDevice>& device) {
    TevDeviceBrief brief;
#ifdef TEV_BRIDGE_HAS_DEVICES
    if (device) {
        brief.mac = device->macAddress();
        brief.did = device->did();
        brief.productKey = device->productKey();
        brief.netStatus = static_cast<long>(device->netStatus());
    }
#else
    (void)device;
#endif
    return brief;
}

std::shared_ptr<TevWifiDevice> tevBridgeFindDevice(const std::string& mac, const std::string& did) {
#ifdef TEV_BRIDGE_HAS_DEVICES
    tev::Value key = {{"mac", mac}, {"did", did}};
    return TevDeviceCache::getDeviceFromDict(key);
#else
    (void)mac, (void)did;
    return nullptr;
#endif
}

#ifdef TEV_BRIDGE_HAS_COMMON_DATA
void tevBridgeStoreUser(const std::string& uid, const std::string& token) {
    TevCommonData::sharedInstance().setUid(uid);
    TevCommonData::sharedInstance().setToken(token);
}
std::string tevBridgeAppId() { return TevCommonData::sharedInstance().appId(); }
#else
namespace {
std::string gUid, gToken;
}
void tevBridgeStoreUser(const std::string& uid, const std::string& token) {
    gUid = uid;
    gToken = token;
}
std::string tevBridgeAppId() { return {}; }
#endif
