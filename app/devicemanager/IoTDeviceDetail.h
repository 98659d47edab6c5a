#pragma once
// One purifier of device management: its name (renamed here), its hardware information
// (asked of a purifier online on the local network) and its removal from the account.
// While shown it is the SDK delegate and the purifier's delegate; a new device list
// re-sorts the flow model's sections and takes the page back when the shown purifier's own
// section or row changes (lists of other devices' changes leave it open).
#include <chrono>
#include <string>

#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDKDelegate.h"
#include "model/IoTProcessModel.h"
#include "ui/UIKit.h"

class IoTDeviceDetail : public tev::ui::UIViewController,
                        public TevWifiDeviceDelegate,
                        public TevWifiSDKDelegate,
                        public tev::ui::UITextFieldDelegate {
public:
    static constexpr auto kLeaveDelay = std::chrono::milliseconds(200);
    explicit IoTDeviceDetail(TevWifiDeviceRef device);  // initWithDevice:

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onBack();
    void onConfirm();
    void onDelete();
    void onTap();
    void textFieldDidBeginEditing(tev::ui::UITextField& field) override;
    void textFieldDidEndEditing(tev::ui::UITextField& field) override;
    bool textFieldShouldReturn(tev::ui::UITextField& field) override;

    void didSetCustomInfo(const TevWifiDeviceRef& device, const TevError& error) override;
    void didQueryHardwareInfo(const TevWifiDeviceRef& device, const tev::Value& hardwareInfo) override;
    void legacyDidUnbindDevice(TevWifiSDK& sdk, const std::optional<std::string>& did, int error,
                               const std::string& errorMessage) override;
    void legacyDidBindDevice(TevWifiSDK& sdk, const std::optional<std::string>& did, int error,
                             const std::string& errorMessage) override;
    void legacyDidDiscovered(TevWifiSDK& sdk, const TevWifiDeviceList& deviceList, int result) override;

    const TevWifiDeviceRef& device() const { return device_; }
    tev::ui::UITextField* textProductName = nullptr;
    tev::ui::UILabel* textHWInfo = nullptr;
    tev::ui::UIButton* btnDelete = nullptr;

private:
    bool isTopPage() const;
    void slideTo(int y);
    // A rename (or bind) answered: a fault box, or the refreshed list is asked for.
    void renamed(long code);
    // The shown purifier's section (-1 when in none) and what its management row shows.
    struct RowShown {
        int section = -1;
        std::string text;
        bool online = false;
        bool operator==(const RowShown&) const = default;
    };
    RowShown rowShown(const IoTDeviceSections& sections) const;
    RowShown shown_;  // as the page last saw it
    TevWifiDeviceRef device_;
    bool raised_ = false;       // moved up for the keyboard
    bool listAwaited_ = false;  // a rename asked for the refreshed list
};
