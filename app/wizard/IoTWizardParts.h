#pragma once
// Layout pieces the wizard pages share.
#include <functional>
#include <string>

#include "ui/UIKit.h"

// A wizard page's root view (the frame's content area), white; a touch on the background
// runs `onTouch` when given.
QWidget* IoTWizardPageView(std::function<void()> onTouch = {});
// A multi-line label.
tev::ui::UILabel* IoTWizardLabel(QWidget* parent, const char* objectName, const std::string& text, QRect frame,
                                 double fontSize = 15);
// The "提示" alert with the single button "确定".
void IoTWizardNotice(const std::string& message);
