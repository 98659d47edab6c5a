/*
 * Shows what to check after a failed one-step configuration and offers two ways on. Retry returns
 * to the scan page; manual configuration opens a second step frame with its own steps on top of
 * the current one.
 */
#include "wizard/IoTConfigureFailed.h"

#include "views/IoTPageParts.h"
#include "wizard/IoTSetWifi.h"
#include "wizard/IoTStepFrame.h"
#include "wizard/IoTWifiUtil.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

void IoTConfigureFailed::loadView() {
    QWidget* root = IoTWizardPageView();
    const int w = root->width(), h = root->height();
    IoTWizardLabel(root, "textTitle", "配置失败", QRect(20, 20, w - 40, 30), 20);
    IoTWizardLabel(root, "textMessage",
                   "请确认：\n1. Wi-Fi 密码输入正确；\n2. 路由器为 2.4GHz 网络；\n3. 设备处于配置模式（指示灯闪烁）。\n"
                   "也可以通过设备热点手动配置。",
                   QRect(20, 60, w - 40, 130), 14);
    IoTMakeButton(root, "btnRetry", "重试", IoTButtonColour(), QRect(20, h - 112, w - 40, 44), [this] { onRetry(); });
    IoTMakeButton(root, "btnManual", "手动配置", UIColor::grayColor(), QRect(20, h - 58, w - 40, 44),
                  [this] { onManual(); });
    setView(root);
}

void IoTConfigureFailed::onRetry() { IoTWizardPopToScanResult(*this); }

void IoTConfigureFailed::onManual() {
    // Manual configuration has to start from an ordinary Wi-Fi network: no Wi-Fi, or a network
    // with the device's own prefix, gives a notice and leaves the page as it is.
    if (!IoTWifiUtil::isConnectedWifi() || IoTWifiUtil::isSoftAPMode(kIoTSoftAPPrefix)) {
        IoTWizardNotice("请先切换到非 Nuvant 的 Wi-Fi 网络。");
        return;
    }
    auto frame = IoTStepFrameOf(this);
    auto setWifi = std::make_shared<IoTSetWifi>();
    // IoTConfigureResult reads lastStep at the end of the second wizard to remove this first frame
    // as well.
    setWifi->lastStep = frame;
    auto second = IoTStepFrame::initWithRootViewController(setWifi);
    second->setSteps(IoTProcessModel::softAPSteps());
    if (frame) frame->nextTo(second, true);
    std::weak_ptr<UINavigationController> inner = navigationController();
    // The first wizard returns to its root page half a second later and without animation; the
    // weak pointer makes this a no-op if its stack is gone by then.
    performAfter(std::chrono::milliseconds(500), [inner] {
        if (auto nav = inner.lock()) nav->popToRootViewControllerAnimated(false);
    });
}
