/*
 * Sets up a log core for tests and reads back what it wrote: testLogConfig builds the config that
 * fixes its outputs and TLS target, initTestLog starts a core with constant identity values, and
 * ConsoleCapture and allFileText then search the console lines and the files on disk.
 */
#include "log_test_support.h"

#include <filesystem>
#include <mutex>

#include <fstream>
#include <sstream>

namespace tev::test {

bool ConsoleCapture::contains(const std::string& needle) const {
    for (const auto& l : lines) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

tev::log::LogCoreConfig testLogConfig(ConsoleCapture* console, int tlsPort, const std::string& caFile) {
    tev::log::LogCoreConfig cfg;
    cfg.uploaderThread = false;
    if (console != nullptr) {
        // The callback is copied with the config, so the mutex is shared and every copy locks the
        // same one. The capture is held by plain pointer and must outlive the core; contains()
        // reads lines without this lock.
        auto mu = std::make_shared<std::mutex>();
        cfg.console = [console, mu](const std::string& line) {
            std::lock_guard<std::mutex> lk(*mu);
            console->lines.push_back(line);
        };
    } else {
        cfg.console = [](const std::string&) {};
    }
    cfg.tlsPort = [tlsPort] { return tlsPort; };
    cfg.caFile = [caFile] { return caFile; };
    cfg.startProbe = [] {};
    cfg.timeoutSeconds = 10;
    return cfg;
}

int initTestLog(tev::log::TevLogCore& core, const std::string& folder, const char* appID, const char* host,
                int printLevel) {
    tev::log::LogIdentity id;
    id.openAPIHost = host;
    id.openAPIPort = 80;
    id.appID = appID;
    id.phoneID = "phone-1";
    id.phoneModel = "x86_64";
    id.phoneOS = "Linux";
    id.phoneOSVersion = "6.1";
    id.sdkVersion = "1.0.0";
    id.cacheFolder = folder.c_str();
    id.printLevel = printLevel;
    return core.init(id);
}

std::string allFileText(const std::string& dir) {
    std::string all;
    // The iteration order is unspecified, so search the result for substrings and don't rely on
    // which file comes first.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

}  // namespace tev::test
