#pragma once
// The first page of the registration wizard: a new account from a mobile number, an SMS
// code and a password. After the code request the page turns to code entry (resend button
// counting down 60 s); after the registration it saves the account and, 5 s later, shows
// the unbound purifiers on the local network. A link switches to registration by e-mail.
#include "register/IoTVerifyCodePage.h"
#include "wizard/IoTStepFrame.h"

class IoTPasswordField;

class IoTRegisterByPhone : public IoTVerifyCodePage, public IoTRegisterFollowUp, public IoTStepFramePage {
public:
    IoTRegisterByPhone();
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    void onQueryVerifyCode();
    void onConfirm();
    void onRegisterByMail();
    bool validatePhone();
    // The step frame's cancel: code entry goes back to phone entry and keeps the wizard.
    std::optional<bool> IoTStepFrameShouldCancelStep() override;

    void didRequestSendPhoneSMSCode(TevWifiSDK& sdk, const TevError& error, const std::string& token) override;
    void didRegisterUser(TevWifiSDK& sdk, const TevError& error, const std::string& uid,
                         const std::string& token) override;
    void legacyDidDiscovered(TevWifiSDK& sdk, const TevWifiDeviceList& deviceList, int result) override;

    tev::ui::UITextField* textPhone = nullptr;
    tev::ui::UIButton* btnMail = nullptr;

protected:
    tev::ui::UITextField* entryField() const override { return textPhone; }
    tev::ui::UIViewController& followUpPage() override { return *this; }

private:
    void endEditing();
};
