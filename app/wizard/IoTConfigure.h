#pragma once
// "Press the purifier's button": type 0 binds a purifier found on the local network by its
// did (the SDK asks the purifier for its passcode); type 1 starts one-step configuration
// with the home network's name and password.
#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIKit.h"
#include "wizard/IoTStepFrame.h"

class IoTConfigure : public tev::ui::UIViewController, public IoTStepFramePage, public TevWifiSDKDelegate {
public:
    static constexpr std::int64_t kOnboardingSeconds = 60;
    static std::shared_ptr<IoTConfigure> initWithQueryPasscode(const TevWifiDeviceRef& device);
    static std::shared_ptr<IoTConfigure> initWithSkyjoin(const std::string& ssid, const std::string& password);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void onStartConfigure();
    void onHelp();
    void legacyDidBindDevice(TevWifiSDK& sdk, const std::optional<std::string>& did, int error,
                             const std::string& errorMessage) override;
    std::optional<std::string> IoTStepFrameCustomText(IoTStepFrame& frame) override;
    std::optional<bool> IoTStepFrameShouldCancelStep() override;

    std::int32_t type = 0;
    TevWifiDeviceRef device;
    std::string ssid, password;
    tev::ui::UILabel* textSummary = nullptr;
    tev::ui::UIButton* btnStartConfigure = nullptr;
    tev::ui::UIButton* btnHelp = nullptr;
};

// The module types one-step configuration tries: HF, then MXCHIP.
std::vector<int> IoTWizardNuvantTypes();
