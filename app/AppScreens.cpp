/*
 * Fills the flow model's table of screen makers, the core two first and then those of each screen
 * module.
 */
#include "AppScreens.h"

#include "control/IoTMainController.h"
#include "devicelist/IoTDeviceList.h"
#include "login/IoTLogin.h"
#include "model/IoTScreens.h"
#include "register/IoTAccountScreens.h"
#include "wizard/IoTWizardScreens.h"

void IoTRegisterCoreScreens() {
    auto& m = IoTScreens::makers();
    // Registering builds no screen; each call of the maker makes a new one.
    m.login = []() -> IoTScreens::Screen { return std::make_shared<IoTLogin>(); };
    m.deviceList = []() -> IoTScreens::Screen { return std::make_shared<IoTDeviceList>(); };
}

void IoTRegisterAppScreens() {
    IoTRegisterCoreScreens();
    IoTMainController::registerScreens();
    IoTAccountScreensRegister();
    IoTWizardRegisterScreens();
}
