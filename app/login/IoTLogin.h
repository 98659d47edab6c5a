#pragma once
// The sign-in screen, the navigation root. While shown it is the SDK delegate, so it also
// receives the answer to the launch's automatic sign-in; every sign-in result goes on to
// the flow model's delegate, which opens the device list.
#include <memory>

#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIKit.h"

class IoTLogin : public tev::ui::UIViewController,
                 public tev::ui::UITextFieldDelegate,
                 public tev::ui::UIAlertViewDelegate,
                 public TevWifiSDKDelegate {
public:
    IoTLogin();
    ~IoTLogin() override;
    static const QColor& linkColour();

    void loadView() override;
    void viewDidLoad() override;
    void setUI();
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void didBecomeActive();
    // fromRecogniser: the background tap (not the delayed call after editing).
    void onTap(bool fromRecogniser);
    void onLogin();
    void onForgetPassword();
    void onRegister();

    void textFieldDidBeginEditing(tev::ui::UITextField& field) override;
    void textFieldDidEndEditing(tev::ui::UITextField& field) override;
    bool textFieldShouldReturn(tev::ui::UITextField& field) override;
    void didDismissWithButtonIndex(tev::ui::UIAlertView& alert, int buttonIndex) override;
    void legacyDidUserLogin(TevWifiSDK& sdk, int result, const std::string& errorMessage, const std::string& uid,
                            const std::string& token) override;

    tev::ui::UITextField* textUser = nullptr;
    tev::ui::UITextField* textPass = nullptr;
    tev::ui::UIButton* forgetButton = nullptr;
    tev::ui::UIButton* loginButton = nullptr;
    tev::ui::UIButton* InewUser = nullptr;
    int loginTopConstraint = 120;

private:
    void layoutBlock();
    void showAlert(const std::string& message, int tag);
    void slideTo(int y);
    bool observing_ = false;
};

namespace tev::ui {
class SlideNavigationController;
}
// Restyles the sign-in screen's buttons as setUI does (link colour, rounded buttons); any
// other screen is left alone. Kept beside the slide-menu controller; nothing calls it.
void userControllerSetView(tev::ui::SlideNavigationController& nav,
                           const std::shared_ptr<tev::ui::UIViewController>& viewController);
