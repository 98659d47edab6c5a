/*
 * Asks for the password of the network named in ssid, then starts access-point onboarding and
 * hands the wait to IoTWaitForConfigure. The button and the keyboard's return key both end in
 * onConnect. The result does not come back here: the countdown page receives it as the SDK
 * delegate.
 */
#include "wizard/IoTSoftAPConfigure.h"

#include "interfaces/TevWifiSDK.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTWaitForConfigure.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

std::shared_ptr<IoTSoftAPConfigure> IoTSoftAPConfigure::initWithSSID(const std::string& ssid) {
    auto page = std::make_shared<IoTSoftAPConfigure>();
    page->ssid = ssid;
    return page;
}

void IoTSoftAPConfigure::loadView() {
    auto form = IoTWizardMakePasswordForm("已连接设备热点，请输入家中 Wi-Fi 的密码：", [this] { onTap(); }, "btnConnect", "连接", [this] { onConnect(); });
    textWifiName = form.textWifiName;
    textPass = form.textPass;
    setView(form.root);
}

void IoTSoftAPConfigure::viewDidLoad() {
    textWifiName->setText("WiFi 名称：" + ssid);
    textPass->setDelegate(weakAs<UITextFieldDelegate>());
    textPass->becomeFirstResponder();
}

void IoTSoftAPConfigure::viewWillAppear(bool) { IoTWizardSelectStep(this, 1); }

void IoTSoftAPConfigure::onConnect() {
    // The countdown page goes up before the request starts, since it skips a result that arrives
    // while it is not on top of its stack.
    if (auto nav = navigationController())
        nav->pushViewController(IoTWaitForConfigure::initWithTimeout(IoTConfigure::kOnboardingSeconds, TevWifiSoftAP),
                                true);
    IoTWifiSDKPort::shared().setDeviceOnboarding(ssid, textPass->textString(), TevWifiSoftAP, std::nullopt,
                                                 static_cast<int>(IoTConfigure::kOnboardingSeconds),
                                                 IoTWizardNuvantTypes());
}

void IoTSoftAPConfigure::onTap() { textPass->resignFirstResponder(); }

bool IoTSoftAPConfigure::textFieldShouldReturn(UITextField&) {
    onConnect();
    return true;
}

std::optional<bool> IoTSoftAPConfigure::IoTStepFrameShouldCancelStep() {
    // Steps back one page itself; the true answer makes IoTStepFrame::cancel leave the wizard
    // open.
    IoTPopPage(*this);
    return true;
}
