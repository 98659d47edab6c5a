/*
 * Shows the current network's name, takes its password and hands both to the type 1 IoTConfigure
 * page. The name is read on loading and again whenever the application becomes active, since the
 * user may have switched networks meanwhile. Both the button and the keyboard's return key end in
 * onNext.
 */
#include "wizard/IoTAddDevice.h"

#include "views/IoTPageParts.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTWifiUtil.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

void IoTAddDevice::loadView() {
    auto form = IoTWizardMakePasswordForm("请输入手机当前连接的 Wi-Fi 网络的密码：", [this] { onTap(); }, "btnNext", "下一步", [this] { onNext(); });
    textWifiName = form.textWifiName;
    textPass = form.textPass;
    setView(form.root);
}

void IoTAddDevice::viewDidLoad() {
    textPass->setDelegate(weakAs<UITextFieldDelegate>());
    readNetwork();
    textPass->becomeFirstResponder();
}

void IoTAddDevice::readNetwork() {
    ssid = IoTWifiUtil::currentSSID();
    textWifiName->setText("WiFi 名称：" + ssid);
    // An empty remembered password leaves whatever the field holds.
    if (auto remembered = IoTWifiUtil::rememberedPassword(ssid); remembered && !remembered->empty())
        textPass->setText(*remembered);
}

void IoTAddDevice::viewWillAppear(bool) {
    // The page can appear many times; the token check keeps it to one registration until
    // viewDidDisappear removes it and resets the token to 0.
    if (!activeObserver_) {
        // A weak pointer, so that the notification centre does not keep the page alive.
        std::weak_ptr<IoTAddDevice> weak = sharedAs<IoTAddDevice>();
        activeObserver_ = NSNotificationCenter::defaultCenter().addObserver(
            this, UIApplicationDidBecomeActiveNotification, [weak](const NSNotification&) {
                if (auto self = weak.lock()) self->readNetwork();
            });
    }
    IoTWizardSelectStep(this, 2);
}

void IoTAddDevice::viewDidDisappear(bool) {
    if (activeObserver_) NSNotificationCenter::defaultCenter().removeObserverWithToken(activeObserver_);
    activeObserver_ = 0;
}

void IoTAddDevice::onNext() {
    // Uses the name from the last readNetwork; without one there is nothing to configure, so the
    // page stays.
    if (ssid.empty()) {
        IoTWizardNotice("请保持 Wi-Fi 连接");
        return;
    }
    const std::string password = textPass->textString();
    // Stored before the outcome is known, and an empty password is stored too; readNetwork skips
    // that one when filling the field.
    IoTWifiUtil::rememberPassword(ssid, password);
    if (auto nav = navigationController()) nav->pushViewController(IoTConfigure::initWithSkyjoin(ssid, password), true);
}

void IoTAddDevice::onTap() { textPass->resignFirstResponder(); }

bool IoTAddDevice::textFieldShouldReturn(UITextField&) {
    onNext();
    return true;
}

std::optional<bool> IoTAddDevice::IoTStepFrameShouldCancelStep() {
    IoTPopPage(*this);
    return true;
}
