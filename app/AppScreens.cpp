#include "AppScreens.h"

#include "control/IoTMainController.h"
#include "register/IoTAccountScreens.h"

void IoTRegisterAppScreens() {
    IoTMainController::registerScreens();
    IoTAccountScreensRegister();
}
