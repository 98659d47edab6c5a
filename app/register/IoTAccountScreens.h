#pragma once
// Registers the makers of registration, password reset and device management with the
// frame's screen makers (IoTScreens).
void IoTAccountScreensRegister();
