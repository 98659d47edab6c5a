// The crash reporter: an uncaught exception leaves "error.log" in the documents folder with
// the name, reason, stack, the executable's base address and the machine's real architecture.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "plugins/TevCrashReport.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevStoreAccess.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// text check in the caller.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The running binary's file name, read from the kernel rather than from the reporter.
std::string selfName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

}  // namespace

TEST(CrashReport, TraceFunction) {
    // The cases fit one rule: the trace runs up to and including the first "]" that is followed by
    // ":". "a ] b" has a bracket but no colon after it and gives nothing, while "[x]:[y]: z" stops
    // at the first pair.
    const struct {
        const char* reason;
        std::optional<std::string> trace;
    } cases[] = {
        {"-[IoTDevice write:]: unrecognized selector", std::string("-[IoTDevice write:]")},
        {"plain reason", std::nullopt},
        {"a ] b", std::nullopt},
        {"[x]:[y]: z", std::string("[x]")},
    };
    for (const auto& c : cases) EXPECT_EQ(tevCrashTraceFunction(c.reason), c.trace) << c.reason;
}

TEST(CrashReport, TextLayout) {
    // The escaped bytes are the full-width colon and comma in UTF-8. The literals are split after
    // them because a hex escape swallows every hex digit that follows, such as the 0 of "0x1000"
    // or the C of "CPU".
    EXPECT_EQ(tevCrashText("N", "R", "(S)", "0x1000", "x86_64"),
              "N\nR\n(S)\nBase Address\xEF\xBC\x9A" "0x1000\xEF\xBC\x8C" "CPU Type\xEF\xBC\x9A" "x86_64");
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(tevCpuType(), u.machine);
    EXPECT_NE(tevCpuType(), "arm64");
    EXPECT_EQ(tevExecutableName(), selfName());
    EXPECT_EQ(tevExecutableBaseAddress().rfind("0x", 0), 0u);
}

TEST(CrashReport, UncaughtExceptionWritesTheReport) {
    fs::path dir = fs::path(::testing::TempDir()) / ("crash-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
    // The path is asked for after TEV_DATA_DIR is set, so that it lies in this test's own folder.
    fs::path report = tevDocumentsDirectory() / "error.log";
    // An existing report must be replaced, not extended: the check below wants the new exception
    // name at position 0.
    std::ofstream(report) << "an older report";
    ::fflush(nullptr);
    // The crash happens in a child process so that the test run survives it. Output buffers are
    // flushed first, otherwise the child could print the parent's pending text a second time.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The log is opened in the child because the crash is also expected as a record in its
        // ".sys" and ".biz" files.
        TevSDKClientLogInit("openapi.tev.test", 443, "", "phone", "model", "Linux", "6", "2.02", dir.c_str(), 0);
        TevCrashReport::initCrashReport();
        TevCrashReport::initCrashReport();  // once per process
        // gtest catches what a test body throws; a thread's uncaught exception terminates.
        std::thread([] { throw std::runtime_error("-[TevWifiDevice write:]: bad value"); }).join();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An unhandled exception ends the child by a signal. Had the thread returned normally,
    // _exit(0) would have made this false.
    EXPECT_TRUE(WIFSIGNALED(status));
    std::string text = readAll(report);
    EXPECT_EQ(text.rfind("std::runtime_error\n-[TevWifiDevice write:]: bad value\n(\n", 0), 0u) << text;
    EXPECT_NE(text.find("Base Address\xEF\xBC\x9A" "0x"), std::string::npos) << text;
    EXPECT_NE(text.find("CPU Type\xEF\xBC\x9A" + tevCpuType()), std::string::npos) << text;
    std::string sys = readAll(dir / "TevSDKLog/Client/TevSDKClientLogFile.sys");
    EXPECT_NE(sys.find("[SYS][CRASH]["), std::string::npos) << sys;
    std::string biz = readAll(dir / "TevSDKLog/Client/TevSDKClientLogFile.biz");
    // The business record carries the function cut from the reason, without the ": bad value" that
    // follows it.
    EXPECT_NE(biz.find("][crash][][{\"app_name\": \"" + selfName() + "\", \"app_version\": \"1.0.0\", "
                       "\"trace_function\": \"-[TevWifiDevice write:]\"}]"),
              std::string::npos)
        << biz;
    fs::remove_all(dir);
}
