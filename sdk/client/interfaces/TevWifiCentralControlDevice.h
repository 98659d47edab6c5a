#pragma once
// A gateway: a Wi-Fi device that fronts sub-devices. It keeps their objects in a list that
// each sub-device list push (2002) replaces as a whole, asks the daemon for the list, puts
// the gateway into its mode for adding sub-devices, deletes one, and hands every device
// event that names one of its sub-devices to that sub-device.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSubDevice.h"

class TevWifiCentralControlDevice;
using TevWifiCentralControlDeviceRef = std::shared_ptr<TevWifiCentralControlDevice>;
using TevWifiSubDeviceList = std::vector<TevWifiSubDeviceRef>;

// Both optional; called from one main-queue block, the newer form first.
class TevWifiCentralControlDeviceDelegate : public TevWifiDeviceDelegate {
public:
    virtual void didDiscovered(const TevWifiCentralControlDeviceRef& device, const TevError& error,
                               const TevWifiSubDeviceList& subDeviceList) {
        (void)device, (void)error, (void)subDeviceList;
    }
    virtual void legacyDidDiscovered(const TevWifiCentralControlDeviceRef& device,
                                     const TevWifiSubDeviceList& subDeviceList, int result) {
        (void)device, (void)subDeviceList, (void)result;
    }
};

class TevWifiCentralControlDevice : public TevWifiDevice {
public:
    void applyEvents(const tev::Value& event) override;

    // A copy: the list itself is only ever replaced whole.
    TevWifiSubDeviceList subDeviceList() const;

    // The base's delegate slot, seen as a gateway delegate (nothing when it is not one).
    std::shared_ptr<TevWifiCentralControlDeviceDelegate> delegate() const;
    using TevWifiDevice::setDelegate;

    void getSubDevices();
    void addSubDevice();
    void deleteSubDevice(const std::optional<std::string>& subDid);

    void onDidGetSubDevices(long result);

protected:
    friend class TevWifiDevice;  // makes gateways for "centralControl" entries
    TevWifiCentralControlDevice() = default;
    const char* className() const override { return "TevWifiCentralControlDevice"; }

private:
    TevWifiSubDeviceRef findSubDevice(const std::string& subDid) const;
    bool wasDropped(const std::string& subDid) const;
    void updateSubDevices(const tev::Value& entries);
    void sendGatewayRequest(long cmd, const std::optional<std::string>& subDid);

    mutable std::mutex listMu_;
    TevWifiSubDeviceList subDeviceList_;
    // Ids of sub-devices a list dropped that no later list named again, the latest last
    // (a bounded number of them).
    std::vector<std::string> droppedSubDids_;
};
