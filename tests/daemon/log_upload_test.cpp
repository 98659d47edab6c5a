// Provision exchange and multipart upload against the fake cloud over HTTPS with a test CA.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "support/fake_cloud.h"
#include "support/log_test_support.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogCore.h"
#include "tool/TevSDKLog.h"

using namespace tev::log;
using tev::test::FakeCloud;

namespace {

// Drives the log's provision exchange and file uploads against a local fake cloud over HTTPS and
// checks both the bytes sent and what happens to the files afterwards. A provision call hands the
// token to the core and is carried out on another thread, so tests wait for the request or for a
// log line before they look at results. Uploads run in the calling thread, through uploadFile for
// one file or uploaderPass for a whole round of rotating and sending. Provision answers set a
// system and a business switch, which decide the files a pass may send. Back-off tests move a
// virtual clock instead of waiting.
const char* kAppID = "0123456789abcdef0123456789abcdef";
const char* kToken = "TOKEN-SECRET-5f1e";

// The result is compared byte for byte, so the order and spelling of the headers matter, and
// length must be the size of the body sent with it.
std::string provisionHead(std::size_t length, const char* token = kToken) {
    return "POST /app/provision HTTP/1.1\r\nHost: openapi.tev.test\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: application/json\r\nX-Tevlora-Application-Id: " + kAppID +
           "\r\nX-Tevlora-User-token: " + token + "\r\nConnection: keep-alive\r\n\r\n";
}

class LogUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tev::test::makeTempDir("upload");
        // The core connects to the fake cloud's own TLS port. The 80 given to provision is not
        // where the request goes, and it does not appear in the Host header either.
        core_ = std::make_unique<TevLogCore>(
            tev::test::testLogConfig(nullptr, cloud_.httpsPort(), tev::test::testPki().caFile));
        ASSERT_EQ(tev::test::initTestLog(*core_, dir_, kAppID), 0);
    }
    int provision(const char* token = kToken) {
        // A result of 0 only says that the request was taken on. Its outcome shows later, in the
        // cloud's request list, the switches or ".sys".
        EXPECT_EQ(core_->provision("openapi.tev.test", 80, kAppID, "uid-1", token), 0);
        return 0;
    }
    std::string folder() { return core_->folder(); }
    std::string sysText() { return tev::test::readFile(core_->filePath(".sys")); }

    // Members are destroyed in reverse order, so the core goes before the cloud it talks to. Keep
    // cloud_ declared ahead of core_.
    FakeCloud cloud_;
    std::string dir_;
    std::unique_ptr<TevLogCore> core_;
};

}  // namespace

TEST_F(LogUploadTest, ProvisionArrivesByteForByteAndItsSwitchesAct) {
    // The cases fix how an answer is read: a missing field leaves its switch alone, a status of
    // 500 changes nothing even with a good body, a string counts as 0, and a 2 is stored as 2.
    const struct {
        const char* answer;
        int status;
        std::uint32_t sys, biz;  // switches after the answer, from sys 0 / biz 1
    } cases[] = {
        {"{\"biz_log\":0,\"sys_log\":1}", 200, 1, 0},
        {"{\"sys_log\":1}", 200, 1, 1},
        {"{\"biz_log\":0,\"sys_log\":1}", 500, 0, 1},
        {"{\"biz_log\":\"x\",\"sys_log\":2}", 200, 2, 0},
    };
    std::size_t seen = 0;
    // Through the provision thread, as the daemon starts it after a sign-in.
    for (const auto& c : cases) {
        // Each case starts from the same switches, or a value left by the one before could pass
        // for the effect of this answer.
        core_->setSwitches(0, 1);
        std::string esc;
        for (const char* p = c.answer; *p; ++p) {
            // The answer is placed as a string inside the route's JSON, so its quotes need a
            // backslash. The answers hold no backslashes themselves, which would need the same.
            if (*p == '"') esc += '\\';
            esc += *p;
        }
        cloud_.setRoutes("{\"POST /app/provision\": {\"status\": " + std::to_string(c.status) + ", \"body\": \"" + esc +
                         "\"}}");
        // Taken before the call, so that the wait below is for this case's request and not an
        // earlier one.
        seen = cloud_.requests().size();
        provision();
        ASSERT_TRUE(cloud_.waitForRequests(seen + 1));
        // The request reaching the cloud does not mean that its answer has been handled. Waiting
        // for the status line as well matters where the expected switches equal the starting ones,
        // as in the 500 case.
        ASSERT_TRUE(tev::test::waitUntil([&] {
            return sysText().find(std::string("provision status ") + std::to_string(c.status)) != std::string::npos &&
                   core_->sysSwitch() == c.sys && core_->bizSwitch() == c.biz;
        })) << c.answer << " " << c.status;
        tev::test::writeFile(core_->filePath(".sys"), "");  // next case starts from a clean ".sys"
    }
    // The uid passed to provision appears in neither the head nor this body.
    const std::string body =
        "{\"phone_id\":\"phone-1\",\"phone_model\":\"x86_64\",\"os\":\"Linux\",\"os_ver\":\"6.1\",\"sdk_version\":\"1.0.0\"}";
    auto reqs = cloud_.requests();
    ASSERT_GE(reqs.size(), 2u);
    const auto& last = reqs.back();
    EXPECT_EQ(last.scheme, "https");
    EXPECT_EQ(last.head, provisionHead(body.size()));
    EXPECT_EQ(last.body, body);
}

TEST_F(LogUploadTest, MultipartUploadArrivesByteForByte) {
    cloud_.setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    // The upload sends the token in a header, and this call is how the core gets it. Waiting for
    // the request fixes the order, so that the upload is the second one.
    provision();
    ASSERT_TRUE(cloud_.waitForRequests(1));
    const std::string file = folder() + "TevSDKLogFile.sys.old";
    const std::string text = "[SYS][DEBUG][t][f:1 g][line one]\n[SYS][DEBUG][t][f:2 g][line two]\n";
    tev::test::writeFile(file, text);
    // For an answered upload the result is the HTTP status itself.
    EXPECT_EQ(core_->uploadFile(file), 200);
    auto reqs = cloud_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The body puts two more dashes before this text wherever it is used, while the Content-Type
    // header names it without them.
    const std::string b = "----TevSDKLogBoundaryTevLora";
    // The name sent for the file is "TevSDKLogFile.old", without the ".sys" that the file on disk
    // has. The text is sent unchanged, its last newline included, before the closing boundary.
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\nLinux\r\n--" + b + "\r\n" +
                             "--" + b + "\r\nContent-Disposition: form-data; name=\"os_ver\"\r\n\r\n6.1\r\n--" + b + "\r\n" +
                             "--" + b + "\r\nContent-Disposition: form-data; name=\"phone_model\"\r\n\r\nx86_64\r\n--" + b +
                             "\r\n" + "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"TevSDKLogFile.old\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             text + "\r\n--" + b + "--\r\n";
    const std::string head = "POST /app/logging HTTP/1.1\r\nHost: openapi.tev.test\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nX-Tevlora-Application-Id: " + kAppID +
                             "\r\nX-Tevlora-User-token: " + kToken +
                             "\r\nX-Tevlora-User-Phone-Id: phone-1\r\nX-Tevlora-SDK-Version: 1.0.0\r\n"
                             "Content-Type: multipart/form-data; boundary=" + b + "\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(reqs[1].scheme, "https");
    EXPECT_EQ(reqs[1].path, "/app/logging");
    EXPECT_EQ(reqs[1].head, head);
    EXPECT_EQ(reqs[1].body, body);
}

TEST_F(LogUploadTest, OnlyAnAcceptedUploadMarksTheFileUploaded) {
    // Other 2xx codes count as accepted, not just 200, and so does a chunked answer. A 200 whose
    // announced length is far beyond what arrives does not.
    const struct {
        const char* route;
        bool uploaded;
    } cases[] = {
        {R"({"POST /app/logging": {"status": 500, "body": "oops"}})", false},
        {R"({"POST /app/logging": {"status": 404, "body": ""}})", false},
        {R"({"POST /app/logging": {"status": 200, "body": "{}", "chunked": true}})", true},
        {R"({"POST /app/logging": {"status": 201, "body": "{}"}})", true},
        {R"({"POST /app/logging": {"raw_b64": "SFRUUC8xLjEgMjAwIE9LDQpDb250ZW50LUxlbmd0aDogOTk5OTk5OTk5OTk5DQoNCg=="}})",
         false},  // 200 with a Content-Length of 999999999999
    };
    tev::clock::ScopedVirtualClock clock;
    // With the business switch off, ".sys.old" is the only file a pass may send, which makes the
    // request count exact.
    core_->setSwitches(1, 0);
    for (const auto& c : cases) {
        (*clock).advance(std::chrono::seconds(600));  // past any back-off of the case before
        cloud_.setRoutes(c.route);
        const std::string old = core_->filePath(".sys.old");
        // A marker left by an accepted upload would make a later refusal look like a success.
        std::remove((old + ".uploaded").c_str());
        tev::test::writeFile(old, "[SYS][DEBUG][t][f:1 g][to upload]\n");
        std::size_t before = cloud_.requests().size();
        core_->uploaderPass();
        // One request even when it is refused: a pass does not try the same file again.
        EXPECT_EQ(cloud_.requests().size(), before + 1) << c.route;
        EXPECT_EQ(tev::test::fileExists(old + ".uploaded"), c.uploaded) << c.route;
        // Acceptance renames the file, so exactly one of the two names exists after a pass.
        EXPECT_EQ(tev::test::fileExists(old), !c.uploaded) << c.route;
    }
}

// A refusing cloud is tried again 1, 2, 4 ... seconds later, at most every 600 s, and the refused
// file outlives one rotation as ".old.kept" (never more than one kept file per kind).
TEST_F(LogUploadTest, RefusedUploadBacksOffAndSurvivesOneRotation) {
    tev::clock::ScopedVirtualClock clock;
    auto cfg = tev::test::testLogConfig(nullptr, cloud_.httpsPort(), tev::test::testPki().caFile);
    // Each filler line written later is 17000 characters, so a single one is enough to cross this
    // and cause a rotation.
    cfg.sysRotateBytes = 16384;  // above what the passes below log themselves
    TevLogCore core(cfg);
    const std::string dir = tev::test::makeTempDir("backoff");
    ASSERT_EQ(tev::test::initTestLog(core, dir, kAppID, "openapi.tev.test", 0), 0);
    core.setSwitches(1, 0);
    core.uploaderPass();  // first pass: rotations only
    cloud_.setRoutes(R"({"POST /app/logging": {"status": 500, "body": "busy"}})");
    const std::string old = core.filePath(".sys.old");
    const std::string kept = old + ".kept";
    tev::test::writeFile(old, "first refused file\n");

    core.uploaderPass();
    ASSERT_EQ(cloud_.requests().size(), 1u);
    // The wait doubles after each refusal. After 512 s it would be 1024 s, which the limit holds
    // at 600 s from then on.
    const std::chrono::seconds waits[] = {std::chrono::seconds(1),   std::chrono::seconds(2),   std::chrono::seconds(4),
                                          std::chrono::seconds(8),   std::chrono::seconds(16),  std::chrono::seconds(32),
                                          std::chrono::seconds(64),  std::chrono::seconds(128), std::chrono::seconds(256),
                                          std::chrono::seconds(512), std::chrono::seconds(600), std::chrono::seconds(600)};
    std::size_t sent = 1;
    // Each round tests both sides of the wait: one millisecond early nothing is sent, and at the
    // full time exactly one request is. With the first refusal that makes 13 requests.
    for (auto wait : waits) {
        (*clock).advance(wait - std::chrono::milliseconds(1));
        core.uploaderPass();
        EXPECT_EQ(cloud_.requests().size(), sent) << "tried before " << wait.count() << " s";
        (*clock).advance(std::chrono::milliseconds(1));
        core.uploaderPass();
        EXPECT_EQ(cloud_.requests().size(), ++sent) << "not tried after " << wait.count() << " s";
    }
    EXPECT_EQ(tev::test::readFile(old), "first refused file\n");

    // Two size rotations: the refused file is kept through the first, and the kept file is
    // replaced (not added to) by the second.
    const std::string filler(17000, 'x');
    // The full ".sys" takes the name ".old", so the refused file has to move on to ".old.kept"
    // before that.
    core.writeSys(3, "[SYS][DEBUG][t][f:1 g][" + filler + "]");
    EXPECT_EQ(tev::test::readFile(kept), "first refused file\n");
    const std::string second = tev::test::readFile(old);
    EXPECT_NE(second.find(filler), std::string::npos);
    core.writeSys(3, "[SYS][DEBUG][t][f:2 g][" + filler + "]");
    // The second rotation pushes the first filler file into the kept place, and the oldest file is
    // dropped. This bounds the disk space used while the cloud refuses.
    EXPECT_EQ(tev::test::readFile(kept), second);
    int sysFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(core.folder())) {
        // Finding the text at position 0 is a prefix test, so every file of the system log counts,
        // whatever its ending.
        if (e.path().filename().string().rfind("TevSDKLogFile.sys", 0) == 0) ++sysFiles;
    }
    EXPECT_EQ(sysFiles, 3);  // ".sys", ".sys.old", ".sys.old.kept"

    // Once the cloud takes them: the kept file first, then ".old"; the back-off starts over.
    cloud_.setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    // Read before the pass, because the upload takes the name ".old" away.
    const std::string third = tev::test::readFile(old);
    (*clock).advance(std::chrono::seconds(600));
    core.uploaderPass();
    auto got = cloud_.requests();
    ASSERT_EQ(got.size(), sent + 2);
    EXPECT_NE(got[sent].body.find(second), std::string::npos);
    EXPECT_NE(got[sent + 1].body.find(third), std::string::npos);
    EXPECT_FALSE(tev::test::fileExists(kept));
    EXPECT_FALSE(tev::test::fileExists(old));
    // Both files were accepted but only one ".uploaded" is looked for; it holds the newer one,
    // which was sent last.
    EXPECT_EQ(tev::test::readFile(old + ".uploaded"), third);
    cloud_.setRoutes(R"({"POST /app/logging": {"status": 500, "body": "busy"}})");
    tev::test::writeFile(old, "again\n");
    core.uploaderPass();
    EXPECT_EQ(cloud_.requests().size(), sent + 3);  // no wait after a success
}

TEST_F(LogUploadTest, SwitchesDecideWhatIsUploadedAndAnUnansweredBizFileIsMergedBack) {
    cloud_.setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    core_->writeBiz(3, "[BIZ][t][login][TEV_SDK_SUCCESS][]");
    const unsigned char b[] = {1, 2};
    core_->writeModule("m", "d", "p", 2, b);
    tev::test::writeFile(core_->filePath(".sys.old"), "sys old\n");
    // Rotation does not need the switches on the first pass. Both files get their ".old" name
    // while nothing is sent.
    core_->setSwitches(0, 0);
    core_->uploaderPass();  // first pass: rotation only, both switches off
    EXPECT_TRUE(tev::test::fileExists(core_->filePath(".biz.old")));
    EXPECT_TRUE(tev::test::fileExists(core_->filePath(".nuvant.old")));
    EXPECT_EQ(cloud_.requests().size(), 0u);

    // The module log has no switch of its own and goes out with the business log, while ".sys.old"
    // stays until the system switch is on.
    core_->setSwitches(0, 1);  // business on: ".biz.old" and ".nuvant.old"
    core_->uploaderPass();
    EXPECT_EQ(cloud_.requests().size(), 2u);
    EXPECT_TRUE(tev::test::fileExists(core_->filePath(".biz.old.uploaded")));
    EXPECT_TRUE(tev::test::fileExists(core_->filePath(".nuvant.old.uploaded")));
    EXPECT_TRUE(tev::test::fileExists(core_->filePath(".sys.old")));

    core_->setSwitches(1, 0);  // system on
    core_->uploaderPass();
    EXPECT_EQ(cloud_.requests().size(), 3u);
    EXPECT_TRUE(tev::test::fileExists(core_->filePath(".sys.old.uploaded")));

    // Without any answer (nothing listens on the TLS port) ".biz.old" goes back into ".biz".
    TevLogCore offline(tev::test::testLogConfig(nullptr, 1, tev::test::testPki().caFile));
    std::string dir = tev::test::makeTempDir("offline");
    ASSERT_EQ(tev::test::initTestLog(offline, dir, kAppID), 0);
    offline.writeBiz(3, "[BIZ][t][record][TEV_SDK_SUCCESS][]");
    // A single pass rotates ".biz", fails to connect and puts the records back. This differs from
    // a refusal, where the cloud did answer and the file keeps its ".old" name.
    offline.uploaderPass();
    EXPECT_FALSE(tev::test::fileExists(offline.filePath(".biz.old")));
    EXPECT_EQ(tev::test::readFile(offline.filePath(".biz")), "[BIZ][t][record][TEV_SDK_SUCCESS][]\n");
}

TEST_F(LogUploadTest, UntrustedCertificateOrWrongHostNameFailsTheUpload) {
    cloud_.setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    // The first case trusts a CA that did not issue the cloud's certificate. The second trusts the
    // right CA but asks for a host name the certificate does not cover, so the chain and the name
    // are tested apart.
    struct Case {
        const char* name;
        std::string caFile;
        const char* host;
    } cases[] = {
        {"untrusted CA", tev::test::testPki().otherCaFile, "openapi.tev.test"},
        {"wrong host name", tev::test::testPki().caFile, "wrong-name.tev.test"},
    };
    for (const auto& c : cases) {
        TevLogCore core(tev::test::testLogConfig(nullptr, cloud_.httpsPort(), c.caFile));
        std::string dir = tev::test::makeTempDir("tls");
        ASSERT_EQ(tev::test::initTestLog(core, dir, kAppID, c.host), 0);
        core.setSwitches(1, 0);
        tev::test::writeFile(core.filePath(".sys.old"), "x\n");
        // A result of 0 stands for no HTTP answer at all, in contrast to a refusal, which returns
        // its status.
        EXPECT_EQ(core.uploadFile(core.filePath(".sys.old")), 0) << c.name;
        core.uploaderPass();
        EXPECT_TRUE(tev::test::fileExists(core.filePath(".sys.old"))) << c.name;
        EXPECT_NE(tev::test::readFile(core.filePath(".sys")).find("TLS to "), std::string::npos) << c.name;
    }
    // The connection fails during the TLS handshake, so no headers, and with them no token, get as
    // far as the cloud.
    EXPECT_EQ(cloud_.requests().size(), 0u);
}

TEST_F(LogUploadTest, HeaderValuesWithCRorLFAreRefused) {
    cloud_.setRoutes(R"({"POST /app/logging": {"status": 200, "body": "{}"}})");
    TevLogCore core(tev::test::testLogConfig(nullptr, cloud_.httpsPort(), tev::test::testPki().caFile));
    std::string dir = tev::test::makeTempDir("crlf");
    // Initialisation accepts this id. It is turned down when a request is to be built, because the
    // line break would end the header early and start one more.
    ASSERT_EQ(tev::test::initTestLog(core, dir, "app\r\nX-Injected: 1"), 0);
    tev::test::writeFile(core.filePath(".sys.old"), "x\n");
    EXPECT_EQ(core.uploadFile(core.filePath(".sys.old")), 0);
    EXPECT_EQ(core.provisionNow(), 0);

    // Uses the fixture's core, whose application id is good, so the token alone causes the
    // refusal. A lone LF is enough. The call itself still returns 0, and the refusal shows only in
    // the log.
    provision("tok\nen");
    ASSERT_TRUE(tev::test::waitUntil([&] { return sysText().find("provision refused") != std::string::npos; }));
    EXPECT_EQ(cloud_.requests().size(), 0u);
}

TEST_F(LogUploadTest, PlantedSecretsNeverReachTheLogFiles) {
    cloud_.setRoutes(R"({
        "POST /app/provision": {"status": 200, "body": "{\"biz_log\":1,\"sys_log\":1,\"token\":\"ANSWER-TOKEN-77\",\"password\":\"ANSWER-PW-88\"}"},
        "POST /app/logging": {"status": 200, "body": "{\"passcode\":\"ANSWER-PASSCODE-99\",\"appSecret\":\"ANSWER-SECRET-11\"}"}})");
    provision();
    // The pass below sends ".sys.old" only with the system switch on, and this answer turns it on
    // from another thread.
    ASSERT_TRUE(tev::test::waitUntil([&] { return core_->sysSwitch() == 1; }));
    tev::test::writeFile(core_->filePath(".sys.old"), "nothing secret\n");
    core_->uploaderPass();
    ASSERT_EQ(cloud_.requests().size(), 2u);
    // A request body as a daemon module logs it.
    core_->writeSys(3, formatLine("[SYS][DEBUG][t][f:1 g][request %s]",
                                  tevLogRedactJson("{\"cmd\":1051,\"username\":\"u\",\"password\":\"REQ-PW-33\","
                                                   "\"token\":\"REQ-TOKEN-44\",\"verifyCode\":\"REQ-CODE-55\","
                                                   "\"data\":{\"key\":\"WIFI-KEY-66\",\"ssid\":\"home\"}}")
                                      .c_str()));
    const std::string all = tev::test::allFileText(dir_);
    // Covers the token sent in the headers, secrets in both of the cloud's answers and secrets in
    // a request body, one of them in a nested object.
    for (const char* secret : {kToken, "ANSWER-TOKEN-77", "ANSWER-PW-88", "ANSWER-PASSCODE-99", "ANSWER-SECRET-11",
                               "REQ-PW-33", "REQ-TOKEN-44", "REQ-CODE-55", "WIFI-KEY-66"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    // Redaction works field by field, so harmless fields stay readable. This also proves that the
    // request line was written at all.
    EXPECT_NE(all.find("\"username\":\"u\""), std::string::npos);
    // Shows that the upload's answer was handled and logged, without which the missing secrets
    // would prove little.
    EXPECT_NE(all.find("upload status 200"), std::string::npos);
}

TEST_F(LogUploadTest, DaemonProvisionUsesTheSettingsForPortAndTrust) {
    cloud_.setRoutes(R"({"POST /app/provision": {"status": 200, "body": "{\"sys_log\":1}"}})");
    EXPECT_EQ(TevSDKLogProvision("openapi.tev.test", 80, kAppID, "uid", kToken), 1);  // before init
    // The daemon's own entry points take no TLS port or CA file, so the test supplies them through
    // the settings before logging starts.
    TevDaemonSettingsSetOpenAPITLSPort(cloud_.httpsPort());
    TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
    std::string dir = tev::test::makeTempDir("daemon");
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, kAppID, "phone-1", "x86_64", "Linux", "6.1", "1.0.0", dir.c_str(), 0),
              0);
    // An empty uid is turned down at once with 1 and sends nothing, so the first request the cloud
    // sees belongs to the call after it.
    EXPECT_EQ(TevSDKLogProvision("openapi.tev.test", 80, kAppID, "", kToken), 1);  // missing uid
    EXPECT_EQ(TevSDKLogProvision("openapi.tev.test", 80, kAppID, "uid", kToken), 0);
    ASSERT_TRUE(cloud_.waitForRequests(1));
    EXPECT_EQ(cloud_.requests()[0].scheme, "https");
    const std::string sys = dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    // The log line comes after the answer has been read, later than the request checked above, so
    // it has to be polled for.
    EXPECT_TRUE(tev::test::waitUntil([&] { return tev::test::readFile(sys).find("provision status 200") != std::string::npos; }));
}
