#pragma once
// Every screen module registers its makers with the flow model here, once, before the
// application starts; the program and the tests that launch the whole app share it.
void IoTRegisterAppScreens();
