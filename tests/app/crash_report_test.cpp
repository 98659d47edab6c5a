// The crash report of an uncaught exception: the report file, the mail link, the log line
// of TakeException, and the handler left uninstalled by the launch.
#include <fstream>
#include <stdexcept>
#include <sstream>

#include "MyUncaughtExceptionHandler.h"
#include "model/IoTLog.h"
#include "store/NSUserDefaults.h"
#include "support/IoTAppTestKit.h"

namespace iot::test {
namespace {

using namespace tev::ui;

// Reads the file byte for byte, so the comparison with report_ is exact. A file that can't be
// opened gives an empty string, which then shows as a mismatch and not as an error.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CrashReportTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        IoTAppSettings::shared().crashReportMail = "crash@example.test";
        UIApplication::sharedApplication().setRecordsOpenedURLs(true);
    }
    const IoTExceptionInfo e_{"std::out_of_range", "index 7 of 3", {"0 tev-app 0x1 main", "1 libc 0x2 start"}};
    // Layout of the expected file: the reason has its own line under its label, the frames are
    // joined by newlines, and nothing follows the last frame.
    const std::string report_ =
        "========异常错误报告========\nname:std::out_of_range\nreason:\nindex 7 of 3\ncallStackSymbols:\n"
        "0 tev-app 0x1 main\n1 libc 0x2 start";
};

TEST_F(CrashReportTest, TheHandlerWritesTheReportAndOpensTheMailLink) {
    const auto file = MyUncaughtExceptionHandler().applicationDocumentsDirectory() / "Exception.txt";
    std::filesystem::create_directories(file.parent_path());
    // If the handler wrote over this text without truncating it, the old tail would remain and the
    // comparison would fail. The temporary stream closes at the end of the statement, so the text
    // is on disk before the handler runs.
    std::ofstream(file) << "an older report that is longer than the new one, all of it replaced";
    MyUncaughtExceptionHandler::handleException(e_);
    EXPECT_EQ(readAll(file), report_);
    const auto& urls = UIApplication::sharedApplication().openedURLs();
    ASSERT_EQ(urls.size(), 1u);
    const std::string& url = urls[0];
    EXPECT_EQ(url.rfind("mailto:crash@example.test?subject=Velaro%E5%87%80", 0), 0u) << url;
    EXPECT_NE(url.find("&body="), std::string::npos);
    // The mail body has encoded br tags where the report file has newlines, while colons stay as
    // they are.
    EXPECT_NE(url.find("%3Cbr%3Estd::out_of_range%3Cbr%3E--------------------------%3Cbr%3Eindex%207%20of%203"
                       "%3Cbr%3E---------------------%3Cbr%3E0%20tev-app%200x1%20main%3Cbr%3E1%20libc"),
              std::string::npos)
        << url;
    EXPECT_EQ(url.find(' '), std::string::npos);
    EXPECT_EQ(url.find('<'), std::string::npos);
}

TEST_F(CrashReportTest, TakeExceptionWritesAndLogsButSendsNoMail) {
    MyUncaughtExceptionHandler::TakeException(e_);
    const auto file = MyUncaughtExceptionHandler().applicationDocumentsDirectory() / "Exception.txt";
    EXPECT_EQ(readAll(file), report_);
    EXPECT_TRUE(UIApplication::sharedApplication().openedURLs().empty());
    auto lines = IoTLogCaptured();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "+[MyUncaughtExceptionHandler TakeException:]:60 " + report_),
              lines.end());
}

TEST_F(CrashReportTest, TheLaunchLeavesTheHandlerUninstalledAndSetDefaultHandlerInstallsIt) {
    launch();
    EXPECT_NE(MyUncaughtExceptionHandler::getHandler(), &IoTUncaughtExceptionHandler);
    // The terminate handler belongs to the whole process, so it is kept here and put back at the
    // end. The check in between is an EXPECT, so a failure still reaches the restore.
    const std::terminate_handler before = MyUncaughtExceptionHandler::getHandler();
    MyUncaughtExceptionHandler::setDefaultHandler();
    EXPECT_EQ(MyUncaughtExceptionHandler::getHandler(), &IoTUncaughtExceptionHandler);
    std::set_terminate(before);
}

TEST_F(CrashReportTest, TheCurrentExceptionIsNamedWithItsReason) {
    IoTExceptionInfo info;
    try {
        throw std::out_of_range("index 7 of 3");
    } catch (...) {
        // Called inside the catch block, because the exception stops being the current one when
        // the block ends.
        info = MyUncaughtExceptionHandler::currentException();
    }
    EXPECT_EQ(info.name, "std::out_of_range");
    EXPECT_EQ(info.reason, "index 7 of 3");
    // The frames differ from build to build, so only their presence is checked.
    EXPECT_FALSE(info.callStackSymbols.empty());
}

}  // namespace
}  // namespace iot::test
