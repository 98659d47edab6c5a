/*
 * Checks a new password, sends the change to the SDK and handles the answer. The page takes the
 * SDK's delegate slot while it is on screen, since the answer arrives there and not as a return
 * value. Between request and answer the new password waits in pendingPassword_, because the
 * callback brings only an error code and a message.
 */
#include "account/IoTChangePassword.h"

#include "account/IoTAccountManager.h"
#include "model/IoTLog.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

namespace {

// Without a delegate, closing the box leaves the user on the page to try again.
void fault(const std::string& message, std::weak_ptr<IoTAlertViewDelegate> delegate = {}) {
    IoTAlertView::initWithMessage(message, std::move(delegate), "确定")->show(true);
}
}  // namespace

void IoTChangePassword::loadView() {
    auto* root = new IoTTouchArea([this] { touchesBegan(); });
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    auto field = [&](const char* name, const char* placeholder, int y) {
        auto* f = new UITextField(root);
        f->setObjectName(name);
        f->setPlaceholder(placeholder);
        f->setSecureTextEntry(true);
        f->setGeometry(30, y, 260, 40);
        return f;
    };
    textOldPass = field("textOldPass", "旧密码", 40);
    textNewPass = field("textNewPass", "新密码（6-16位）", 92);
    IoTMakeButton(root, "confirmButton", "确定", IoTButtonColour(), QRect(30, 160, 260, 44), [this] { onConfirm(); });
    setView(root);
}

void IoTChangePassword::viewDidLoad() {
    navigationItem().setTitle(std::string("修改密码"));
    IoTSetReturnButton(*this);
}

void IoTChangePassword::viewWillAppear(bool) { IoTWifiSDKPort::setDelegate(sharedAs<TevWifiSDKDelegate>()); }

void IoTChangePassword::viewDidDisappear(bool) {
    // Only our own registration is cleared: the next page may have taken the slot already.
    if (IoTWifiSDKPort::delegate().get() == static_cast<TevWifiSDKDelegate*>(this)) IoTWifiSDKPort::setDelegate(nullptr);
}

void IoTChangePassword::touchesBegan() {
    textOldPass->resignFirstResponder();
    textNewPass->resignFirstResponder();
}

void IoTChangePassword::onBack() { IoTPopPage(*this); }

// Both checks return before the overlay is shown or anything is sent. The old password is not
// checked here; the service judges it.
void IoTChangePassword::onConfirm() {
    const std::string newPass = textNewPass->textString();
    // Counted in UTF-16 units, not bytes: six Chinese characters take 18 bytes in UTF-8 but count
    // as 6 and pass the length test.
    const QString counted = QString::fromStdString(newPass);
    if (counted.size() < 6 || counted.size() > 16) return fault("新密码长度必须在 6-16 之间");
    auto model = IoTProcessModel::sharedModel();
    if (!model->validatePassword(newPass)) return fault("新密码格式不正确，请重新输入");
    model->showHUD("修改密码中，请稍候...");
    pendingPassword_ = newPass;
    IoTWifiSDKPort::shared().changeUserPassword(model->currentToken(), textOldPass->textString(), newPass);
}

void IoTChangePassword::legacyDidChangeUserPassword(TevWifiSDK&, int error, const std::string& errorMessage) {
    auto model = IoTProcessModel::sharedModel();
    // Taken down before the result is examined, so either outcome shows its message without the
    // overlay.
    model->hideHUD();
    if (error != 0) {
        IoTLog(IoTFormat("code=%d message=%s", error, errorMessage.c_str()));
        fault("密码输入有误，请重新输入");
        return;
    }
    // The saved password follows the change, or the next automatic sign-in would fail.
    if (!pendingPassword_.empty() && model->accountType() == 1) model->setPassword(pendingPassword_);
    pendingPassword_.clear();
    // Only this box gets the page as delegate, so dismissing it goes back through onBack().
    fault("修改成功", weakAs<IoTAlertViewDelegate>());
}

void IoTChangePassword::IoTAlertViewDidDismissButton(IoTAlertView&, bool) { onBack(); }
