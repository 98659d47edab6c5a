/*
 * Shows the outcome of the second wizard and closes what has to be closed. Zero means success and
 * any other result failure, which decides the text, the icon and the one button that remains.
 * Success ends the current frame and later removes the frame beneath it; retry cancels the current
 * frame alone.
 */
#include "wizard/IoTConfigureResult.h"

#include "model/IoTProcessModel.h"
#include "views/IoTPageParts.h"
#include "wizard/IoTSetWifi.h"
#include "wizard/IoTStepFrame.h"
#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

std::shared_ptr<IoTConfigureResult> IoTConfigureResult::initWithResult(std::int32_t result) {
    return std::make_shared<IoTConfigureResult>(result);
}

void IoTConfigureResult::loadView() {
    QWidget* root = IoTWizardPageView();
    const int w = root->width(), h = root->height();
    imgIcon = new UIImageView(root);
    imgIcon->setObjectName("imgIcon");
    imgIcon->setContentMode(UIViewContentMode::ScaleAspectFit);
    imgIcon->setGeometry((w - 60) / 2, 24, 60, 60);
    textMessage = IoTWizardLabel(root, "textMessage", "", QRect(20, 100, w - 40, 80), 15);
    textMessage->setTextAlignment(NSTextAlignment::Center);
    btnSuccess = IoTMakeButton(root, "btnSuccess", "完成", IoTButtonColour(), QRect(20, h - 58, w - 40, 44),
                               [this] { onOK(); });
    // Shares its frame with btnSuccess, so viewDidLoad must remove one of the two.
    btnRetry = IoTMakeButton(root, "btnRetry", "重试", IoTButtonColour(), QRect(20, h - 58, w - 40, 44),
                             [this] { onRetry(); });
    setView(root);
}

void IoTConfigureResult::viewDidLoad() {
    // A result of 1, for example, keeps btnRetry and leaves the icon empty; 0 keeps btnSuccess and
    // sets the icon.
    if (result != 0) {
        textMessage->setText(std::string("配置失败了，请拔下设备电源，再重新接通电源，再点击重试。"));
        removeFromSuperview(btnSuccess);
        btnSuccess = nullptr;
        return;
    }
    textMessage->setText(std::string("配置成功，记得切换回Wi-Fi网络哦！"));
    removeFromSuperview(btnRetry);
    btnRetry = nullptr;
    imgIcon->setImage(IoTProcessModel::imageWithFileName("success"));
}

void IoTConfigureResult::onOK() {
    auto frame = IoTStepFrameOf(this);
    if (!frame) return;
    std::shared_ptr<IoTStepFrame> first;
    // The frame to remove is remembered by the stack's first page, IoTSetWifi. It is looked up
    // before cancelTo ends this wizard; with another root page, or an empty stack, first stays
    // null.
    if (frame->navCtrl() && !frame->navCtrl()->viewControllers().empty())
        if (auto root = std::dynamic_pointer_cast<IoTSetWifi>(frame->navCtrl()->viewControllers().front()))
            first = root->lastStep;
    // Keeps this page alive while cancelTo takes its wizard down.
    auto keep = sharedAs<IoTConfigureResult>();
    frame->cancelTo(IoTWizardDeviceListTarget(frame), true);
    // The block holds first strongly, so the frame beneath lives until it is removed half a second
    // later.
    performAfter(std::chrono::milliseconds(500), [first] {
        if (first) IoTProcessModel::sharedModel()->removeStepFrame(first);
    });
}

void IoTConfigureResult::onRetry() {
    if (auto frame = IoTStepFrameOf(this)) frame->cancel(true);
}
