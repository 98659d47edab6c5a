#pragma once
// Helpers for the log, upload and network tests of the daemon's tool module.
#include <string>
#include <vector>

#include "tool/TevLogCore.h"

namespace tev::test {

// Lines written to the console by a log core under test.
struct ConsoleCapture {
    std::vector<std::string> lines;
    bool contains(const std::string& needle) const;
};

// A core config for tests: no uploader thread, console captured (when given), TLS to the
// fake cloud's port with the test CA.
tev::log::LogCoreConfig testLogConfig(ConsoleCapture* console, int tlsPort, const std::string& caFile);

// TevLogCore::init with plain test values, `folder` as cache folder.
int initTestLog(tev::log::TevLogCore& core, const std::string& folder, const char* appID = "0123456789abcdef0123456789abcdef",
                const char* host = "openapi.tev.test", int printLevel = 3);

// Every byte of every file under `dir` (recursively) as one text.
std::string allFileText(const std::string& dir);

}  // namespace tev::test
