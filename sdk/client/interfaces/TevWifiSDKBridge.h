#pragma once
// What the facade's result delivery needs from the device objects, the device cache and the
// shared settings, in one place. The device classes arrive in their own library files;
// until a build has them no device object can exist, so the neutral answers below are exact.
#include <memory>
#include <string>

#include "TevValue.h"

class TevWifiDevice;

struct TevDeviceBrief {
    std::string mac, did, productKey;
    long netStatus = 0;
};

TevDeviceBrief tevBridgeDeviceBrief(const std::shared_ptr<TevWifiDevice>& device);
std::shared_ptr<TevWifiDevice> tevBridgeFindDevice(const std::string& mac, const std::string& did);
// Remembers a successful sign-in's uid and token in the shared settings.
void tevBridgeStoreUser(const std::string& uid, const std::string& token);
std::string tevBridgeAppId();
