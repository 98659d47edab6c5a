/*
 * Stores makers for the step frame and the scan page in the shared IoTScreens table, so it must
 * run before either screen is requested through that table.
 */
#include "wizard/IoTWizardScreens.h"

#include "model/IoTScreens.h"
#include "wizard/IoTScanResult.h"
#include "wizard/IoTStepFrame.h"

void IoTWizardRegisterScreens() {
    auto& m = IoTScreens::makers();
    m.stepFrame = [](IoTScreens::Screen root, const std::vector<IoTStepEntry>& steps, int selected) -> IoTScreens::Screen {
        auto frame = IoTStepFrame::initWithRootViewController(std::move(root));
        frame->setSteps(steps);
        frame->setCurrentStepIndex(selected);
        return frame;
    };
    m.scanResult = [](const std::optional<TevWifiDeviceList>& devices) -> IoTScreens::Screen {
        // An absent device list becomes an empty one, so the page cannot tell the two apart.
        return IoTScanResult::initWithDevices(devices.value_or(TevWifiDeviceList{}));
    };
}
