#pragma once
// Access-point configuration, second page: the home network's password, then onboarding
// through the module's access point and the countdown.
#include "login/IoTPasswordField.h"
#include "ui/UIKit.h"
#include "wizard/IoTStepFrame.h"

class IoTSoftAPConfigure : public tev::ui::UIViewController,
                           public IoTStepFramePage,
                           public tev::ui::UITextFieldDelegate {
public:
    static std::shared_ptr<IoTSoftAPConfigure> initWithSSID(const std::string& ssid);
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void onConnect();
    void onTap();
    bool textFieldShouldReturn(tev::ui::UITextField& field) override;
    std::optional<bool> IoTStepFrameShouldCancelStep() override;

    std::string ssid;
    tev::ui::UILabel* textWifiName = nullptr;
    IoTPasswordField* textPass = nullptr;
};
