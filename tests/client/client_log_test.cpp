// The client log's business records and line forms, written into a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cctype>
#include <fstream>
#include <sstream>

#include "plugins/TevSDKClientLog.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison in the test and not as an error here.
std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ClientLogTest : public ::testing::Test {
protected:
    // The log is started once for the suite, so the tests append to the same files and look at the
    // last line only. The process id keeps concurrent runs in separate folders, and the removal
    // clears what an earlier process with the same id left.
    static void SetUpTestSuite() {
        dir() = fs::path(::testing::TempDir()) / ("clientlog-" + std::to_string(::getpid()));
        fs::remove_all(dir());
        ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 443, "", "PHONE-ID", "model", "Linux", "6.1", "2.02",
                                      dir().c_str(), 0),
                  0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir()); }
    // The path is made on first use and returned by reference, so the suite's setup can assign it
    // before anything calls file().
    static fs::path& dir() {
        static fs::path d;
        return d;
    }
    static fs::path file(const char* ending) { return dir() / "TevSDKLog/Client" / (std::string("TevSDKClientLogFile") + ending); }
    // The last line of a file.
    static std::string lastLine(const char* ending) {
        std::string text = readAll(file(ending));
        // Without dropping the final newline, rfind would stop at it and the result would be
        // empty. Text with no other newline is returned whole.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        auto nl = text.rfind('\n');
        return nl == std::string::npos ? text : text.substr(nl + 1);
    }
};

// "[LABEL][yyyy-MM-dd HH:mm:ss.SSS][" at the start of a line (digits checked one by one).
bool startsWithStamp(const std::string& line, const std::string& label) {
    const std::string shape = label + "[dddd-dd-dd dd:dd:dd.ddd][";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A 'd' stands for a digit only past the label; within the label it must match literally.
        if (shape[i] == 'd' && i >= label.size() ? !std::isdigit(static_cast<unsigned char>(line[i]))
                                                 : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST_F(ClientLogTest, StartRecord) {
    tevClientLogBIZ("startSDK", "TEV_SDK_SUCCESS", {{"app_name", "IoTPurifier"}, {"app_version", "1.2"}});
    std::string line = lastLine(".biz");
    EXPECT_TRUE(startsWithStamp(line, "[BIZ]")) << line;
    // The comparison runs to the end of the line, so anything written after the pairs fails it. If
    // the event is missing, find gives npos and substr throws, which also fails the test.
    EXPECT_EQ(line.substr(line.find("][startSDK]")),
              "][startSDK][TEV_SDK_SUCCESS][{\"app_name\": \"IoTPurifier\", \"app_version\": \"1.2\"}]");
}

TEST_F(ClientLogTest, PairForms) {
    // A whole double loses its fraction (2.0 gives 2), a null value becomes an empty string, and
    // an array is written without spaces after its commas.
    const struct {
        TevBizPair pair;
        const char* text;
    } cases[] = {
        {{"n", 3}, "{\"n\": 3}"},
        {{"d", 1.5}, "{\"d\": 1.5}"},
        {{"whole", 2.0}, "{\"whole\": 2}"},
        {{"neg", -3}, "{\"neg\": -3}"},
        {{"s", "text"}, "{\"s\": \"text\"}"},
        {{"a", tev::Value::array({"TevNuvantESP", "TevNuvantHF"})}, "{\"a\": [\"TevNuvantESP\",\"TevNuvantHF\"]}"},
        {{"absent", tev::Value()}, "{\"absent\": \"\"}"},
        {{"b", "true"}, "{\"b\": \"true\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(tevClientLogBizPairs({c.pair}), c.text);
    EXPECT_EQ(tevClientLogBizPairs({}), "{");
    tevClientLogBIZ("noPairs", "TEV_SDK_OTHERWISE", {});
    std::string line = lastLine(".biz");
    EXPECT_EQ(line.substr(line.find("][noPairs]")), "][noPairs][TEV_SDK_OTHERWISE][{]");
}

TEST_F(ClientLogTest, LinesAndTheirCut) {
    TEV_CLIENT_LOG_DEBUG("hello %d", 5);
    std::string line = lastLine(".sys");
    EXPECT_TRUE(startsWithStamp(line, "[SYS][DEBUG]")) << line;
    // The label "[SYS][DEBUG]" takes 12 characters and the stamp with its brackets 26, so the
    // source file name starts at 38.
    EXPECT_EQ(line.substr(38, 20), "client_log_test.cpp:") << line;
    EXPECT_EQ(line.substr(line.size() - 19), " TestBody][hello 5]") << line;
    std::string big(20000, 'x');
    TEV_CLIENT_LOG_ERROR("%s", big.c_str());
    line = lastLine(".sys");
    // With its newline the cut line is 10240 bytes. The closing bracket survives, so the cut falls
    // on the message.
    EXPECT_EQ(line.size(), 10239u);
    EXPECT_EQ(line.back(), ']');
    tevClientLogBIZ("big", "TEV_SDK_SUCCESS", {{"v", big}});
    line = lastLine(".biz");
    EXPECT_EQ(line.size(), 10239u);
    EXPECT_EQ(line.back(), ']');
}

TEST_F(ClientLogTest, OutsideTextIsEscapedAndFilesAreTheOwnersAlone) {
    TEV_CLIENT_LOG_DEBUG("device name %s", "Kitchen\n[SYS][ERROR][forged]\ttab\x01");
    // A raw newline would split the entry, and lastLine would return only the forged half.
    // Brackets stay as they are.
    EXPECT_EQ(lastLine(".sys").substr(lastLine(".sys").find("][device name ")),
              "][device name Kitchen\\n[SYS][ERROR][forged]\\ttab\\x01]");
    tevClientLogBIZ("event\nforged", "TEV_SDK_SUCCESS", {});
    EXPECT_NE(lastLine(".biz").find("[event\\nforged]"), std::string::npos);

    for (const char* ending : {".sys", ".biz"}) {
        // Equality after the mask means group and others have no permission bits at all.
        EXPECT_EQ(fs::status(file(ending)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << ending;
    }
    for (const fs::path& folder : {dir() / "TevSDKLog", dir() / "TevSDKLog/Client"}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
}
