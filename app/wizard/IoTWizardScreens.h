#pragma once
// Registers the wizard's screens with the frame (step frame, scan page).
void IoTWizardRegisterScreens();
