#pragma once
// The facts a phone reports about itself, as Linux gives them: "Linux", the kernel release,
// and the machine's model (setting TEV_PHONE_MODEL, else the firmware's product name, else
// the architecture).
#include <string>

std::string tevPhoneOS();
std::string tevPhoneOSVersion();
std::string tevPhoneModel();
