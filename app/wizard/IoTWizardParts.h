#pragma once
// Layout pieces the wizard pages share.
#include <functional>
#include <string>

#include "ui/UIKit.h"

// A view whose background takes touches: a press runs `onTouch` when given.
QWidget* IoTWizardTouchView(std::function<void()> onTouch);
// A wizard page's root view (the frame's content area), white; a touch on the background
// runs `onTouch` when given.
QWidget* IoTWizardPageView(std::function<void()> onTouch = {});
// A multi-line label.
tev::ui::UILabel* IoTWizardLabel(QWidget* parent, const char* objectName, const std::string& text, QRect frame,
                                 double fontSize = 15);
class IoTPasswordField;
// The Wi-Fi password form of the password pages: a hint, the network-name label, the
// password field (secure entry) and the action button under it.
struct IoTWizardPasswordForm {
    QWidget* root = nullptr;
    tev::ui::UILabel* textWifiName = nullptr;
    IoTPasswordField* textPass = nullptr;
};
IoTWizardPasswordForm IoTWizardMakePasswordForm(const std::string& hint, std::function<void()> onTouch,
                                                const char* buttonName, const std::string& buttonTitle,
                                                std::function<void()> action);
// The "提示" alert with the single button "确定".
void IoTWizardNotice(const std::string& message);
