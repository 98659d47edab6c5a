#pragma once
// A crash report for an exception nobody caught: the report goes to "Exception.txt" in the
// documents folder and a mail link to the crash-report address is opened. Nothing installs
// the handler; setDefaultHandler does when a build wants it.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

// What the report tells of an exception.
struct IoTExceptionInfo {
    std::string name;
    std::string reason;
    std::vector<std::string> callStackSymbols;
};

class MyUncaughtExceptionHandler {
public:
    std::filesystem::path applicationDocumentsDirectory() const;

    // Installs the handler as the process's handler of uncaught exceptions.
    static void setDefaultHandler();
    // Whichever handler of uncaught exceptions is installed.
    static std::terminate_handler getHandler();
    // Writes the report and logs it; opens no mail link.
    static void TakeException(const IoTExceptionInfo& exception);

    // The handler's work for one exception: the report file, then the mail link.
    static void handleException(const IoTExceptionInfo& exception);
    static std::string reportText(const IoTExceptionInfo& exception);
    static std::string mailURL(const IoTExceptionInfo& exception);
    // The exception being handled (or thrown last), with the current call stack.
    static IoTExceptionInfo currentException();
};

// The handler function itself (installed by setDefaultHandler): reports, then aborts.
[[noreturn]] void IoTUncaughtExceptionHandler();
