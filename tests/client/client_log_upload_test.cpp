// The client log over the shared core: business-file rotation on virtual time and by size,
// the multipart upload and the provision request byte for byte against the fake cloud over
// TLS, and no planted secret in any of the client's files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "clock/clock.h"
#include "plugins/TevSDKClientLog.h"
#include "support/fake_cloud.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogCore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tev::test::FakeCloud;
using tev::test::fileExists;
using tev::test::readFile;

namespace {

// The provision body checked further down does not carry this value, although the same constant is
// passed to the provision call.
const char* kAppID = "0123456789abcdef0123456789abcdef";
// The same boundary text is written out again in the Content-Type check of the upload test, so a
// change here has to be made there as well.
const char* kBoundary = "----TevSDKClientLogBoundaryTevLora";

// Every test gets its own fake cloud, folder and log initialisation. The log core itself is
// reached through a global accessor, so SetUp has to point it at the new folder before a test
// writes a record.
class ClientLogUploadTest : public ::testing::Test {
protected:
    // With the background uploader off, rotation by time and uploads happen when a test calls
    // uploaderPass() itself. A running thread could rotate the file between a write and the read
    // that checks it.
    static void SetUpTestSuite() { tevClientLogUseUploaderThread(false); }
    void SetUp() override {
        cloud_ = std::make_unique<FakeCloud>();
        // The cloud is created anew for each test, so its TLS port is handed over again each time.
        // Init is given port 80, yet the requests are expected as https, which is why the TLS port
        // and the CA file are set separately.
        TevDaemonSettingsSetOpenAPITLSPort(cloud_->httpsPort());
        TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
        dir_ = tev::test::makeTempDir("clientlog");
        ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 80, kAppID, "PHONE-1", "model-1", "Linux", "6.1", "2.02",
                                      dir_.c_str(), 0),
                  0);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const char* ending) { return tevClientLogCore().filePath(ending); }

    std::unique_ptr<FakeCloud> cloud_;
    std::string dir_;
};

// Builds the exact body for the values SetUp gave to Init. Each text field closes with its own
// boundary line and the next part opens with another, so two boundary lines stand between parts.
// Only the last one ends in "--". The file name is the fixed "TevSDKClientLogFile.old", although
// the file on disk ends in ".biz.old".
std::string expectedUpload(const std::string& text) {
    const std::string b = kBoundary;
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\nLinux\r\n--" + b + "\r\n" + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"os_ver\"\r\n\r\n6.1\r\n--" + b + "\r\n" + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"phone_model\"\r\n\r\nmodel-1\r\n--" + b + "\r\n" + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"TevSDKClientLogFile.old\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           text + "\r\n--" + b + "--\r\n";
}

}  // namespace

TEST_F(ClientLogUploadTest, FolderNamesAndBusinessUploadByteForByte) {
    // Virtual time has to be in place before the first record and the first pass, because the 600
    // s steps below are counted from that first rotation.
    tev::clock::ScopedVirtualClock clock;
    cloud_->setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    EXPECT_EQ(tevClientLogCore().folder(), dir_ + "/TevSDKLog/Client/");
    EXPECT_EQ(file(".biz"), dir_ + "/TevSDKLog/Client/TevSDKClientLogFile.biz");
    tevClientLogBIZ("startSDK", "TEV_SDK_SUCCESS", {{"app_name", "IoTPurifier"}, {"app_version", "1.0"}});
    tevClientLogBIZ("user_login_end", "TEV_SDK_SUCCESS", {{"elapsed_time", 2}});
    // The text is read before the pass, since rotation moves these records out of ".biz". It then
    // serves as the expected file part of the body.
    const std::string text = readFile(file(".biz"));
    ASSERT_NE(text.find("[startSDK][TEV_SDK_SUCCESS]"), std::string::npos) << text;

    tevClientLogCore().uploaderPass();  // first pass: ".biz" rotates and is uploaded
    ASSERT_TRUE(cloud_->waitForRequests(1));
    auto reqs = cloud_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].scheme, "https");
    EXPECT_EQ(reqs[0].path, "/app/logging");
    EXPECT_EQ(reqs[0].body, expectedUpload(text));
    EXPECT_NE(reqs[0].head.find("Content-Type: multipart/form-data; boundary=----TevSDKClientLogBoundaryTevLora\r\n"),
              std::string::npos);
    EXPECT_NE(reqs[0].head.find("X-Tevlora-User-Phone-Id: PHONE-1\r\n"), std::string::npos);
    // After a 2xx answer the rotated file carries the suffix ".uploaded", which keeps it apart
    // from files still waiting as ".biz.old".
    EXPECT_TRUE(fileExists(file(".biz.old.uploaded")));
    EXPECT_FALSE(fileExists(file(".nuvant")));

    // 600 s after the last rotation the next record's file rotates again (business switch on).
    tevClientLogBIZ("device_subScribe", "TEV_SDK_SUCCESS", {{"subScribed", "true"}});
    // At 599 s the pass must leave the file alone, so the request count stays at 1. One more
    // second makes exactly 600 s, and that already rotates: the limit is inclusive.
    clock->advance(599s);
    tevClientLogCore().uploaderPass();
    EXPECT_EQ(cloud_->requests().size(), 1u);
    clock->advance(1s);
    tevClientLogCore().uploaderPass();
    ASSERT_TRUE(cloud_->waitForRequests(2));
    EXPECT_NE(cloud_->requests()[1].body.find("[device_subScribe]"), std::string::npos);

    // An answer other than 2xx keeps the file for a later pass.
    cloud_->setRoutes(R"({"POST /app/logging": {"status": 500, "body": "{}"}})");
    tevClientLogBIZ("startSDK", "TEV_SDK_SUCCESS", {});
    // The previous rotation took place at 600 s of virtual time, so another full 600 s is needed
    // before this record's file is due.
    clock->advance(600s);
    tevClientLogCore().uploaderPass();
    ASSERT_TRUE(cloud_->waitForRequests(3));
    EXPECT_TRUE(fileExists(file(".biz.old")));
}

TEST_F(ClientLogUploadTest, BusinessFileRotatesRightAfterTheRecordThatPassesItsSize) {
    // The core counts what it writes (no stat per record), so the file grows through it.
    tevClientLogBIZ("startSDK", "TEV_SDK_SUCCESS", {});
    // With 9000 characters a record, 1024000 / 9000 is about 113.8, so the size is passed after at
    // most 114 big records. The bound of 200 merely stops the loop if rotation never happens.
    const std::string big(9000, 'x');
    std::uintmax_t before = fs::file_size(file(".biz"));
    for (int i = 0; i < 200 && !fileExists(file(".biz.old")); ++i) {
        // Taken just before each write, so after the loop it holds the size the file had before
        // the record that triggered the rotation.
        before = fs::file_size(file(".biz"));
        tevClientLogBIZ("a", "b", {{"k", big}});
    }
    ASSERT_TRUE(fileExists(file(".biz.old")));
    EXPECT_LE(before, 1024000u) << "no rotation before the record that passes the size";
    // Together with the check above this pins the order: the record that passes 1024000 bytes is
    // still written to the old file, and the new ".biz" starts empty.
    EXPECT_GT(fs::file_size(file(".biz.old")), 1024000u);
    EXPECT_EQ(fs::file_size(file(".biz")), 0u);
}

TEST_F(ClientLogUploadTest, ProvisionOverTls) {
    cloud_->setRoutes(R"({"POST /app/provision": {"status": 200, "body": "{\"biz_log\":1,\"sys_log\":1}"}})");
    EXPECT_EQ(TevSDKClientLogProvision("openapi.tev.test", 80, kAppID, "uid-1", "TOKEN-9f3c"), 0);
    ASSERT_TRUE(cloud_->waitForRequests(1));
    auto r = cloud_->requests()[0];
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.body,
              "{\"phone_id\":\"PHONE-1\",\"phone_model\":\"model-1\",\"os\":\"Linux\",\"os_ver\":\"6.1\","
              "\"sdk_version\":\"2.02\"}");
    // The request reaching the cloud does not mean that its answer has been handled, so the switch
    // is polled until "sys_log":1 has taken effect.
    ASSERT_TRUE(tev::test::waitUntil([] { return tevClientLogCore().sysSwitch() == 1; }));
    EXPECT_EQ(readFile(file(".sys")).find("TOKEN-9f3c"), std::string::npos);
}

TEST_F(ClientLogUploadTest, PlantedSecretsReachNoFile) {
    // Each text is distinctive, so a plain substring search over the files is enough to spot a
    // leak.
    const char* secrets[] = {"PW-a81f", "OLDPW-77", "NEWPW-12", "TOKEN-5e2", "PASSCODE-9", "APPSECRET-4",
                             "PRODSECRET-3", "SMSCODE-66", "WIFIKEY-0d"};
    TEV_CLIENT_LOG_DEBUG("send: {\"cmd\":1051,\"sn\":3,\"username\":\"u\",\"password\":\"%s\",\"lang\":\"en\"}",
                         secrets[0]);
    TEV_CLIENT_LOG_DEBUG("send: {\"cmd\":1057,\"token\":\"%s\",\"oldPassword\":\"%s\",\"newPassword\":\"%s\"}",
                         secrets[3], secrets[1], secrets[2]);
    TEV_CLIENT_LOG_ERROR("recv: {\"cmd\":1016,\"devices\":[{\"did\":\"d\",\"passcode\":\"%s\"}]}", secrets[4]);
    // The space after the first colon is deliberate input: a secret must be found with or without
    // blanks between key and value.
    TEV_CLIENT_LOG_TRACE("send: {\"appSecret\": \"%s\", \"productSecret\":\"%s\", \"verifyCode\":\"%s\"}", secrets[5],
                         secrets[6], secrets[7]);
    TEV_CLIENT_LOG_DEBUG("push: {\"cmd\":1011,\"ssid\":\"home\",\"password\":\"%s\"", secrets[8]);  // cut text
    // Business records take key and value pairs instead of formatted text, so this covers a second
    // way for a password to enter a file.
    tevClientLogBIZ("user_login_start", "TEV_SDK_SUCCESS", {{"username", "u"}, {"password", secrets[0]}});
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        if (e.is_regular_file()) all += readFile(e.path().string());
    }
    // Shows that the lines were written at all. Without it the searches below would also pass on
    // empty files.
    ASSERT_NE(all.find("\"cmd\":1051"), std::string::npos) << all;
    for (const char* s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
}
