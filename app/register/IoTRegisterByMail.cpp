/*
 * Registers an account from an e-mail address and a password in one request. onConfirm stops at
 * the first failed check, otherwise shows the HUD and calls the port; didRegisterUser then starts
 * the shared follow-up or shows a notice. Device lists reported to the page are stored for that
 * follow-up to filter. The answers come through the SDK delegate slot, which the page takes on
 * appearing.
 */
#include "register/IoTRegisterByMail.h"

#include "login/IoTPasswordField.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

void IoTRegisterByMail::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    textMail = IoTMakeField(root, nullptr, "textMail", "邮箱", QRect(30, 24, 260, 40));
    textPass = IoTMakeField(root, new IoTPasswordField, "textPass", "密码（6-16位）", QRect(30, 80, 260, 40));
    textPass->setSecureTextEntry(true);
    btnOK = IoTMakeButton(root, "btnOK", "注册", IoTButtonColour(), QRect(30, 140, 260, 44), [this] { onConfirm(); });
    btnPhone = IoTMakeLinkButton(root, "btnPhone", "使用手机注册", QRect(170, 198, 120, 30), [this] { onRegisterPhone(); });
    setView(root);
}

void IoTRegisterByMail::viewDidLoad() {
    setTitle("邮箱注册");
    textMail->becomeFirstResponder();
}

void IoTRegisterByMail::viewWillAppear(bool) { IoTTakeSDKDelegate(sharedAs<TevWifiSDKDelegate>()); }

void IoTRegisterByMail::viewWillDisappear(bool) { IoTLeaveSDKDelegate(this); }

void IoTRegisterByMail::onConfirm() {
    const std::string mail = textMail->textString();
    if (mail.empty()) return IoTShowNotice("邮箱不能为空");
    auto model = IoTProcessModel::sharedModel();
    if (!model->validateEmail(mail)) return IoTShowNotice("邮箱格式不正确，请重新输入");
    if (auto problem = IoTPasswordProblem(textPass->textString())) return IoTShowNotice(*problem);
    textMail->resignFirstResponder();
    textPass->resignFirstResponder();
    model->showHUD("正在注册...");
    IoTWifiSDKPort::shared().registerUserByEmail(mail, textPass->textString());
}

void IoTRegisterByMail::didRegisterUser(TevWifiSDK&, const TevError& error, const std::string& uid,
                                        const std::string& token) {
    // Success returns without hiding the HUD: startFollowUp relabels it and onAddDevice hides it
    // after the delay.
    if (error.code == 0) return startFollowUp(uid, token, textMail->textString(), textPass->textString());
    IoTShowNotice(error.code == 9022 ? std::string("用户已注册，请勿重复注册") : error.description());
    IoTProcessModel::sharedModel()->hideHUD();
}

void IoTRegisterByMail::legacyDidDiscovered(TevWifiSDK&, const TevWifiDeviceList& deviceList, int) {
    // Each report replaces the stored list, so the follow-up works on the last one received before
    // its delay ends.
    keepDeviceList(deviceList);
}

// The phone page pushed this one and is still beneath it, so switching back is a pop.
void IoTRegisterByMail::onRegisterPhone() { IoTPopPage(*this); }
