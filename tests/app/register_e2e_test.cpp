// Registration by phone and the sign-in of the new account end to end: the pages, the real
// SDK (client, channel, daemon and its cloud workers) and the stateful fake cloud over TLS
// in the test's namespace, where the cloud's names are loopback and it serves the
// product's own OpenAPI port.
#include "devicelist/IoTDeviceList.h"
#include "login/IoTLogin.h"
#include "register/IoTRegisterByPhone.h"
#include "support/IoTRealSDKTest.h"
#include "support/IoTTestScreens.h"
#include "support/fake_cloud.h"

namespace iot::test {
namespace {

namespace fs = std::filesystem;
using namespace tev::ui;

const std::string kPhone = "13911112222";
const std::string kPass = "E2e-Pass-55x";
const std::string kSmsCode = "739146";
const std::string kSmsSecret = "5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";

std::string seed() {
    tev::Value s = {{"users", {{{"phone", "13800000000"}, {"password", "someone-else-1"}}}}, {"sms_code", kSmsCode}};
    return s.dump();
}

// Every file the SDK and the application wrote, except the secure store (which keeps the
// password, in a 0700 folder of its own) and the JSON stores and product files.
std::string textOfFilesUnder(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && it->path().string().find("productFile") == std::string::npos &&
            it->path().string().find("/Keychain/") == std::string::npos && it->path().extension() != ".json")
            all += tev::test::readFile(it->path().string());
    return all;
}

class RegisterE2ETest : public RealSDKAppTest {
protected:
    void SetUp() override {
        RealSDKAppTest::SetUp();
        ::setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
        ::setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
        ::setenv("TEV_CA_FILE", tev::test::testPki().caFile.c_str(), 1);
        cloud_ = std::make_unique<tev::test::FakeCloud>(true, seed(), 443);
        registerTestScreens();
        IoTAppSettings::shared().smsAppSecret = kSmsSecret;
    }
    void TearDown() override {
        RealSDKAppTest::TearDown();
        cloud_.reset();
    }
    bool cloudSaw(const std::string& path) const {
        for (const auto& r : cloud_->requests())
            if (r.path.rfind(path, 0) == 0) return true;
        return false;
    }
    std::unique_ptr<tev::test::FakeCloud> cloud_;
};

TEST_F(RegisterE2ETest, RegisterByPhoneThenSignIn) {
    ASSERT_NO_FATAL_FAILURE(launchAndWaitForTheSDK());
    auto page = std::make_shared<IoTRegisterByPhone>();
    nav()->pushViewController(page, false);
    settle();

    // The code request reaches the cloud's SMS service and turns the page to code entry.
    testkit::typeNamed(window(), "textPhone", kPhone);
    testkit::tapNamed(window(), "btnQVC");
    ASSERT_TRUE(waitReal([&] { return page->canQueryVerifyCode() || UIAlertView::topAlert(); }))
        << model_->hudText();
    ASSERT_TRUE(page->canQueryVerifyCode()) << alertMessage();
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_TRUE(cloudSaw("/app/sms_code"));

    // A wrong code: the cloud refuses, the page says so and keeps its fields.
    page->textVC->setText(std::string("000000"));
    page->textPass->setText(kPass);
    testkit::tapNamed(window(), "btnOK");
    ASSERT_TRUE(waitReal([] { return UIAlertView::topAlert() != nullptr; }));
    EXPECT_EQ(alertMessage(), "验证码不正确");
    testkit::pressAlertButton("确定");

    // The right code registers the account, saves it and, 5 s later, opens the scan result.
    page->textVC->setText(kSmsCode);
    testkit::tapNamed(window(), "btnOK");
    ASSERT_TRUE(waitReal([&] { return !model_->uid().empty() || UIAlertView::topAlert(); }));
    ASSERT_EQ(UIAlertView::topAlert(), nullptr) << alertMessage();
    EXPECT_EQ(model_->username(), kPhone);
    EXPECT_EQ(model_->password(), kPass);
    EXPECT_EQ(model_->accountType(), 1);
    EXPECT_EQ(model_->hudText(), "搜索设备中...");
    ASSERT_TRUE(waitReal([&] { return top()->title().rfind("scan:", 0) == 0; }));
    EXPECT_FALSE(model_->isHUDShown());

    // The same number again: already registered.
    nav()->popToRootViewControllerAnimated(false);
    settle();
    auto again = std::make_shared<IoTRegisterByPhone>();
    nav()->pushViewController(again, false);
    settle();
    again->textPhone->setText(kPhone);
    again->setCanQueryVerifyCode(true);
    again->textVC->setText(kSmsCode);
    again->textPass->setText(kPass);
    testkit::tapNamed(window(), "btnOK");
    ASSERT_TRUE(waitReal([] { return UIAlertView::topAlert() != nullptr; }));
    EXPECT_EQ(alertMessage(), "用户已注册，请勿重复注册");
    testkit::pressAlertButton("确定");

    // The new account signs in from the sign-in screen and the device list opens.
    nav()->popToRootViewControllerAnimated(false);
    settle();
    ASSERT_NE(std::dynamic_pointer_cast<IoTLogin>(top()), nullptr);
    testkit::typeNamed(window(), "textUser", kPhone);
    testkit::typeNamed(window(), "textPass", kPass);
    testkit::tapNamed(window(), "loginButton");
    ASSERT_TRUE(waitReal([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) || UIAlertView::topAlert(); }));
    ASSERT_EQ(UIAlertView::topAlert(), nullptr) << alertMessage();
    EXPECT_TRUE(cloudSaw("/app/login"));

    // Neither the password, the code nor the SMS secret is in a log file.
    const std::string logs = textOfFilesUnder(dataDir_);
    ASSERT_FALSE(logs.empty());
    for (const std::string& secret : {kPass, kSmsCode, kSmsSecret}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace iot::test
