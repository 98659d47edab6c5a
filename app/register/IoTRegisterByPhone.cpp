/*
 * Registers an account by phone number in the two states kept by the base page. A successful SMS
 * request opens code entry; onConfirm then checks code, password and number in that order and
 * sends all three. On success didRegisterUser passes the new identity and the typed credentials to
 * the shared follow-up, which later reads the device list stored by legacyDidDiscovered. The
 * wizard's cancel is intercepted during code entry.
 */
#include "register/IoTRegisterByPhone.h"

#include "login/IoTPasswordField.h"
#include "model/IoTAppSettings.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "register/IoTRegisterByMail.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

IoTRegisterByPhone::IoTRegisterByPhone() { setTitle("手机注册"); }

void IoTRegisterByPhone::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    textPhone = IoTMakeField(root, nullptr, "textPhone", "手机号", QRect(30, 24, 260, 40));
    auto* password = IoTMakeField(root, new IoTPasswordField, "textPass", "密码（6-16位）", QRect());
    password->setSecureTextEntry(true);
    buildCodeWidgets(root, password, "注册", [this] { onQueryVerifyCode(); }, [this] { onConfirm(); });
    btnMail = IoTMakeLinkButton(root, "btnMail", "使用邮箱注册", QRect(170, 250, 120, 30), [this] { onRegisterByMail(); });
    setView(root);
}

void IoTRegisterByPhone::viewDidLoad() {
    // The page starts in first entry, so this hides the code, password, resend and confirm widgets
    // that loadView has just built.
    updateViews();
    textPhone->becomeFirstResponder();
}

void IoTRegisterByPhone::viewWillAppear(bool) { IoTTakeSDKDelegate(sharedAs<TevWifiSDKDelegate>()); }

void IoTRegisterByPhone::viewWillDisappear(bool) { IoTLeaveSDKDelegate(this); }

// Also runs when another page is pushed over this one, so the password has to be typed again after
// coming back.
void IoTRegisterByPhone::viewDidDisappear(bool) { textPass->setText(std::string()); }

void IoTRegisterByPhone::endEditing() {
    textPhone->resignFirstResponder();
    textVC->resignFirstResponder();
    textPass->resignFirstResponder();
}

bool IoTRegisterByPhone::validatePhone() {
    if (IoTProcessModel::sharedModel()->validatePhone(textPhone->textString())) return true;
    IoTShowNotice("手机号不正确，请重新输入");
    return false;
}

void IoTRegisterByPhone::onQueryVerifyCode() {
    textPhone->resignFirstResponder();
    if (!validatePhone()) return;
    IoTProcessModel::sharedModel()->showHUD("正在请求验证码，请稍候...");
    IoTWifiSDKPort::shared().requestSendPhoneSMSCode(IoTAppSettings::shared().smsAppSecret, textPhone->textString());
}

void IoTRegisterByPhone::didRequestSendPhoneSMSCode(TevWifiSDK&, const TevError& error, const std::string&) {
    if (error.code != 0) {
        IoTShowNotice("获取短信失败。");
    } else {
        // Code entry disables the phone field through entryField(), so the number cannot be edited
        // between receiving the code and confirming. A resend also ends here and just restarts the
        // countdown.
        setCanQueryVerifyCode(true);
    }
    IoTProcessModel::sharedModel()->hideHUD();
}

void IoTRegisterByPhone::onConfirm() {
    if (textVC->textString().empty()) return IoTShowNotice("请输入验证码");
    if (auto problem = IoTPasswordProblem(textPass->textString())) return IoTShowNotice(*problem);
    endEditing();
    if (!validatePhone()) return;
    IoTProcessModel::sharedModel()->showHUD("注册中...");
    IoTWifiSDKPort::shared().registerUserByPhoneAndCode(textPhone->textString(), textPass->textString(),
                                                        textVC->textString());
}

void IoTRegisterByPhone::didRegisterUser(TevWifiSDK&, const TevError& error, const std::string& uid,
                                         const std::string& token) {
    // The HUD stays up on this path, because the follow-up reuses it until the device search ends.
    if (error.code == 0) return startFollowUp(uid, token, textPhone->textString(), textPass->textString());
    // An existing account is reported as 9018 on this route, whereas the e-mail page tests for
    // 9022 before showing the same notice.
    if (error.code == 9018) {
        IoTShowNotice("用户已注册，请勿重复注册");
    } else if (error.code == 9010) {
        IoTShowNotice("验证码不正确");
    } else {
        IoTShowNotice(error.description());
    }
    IoTProcessModel::sharedModel()->hideHUD();
}

void IoTRegisterByPhone::legacyDidDiscovered(TevWifiSDK&, const TevWifiDeviceList& deviceList, int) {
    keepDeviceList(deviceList);
}

void IoTRegisterByPhone::onRegisterByMail() {
    auto mail = std::make_shared<IoTRegisterByMail>();
    // Without a navigation controller nothing is shown, and the new page is released on return.
    if (auto nav = navigationController()) nav->pushViewController(mail, true);
}

std::optional<bool> IoTRegisterByPhone::IoTStepFrameShouldCancelStep() {
    // False means the page had nothing to undo; true means it handled the cancel itself by
    // returning to phone entry.
    if (!canQueryVerifyCode()) return false;
    setCanQueryVerifyCode(false);
    return true;
}
