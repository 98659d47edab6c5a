/*
 * Shows a fixed checklist after a failed bind and sends the user back to the scan page on retry.
 */
#include "wizard/IoTBindFailed.h"

#include "views/IoTPageParts.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

void IoTBindFailed::loadView() {
    QWidget* root = IoTWizardPageView();
    const int w = root->width(), h = root->height();
    IoTWizardLabel(root, "textTitle", "绑定失败", QRect(20, 20, w - 40, 30), 20);
    IoTWizardLabel(root, "textMessage",
                   "请确认：\n1. 手机与设备连接在同一个 Wi-Fi 网络；\n2. 已按下设备按键，指示灯正在闪烁；\n"
                   "3. 设备未被其他账号绑定。",
                   QRect(20, 60, w - 40, 120), 14);
    // The button is 44 high and starts at h - 58, which leaves 14 below it.
    IoTMakeButton(root, "btnRetry", "重试", IoTButtonColour(), QRect(20, h - 58, w - 40, 44), [this] { onRetry(); });
    setView(root);
}

// Selects the step once, on loading, not on each appearance.
void IoTBindFailed::viewDidLoad() { IoTWizardSelectStep(this, 3); }

void IoTBindFailed::onRetry() { IoTWizardPopToScanResult(*this); }
