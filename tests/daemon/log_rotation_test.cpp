// Rotation of ".sys", ".nuvant" and ".biz" on virtual time, and the uploader thread's idling.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "support/fake_cloud.h"
#include "support/log_test_support.h"
#include "tool/TevLogCore.h"

using namespace tev::log;
using namespace std::chrono_literals;
using tev::test::fileExists;
using tev::test::readFile;

namespace {
const char* kAppID = "0123456789abcdef0123456789abcdef";
}

TEST(LogRotationTest, SysOverItsSizeStartsAgainWithTheSystemInformationLine) {
    tev::clock::ScopedVirtualClock clock;
    std::string dir = tev::test::makeTempDir("sys");
    TevLogCore core(tev::test::testLogConfig(nullptr, 1, ""));
    ASSERT_EQ(tev::test::initTestLog(core, dir, kAppID), 0);
    const std::string sys = core.filePath(".sys");
    EXPECT_EQ(readFile(sys).rfind("[SYS][DEBUG][", 0), 0u);

    // The core counts what it writes (no stat per line), so the file grows through it.
    const std::string chunk = "[SYS][DEBUG][t][f:1 g][" + std::string(9000, 'x') + "]";
    std::size_t size = std::filesystem::file_size(sys);
    while (size + 2 * (chunk.size() + 1) < 10485760) {
        core.writeSys(3, chunk);
        size += chunk.size() + 1;
    }
    const std::string atLimit = "[SYS][DEBUG][t][f:1 g][" + std::string(10485760 - size - 1 - 24, 'y') + "]";
    core.writeSys(3, atLimit);  // the line and its newline make exactly 10 MiB
    EXPECT_EQ(std::filesystem::file_size(sys), 10485760u);
    EXPECT_FALSE(fileExists(sys + ".old"));
    core.writeSys(3, "[SYS][DEBUG][t][f:1 g][over it]");  // past 10 MiB: rotated after this line
    ASSERT_TRUE(fileExists(sys + ".old"));
    EXPECT_GT(std::filesystem::file_size(sys + ".old"), 10485760u);
    const std::string fresh = readFile(sys);
    EXPECT_EQ(fresh.rfind("[SYS][DEBUG][2016-08-05 ", 0), 0u);
    EXPECT_NE(fresh.find("[appID:0123456789abcdef0123456789abcdef,phoneID:phone-1,phoneModel:x86_64,phoneOS:Linux,"
                         "phoneOSVer:6.1,verSDK:1.0.0,logDir:" + dir + "/TevSDKLog/Daemon/,printLevel:3]\n"),
              std::string::npos);
    EXPECT_EQ(fresh.find("over it"), std::string::npos);
    EXPECT_NE(readFile(sys + ".old").find("[over it]\n"), std::string::npos);
}

TEST(LogRotationTest, NuvantRotatesBySizeAndAfterSixtySeconds) {
    tev::clock::ScopedVirtualClock clock;
    tev::test::FakeCloud cloud;
    cloud.setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    std::string dir = tev::test::makeTempDir("nuvant");
    TevLogCore core(tev::test::testLogConfig(nullptr, cloud.httpsPort(), tev::test::testPki().caFile));
    ASSERT_EQ(tev::test::initTestLog(core, dir, kAppID), 0);
    const std::string nuvant = core.filePath(".nuvant");

    // Size: a line that brings the file to 10241 bytes or more rotates it at once.
    std::string big(7700, 'z');
    core.writeModule("m", "d", "p", static_cast<int>(big.size()), reinterpret_cast<const unsigned char*>(big.data()));
    ASSERT_TRUE(fileExists(nuvant + ".old"));
    EXPECT_GE(std::filesystem::file_size(nuvant + ".old"), 10241u);
    EXPECT_EQ(std::filesystem::file_size(nuvant), 0u);

    core.uploaderPass();  // first pass: rotates (nothing new to rotate), uploads ".nuvant.old"
    EXPECT_TRUE(fileExists(nuvant + ".old.uploaded"));
    const std::size_t afterFirst = cloud.requests().size();

    const unsigned char b[] = {7};
    core.writeModule("m", "d", "p", 1, b);
    clock->advance(59s);
    core.uploaderPass();
    EXPECT_FALSE(fileExists(nuvant + ".old"));
    EXPECT_EQ(cloud.requests().size(), afterFirst);
    clock->advance(1s);
    core.uploaderPass();
    EXPECT_EQ(cloud.requests().size(), afterFirst + 1);
    EXPECT_EQ(std::filesystem::file_size(nuvant), 0u);
    EXPECT_NE(readFile(nuvant + ".old.uploaded").find("[m][d][p][Bw==]"), std::string::npos);
}

TEST(LogRotationTest, BizRotatesOnTheFirstPassAndEveryTenMinutesWhileItsSwitchIsOn) {
    tev::clock::ScopedVirtualClock clock;
    tev::test::FakeCloud cloud;
    cloud.setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    std::string dir = tev::test::makeTempDir("biz");
    TevLogCore core(tev::test::testLogConfig(nullptr, cloud.httpsPort(), tev::test::testPki().caFile));
    ASSERT_EQ(tev::test::initTestLog(core, dir, kAppID), 0);
    const std::string biz = core.filePath(".biz");
    core.writeBiz(1, "[BIZ][t][first][TEV_SDK_SUCCESS][]");
    core.uploaderPass();
    EXPECT_EQ(readFile(biz + ".old.uploaded"), "[BIZ][t][first][TEV_SDK_SUCCESS][]\n");

    core.writeBiz(1, "[BIZ][t][second][TEV_SDK_SUCCESS][]");
    clock->advance(599s);
    core.uploaderPass();
    EXPECT_EQ(readFile(biz), "[BIZ][t][second][TEV_SDK_SUCCESS][]\n");
    clock->advance(1s);
    core.setSwitches(0, 0);  // switch off: no rotation however old
    core.uploaderPass();
    EXPECT_EQ(readFile(biz), "[BIZ][t][second][TEV_SDK_SUCCESS][]\n");
    core.setSwitches(0, 1);
    core.uploaderPass();
    EXPECT_EQ(readFile(biz), "");
    EXPECT_EQ(readFile(biz + ".old.uploaded"), "[BIZ][t][second][TEV_SDK_SUCCESS][]\n");
}

TEST(LogRotationTest, UploaderThreadIdlesWithoutAnApplicationIdAndWakesOnVirtualTime) {
    tev::clock::ScopedVirtualClock clock;
    std::string dir = tev::test::makeTempDir("idle");
    auto cfg = tev::test::testLogConfig(nullptr, 1, "");
    cfg.uploaderThread = true;
    auto core = std::make_unique<TevLogCore>(cfg);
    ASSERT_EQ(tev::test::initTestLog(*core, dir, ""), 0);
    EXPECT_TRUE(core->uploaderStarted());
    const unsigned char b[] = {1};
    core->writeModule("m", "d", "p", 1, b);
    for (int i = 0; i < 5; ++i) {  // five passes of the thread: each parks, then time moves on
        ASSERT_TRUE(tev::test::waitUntil([&] { return clock->sleepers() >= 1; }));
        clock->advance(1s);
    }
    ASSERT_TRUE(tev::test::waitUntil([&] { return clock->sleepers() >= 1; }));
    EXPECT_FALSE(fileExists(core->filePath(".nuvant.old")));

    // An application id arrives with a later initialisation: the next pass is the first active one.
    ASSERT_EQ(tev::test::initTestLog(*core, dir, kAppID), 0);
    core->writeModule("m", "d", "p", 1, b);
    clock->advance(1s);
    EXPECT_TRUE(tev::test::waitUntil([&] { return fileExists(core->filePath(".nuvant.old")); }));
    core.reset();  // the thread stops at its next wake (the clock's end wakes it)
}
