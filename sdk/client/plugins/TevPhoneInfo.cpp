/*
 * Answers each question from the first source that yields something and ends in a fixed word, so
 * the public functions return neither an empty text nor an empty list. Nothing is cached:
 * environment, files and uname are asked again at each call.
 */
#include "plugins/TevPhoneInfo.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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

namespace {

// "zh_CN.UTF-8" -> "zh-Hans-CN", "en_US" -> "en-US", "C"/"POSIX" -> nothing.
std::string localeTag(std::string locale) {
    // Drops encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE". With neither present the
    // position is npos and the whole text stays.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    for (char& c : locale) c = c == '_' ? '-' : c;
    // substr(3) is the region after "zh-", so "zh-TW" ends as "zh-Hant-TW" below.
    if (locale == "zh-CN" || locale == "zh-SG") return "zh-Hans-" + locale.substr(3);
    if (locale == "zh-TW" || locale == "zh-HK" || locale == "zh-MO") return "zh-Hant-" + locale.substr(3);
    return locale;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, sep);) {
        // Empty pieces are skipped: "en,,fr" gives two entries and "," gives none, which sends the
        // caller on to the locale variables.
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

}  // namespace

std::vector<std::string> tevPreferredLanguages() {
    if (const char* v = std::getenv("TEV_PREFERRED_LANGUAGES"); v != nullptr && *v != '\0') {
        std::vector<std::string> langs = split(v, ',');
        if (!langs.empty()) return langs;
    }
    std::vector<std::string> langs;
    if (const char* v = std::getenv("LANGUAGE"); v != nullptr) {
        for (const auto& item : split(v, ':')) {
            if (std::string tag = localeTag(item); !tag.empty()) langs.push_back(tag);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // The first variable that yields a tag ends the search; "C" yields none, so the next one
        // is asked.
        if (!langs.empty()) break;
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            if (std::string tag = localeTag(v); !tag.empty()) langs.push_back(tag);
        }
    }
    if (langs.empty()) langs.push_back("en");
    return langs;
}
