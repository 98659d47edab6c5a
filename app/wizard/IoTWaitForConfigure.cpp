/*
 * Counts down once a second during onboarding and moves on at the SDK's result or the timeout,
 * whichever comes first. From viewWillAppear to viewWillDisappear the page is the port's delegate
 * and runs the timer. Both outcomes act only while the page is on top of its stack, so a result
 * after the timeout cannot open another screen. For TevWifiSkyjoin success ends the wizard at the
 * device list and failure shows IoTConfigureFailed; otherwise IoTConfigureResult gets 0 or -1.
 */
#include "wizard/IoTWaitForConfigure.h"

#include "interfaces/TevWifiSDK.h"
#include "model/IoTLog.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"
#include "wizard/IoTConfigureFailed.h"
#include "wizard/IoTConfigureResult.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

std::shared_ptr<IoTWaitForConfigure> IoTWaitForConfigure::initWithTimeout(std::int64_t seconds, std::int32_t type) {
    return std::make_shared<IoTWaitForConfigure>(seconds, type);
}

void IoTWaitForConfigure::loadView() {
    QWidget* root = IoTWizardPageView();
    const int w = root->width();
    IoTWizardLabel(root, "textHint", "正在配置设备，请稍候…", QRect(20, 30, w - 40, 28), 16)
        ->setTextAlignment(NSTextAlignment::Center);
    textTime = IoTWizardLabel(root, "textTime", "", QRect(20, 90, w - 40, 80), 56);
    textTime->setTextAlignment(NSTextAlignment::Center);
    textTime->setTextColor(IoTButtonColour());
    IoTWizardLabel(root, "textUnit", "秒", QRect(20, 170, w - 40, 24), 14)->setTextAlignment(NSTextAlignment::Center);
    IoTWizardLabel(root, "textNote", "配置过程中请保持手机连接 Wi-Fi，并靠近设备。", QRect(30, 220, w - 60, 44), 13)
        ->setTextColor(UIColor::grayColor());
    setView(root);
}

void IoTWaitForConfigure::viewDidLoad() { textTime->setText(std::to_string(start_)); }

void IoTWaitForConfigure::viewWillAppear(bool) {
    IoTWifiSDKPort::setDelegate(sharedAs<TevWifiSDKDelegate>());
    // Each appearance starts the full count again.
    timeout = start_;
    stopTimer();
    std::weak_ptr<IoTWaitForConfigure> weak = sharedAs<IoTWaitForConfigure>();
    timer_ = NSTimer::scheduledTimer(std::chrono::seconds(1), true, [weak](NSTimer&) {
        if (auto self = weak.lock()) self->onTick();
    });
}

void IoTWaitForConfigure::viewWillDisappear(bool) {
    // Cleared only if it is still this page, so a screen that has already taken over as delegate
    // keeps its place.
    if (IoTWifiSDKPort::delegate().get() == static_cast<TevWifiSDKDelegate*>(this)) IoTWifiSDKPort::setDelegate(nullptr);
    stopTimer();
}

void IoTWaitForConfigure::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void IoTWaitForConfigure::onTick() {
    // Zero is tested before the decrement: from 2, the ticks show 1 and 0, and the third one fails
    // the configuration.
    if (timeout == 0) {
        stopTimer();
        configureFailed();
        return;
    }
    --timeout;
    textTime->setText(std::to_string(timeout));
}

void IoTWaitForConfigure::didSetDeviceWifi(TevWifiSDK&, const std::shared_ptr<TevWifiDevice>&, int result) {
    if (result == 0)
        configureSucceed();
    else
        configureFailed();
}

bool IoTWaitForConfigure::isTopPage() const {
    auto nav = navigationController();
    return nav && nav->topViewController().get() == this;
}

void IoTWaitForConfigure::configureSucceed() {
    if (!isTopPage()) {
        IoTLog("-[IoTWaitForConfigure configureSucceed]: warning: navigation current state is error, skip.");
        return;
    }
    if (type == TevWifiSkyjoin) {
        // cancelTo drops the inner stack that owns this page; keep holds the page until the method
        // returns.
        auto keep = sharedAs<IoTWaitForConfigure>();
        if (auto frame = IoTStepFrameOf(this)) frame->cancelTo(IoTWizardDeviceListTarget(frame), true);
        return;
    }
    // isTopPage has already shown that there is a navigation controller.
    navigationController()->pushViewController(IoTConfigureResult::initWithResult(0), true);
}

void IoTWaitForConfigure::configureFailed() {
    if (!isTopPage()) {
        IoTLog("-[IoTWaitForConfigure configureFailed]: warning: navigation current state is error, skip.");
        return;
    }
    if (type == TevWifiSkyjoin)
        navigationController()->pushViewController(std::make_shared<IoTConfigureFailed>(), true);
    else
        navigationController()->pushViewController(IoTConfigureResult::initWithResult(-1), true);
}

std::optional<bool> IoTWaitForConfigure::IoTStepFrameShouldCancelStep() {
    if (isTopPage()) {
        // Popping also ends the countdown and the delegate role, through viewWillDisappear.
        IoTPopPage(*this);
        return true;
    }
    IoTLog("-[IoTWaitForConfigure IoTStepFrameShouldCancelStep]: warning: navigation current state is error, skip.");
    return false;
}
