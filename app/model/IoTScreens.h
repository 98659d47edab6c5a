#pragma once
// Screens the frame opens but other modules build (purifier control, wizards, registration,
// password reset, device management, advanced features). Each module registers its maker
// at start (see registerScreens in main); a missing maker only logs, so the frame runs
// with whatever modules are linked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIViewController.h"

struct IoTStepEntry;

// What the frame, the menu and the foreground rule need of the purifier control screen.
// IoTMainController derives from it as well as from UIViewController.
class IoTControlScreen {
public:
    virtual ~IoTControlScreen() = default;
    virtual TevWifiDeviceRef device() const = 0;
    virtual void setDevice(const TevWifiDeviceRef& device) = 0;
    virtual int deviceType() const = 0;
    virtual void setDeviceType(int type) = 0;
    // Re-lays out the controls for the model type.
    virtual void upDataShajuBGView() = 0;
    // Data point `dp` with a value, or a status query with none.
    virtual void writeDataPoint(int dp, const std::optional<tev::Value>& value) = 0;

    // The control screen on the window's navigation stack, or nullptr.
    static std::shared_ptr<IoTControlScreen> currentController();
};

// What the flow model needs of a wizard's step frame to keep its list of open frames.
class IoTStepFrameScreen {
public:
    virtual ~IoTStepFrameScreen() = default;
    // Whether the frame was shown on an outer stack and has since left it.
    virtual bool hasLeftNavigationStack() const = 0;
};

namespace IoTScreens {

using Screen = std::shared_ptr<tev::ui::UIViewController>;

struct Makers {
    // The navigation root (IoTLogin) and a new device list (IoTDeviceList).
    std::function<Screen()> login;
    std::function<Screen()> deviceList;
    // IoTMainController initWithDevice:andType:
    std::function<Screen(const TevWifiDeviceRef& device, int type)> mainController;
    // IoTStepFrame with a root page, the step table and the selected step index.
    std::function<Screen(Screen root, const std::vector<IoTStepEntry>& steps, int selected)> stepFrame;
    // IoTScanResult initWithDevices: (the list's new devices, absent before the first list).
    std::function<Screen(const std::optional<TevWifiDeviceList>& devices)> scanResult;
    std::function<Screen()> forgetPassword;
    std::function<Screen()> registerByPhone;
    std::function<Screen()> deviceManager;
    std::function<Screen()> advancedFeatures;
};

Makers& makers();
// Runs a maker when one is registered; logs and gives nullptr otherwise.
template <class F, class... A>
Screen make(const F& maker, const char* name, A&&... args);

}  // namespace IoTScreens

void IoTScreensLogMissing(const char* name);

template <class F, class... A>
IoTScreens::Screen IoTScreens::make(const F& maker, const char* name, A&&... args) {
    if (!maker) {
        IoTScreensLogMissing(name);
        return nullptr;
    }
    return maker(std::forward<A>(args)...);
}
