#pragma once
// The facts a phone reports about itself, as Linux gives them: "Linux", the kernel release,
// and the machine's model (setting TEV_PHONE_MODEL, else the firmware's product name, else
// the architecture).
#include <string>
#include <vector>

std::string tevPhoneOS();
std::string tevPhoneOSVersion();
std::string tevPhoneModel();
// The user's preferred languages, first choice first, as language tags ("zh-Hans-CN", "en-US"):
// the setting TEV_PREFERRED_LANGUAGES (comma separated), else the locale's LANGUAGE,
// LC_ALL, LC_MESSAGES or LANG (Chinese of mainland China as "zh-Hans-CN"); never empty.
std::vector<std::string> tevPreferredLanguages();
