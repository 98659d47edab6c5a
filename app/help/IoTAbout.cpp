/*
 * Lays out the page at fixed positions in loadView, then fills in the version and title in
 * viewDidLoad, when the label exists. Both link buttons end in gotoWeb, which hands the address to
 * the system instead of showing it inside the app.
 */
#include "help/IoTAbout.h"

#include "views/IoTPageParts.h"
#include "model/IoTAppSettings.h"
#include "model/IoTProcessModel.h"

using namespace tev::ui;

void IoTAbout::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    imageAbout = new UIImageView(root);
    imageAbout->setObjectName("imageAbout");
    imageAbout->setImage(IoTProcessModel::imageWithFileName("device-12"));
    imageAbout->setGeometry(110, 40, 100, 100);
    auto* name = new UILabel(root);
    name->setObjectName("appName");
    name->setText(std::string("空气净化器"));
    name->setFontSize(20, true);
    name->setTextAlignment(NSTextAlignment::Center);
    name->setGeometry(20, 150, 280, 30);
    versionLabel = new UILabel(root);
    versionLabel->setObjectName("versionLabel");
    versionLabel->setTextAlignment(NSTextAlignment::Center);
    versionLabel->setGeometry(20, 184, 280, 24);
    // The handlers hold a plain this pointer; the buttons are children of the page's own view.
    IoTMakeButton(root, "tianmaoButton", "官方旗舰店", IoTButtonColour(), QRect(30, 240, 260, 44),
                  [this] { tianmaoButonAction(); });
    IoTMakeButton(root, "guanwangButton", "官方网站", IoTButtonColour(), QRect(30, 296, 260, 44),
                  [this] { guanwangButtonAction(); });
    setView(root);
}

void IoTAbout::viewDidLoad() {
    // Read from the bundle at run time, so the text follows the installed package.
    versionLabel->setText(NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString"));
    navigationItem().setTitle(std::string("关于我们"));
    IoTSetReturnButton(*this);
}

// The address is read from the settings at each tap, so a changed setting counts from the next tap
// on.
void IoTAbout::tianmaoButonAction() { gotoWeb(IoTAppSettings::shared().shopURL); }
void IoTAbout::guanwangButtonAction() { gotoWeb(IoTAppSettings::shared().webSiteURL); }
void IoTAbout::gotoWeb(const std::string& address) { UIApplication::sharedApplication().openURL(address); }
void IoTAbout::onBack() { IoTPopPage(*this); }
