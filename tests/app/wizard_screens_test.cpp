// Screenshots of every page of the add-device wizards in both window heights (320x568 and
// 320x480), under $TEV_TEST_ARTIFACTS/ui and, with TEV_DOCS_SCREENS set, docs/screens.
#include <QImage>

#include "support/IoTWizardTestKit.h"
#include "wizard/IoTAddDevice.h"
#include "wizard/IoTBindFailed.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTConfigureFailed.h"
#include "wizard/IoTConfigureResult.h"
#include "wizard/IoTDisconnected.h"
#include "wizard/IoTSetWifi.h"
#include "wizard/IoTSoftAPConfigure.h"
#include "wizard/IoTWaitForConfigure.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// Each test runs once per window height given as the parameter; the base fixture supplies the
// wizard, and this class adds the checked screenshot.
class WizardScreensTest : public WizardTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        // The height is set before the base set-up runs, so the window work done there can already
        // use it.
        height_ = GetParam();
        WizardTest::SetUp();
    }
    // Saves the window under a name that ends in the height, then loads the image again to prove
    // it is readable. The proportions are compared by cross multiplication, so a scaled screenshot
    // passes too: 640x1136 gives 1136 * 320 = 640 * 568. A failed ASSERT leaves this helper, not
    // the calling test.
    void shot(const std::string& name) {
        settle();
        std::string path = testkit::saveScreenshot(window(), "wizard-" + name + "-" + std::to_string(GetParam()));
        QImage img(QString::fromStdString(path));
        ASSERT_FALSE(img.isNull()) << path;
        EXPECT_EQ(img.height() * 320, img.width() * GetParam()) << path;
    }
};

TEST_P(WizardScreensTest, EveryPage) {
    auto f = openWizard();
    shot("01-scan-no-device");
    // The empty scan page is closed first, because the next pictures need a wizard opened with
    // devices.
    f->cancel(false);
    settle();
    f = openWizard({makeDevice({.mac = "AC0001", .did = "d1", .isLocal = true, .isBind = false, .remark = "客厅净化器"}),
                    makeDevice({.mac = "AC0002", .did = "d2", .isLocal = true, .isBind = false})});
    shot("02-scan-devices");
    auto scan = pageAs<IoTScanResult>();
    scan->onScanQRCode();
    shot("03-qr-reader");
    scan->reader()->dismissViewController(false);
    settle();
    wifi_->ssid = "";
    scan->onConfigure();
    shot("04-not-on-wifi");
    scan->disconnectCtrl()->hide(false);
    wifi_->ssid = "TevHome";
    scan->onConfigure();
    settle();
    auto add = pageAs<IoTAddDevice>();
    testkit::type(add->textPass, "planted-wifi-secret");
    shot("05-wifi-password");
    push(IoTConfigure::initWithSkyjoin("TevHome", "x"));
    shot("06-press-button-one-step");
    push(IoTWaitForConfigure::initWithTimeout(60, TevWifiSkyjoin));
    // Twelve virtual seconds into the 60-second countdown, the picture shows a running number, 48,
    // rather than the start value.
    ASSERT_TRUE(testkit::advance(12s));
    shot("07-countdown");
    push(std::make_shared<IoTConfigureFailed>());
    shot("08-one-step-failed");
    f->navCtrl()->popToRootViewControllerAnimated(false);
    settle();
    push(IoTConfigure::initWithQueryPasscode(makeDevice({.mac = "AC0002", .did = "d2"})));
    shot("09-press-button-bind");
    push(std::make_shared<IoTBindFailed>());
    shot("10-bind-failed");
    f->navCtrl()->popToRootViewControllerAnimated(false);
    settle();
    auto failed = std::make_shared<IoTConfigureFailed>();
    push(failed);
    failed->onManual();
    // Half a second lets the first wizard return to its scan page before the picture of the second
    // is taken.
    ASSERT_TRUE(testkit::advance(500ms));
    shot("11-access-point-wait");
    wifi_->ssid = "ZRN-Nuvant-01AB";
    ASSERT_TRUE(testkit::advance(100ms));
    auto softAP = pageAs<IoTSoftAPConfigure>();
    ASSERT_NE(softAP, nullptr);
    testkit::type(softAP->textPass, "planted-wifi-secret");
    shot("12-access-point-password");
    // From here frame() is the second wizard, so both result pages go onto its inner stack,
    // without an SDK answer.
    frame()->navCtrl()->pushViewController(IoTConfigureResult::initWithResult(0), false);
    shot("13-result-success");
    frame()->navCtrl()->pushViewController(IoTConfigureResult::initWithResult(-1), false);
    shot("14-result-failure");
}

INSTANTIATE_TEST_SUITE_P(Heights, WizardScreensTest, ::testing::Values(568, 480));

}  // namespace
}  // namespace iot::test
