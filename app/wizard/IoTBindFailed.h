#pragma once
// Binding a purifier found on the local network failed: what to check, and retry.
#include "ui/UIKit.h"
#include "wizard/IoTStepFrame.h"

class IoTBindFailed : public tev::ui::UIViewController, public IoTStepFramePage {
public:
    void loadView() override;
    void viewDidLoad() override;
    void onRetry();
    std::optional<std::string> IoTStepFrameCustomText(IoTStepFrame&) override { return std::string("配置"); }
};
