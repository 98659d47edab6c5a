// Line texts of the daemon log: time stamp, cut, newline rule, DATA dump, module lines,
// print levels, and the initialisation's result codes.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "support/fake_cloud.h"
#include "support/log_test_support.h"
#include "tool/TevLogCore.h"
#include "tool/TevSDKLog.h"

using namespace tev::log;
using tev::test::ConsoleCapture;

namespace {

// Pins the exact text the daemon log produces and the side effects of starting it. Some tests call
// the formatting functions directly with fixed input. Others run a TevLogCore, or the daemon's
// macros behind TevSDKLogInit, in a fresh temporary folder and read the files back. Logging has to
// be initialised before a line can be looked for on disk, and tests that expect a time stamp hold
// a ScopedVirtualClock so that the stamp is known. The fixture sets the time zone to UTC for every
// test, as the expected stamps are written in it.
class LogFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // The C library reads TZ again only here, so without this call a zone loaded earlier in
        // the process could still shape the stamps.
        tzset();
    }
};

// Each of the 16 column titles is five characters wide, which gives the 80 dashes below them. Dump
// cells have the same width, so a change to one needs the other changed too.
std::string header() {
    return "0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b 0x0c 0x0d 0x0e 0x0f \n" +
           std::string(80, '-') + "\n";
}

}  // namespace

TEST_F(LogFormatTest, TimeTextHasMillisecondsFromTheClock) {
    tev::clock::ScopedVirtualClock clock;
    // 34999 microseconds are 34.999 ms. The expected .034 shows that the fraction is cut down to
    // whole milliseconds, where rounding would give .035.
    clock->advance(std::chrono::microseconds(34999));
    EXPECT_EQ(timeString(), "2016-08-05 10:11:12.034");
    EXPECT_STREQ(TevSDKLogTimeString(), "2016-08-05 10:11:12.034");
}

TEST_F(LogFormatTest, LineTable) {
    // Must equal what the format string in the loop makes of its first four arguments, since each
    // expected line is built on it.
    const std::string prefix = "[SYS][DEBUG][T][f.cpp:1 fn][";
    const std::string longText(20000, 'a');
    // The prefix has 28 characters, so this text has 10210, and with the closing bracket the line
    // is exactly 10239 long. The 20000 character text is cut to the same 10210, which shows that
    // the bracket survives the cut.
    const std::string exact(10239 - prefix.size() - 1, 'b');
    // In the newline cases the first bracket found after the first newline is taken out and put in
    // front of that newline. For "a\nb]c" the raw line ends in "b]c]", so the message's own
    // bracket moves and the closing one stays, giving "a]\nbc]".
    const struct {
        const char* name;
        std::string message;
        std::string expected;
    } cases[] = {
        {"plain", "hello", prefix + "hello]"},
        {"cut at the limit", longText, prefix + std::string(10238 - prefix.size(), 'a') + "]"},
        {"exactly the limit", exact, prefix + exact + "]"},
        {"newline moves the bracket", "hello\nworld", prefix + "hello]\nworld"},
        {"first bracket after the newline moves", "a\nb]c", prefix + "a]\nbc]"},
        {"only the first newline", "a\nb\nc", prefix + "a]\nb\nc"},
    };
    for (const auto& c : cases) {
        // formatLine keeps a raw newline from its arguments and only moves the bracket. Escaping
        // is seen in the lines written through the macros, not here.
        std::string line = formatLine("[SYS][DEBUG][%s][%s:%d %s][%s]", "T", "f.cpp", 1, "fn", c.message.c_str());
        EXPECT_EQ(line, c.expected) << c.name;
        EXPECT_LE(line.size(), 10239u) << c.name;
    }
}

TEST_F(LogFormatTest, DataDumpLayout) {
    // One printable byte, a zero and 0x7F. The zero must not end the dump, and 0x7F counts as
    // unprintable although it is below 0x80.
    const unsigned char bytes[] = {0x41, 0x00, 0x7F};
    // A printable byte fills its cell as "41=A ", another one as " 00  ", both five characters
    // wide so that the columns stay in line. Two newlines close the dump.
    EXPECT_EQ(appendDump("[L]", bytes, 3), "[L]\n" + header() + "41=A  00   7F  \n\n");

    // One byte more than a row holds, to force a second row.
    unsigned char seventeen[17];
    for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<unsigned char>('a' + i);
    std::string rows;
    // Builds the expected cells from the two hex digits of each value: i = 0 gives "61=a " and i =
    // 15 gives "70=p ".
    for (int i = 0; i < 16; ++i) rows += std::string(1, "0123456789ABCDEF"[(0x61 + i) >> 4]) +
                                         std::string(1, "0123456789ABCDEF"[(0x61 + i) & 15]) + "=" +
                                         std::string(1, static_cast<char>('a' + i)) + " ";
    // The 17th byte is 0x61 + 16 = 0x71, the letter q. The row break comes before it, and the
    // short last row is not padded.
    rows += "\n71=q ";
    EXPECT_EQ(appendDump("[L]", seventeen, 17), "[L]\n" + header() + rows + "\n\n");

    // 5000 cells of five characters would need 25000 characters, far over the limit, so the dump
    // has to be cut.
    std::string big(5000, 'x');
    std::string dumped = appendDump("[L]", reinterpret_cast<const unsigned char*>(big.data()), 5000);
    // The cut dump fills the limit of 10240 exactly and still ends in a newline, so the line
    // written after it starts on a row of its own.
    EXPECT_EQ(dumped.size(), 10240u);
    EXPECT_EQ(dumped.back(), '\n');
}

TEST_F(LogFormatTest, ModuleLineCarriesBase64) {
    tev::clock::ScopedVirtualClock clock;
    const unsigned char two[] = {'A', 'B'};
    EXPECT_EQ(moduleLine("AABBCCDDEEFF", "did1", "pk1", two, 2),
              "[Nuvant][2016-08-05 10:11:12.000][AABBCCDDEEFF][did1][pk1][QUI=]");
    // These bytes split into the six-bit values 62, 63, 60 and 0, which are "+/8A". That pins the
    // standard Base64 alphabet, not the URL one, and shows that a zero byte is encoded like the
    // others.
    const unsigned char three[] = {0xFB, 0xFF, 0x00};
    EXPECT_EQ(moduleLine("m", "d", "p", three, 3), "[Nuvant][2016-08-05 10:11:12.000][m][d][p][+/8A]");
}

TEST_F(LogFormatTest, PrintLevelsDecideTheConsoleAndEveryLineReachesTheFile) {
    // The index into shownAt is the print level. An error shows from level 1 up, a debug or data
    // line at level 3 only.
    const struct {
        int minLevel;
        bool shownAt[4];
    } kinds[] = {
        {kLevelError, {false, true, true, true}},   // ERROR
        {kLevelDebug, {false, false, false, true}}, // DEBUG and DATA
    };
    for (int level = 0; level <= 3; ++level) {
        for (const auto& k : kinds) {
            // A new console, folder and core for each pair, so a marker that is found can only
            // come from this one write.
            ConsoleCapture console;
            std::string dir = tev::test::makeTempDir("levels");
            TevLogCore core(tev::test::testLogConfig(&console, 1, ""));
            ASSERT_EQ(tev::test::initTestLog(core, dir, "", "openapi.tev.test", level), 0);
            std::string line = "[SYS][X][t][f:1 g][marker-" + std::to_string(level) + "]";
            // The first argument is the lowest print level at which the line goes to the console.
            // It has no say over the file, as the check of ".sys" shows for each level.
            core.writeSys(k.minLevel, line);
            EXPECT_EQ(console.contains(line), k.shownAt[level]) << "level " << level << " kind " << k.minLevel;
            EXPECT_NE(tev::test::readFile(core.filePath(".sys")).find(line + "\n"), std::string::npos);
        }
    }
    // Module lines reach the console at every level, level 0 included.
    ConsoleCapture console;
    std::string dir = tev::test::makeTempDir("levels");
    TevLogCore core(tev::test::testLogConfig(&console, 1, ""));
    ASSERT_EQ(tev::test::initTestLog(core, dir, "", "openapi.tev.test", 0), 0);
    const unsigned char b[] = {1};
    core.writeModule("m", "d", "p", 1, b);
    EXPECT_TRUE(console.contains("[Nuvant]"));
    EXPECT_NE(tev::test::readFile(core.filePath(".nuvant")).find("[m][d][p][AQ==]"), std::string::npos);
}

TEST_F(LogFormatTest, InitResultCodes) {
    std::string dir = tev::test::makeTempDir("init");
    std::string file = dir + "/plain-file";
    tev::test::writeFile(file, "x");
    // A path below a plain file cannot be made into a folder, whatever rights the user running the
    // test has.
    const std::string notCreatable = file + "/sub";
    struct Case {
        const char* name;
        LogIdentity id;
        int expected;
    };
    // Builds an identity that passes every check, so that each case spoils just what it names. The
    // identity holds plain pointers, so dir and notCreatable must outlive the loop that uses the
    // cases.
    auto good = [&] {
        LogIdentity id;
        id.openAPIHost = "openapi.tev.test";
        id.openAPIPort = 80;
        id.appID = "";
        id.phoneID = "p";
        id.phoneModel = "m";
        id.phoneOS = "Linux";
        id.phoneOSVersion = "6";
        id.sdkVersion = "1";
        id.cacheFolder = dir.c_str();
        id.printLevel = 3;
        return id;
    };
    std::vector<Case> cases;
    // An empty application id is accepted while a null one gives 3. The codes 1 to 10 follow the
    // order in which good() fills the fields, with the port as 2 and the print level as 10.
    cases.push_back({"all good, empty application id", good(), 0});
    { auto id = good(); id.openAPIHost = ""; cases.push_back({"host", id, 1}); }
    { auto id = good(); id.openAPIPort = 0; cases.push_back({"port", id, 2}); }
    { auto id = good(); id.appID = nullptr; cases.push_back({"app id", id, 3}); }
    { auto id = good(); id.phoneID = ""; cases.push_back({"phone id", id, 4}); }
    { auto id = good(); id.phoneModel = nullptr; cases.push_back({"phone model", id, 5}); }
    { auto id = good(); id.phoneOS = ""; cases.push_back({"phone os", id, 6}); }
    { auto id = good(); id.phoneOSVersion = ""; cases.push_back({"os version", id, 7}); }
    { auto id = good(); id.sdkVersion = ""; cases.push_back({"sdk version", id, 8}); }
    { auto id = good(); id.cacheFolder = ""; cases.push_back({"folder empty", id, 9}); }
    { auto id = good(); id.cacheFolder = notCreatable.c_str(); cases.push_back({"folder not creatable", id, 9}); }
    { auto id = good(); id.printLevel = 4; cases.push_back({"level", id, 10}); }
    { auto id = good(); id.openAPIHost = nullptr; id.cacheFolder = ""; cases.push_back({"later check wins", id, 9}); }
    { auto id = good(); id.openAPIHost = nullptr; id.cacheFolder = ""; id.printLevel = 7;
      // With several bad fields the highest code is returned: host, folder and level are all wrong
      // here, and the result is 10, not 1 or 9.
      cases.push_back({"level wins over all", id, 10}); }
    for (const auto& c : cases) {
        TevLogCore core(tev::test::testLogConfig(nullptr, 1, ""));
        EXPECT_EQ(core.init(c.id), c.expected) << c.name;
    }
}

TEST_F(LogFormatTest, RefusedInitChangesNothing) {
    std::string dir = tev::test::makeTempDir("init");
    TevLogCore core(tev::test::testLogConfig(nullptr, 1, ""));
    ASSERT_EQ(tev::test::initTestLog(core, dir, "", "openapi.tev.test", 2), 0);
    const std::string folder = core.folder();
    LogIdentity bad;
    bad.openAPIHost = "h";
    bad.openAPIPort = 1;
    bad.appID = "";
    // Only the print level is wrong in this identity. The folder is usable, so an init that stored
    // fields before finishing its checks would show up as a changed folder.
    bad.phoneID = bad.phoneModel = bad.phoneOS = bad.phoneOSVersion = bad.sdkVersion = "x";
    std::string other = tev::test::makeTempDir("other");
    bad.cacheFolder = other.c_str();
    bad.printLevel = 4;
    EXPECT_EQ(core.init(bad), 10);
    EXPECT_EQ(core.folder(), folder);
    EXPECT_EQ(core.printLevel(), 2);
    // The core appends its own subfolders and a closing slash, which other tests rely on when they
    // add a file name straight to folder().
    EXPECT_EQ(folder, dir + "/TevSDKLog/Daemon/");
}

TEST_F(LogFormatTest, DaemonMacrosWriteTheirLinesIntoTheSysFile) {
    std::string dir = tev::test::makeTempDir("daemon");
    // These macros take no core argument; they write to the log that this call sets up. Level 0
    // shows that even error lines need no console level to reach the file.
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "phone", "model", "Linux", "6.1", "1.0.0", (dir + "/").c_str(), 0), 0);
    TEV_LOG_DEBUG("value %d", 5);
    TEV_LOG_ERROR("failed errno %d: %s", 2, "No such file");
    const unsigned char data[] = {0x41};
    TEV_LOG_DATA(data, 1, "frame of %d bytes", 1);
    std::string text = tev::test::readFile(dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys");
    EXPECT_NE(text.find("[appID:,phoneID:phone,phoneModel:model,phoneOS:Linux,phoneOSVer:6.1,verSDK:1.0.0,logDir:"),
              std::string::npos);
    EXPECT_NE(text.find("][log_format_test.cpp:"), std::string::npos);
    // TestBody is the method GoogleTest generates for a test, so this checks that the macro
    // records the calling function.
    EXPECT_NE(text.find(" TestBody][value 5]\n"), std::string::npos);
    EXPECT_NE(text.find("[SYS][ERROR]["), std::string::npos);
    EXPECT_NE(text.find("[failed errno 2: No such file]\n"), std::string::npos);
    // The dump ends in two newlines and writing the line adds a third.
    EXPECT_NE(text.find("[frame of 1 bytes]\n" + header() + "41=A \n\n\n"), std::string::npos);
    EXPECT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "phone", "model", "Linux", "6.1", "1.0.0", dir.c_str(), 4), 10);
    EXPECT_EQ(TevSDKLogGetPrintLevel(), 0);
}

// The budget is checked before a line is made: a line its payer cannot pay for is neither
// formatted, nor dumped, nor are its arguments (a redacted frame, a time text) made, but for
// the first refused one of a window, which names the summary. errno reaches the arguments as
// the caller left it.
TEST_F(LogFormatTest, ALineOverItsPayersBudgetIsNeverMade) {
    tev::clock::ScopedVirtualClock clock;  // one window throughout
    std::string dir = tev::test::makeTempDir("check-first");
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "phone", "model", "Linux", "6.1", "1.0.0", (dir + "/").c_str(), 0), 0);
    const char* mac = "ACCF23C0FFEE";
    int made = 0, dumped = 0;
    // Counts how often the macro evaluates its argument. A refused line must not pay for building
    // this string.
    auto frame = [&made] {
        ++made;
        return std::string(500, 'x');
    };
    const unsigned char bytes[64] = {0x41};
    auto data = [&dumped, &bytes] {
        ++dumped;
        return bytes;
    };
    {
        // Charges the loop's lines to this device. The block ends before the error line below,
        // which has to be written although the device's budget is spent.
        tev::log::ChargeTo device(tev::log::devicePayer(mac));
        // Enough rounds to run the budget out. Without a refusal there would be no summary, and
        // the count further down would be one too high.
        for (int i = 0; i < 2000; ++i) {
            TEV_LOG_DEBUG_FROM(mac, "write to client success, jsonStr: %s", frame().c_str());
            TEV_LOG_DATA_FROM(mac, data(), static_cast<int>(sizeof(bytes)), "recv %d bytes data", 64);
        }
    }
    errno = 42;
    TEV_LOG_ERROR("caller's errno %d", errno);
    const std::string text = tev::test::readFile(dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys");
    auto count = [&text](const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // The closing bracket is part of the pattern, so only a frame written in full is counted.
    const int frames = count("jsonStr: " + std::string(500, 'x') + "]");
    const int dumps = count("[recv 64 bytes data]\n");
    EXPECT_GT(frames, 0);
    EXPECT_GT(dumps, 0);
    // Counts 500 bytes for each frame and leaves out prefix and dumps, so it is a lower bound of
    // what the device used.
    EXPECT_LE(static_cast<std::uint64_t>(frames) * 500, tev::log::kLimitDeviceBytes);
    // Had arguments been made for refused lines as well, the left side would be 4000. The two
    // counters are added because the first refused line may be of either kind.
    EXPECT_EQ(made + dumped, frames + dumps + 1) << "lines made: the written ones and the summary's sample";
    EXPECT_NE(text.find("[caller's errno 42]"), std::string::npos);
    // Logging must give errno back unchanged, or a caller that logs before testing it would act on
    // the wrong error.
    EXPECT_EQ(errno, 42);
}

TEST_F(LogFormatTest, OutsideTextCannotForgeALine) {
    // Control bytes become a backslash form, with lower-case hex where there is no short one.
    // Quotes, backslashes and UTF-8 bytes pass through unchanged.
    const struct {
        const char* name;
        std::string value;
        std::string shown;
    } cases[] = {
        {"newline", "dev\n[SYS][ERROR][x]", "dev\\n[SYS][ERROR][x]"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"other control bytes", std::string("a\x01\x1f\x7f", 4), "a\\x01\\x1f\\x7f"},
        {"plain and UTF-8 stay", "净化器 \"q\" \\", "净化器 \"q\" \\"},
    };
    for (const auto& c : cases) {
        std::string dir = tev::test::makeTempDir("escape");
        ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "phone", "model", "Linux", "6.1", "1.0.0", dir.c_str(), 0), 0);
        TEV_LOG_DEBUG("device<did:%s> seen", c.value.c_str());
        const std::string text = tev::test::readFile(dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys");
        // The text after the value must follow on the same row, which proves that the value did
        // not break the line.
        EXPECT_NE(text.find("[device<did:" + c.shown + "> seen]\n"), std::string::npos) << c.name;
        EXPECT_EQ(text.find("\n[SYS][ERROR][x]"), std::string::npos) << c.name;
    }
    // Module names come from the network too.
    tev::clock::ScopedVirtualClock clock;
    const unsigned char two[] = {'A', 'B'};
    EXPECT_EQ(moduleLine("AA\nBB", "d\x02", "p", two, 2), "[Nuvant][2016-08-05 10:11:12.000][AA\\nBB][d\\x02][p][QUI=]");
    // A DATA line keeps its dump's own line breaks.
    std::string dir = tev::test::makeTempDir("escape");
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "phone", "model", "Linux", "6.1", "1.0.0", dir.c_str(), 0), 0);
    // A newline as data is shown as the hex cell " 0A  ", while the newline in the text argument
    // is escaped. The breaks left in the output are the dump's own.
    const unsigned char data[] = {0x0A};
    TEV_LOG_DATA(data, 1, "frame from %s", "x\ny");
    EXPECT_NE(tev::test::readFile(dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys").find("[frame from x\\ny]\n" + header() + " 0A  \n\n\n"),
              std::string::npos);
}

TEST_F(LogFormatTest, LogFilesAndFoldersAreTheOwnersAlone) {
    namespace fs = std::filesystem;
    std::string dir = tev::test::makeTempDir("perms");
    // What an older build left: a wide folder and a wide file.
    fs::create_directories(dir + "/TevSDKLog/Daemon");
    // Rights are widened on purpose, because a log that set them only when creating something
    // would leave these as they are.
    fs::permissions(dir + "/TevSDKLog", fs::perms::all);
    tev::test::writeFile(dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys", "old\n");
    fs::permissions(dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys", fs::perms::all);

    TevLogCore core(tev::test::testLogConfig(nullptr, 1, ""));
    ASSERT_EQ(tev::test::initTestLog(core, dir, "", "openapi.tev.test", 0), 0);
    core.writeSys(kLevelDebug, "[SYS][DEBUG][t][f:1 g][x]");
    const unsigned char b[] = {1};
    core.writeModule("m", "d", "p", 1, b);
    // Nothing is written to ".biz" in this test, so it must exist with the right mode from the
    // initialisation alone.
    for (const char* ending : {".sys", ".biz", ".nuvant"}) {
        // The mask leaves the nine read, write and execute bits and drops the set-id and sticky
        // bits. The result has to be 0600 for files and 0700 for the folders below.
        EXPECT_EQ(fs::status(core.filePath(ending)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << ending;
    }
    for (const std::string& folder : {dir + "/TevSDKLog", dir + "/TevSDKLog/Daemon"}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
}

TEST_F(LogFormatTest, RotationFollowsTheSizeWrittenThroughTheCore) {
    // Sizes are counted as lines are written, from the file's size when the core opened it.
    std::string dir = tev::test::makeTempDir("size");
    auto cfg = tev::test::testLogConfig(nullptr, 1, "");
    cfg.sysRotateBytes = 2000;  // clear of what the initialisation writes
    TevLogCore core(cfg);
    ASSERT_EQ(tev::test::initTestLog(core, dir, "", "openapi.tev.test", 0), 0);
    const std::string sys = core.filePath(".sys");
    const std::string line(100, 'a');
    // The initialisation has already written lines, and they count towards the limit.
    std::size_t size = tev::test::readFile(sys).size();
    ASSERT_LT(size + 101, 2000u);
    // Each write adds 100 characters and a newline. Starting from 400 bytes, for example, 15 lines
    // reach 1915 and the 16th would make 2016. Up to and including 2000 bytes nothing may rotate.
    while (size + 101 <= 2000) {
        core.writeSys(kLevelDebug, line);
        size += 101;
        ASSERT_FALSE(std::filesystem::exists(sys + ".old"));
    }
    core.writeSys(kLevelDebug, line);  // now larger than 2000 bytes
    ASSERT_TRUE(std::filesystem::exists(sys + ".old"));
    // The line that crosses the limit is written first and rotated with the old file, so it is not
    // carried into the new one.
    EXPECT_EQ(tev::test::readFile(sys + ".old").size(), size + 101);
    EXPECT_EQ(tev::test::readFile(sys).rfind("[SYS][DEBUG][", 0), 0u);
    EXPECT_NE(tev::test::readFile(sys).find("[appID:"), std::string::npos);
}
