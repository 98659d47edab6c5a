/*
 * Shows how to join the module's hotspot and polls the phone's SSID until it starts with
 * kIoTSoftAPPrefix, then pushes the password page. Polling runs from viewDidAppear to
 * viewWillDisappear. The network name read at load travels on to the password page, because by
 * then the current SSID is the hotspot's.
 */
#include "wizard/IoTSetWifi.h"

#include "wizard/IoTSoftAPConfigure.h"
#include "wizard/IoTWifiUtil.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

void IoTSetWifi::loadView() {
    QWidget* root = IoTWizardPageView();
    const int w = root->width();
    IoTWizardLabel(root, "textGuide",
                   "1. 长按设备按键 5 秒，指示灯快闪后设备进入热点模式；\n"
                   "2. 打开手机的“设置 > Wi-Fi”，连接名称以 ZRN-Nuvant 开头的设备热点；\n"
                   "3. 连接成功后回到本应用，页面将自动跳转。",
                   QRect(20, 16, w - 40, 130), 14);
    textPass = new UITextField(root);
    textPass->setObjectName("textPass");
    textPass->setText(std::string("ZRN-Nuvant-XXXX"));
    textPass->setGeometry(20, 160, w - 40, 40);
    IoTWizardLabel(root, "textWaiting", "正在等待连接设备热点…", QRect(20, 214, w - 40, 24), 13)
        ->setTextColor(UIColor::grayColor());
    setView(root);
}

void IoTSetWifi::viewDidLoad() {
    textPass->setKeyboardDisabled(true);  // the field shows the hotspot's name form, it takes no typing
    oldSSID = IoTWifiUtil::currentSSID();
}

void IoTSetWifi::viewWillAppear(bool) { IoTWizardSelectStep(this, 0); }

void IoTSetWifi::viewDidAppear(bool) {
    stopTimer();
    // The timer's block holds the page weakly, so a running timer does not keep a closed page
    // alive.
    std::weak_ptr<IoTSetWifi> weak = sharedAs<IoTSetWifi>();
    timer_ = NSTimer::scheduledTimer(kPollInterval, true, [weak](NSTimer&) {
        if (auto self = weak.lock()) self->onTick();
    });
}

void IoTSetWifi::viewWillDisappear(bool) { stopTimer(); }

void IoTSetWifi::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void IoTSetWifi::onTick() {
    if (!IoTWifiUtil::isSoftAPMode(kIoTSoftAPPrefix)) return;
    // Stopped before the push, so that a later tick cannot push a second password page.
    stopTimer();
    if (auto nav = navigationController()) nav->pushViewController(IoTSoftAPConfigure::initWithSSID(oldSSID), true);
}
