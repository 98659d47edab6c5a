#pragma once
// The end of the access-point wizard: success (back to the device list) or failure (retry).
#include "ui/UIKit.h"

class IoTConfigureResult : public tev::ui::UIViewController {
public:
    static std::shared_ptr<IoTConfigureResult> initWithResult(std::int32_t result);
    explicit IoTConfigureResult(std::int32_t result) : result(result) {}
    void loadView() override;
    void viewDidLoad() override;
    void onOK();
    void onRetry();

    std::int32_t result;
    tev::ui::UILabel* textMessage = nullptr;
    tev::ui::UIButton* btnSuccess = nullptr;
    tev::ui::UIButton* btnRetry = nullptr;
    tev::ui::UIImageView* imgIcon = nullptr;
};
