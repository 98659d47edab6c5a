#pragma once
// A device behind a gateway, without Wi-Fi of its own. It lives only in its gateway's list;
// its requests go out under the gateway's MAC and did with "subdid" added, and every report
// the gateway receives for its id reaches this object's own delegate.
#include <memory>
#include <mutex>
#include <string>

#include "interfaces/TevWifiDevice.h"

class TevWifiSubDevice;
using TevWifiSubDeviceRef = std::shared_ptr<TevWifiSubDevice>;

class TevWifiSubDevice : public TevWifiDevice {
public:
    // From a sub-device entry {"subdid", "subProductKey", "subProductName", "netStatus"} to
    // which the gateway added its "mac" and "did"; nothing without "mac".
    static TevWifiSubDeviceRef initWithDict(const tev::Value& entry);

    std::string description() const override;
    // "subProductKey" and "subProductName" (each kept when absent), then the device event.
    void applyEvents(const tev::Value& event) override;

    std::string subDid() const;
    std::string subProductKey() const;
    std::string subProductName() const;

    void mergeMessageWithSubDevice(tev::Value& message) const override;
    bool isSubDevice() const override { return true; }

protected:
    TevWifiSubDevice() = default;
    const char* className() const override { return "TevWifiSubDevice"; }

private:
    mutable std::mutex mu_;
    std::string subDid_, subProductKey_, subProductName_;
};
