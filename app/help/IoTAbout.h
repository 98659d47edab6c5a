#pragma once
#include "ui/UIKit.h"

// The about page: the application version and the links to the shop and the web site.
class IoTAbout : public tev::ui::UIViewController {
public:
    void loadView() override;
    void viewDidLoad() override;
    void tianmaoButonAction();
    void guanwangButtonAction();
    void gotoWeb(const std::string& address);
    void onBack();
    tev::ui::UILabel* versionLabel = nullptr;
    tev::ui::UIImageView* imageAbout = nullptr;
};
