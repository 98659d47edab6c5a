#pragma once
// The password field with a show/hide switch in its right view (registration pages and the
// Wi-Fi password pages of the add-device wizards use it).
#include "ui/UIKit.h"

class IoTPasswordField : public tev::ui::UITextField {
    Q_OBJECT
public:
    explicit IoTPasswordField(QWidget* parent = nullptr);
    void awakeFromNib();
    void onSwitch();
    tev::ui::UIButton* btnSwitch = nullptr;
};
