#pragma once
// Changes the signed-in account's password with the current token, the old and the new
// password. A successful change also becomes the saved password, so the next automatic
// sign-in uses it.
#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIKit.h"
#include "views/IoTAlertView.h"

class IoTChangePassword : public tev::ui::UIViewController, public TevWifiSDKDelegate, public IoTAlertViewDelegate {
public:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void onConfirm();
    void onBack();
    void touchesBegan();
    void legacyDidChangeUserPassword(TevWifiSDK& sdk, int error, const std::string& errorMessage) override;
    void IoTAlertViewDidDismissButton(IoTAlertView& alert, bool withButton) override;
    tev::ui::UITextField* textOldPass = nullptr;
    tev::ui::UITextField* textNewPass = nullptr;

private:
    std::string pendingPassword_;  // the new password of the change in flight
};
