/*
 * Hands the screen frame three lambdas that each build a new page when called, so no page is
 * constructed at registration time.
 */
#include "register/IoTAccountScreens.h"

#include "devicemanager/IoTDeviceManager.h"
#include "model/IoTScreens.h"
#include "register/IoTForgetPassword.h"
#include "register/IoTRegisterByPhone.h"

void IoTAccountScreensRegister() {
    auto& m = IoTScreens::makers();
    m.forgetPassword = [] { return std::make_shared<IoTForgetPassword>(); };
    m.registerByPhone = [] { return std::make_shared<IoTRegisterByPhone>(); };
    m.deviceManager = [] { return std::make_shared<IoTDeviceManager>(); };
}
