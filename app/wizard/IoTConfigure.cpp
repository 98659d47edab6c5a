/*
 * Asks the user to press the device's button, then follows one of two paths chosen by type. Type 0
 * sends the bind request by itself as soon as the page has appeared; type 1 waits for the start
 * button, pushes the waiting page and starts onboarding. The page is the SDK's delegate while
 * visible, and a bind answer leads either to the failure page or out of the wizard.
 */
#include "wizard/IoTConfigure.h"

#include "interfaces/TevWifiSDK.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"
#include "wizard/IoTBindFailed.h"
#include "wizard/IoTWaitForConfigure.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

std::vector<int> IoTWizardNuvantTypes() { return {TevNuvantHF, TevNuvantMXCHIP}; }

// The factories fill only the fields their type uses: device here, ssid and password for type 1.
std::shared_ptr<IoTConfigure> IoTConfigure::initWithQueryPasscode(const TevWifiDeviceRef& device) {
    auto page = std::make_shared<IoTConfigure>();
    page->type = 0;
    page->device = device;
    return page;
}

std::shared_ptr<IoTConfigure> IoTConfigure::initWithSkyjoin(const std::string& ssid, const std::string& password) {
    auto page = std::make_shared<IoTConfigure>();
    page->type = 1;
    page->ssid = ssid;
    page->password = password;
    return page;
}

void IoTConfigure::loadView() {
    QWidget* root = IoTWizardPageView();
    const int w = root->width(), h = root->height();
    auto* icon = new UIImageView(IoTProcessModel::imageWithFileName("1105连接设备1-1"), root);
    icon->setObjectName("imgGuide");
    icon->setContentMode(UIViewContentMode::ScaleAspectFit);
    icon->setGeometry((w - 160) / 2, 14, 160, 160);
    textSummary = IoTWizardLabel(root, "textSummary", "", QRect(20, 184, w - 40, 90), 14);
    // Both buttons are created here; viewDidLoad removes the one that the type does not use and
    // nulls its pointer.
    btnStartConfigure = IoTMakeButton(root, "btnStartConfigure", "开始配置", IoTButtonColour(),
                                      QRect(20, h - 112, w - 40, 44), [this] { onStartConfigure(); });
    btnHelp = IoTMakeButton(root, "btnHelp", "等不到？", UIColor::grayColor(), QRect(20, h - 58, w - 40, 44),
                            [this] { onHelp(); });
    setView(root);
}

namespace {
// A line of the page is too short for the first sentence: it breaks before "配置模式，", not
// inside it.
std::string keepWhole(const std::string& text) {
    const std::string phrase = "配置模式，";
    // Byte offsets are enough for UTF-8 here, because the cut falls exactly at the ends of the
    // phrase. Only the first occurrence is wrapped, and text without it comes back unchanged.
    const auto at = text.find(phrase);
    if (at == std::string::npos) return text;
    return text.substr(0, at) + unbreakable(phrase) + text.substr(at + phrase.size());
}
}  // namespace

void IoTConfigure::viewDidLoad() {
    if (type == 1) {
        textSummary->setText(keepWhole("请按下设备按键，灯闪即表示设备已进入配置模式，\n点击开始配置"));
        removeFromSuperview(btnHelp);
        btnHelp = nullptr;
    } else {
        textSummary->setText(keepWhole("按下设备按键，灯闪即表示设备已进入配置模式，\n请在此界面等待数秒，界面将自动跳转"));
        removeFromSuperview(btnStartConfigure);
        btnStartConfigure = nullptr;
    }
}

void IoTConfigure::viewWillAppear(bool) {
    // Registered on each appearance, because viewWillDisappear gives the role up when another page
    // is pushed over this one.
    IoTWifiSDKPort::setDelegate(sharedAs<TevWifiSDKDelegate>());
    // Type 1 follows IoTAddDevice, which selects step 2, so it is step 3; type 0 comes straight
    // from the scan page at step 1, so it is step 2.
    IoTWizardSelectStep(this, type == 1 ? 3 : 2);
}

// Runs after viewWillAppear, so the page is already the delegate when the request goes out. Coming
// back from a pushed page sends the request again. A null device yields an empty did.
void IoTConfigure::viewDidAppear(bool) {
    if (type != 0) return;
    auto model = IoTProcessModel::sharedModel();
    IoTWifiSDKPort::shared().bindDeviceWithUid(model->uid(), model->token(), device ? device->did() : std::string(),
                                               std::nullopt, std::nullopt);
}

void IoTConfigure::viewWillDisappear(bool) {
    // Clears the delegate only while it is still this page, so a page that has registered since
    // keeps the role. The cast compares pointers to the same base class.
    if (IoTWifiSDKPort::delegate().get() == static_cast<TevWifiSDKDelegate*>(this)) IoTWifiSDKPort::setDelegate(nullptr);
}

void IoTConfigure::onStartConfigure() {
    // The waiting page is pushed before onboarding starts, and both get the same limit of 60
    // seconds.
    if (auto nav = navigationController())
        nav->pushViewController(IoTWaitForConfigure::initWithTimeout(kOnboardingSeconds, TevWifiSkyjoin), true);
    if (type != 1) return;
    IoTWifiSDKPort::shared().setDeviceOnboarding(ssid, password, TevWifiSkyjoin, std::nullopt,
                                                 static_cast<int>(kOnboardingSeconds), IoTWizardNuvantTypes());
}

void IoTConfigure::onHelp() {
    if (auto nav = navigationController()) nav->pushViewController(std::make_shared<IoTBindFailed>(), true);
}

void IoTConfigure::legacyDidBindDevice(TevWifiSDK&, const std::optional<std::string>&, int error, const std::string&) {
    // Ending the wizard may release this page, yet type is read afterwards.
    auto keep = sharedAs<IoTConfigure>();
    if (error != 0) {
        if (auto nav = navigationController()) nav->pushViewController(std::make_shared<IoTBindFailed>(), true);
    } else if (auto frame = IoTStepFrameOf(this)) {
        frame->cancelTo(IoTWizardDeviceListTarget(frame), true);
    }
    // For type 0 the model's delegate hears of the result, success or failure; type 1 does not
    // report from here.
    if (type != 0) return;
    if (auto d = IoTProcessModel::sharedModel()->delegate()) d->IoTProcessModelDidFinishedAddDevice(error);
}

std::optional<std::string> IoTConfigure::IoTStepFrameCustomText(IoTStepFrame&) {
    return std::string(type == 1 ? "配置" : "   按键");
}

std::optional<bool> IoTConfigure::IoTStepFrameShouldCancelStep() {
    IoTPopPage(*this);
    return true;
}
