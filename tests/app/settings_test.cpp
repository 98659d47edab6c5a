// The settings file: every key read, the cloud keys handed to the SDK's environment (a
// value already set there wins), and a malformed file refused without echoing its content.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/tempdir.h"
#include "model/IoTAppSettings.h"

namespace {

namespace fs = std::filesystem;

class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmplPath = tev::test::tempBase() + "/tev-settings-test-XXXXXX";
        char* tmpl = tmplPath.data();
        dir_ = ::mkdtemp(tmpl);
        for (const char* name : kEnv) ::unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : kEnv) ::unsetenv(name);
        fs::remove_all(dir_);
    }
    fs::path write(const std::string& text) {
        fs::path p = dir_ / "settings.json";
        std::ofstream(p) << text;
        return p;
    }
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }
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
    s->applyToSDKEnvironment();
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
    auto s = IoTAppSettings::load(write(R"({"appId": "a", "m2mTLS": "yes", "openAPITLSPort": 70000})"), &error);
    ASSERT_TRUE(s) << error;
    s->applyToSDKEnvironment();
    for (const char* name : kEnv) EXPECT_EQ(env(name), "<unset>") << name;
}

TEST_F(AppSettingsTest, AMalformedFileIsRefusedWithoutItsContent) {
    std::string error;
    EXPECT_FALSE(IoTAppSettings::load(write(R"({"productSecret": "planted-secret-77")"), &error));
    EXPECT_NE(error.find("settings.json"), std::string::npos);
    EXPECT_EQ(error.find("planted-secret-77"), std::string::npos);
}

}  // namespace
