#pragma once
// Registration by e-mail address and password, no code; pushed by the phone registration
// page inside the same wizard, and followed by the same follow-up after success.
#include "register/IoTVerifyCodePage.h"

class IoTRegisterByMail : public tev::ui::UIViewController, public TevWifiSDKDelegate, public IoTRegisterFollowUp {
public:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onConfirm();
    void onRegisterPhone();

    void didRegisterUser(TevWifiSDK& sdk, const TevError& error, const std::string& uid,
                         const std::string& token) override;
    void legacyDidDiscovered(TevWifiSDK& sdk, const TevWifiDeviceList& deviceList, int result) override;

    tev::ui::UITextField* textMail = nullptr;
    tev::ui::UITextField* textPass = nullptr;
    tev::ui::UIButton* btnOK = nullptr;
    tev::ui::UIButton* btnPhone = nullptr;

protected:
    tev::ui::UIViewController& followUpPage() override { return *this; }
};
