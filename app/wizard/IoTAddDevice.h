#pragma once
// The home network's name and password for one-step configuration. The last password the
// user confirmed for each SSID is remembered in the secure store and offered again.
#include "login/IoTPasswordField.h"
#include "ui/UIKit.h"
#include "wizard/IoTStepFrame.h"

class IoTAddDevice : public tev::ui::UIViewController, public IoTStepFramePage, public tev::ui::UITextFieldDelegate {
public:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void onNext();
    void onTap();
    void readNetwork();
    bool textFieldShouldReturn(tev::ui::UITextField& field) override;
    std::optional<bool> IoTStepFrameShouldCancelStep() override;

    tev::ui::UILabel* textWifiName = nullptr;
    IoTPasswordField* textPass = nullptr;
    std::string ssid;

private:
    int activeObserver_ = 0;
};
