#pragma once
// The countdown while a purifier is being configured (one-step or access point): it waits
// for the onboarding result as the SDK delegate and fails by itself one second after the
// count reached 0.
#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIKit.h"
#include "wizard/IoTStepFrame.h"

class IoTWaitForConfigure : public tev::ui::UIViewController, public IoTStepFramePage, public TevWifiSDKDelegate {
public:
    static std::shared_ptr<IoTWaitForConfigure> initWithTimeout(std::int64_t seconds, std::int32_t type);
    IoTWaitForConfigure(std::int64_t seconds, std::int32_t type) : type(type), timeout(seconds), start_(seconds) {}

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void didSetDeviceWifi(TevWifiSDK& sdk, const std::shared_ptr<TevWifiDevice>& device, int result) override;
    std::optional<bool> IoTStepFrameShouldCancelStep() override;
    void onTick();
    void configureSucceed();
    void configureFailed();

    std::int32_t type;  // TevWifiSkyjoin (1) or TevWifiSoftAP (0)
    std::int64_t timeout;
    tev::ui::UILabel* textTime = nullptr;

private:
    bool isTopPage() const;
    void stopTimer();
    std::int64_t start_;
    std::shared_ptr<tev::ui::NSTimer> timer_;
};
