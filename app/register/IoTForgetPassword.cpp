/*
 * Drives a password reset from one entry field along two routes. A phone number requests an SMS
 * code, whose successful answer turns the page to code entry; confirming there sends number, code
 * and new password together. An e-mail address needs a single request, and the page stays in first
 * entry. Both routes end in didChangeUserPassword, which words its success notice by isMail_. The
 * page takes the SDK delegate slot when it appears and gives it up when it leaves.
 */
#include "register/IoTForgetPassword.h"

#include "model/IoTAppSettings.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

void IoTForgetPassword::loadView() {
    auto* root = new IoTTouchArea([this] { touchesBegan(); });
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    textUser = IoTMakeField(root, nullptr, "textUser", "手机号/邮箱", QRect(30, 24, 260, 40));
    // The new password is typed hidden, like every other password of the application.
    auto* password = IoTMakeField(root, nullptr, "textPass", "新密码（6-16位）", QRect());
    password->setSecureTextEntry(true);
    buildCodeWidgets(root, password, "重置密码", [this] { onQueryVerifyCode(); }, [this] { onConfirm(); });
    setView(root);
}

void IoTForgetPassword::viewDidLoad() {
    IoTSetReturnButton(*this);
    // Hides the code widgets for first entry; setCanQueryVerifyCode would not do it, as it
    // refreshes the views only when the state changes.
    updateViews();
    textUser->becomeFirstResponder();
}

void IoTForgetPassword::viewWillAppear(bool animated) {
    IoTTakeSDKDelegate(sharedAs<TevWifiSDKDelegate>());
    navigationItem().setTitle(std::string("忘记密码"));
    if (auto nav = navigationController()) nav->setNavigationBarHidden(false, animated);
}

void IoTForgetPassword::viewWillDisappear(bool) { IoTLeaveSDKDelegate(this); }

void IoTForgetPassword::touchesBegan() {
    textUser->resignFirstResponder();
    textVC->resignFirstResponder();
    textPass->resignFirstResponder();
}

void IoTForgetPassword::onQueryVerifyCode() {
    const std::string user = textUser->textString();
    auto model = IoTProcessModel::sharedModel();
    if (model->validatePhone(user)) {
        // Remembered because the answer in didChangeUserPassword carries just an error, not which
        // of the two requests it belongs to.
        isMail_ = false;
        model->showHUD("正在请求验证码，请稍候...");
        IoTWifiSDKPort::shared().requestSendPhoneSMSCode(IoTAppSettings::shared().smsAppSecret, user);
    } else if (model->validateEmail(user)) {
        isMail_ = true;
        model->showHUD("请稍候...");
        IoTWifiSDKPort::shared().changeUserPasswordByEmail(user);
    } else {
        IoTShowNotice("用户名不正确，请重新输入");
    }
}

void IoTForgetPassword::didRequestSendPhoneSMSCode(TevWifiSDK&, const TevError& error, const std::string&) {
    if (error.code != 0) {
        IoTShowNotice("获取验证码失败。");
    } else {
        setCanQueryVerifyCode(true);
    }
    IoTProcessModel::sharedModel()->hideHUD();
}

void IoTForgetPassword::onConfirm() {
    if (textVC->textString().empty()) return IoTShowNotice("请输入验证码");
    if (auto problem = IoTPasswordProblem(textPass->textString())) return IoTShowNotice(*problem);
    auto model = IoTProcessModel::sharedModel();
    // Confirming always uses the SMS route, so an e-mail address is refused here.
    if (!model->validatePhone(textUser->textString())) return IoTShowNotice("手机号不正确，请重新输入");
    model->showHUD("重置中...");
    IoTWifiSDKPort::shared().changeUserPasswordByCode(textUser->textString(), textVC->textString(),
                                                      textPass->textString());
}

void IoTForgetPassword::didChangeUserPassword(TevWifiSDK&, const TevError& error) {
    if (error.code == 0) {
        // Only this notice names the page as alert delegate: dismissing it pops the page, while
        // failure notices leave it open for another try.
        IoTShowNotice(isMail_ ? "已向指定邮箱发送重置邮件，请通过指定的邮件重设密码" : "重置成功",
                      weakAs<UIAlertViewDelegate>());
    } else if (error.code == 9010) {
        IoTShowNotice("验证码不正确");
    } else {
        IoTShowNotice(error.description());
    }
    IoTProcessModel::sharedModel()->hideHUD();
}

void IoTForgetPassword::didDismissWithButtonIndex(UIAlertView&, int) { IoTPopPage(*this); }

void IoTForgetPassword::onBack() {
    // From code entry the first back returns to first entry with the typed number kept; a second
    // back leaves the page.
    if (canQueryVerifyCode()) return setCanQueryVerifyCode(false);
    IoTPopPage(*this);
}
