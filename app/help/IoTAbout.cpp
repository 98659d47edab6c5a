#include "help/IoTAbout.h"

#include "account/IoTAccountManager.h"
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
    auto link = [&](const char* objectName, const char* title, int y, std::function<void()> action) {
        auto* b = new UIButton(root);
        b->setObjectName(objectName);
        b->setTitle(title);
        b->setTitleColor(UIColor::whiteColor());
        b->setBackgroundColor(UIColor::colorWithRGB(43 / 255.0, 134 / 255.0, 129 / 255.0));
        b->setCornerRadius(5);
        b->setGeometry(30, y, 260, 44);
        b->addTarget(std::move(action));
    };
    link("tianmaoButton", "官方旗舰店", 240, [this] { tianmaoButonAction(); });
    link("guanwangButton", "官方网站", 296, [this] { guanwangButtonAction(); });
    setView(root);
}

void IoTAbout::viewDidLoad() {
    versionLabel->setText(NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString"));
    navigationItem().setTitle(std::string("关于我们"));
    std::weak_ptr<UIViewController> weak = shared_from_this();
    IoTSetReturnButton(*this, [weak] {
        if (auto self = std::dynamic_pointer_cast<IoTAbout>(weak.lock())) self->onBack();
    });
}

void IoTAbout::tianmaoButonAction() { gotoWeb(IoTAppSettings::shared().shopURL); }
void IoTAbout::guanwangButtonAction() { gotoWeb(IoTAppSettings::shared().webSiteURL); }
void IoTAbout::gotoWeb(const std::string& address) { UIApplication::sharedApplication().openURL(address); }
void IoTAbout::onBack() { IoTPopPage(*this); }
