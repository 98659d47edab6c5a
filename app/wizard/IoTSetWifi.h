#pragma once
// Access-point configuration, first page: remembers the home network the phone is on and
// waits until the user has joined the purifier module's own access point.
#include "ui/UIKit.h"
#include "wizard/IoTStepFrame.h"

class IoTSetWifi : public tev::ui::UIViewController, public IoTStepFramePage, public tev::ui::UITextFieldDelegate {
public:
    static constexpr auto kPollInterval = std::chrono::milliseconds(100);
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void onTick();

    std::shared_ptr<IoTStepFrame> lastStep;  // the first wizard's frame
    std::string oldSSID;
    tev::ui::UITextField* textPass = nullptr;

private:
    void stopTimer();
    std::shared_ptr<tev::ui::NSTimer> timer_;
};
