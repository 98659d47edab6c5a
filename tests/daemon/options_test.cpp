// mainEntry's option walk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "coreData/daemonState.h"
#include "entry/mainEntry.h"
#include "support/daemonRunner.h"

namespace {

// Runs mainEntry with the words; a run that gets past the options stops after its first pass.
int runWith(std::vector<std::string> words) {
    // The pointers refer to the by-value copy of the words, which stays alive and writable until
    // mainEntry returns. No program name is put in front, so the first word is argv[0].
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // Has to come before mainEntry, which otherwise would keep running once its options are
    // accepted.
    daemonStop();
    return mainEntry(static_cast<int>(argv.size()), argv.data());
}

// Any stat failure counts as absent, not just a missing entry.
bool exists(const std::string& p) {
    struct stat sb{};
    return stat(p.c_str(), &sb) == 0;
}

class OptionsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Consume a stop flag that a refused start left unused.
        std::vector<std::string> ok = {"-fileCachePath", dir_.path()};
        // These options are valid, so this start gets far enough to use up the flag, and the next
        // test doesn't inherit it.
        runWith(ok);
    }
    tevtest::TempDir dir_;
};

TEST_F(OptionsTest, UnusableOptionsTable) {
    std::string file = dir_.path() + "/plain-file";
    std::ofstream(file) << "x";
    std::string roDir = dir_.path() + "/readonly";
    ASSERT_EQ(mkdir(roDir.c_str(), 0775), 0);
    // Read-only for root too: a read-only bind mount inside this test's mount namespace.
    ASSERT_EQ(mount(roDir.c_str(), roDir.c_str(), nullptr, MS_BIND, nullptr), 0);
    // A bind mount ignores the read-only flag when it is first made, so it takes this second,
    // remounting call to apply it.
    ASSERT_EQ(mount(nullptr, roDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    std::string longPath = dir_.path() + "/" + std::string(300, 'l');

    struct Case {
        const char* name;
        std::vector<std::string> words;
    };
    // The last two rows give a usable cache folder first, which shows that an option missing its
    // value refuses the whole start.
    const Case cases[] = {
        {"no words", {}},
        {"no -fileCachePath", {"-phoneOS", "Linux", "-phoneModel", "x86"}},
        {"-fileCachePath without value", {"-fileCachePath"}},
        {"-fileCachePath naming a file", {"-fileCachePath", file}},
        {"-fileCachePath not writable", {"-fileCachePath", roDir}},
        {"-fileCachePath too long", {"-fileCachePath", longPath}},
        {"flag option as the last word", {"-fileCachePath", dir_.path(), "-netDisable"}},
        {"text option as the last word", {"-fileCachePath", dir_.path(), "-phoneID"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(runWith(tc.words), -1);
    }
    // The over-long path was refused whole: nothing was created under a cut name.
    EXPECT_FALSE(exists(longPath.substr(0, 256)));
    EXPECT_FALSE(exists(longPath));
    // A directory can't be removed while something is mounted on it, so this precedes the
    // fixture's end.
    umount(roDir.c_str());
}

TEST_F(OptionsTest, UnknownWordsAreSkippedAndValuesStored) {
    // Neither a, b nor c exists yet, and the trailing slash is expected to be gone from the stored
    // path.
    std::string cache = dir_.path() + "/a/b/c/";
    // "-unknown" must be skipped as a single word: if it took a value it would swallow "-phoneOS",
    // and "Linux" would not be stored.
    EXPECT_EQ(runWith({"stray", "-fileCachePath", cache, "-unknown", "-phoneOS", "Linux", "-phoneOSVersion", "6.1",
                       "-phoneID", "pid-1", "-phoneModel", "x86_64"}),
              0);
    const systemInfo_t* info = TevWifiSDKGetSystemInfo();
    EXPECT_STREQ(info->fileCachePath, (dir_.path() + "/a/b/c").c_str());
    EXPECT_TRUE(exists(dir_.path() + "/a/b/c"));
    EXPECT_STREQ(info->phoneOS, "Linux");
    EXPECT_STREQ(info->phoneOSVersion, "6.1");
    EXPECT_STREQ(info->phoneID, "pid-1");
    EXPECT_STREQ(info->phoneModel, "x86_64");
}

TEST_F(OptionsTest, FlagOptionsOnlyTrueCountsAsTrue) {
    struct Case {
        std::vector<std::string> flags;
        int netFree, netDisable, internetReachable;
    };
    // Columns are netFree, netDisable and internetReachable. The empty row gives the defaults 1,
    // 0, 1, and "-netDisable true" also turns the other two to 0. The match is case-sensitive, so
    // "TRUE" leaves the defaults. Rows share one process, so a value from an earlier row must not
    // carry over: netFree is 0 in the second row and 1 again in the fourth.
    const Case cases[] = {
        {{}, 1, 0, 1},
        {{"-netFree", "yes"}, 0, 0, 1},
        {{"-netFree", "true"}, 1, 0, 1},
        {{"-internetReachable", "false"}, 1, 0, 0},
        {{"-netDisable", "true"}, 0, 1, 0},
        {{"-netDisable", "TRUE"}, 1, 0, 1},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> words = {"-fileCachePath", dir_.path()};
        words.insert(words.end(), tc.flags.begin(), tc.flags.end());
        SCOPED_TRACE(testing::PrintToString(tc.flags));
        EXPECT_EQ(runWith(words), 0);
        const systemInfo_t* info = TevWifiSDKGetSystemInfo();
        EXPECT_EQ(info->netFree, tc.netFree);
        EXPECT_EQ(info->netDisable, tc.netDisable);
        EXPECT_EQ(info->internetReachable, tc.internetReachable);
        // Stays 0 in every row, even when "-netDisable true" is given.
        EXPECT_EQ(info->disableLan, 0);
    }
}

}  // namespace
