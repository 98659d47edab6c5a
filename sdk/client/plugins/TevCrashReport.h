#pragma once
// The SDK's crash reporter: on an uncaught exception it logs the report, writes the business
// record "crash" and leaves the report in "error.log" of the documents folder.
#include <optional>
#include <string>

class TevCrashReport {
public:
    // Installs the terminate handler once per process; later calls do nothing.
    static void initCrashReport();
};

// Pieces of the report, exposed for tests.
std::string tevCrashText(const std::string& name, const std::string& reason, const std::string& symbols,
                         const std::string& baseAddress, const std::string& cpuType);
// The reason up to and including the "]" of its first "]:", or none.
std::optional<std::string> tevCrashTraceFunction(const std::string& reason);
// The executable's file name, its load address ("%p") and the machine's architecture.
std::string tevExecutableName();
std::string tevExecutableBaseAddress();
std::string tevCpuType();
// "CFBundleVersion" of the application (setting TEV_APP_VERSION).
std::string tevAppVersion();
