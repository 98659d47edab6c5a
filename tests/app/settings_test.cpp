// The settings file: every key read, the cloud keys handed to the SDK's environment (a
// value already set there wins), and a malformed file refused without echoing its content.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tempdir.h"
#include "model/IoTAppSettings.h"

namespace {

namespace fs = std::filesystem;

// Environment variables belong to the whole process, so each test starts and ends with them
// cleared and works in a directory of its own.
class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmplPath = tev::test::tempBase() + "/tev-settings-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal.
        char* tmpl = tmplPath.data();
        dir_ = ::mkdtemp(tmpl);
        // A value already set wins over the file, so one inherited from the shell would change the
        // results.
        for (const char* name : kEnv) ::unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : kEnv) ::unsetenv(name);
        fs::remove_all(dir_);
    }
    // The name is fixed, so each call overwrites the previous file. The temporary stream closes at
    // the end of its statement, and the text is on disk before the path is returned.
    fs::path write(const std::string& text) {
        fs::path p = dir_ / "settings.json";
        std::ofstream(p) << text;
        return p;
    }
    // Tells a missing variable from an empty one and avoids building a string from a null pointer.
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }
    // The clearing and the check for untouched defaults both walk this list, so a variable added
    // to the settings has to be added here too.
    static constexpr const char* kEnv[] = {"TEV_OPENAPI_HOST", "TEV_OPENAPI_DOMAIN", "TEV_OPENAPI_TLS_PORT",
                                           "TEV_SITE_DOMAIN",  "TEV_PUSH_DOMAIN",    "TEV_M2M_TLS",
                                           "TEV_CA_FILE",      "TEV_PROBE_HOST",     "TEV_PROBE_URL"};
    fs::path dir_;
};

TEST_F(AppSettingsTest, CloudKeysReachTheSDKEnvironment) {
    std::string error;
    auto s = IoTAppSettings::load(write(R"({"appId": "a", "openAPIHost": "openapi.tev.test", "openAPITLSPort": 8443,
        "siteHost": "site.tev.test", "pushHost": "push.tev.test", "m2mTLS": true, "caFile": "/ca.pem",
        "probeHost": "probe.tev.test", "probeURL": "https://probe.tev.test/"})"),
                                  &error);
    ASSERT_TRUE(s) << error;
    ::setenv("TEV_PUSH_DOMAIN", "explicit.tev.test", 1);
    // The push variable was set after loading but before this call, and still wins, so the
    // environment is consulted when the settings are applied.
    s->applyToSDKEnvironment();
    // One host key fills two variables, the port becomes decimal text, and true becomes 1.
    const std::pair<const char*, const char*> expected[] = {
        {"TEV_OPENAPI_HOST", "openapi.tev.test"}, {"TEV_OPENAPI_DOMAIN", "openapi.tev.test"},
        {"TEV_OPENAPI_TLS_PORT", "8443"},         {"TEV_SITE_DOMAIN", "site.tev.test"},
        {"TEV_PUSH_DOMAIN", "explicit.tev.test"}, {"TEV_M2M_TLS", "1"},
        {"TEV_CA_FILE", "/ca.pem"},               {"TEV_PROBE_HOST", "probe.tev.test"},
        {"TEV_PROBE_URL", "https://probe.tev.test/"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(env(name), value) << name;
}

TEST_F(AppSettingsTest, AbsentKeysLeaveTheSDKDefaults) {
    std::string error;
    // A string where a boolean belongs is treated as absent and does not fail the load, unlike a
    // port of the wrong type.
    auto s = IoTAppSettings::load(write(R"({"appId": "a", "m2mTLS": "yes"})"), &error);
    ASSERT_TRUE(s) << error;
    s->applyToSDKEnvironment();
    for (const char* name : kEnv) EXPECT_EQ(env(name), "<unset>") << name;
}

TEST_F(AppSettingsTest, AMalformedFileIsRefusedWithoutItsContent) {
    std::string error;
    // The closing brace is missing. The error must name the file but not quote the text around the
    // fault, which here holds a secret.
    EXPECT_FALSE(IoTAppSettings::load(write(R"({"productSecret": "planted-secret-77")"), &error));
    EXPECT_NE(error.find("settings.json"), std::string::npos);
    EXPECT_EQ(error.find("planted-secret-77"), std::string::npos);
}

// A port outside 1..65535 (or not a whole number) is refused, never narrowed: 4294967297 as
// an int is 1.
TEST_F(AppSettingsTest, AnOutOfRangePortIsRefused) {
    // -4294967295 would also become 1 when narrowed to 32 bits, and 70000 would become 4464 in 16
    // bits, so the range must be checked on the full value.
    for (const char* port : {"4294967297", "70000", "65536", "0", "-1", "-4294967295", "443.5", "\"443\"", "null"}) {
        SCOPED_TRACE(port);
        std::string error;
        EXPECT_FALSE(IoTAppSettings::load(write(std::string(R"({"appId": "a", "openAPITLSPort": )") + port + "}"), &error));
        EXPECT_NE(error.find("openAPITLSPort"), std::string::npos) << error;
    }
    // Both ends of the range are accepted, and appId may be missing.
    for (int port : {1, 443, 65535}) {
        std::string error;
        auto s = IoTAppSettings::load(write(R"({"openAPITLSPort": )" + std::to_string(port) + "}"), &error);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(s->openAPITLSPort, port);
    }
}

// A file that is JSON but not an object is refused like a malformed one.
TEST_F(AppSettingsTest, AFileThatIsNotAnObjectIsRefused) {
    for (const char* text : {"[]", "[{\"openAPIHost\": \"openapi.tev.test\"}]", "\"openapi.tev.test\"", "42", "null", ""}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(IoTAppSettings::load(write(text), &error));
        EXPECT_NE(error.find("settings.json"), std::string::npos);
    }
}

// The application itself refuses to start on such a file (it would otherwise run on its
// built-in defaults, public cloud hosts included) and says why.
TEST_F(AppSettingsTest, TheApplicationRefusesToStartOnAnUnusableSettingsFile) {
    // One file for each kind of refusal: not an object, a port out of range, and cut-off JSON.
    for (const char* text : {"[1, 2]", R"({"openAPITLSPort": 4294967297})", R"({"appId": )"}) {
        SCOPED_TRACE(text);
        const fs::path settings = write(text);
        const fs::path err = dir_ / "stderr";
        const fs::path data = dir_ / "data";
        fs::create_directories(data);
        const std::string app = std::string(TEV_BINARY_DIR) + "/app/tev-app";
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves only through exec or _exit, so it never returns into the test runner.
        // Codes 126 and 127 differ from the expected 2, so a failed redirect or a missing program
        // cannot pass for a refusal.
        if (pid == 0) {
            if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
            ::execl(app.c_str(), app.c_str(), "--settings", settings.c_str(), "--data-dir", data.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        pid_t done = 0;
        // A started application would run on; it gets generous time to refuse, then is stopped.
        for (int i = 0; i < 600 && done == 0; ++i) {
            // WNOHANG returns 0 while the child still runs; 600 rounds of 50 ms give it about 30
            // s.
            done = ::waitpid(pid, &status, WNOHANG);
            if (done == 0) ::usleep(50000);
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the application started on an unusable settings file";
            continue;
        }
        // The exit status has meaning only after a normal exit, so death by a signal stops the
        // test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        std::ifstream in(err);
        std::string text2((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text2.find("refusing to start"), std::string::npos) << text2;
        EXPECT_NE(text2.find("settings.json"), std::string::npos) << text2;
    }
}

}  // namespace
