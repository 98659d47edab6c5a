#pragma once
// The overlay that tells the user the phone is not on a usable Wi-Fi network. It covers
// the whole key window; a tap hides it.
#include "ui/UIKit.h"

class IoTDisconnected : public tev::ui::UIViewController {
public:
    void loadView() override;
    void viewDidLoad() override;
    void show(bool animated);
    void hide(bool animated);
    void onTap();
    bool isShown();
    QWidget* mainView = nullptr;
};
