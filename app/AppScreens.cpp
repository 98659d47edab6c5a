#include "AppScreens.h"

#include "control/IoTMainController.h"
#include "register/IoTAccountScreens.h"
#include "wizard/IoTWizardScreens.h"

void IoTRegisterAppScreens() {
    IoTMainController::registerScreens();
    IoTAccountScreensRegister();
    IoTWizardRegisterScreens();
}
