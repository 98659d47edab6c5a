// QR binding end to end: the user signs in at the stateful fake cloud, scans a purifier's
// label (a QR image) and the cloud binds the purifier to the account.
#include "support/IoTWizardE2EKit.h"
#include "support/QrTestImage.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using json = nlohmann::json;

std::string qrImage(const fs::path& dir, const std::string& text) { return writeQrImage(dir, "label", text); }

constexpr const char* kPhone = "13800000000";
constexpr const char* kPassword = "Secret-Pw-77";
constexpr const char* kDid = "d-ACCF23000402";

// The cloud knows the account and the purifier (bound by nobody); the SDK is pointed at it
// before it reads its settings.
class WizardQrE2ETest : public WizardE2ETest {
protected:
    void SetUp() override {
        json spare = {{"did", kDid},   {"mac", "accf23000402"}, {"product_key", kProductKey}, {"passcode", "QRPC402"},
                      {"host", "m2m.tev.test"}, {"port", 1883}, {"is_online", false}};
        std::ifstream in(TEV_APP_RESOURCE_DIR "/data.json");
        json product = json::parse(in);
        json seed = {{"users", json::array({{{"phone", kPhone}, {"password", kPassword}}})},
                     {"devices", json::array({spare})},
                     {"products", {{kProductKey, {{"body", product}, {"etag", "etag-1"}}}}}};
        // The daemon calls the OpenAPI on its default TLS port.
        cloud_ = std::make_unique<tev::test::FakeCloud>(true, seed.dump(), 443);
        ::setenv("TEV_CA_FILE", tev::test::testPki().caFile.c_str(), 1);
        ::setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
        openAPIHost_ = "openapi.tev.test";
        WizardE2ETest::SetUp();
    }
    void TearDown() override {
        WizardE2ETest::TearDown();
        cloud_.reset();
    }
    std::unique_ptr<tev::test::FakeCloud> cloud_;
};

TEST_F(WizardQrE2ETest, QrBindingAtTheCloud) {
    const std::string phone = kPhone, password = kPassword, did = kDid;
    launchAndWaitForTheSDK();
    testkit::typeNamed(window(), "textUser", phone);
    testkit::typeNamed(window(), "textPass", password);
    testkit::tapNamed(window(), "loginButton");
    ASSERT_TRUE(waitReal([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) != nullptr; }));
    auto list = std::dynamic_pointer_cast<IoTDeviceList>(top());
    ASSERT_FALSE(model_->uid().empty());
    settle();
    list->onAddItem();
    settle();
    auto scan = std::dynamic_pointer_cast<IoTScanResult>(page());
    ASSERT_NE(scan, nullptr);
    testkit::tapNamed(scan->view(), "btnScanQRCode");
    settle();
    auto reader = scan->reader();
    ASSERT_NE(reader, nullptr);
    const auto image = qrImage(dataDir_, "https://qr.tev.test/bind?product_key=" + kProductKey + "&did=" + did +
                                             "&passcode=QRPC402");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(reader->scanImageFile(image));
    settle();
    EXPECT_EQ(model_->hudText(), "添加中...");
    ASSERT_TRUE(waitReal([&] { return top() == list; }, 90s));
    EXPECT_EQ(topBox(), nullptr);
    // The cloud now binds the purifier to the account, and the list shows it.
    ASSERT_TRUE(waitReal([&] {
        for (const auto& d : list->arrayList()[0])
            if (d->did() == did) return true;
        for (const auto& d : list->arrayList()[2])
            if (d->did() == did) return true;
        return false;
    }));
    EXPECT_EQ(dataFiles().find("QRPC402"), std::string::npos);
}

}  // namespace
}  // namespace iot::test
