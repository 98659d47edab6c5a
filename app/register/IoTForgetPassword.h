#pragma once
// Password reset for an account the user cannot sign in to. One field takes a mobile number
// or an e-mail address: a number gets an SMS code and then a new password with it (the code
// states and countdown of phone registration); an address gets a reset mail from the cloud.
#include "register/IoTVerifyCodePage.h"

class IoTForgetPassword : public IoTVerifyCodePage, public tev::ui::UIAlertViewDelegate {
public:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onQueryVerifyCode();
    void onConfirm();
    void onBack();
    void touchesBegan();
    bool isMail() const { return isMail_; }

    void didRequestSendPhoneSMSCode(TevWifiSDK& sdk, const TevError& error, const std::string& token) override;
    void didChangeUserPassword(TevWifiSDK& sdk, const TevError& error) override;
    void didDismissWithButtonIndex(tev::ui::UIAlertView& alert, int buttonIndex) override;

    tev::ui::UITextField* textUser = nullptr;

protected:
    tev::ui::UITextField* entryField() const override { return textUser; }

private:
    bool isMail_ = false;
};
