#pragma once
// The overlay that covers the key window while the purifier shown is switched off: power
// on now, or a power-on countdown in whole hours picked with the timing popup. It writes
// through the control screen and reads and sets its onTiming (minutes).
#include <memory>

#include "control/IoTTimingSelection.h"
#include "interfaces/TevWifiDevice.h"
#include "ui/UIKit.h"

class IoTMainController;

class IoTShutdownStatus : public tev::ui::UIViewController, public IoTTimingSelectionDelegate {
public:
    std::weak_ptr<IoTMainController> mainCtrl;
    TevWifiDeviceRef device;
    static std::shared_ptr<IoTShutdownStatus> initWithDevice(const TevWifiDeviceRef& device);

    void show(bool animated);
    void hide(bool animated);
    bool isViewShow() const { return isViewShow_; }
    void onPowerOn();
    void onOnTiming();
    void onUpdateTiming();
    void IoTTimingSelectionDidConfirm(IoTTimingSelection& popup, std::int64_t value) override;
    std::shared_ptr<IoTTimingSelection> timingSelection() const { return timingSelection_; }

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    tev::ui::UIButton* btnPowerOn = nullptr;
    tev::ui::UIButton* btnOnTiming = nullptr;

private:
    void startObserving();
    void stopObserving();
    bool isViewShow_ = false;
    std::shared_ptr<IoTShutdownStatus> shutdownStatusCtrl_;
    std::shared_ptr<IoTTimingSelection> timingSelection_;
    int observer_ = 0;
};

// The countdown text of the timed power-on button.
std::string IoTShutdownTimingText(std::int64_t onTimingMinutes);
