#pragma once
// One-step configuration failed: retry from the scan page, or configure the purifier
// through its own access point (a second wizard over this one).
#include "ui/UIKit.h"

class IoTConfigureFailed : public tev::ui::UIViewController {
public:
    void loadView() override;
    void onRetry();
    void onManual();
};
