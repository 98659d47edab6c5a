/*
 * Lays a half-transparent notice over the key window and takes it away on a tap. The view is moved
 * into the window by show and out of it by hide, and its parent is what isShown goes by. The
 * controller is not retained by show, so the caller has to hold it while the notice is up.
 */
#include "wizard/IoTDisconnected.h"

#include "wizard/IoTWizardParts.h"

using namespace tev::ui;

void IoTDisconnected::loadView() {
    QWidget* root = IoTWizardTouchView([this] { onTap(); });
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::colorWithRGB(0, 0, 0, 0.5));
    mainView = new QWidget(root);
    mainView->setObjectName("mainView");
    // Fixed position: on a screen 320 wide, 30 + 260 leaves the same margin of 30 on the right.
    mainView->setGeometry(30, 180, 260, 150);
    setBackgroundColor(mainView, UIColor::whiteColor());
    auto* title = new UILabel(mainView);
    title->setText(std::string("未连接 Wi-Fi"));
    title->setFontSize(17, true);
    title->setTextAlignment(NSTextAlignment::Center);
    title->setGeometry(10, 20, 240, 24);
    auto* text = new UILabel(mainView);
    text->setObjectName("textMessage");
    text->setText(std::string("请将手机连接到家里的 Wi-Fi 网络（不是设备热点），再添加设备。"));
    text->setNumberOfLines(0);
    text->setGeometry(20, 56, 220, 60);
    auto* hint = new UILabel(mainView);
    hint->setText(std::string("点击任意处关闭"));
    hint->setTextColor(UIColor::grayColor());
    hint->setFontSize(12);
    hint->setTextAlignment(NSTextAlignment::Center);
    hint->setGeometry(10, 120, 240, 20);
    setView(root);
}

void IoTDisconnected::viewDidLoad() { setCornerRadius(mainView, 5); }

void IoTDisconnected::show(bool animated) {
    UIWindow* key = UIApplication::sharedApplication().keyWindow();
    if (!key) return;
    QWidget* v = view();
    // The block captures the two widgets, not the controller. Without animation the duration is
    // zero.
    animate(animated ? animationDuration(kDefaultTransition) : Duration::zero(), [v, key] {
        v->setParent(key);
        v->setGeometry(key->rect());
        // Needed after setParent(), which hides the widget.
        v->show();
        v->raise();
    });
}

void IoTDisconnected::hide(bool animated) {
    // A notice that was never loaded has nothing to hide, and view() is not called for it.
    if (!isViewLoaded()) return;
    QWidget* v = view();
    animate(animated ? animationDuration(kDefaultTransition) : Duration::zero(), [v] {
        // Hidden before it loses its parent, since a visible widget without one would be a window
        // of its own.
        v->hide();
        v->setParent(nullptr);
    });
}

void IoTDisconnected::onTap() { hide(true); }

// The first test comes before view(), so that asking does not go through an unloaded view.
bool IoTDisconnected::isShown() { return isViewLoaded() && view()->parentWidget() != nullptr && view()->isVisible(); }
