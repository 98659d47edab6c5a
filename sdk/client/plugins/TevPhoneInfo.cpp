#include "plugins/TevPhoneInfo.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

std::string tevPhoneOS() { return "Linux"; }

std::string tevPhoneOSVersion() {
    struct utsname u {};
    if (uname(&u) != 0 || u.release[0] == '\0') return "unknown";
    return u.release;
}

std::string tevPhoneModel() {
    if (const char* v = std::getenv("TEV_PHONE_MODEL"); v != nullptr && *v != '\0') return v;
    std::ifstream in("/sys/devices/virtual/dmi/id/product_name");
    std::string model;
    if (in && std::getline(in, model) && !model.empty()) return model;
    struct utsname u {};
    if (uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
    return "unknown";
}
