#pragma once
// Every screen module registers its makers with the flow model here, once, before the
// application starts; the program and the tests that launch the whole app share it.
void IoTRegisterAppScreens();
// The two screens the flow model makes itself: the sign-in screen and the device list.
void IoTRegisterCoreScreens();
