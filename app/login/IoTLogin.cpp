/*
 * Builds the sign-in form, checks what was typed and hands it to the SDK, whose answer comes back
 * here and is stored in the shared model before that model's delegate hears of it. loadView
 * creates the controls, viewDidLoad attaches their delegates and styling, and viewWillAppear
 * registers the screen for SDK answers until viewWillDisappear ends that. Focus changes move the
 * whole view up or down through slideTo, and alert tags lead back to the field concerned. Control
 * positions are computed from loginTopConstraint, so changing it takes another layoutBlock call.
 */
#include "login/IoTLogin.h"

#include <QMouseEvent>

#include "model/IoTProcessModel.h"
#include "model/IoTScreens.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

namespace {

// The layout's tap recogniser on the background.
class TapArea : public QWidget {
public:
    TapArea(QWidget* parent, std::function<void()> onTap) : QWidget(parent), onTap_(std::move(onTap)) {
        setObjectName("backgroundTap");
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        // Accepting the event ends the press here; it does not travel on to the parent widget.
        e->accept();
        if (onTap_) onTap_();
    }

private:
    std::function<void()> onTap_;
};


}  // namespace

IoTLogin::IoTLogin() = default;

IoTLogin::~IoTLogin() {
    // The observer is registered under this raw pointer, so it must go before the object does. If
    // no appearance got as far as registering, there is nothing to remove.
    if (observing_) NSNotificationCenter::defaultCenter().removeObserver(this);
}

const QColor& IoTLogin::linkColour() {
    // Read on the first call and kept for the life of the process, so a later change in what
    // IoTButtonColour returns does not show.
    static const QColor c = IoTButtonColour();
    return c;
}

void IoTLogin::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    // Created before the controls, so they stack above it and it gets only the presses that land
    // beside them.
    auto* tapArea = new TapArea(root, [this] { onTap(true); });
    tapArea->setGeometry(0, 0, 320, 2000);

    auto* title = new UILabel(root);
    title->setObjectName("titleLabel");
    title->setText(std::string("空气净化器"));
    title->setFontSize(26, true);
    title->setTextColor(linkColour());
    title->setTextAlignment(NSTextAlignment::Center);

    textUser = new UITextField(root);
    textUser->setObjectName("textUser");
    textUser->setPlaceholder("手机号/邮箱");
    textPass = new UITextField(root);
    textPass->setObjectName("textPass");
    textPass->setPlaceholder("密码");
    textPass->setSecureTextEntry(true);
    const UIImage edge = IoTProcessModel::imageWithFileName("textfield_bg").resizableImageWithCapInsets({6, 6, 6, 6});
    textUser->setBackground(edge);
    textPass->setBackground(edge);

    forgetButton = new UIButton(root);
    forgetButton->setObjectName("forgetButton");
    forgetButton->setTitle("忘记密码？");
    forgetButton->setTitleFontSize(14);
    forgetButton->addTarget([this] { onForgetPassword(); });
    loginButton = new UIButton(root);
    loginButton->setObjectName("loginButton");
    loginButton->setTitle("登录");
    loginButton->setTitleColor(UIColor::whiteColor());
    loginButton->addTarget([this] { onLogin(); });
    InewUser = new UIButton(root);
    InewUser->setObjectName("InewUser");
    InewUser->setTitle("我是新用户");
    InewUser->setTitleColor(UIColor::whiteColor());
    InewUser->addTarget([this] { onRegister(); });
    setView(root);
    // Comes after setView because layoutBlock looks the title up through view().
    layoutBlock();
}

// The input block hangs from loginTopConstraint.
void IoTLogin::layoutBlock() {
    const int top = loginTopConstraint;
    // The title sits 60 above the block but never higher than y = 20. With top = 120 it lands at
    // 60 and the fields at 140 and 192; with top = 50 the difference is -10, so it stays at 20 and
    // ends at 60, still clear of the first field at 70.
    if (auto* title = view()->findChild<UILabel*>("titleLabel")) title->setGeometry(20, top - 60 > 20 ? top - 60 : 20, 280, 40);
    textUser->setGeometry(30, top + 20, 260, 40);
    textPass->setGeometry(30, top + 72, 260, 40);
    forgetButton->setGeometry(200, top + 120, 90, 30);
    loginButton->setGeometry(30, top + 164, 260, 44);
    InewUser->setGeometry(30, top + 222, 260, 44);
}

void IoTLogin::viewDidLoad() {
    auto model = IoTProcessModel::sharedModel();
    // A stored account means a sign-in may be answered without a tap on the button;
    // legacyDidUserLogin takes this HUD down again.
    if (model->isRegisteredUser()) model->showHUD("自动登录中...");
    // Weak references, so the fields do not keep alive the controller that owns their view.
    textUser->setDelegate(weakAs<UITextFieldDelegate>());
    textPass->setDelegate(weakAs<UITextFieldDelegate>());
    setUI();
}

void IoTLogin::setUI() {
    forgetButton->setTitleColor(linkColour(), UIControlStateNormal);
    for (UIButton* b : {loginButton, InewUser}) {
        b->setBackgroundImage(UIImage(), UIControlStateNormal);
        b->setBackgroundColor(linkColour());
        b->setCornerRadius(5);
    }
}

void IoTLogin::viewWillAppear(bool animated) {
    auto nav = navigationController();
    // Leaving here also skips the SDK delegate and the observer below.
    if (!nav) {
        UIAlertView::create("提示", "这个视图必须是使用 UINavigationController 加载。", nullptr, "确定")->show();
        return;
    }
    // loadView has already laid the block out with the default of 120, so the short screen needs a
    // second pass after the value changes.
    if (UIScreen::bounds().height() == 480) {
        loginTopConstraint = 50;
        layoutBlock();
    }
    nav->setNavigationBarHidden(true, animated);
    // Emptied before the screen is shown too: coming back after a sign-out, the old
    // password's dots would otherwise slide in with it and vanish only when it has appeared.
    textPass->setText(std::string(""));
    // Set on each appearance because viewWillDisappear clears it, for example when the
    // registration page is pushed on top.
    IoTWifiSDKPort::setDelegate(sharedAs<TevWifiSDKDelegate>());
    // The observer outlives a disappearance and is dropped only in the destructor; the flag keeps
    // a second appearance from adding another. The weak capture lets the controller be destroyed
    // while still registered.
    if (!observing_) {
        observing_ = true;
        std::weak_ptr<IoTLogin> weak = std::static_pointer_cast<IoTLogin>(shared_from_this());
        NSNotificationCenter::defaultCenter().addObserver(this, UIApplicationDidBecomeActiveNotification,
                                                          [weak](const NSNotification&) {
                                                              if (auto self = weak.lock()) self->didBecomeActive();
                                                          });
    }
}

void IoTLogin::viewWillDisappear(bool) {
    IoTWifiSDKPort::setDelegate(nullptr);
    textUser->resignFirstResponder();
    textPass->resignFirstResponder();
}

void IoTLogin::viewDidAppear(bool) { textPass->setText(std::string("")); }

void IoTLogin::didBecomeActive() {
    textUser->resignFirstResponder();
    textPass->resignFirstResponder();
}

void IoTLogin::slideTo(int y) {
    // The view may be deleted during the 300 ms of the animation; QPointer then turns null and the
    // step does nothing.
    QPointer<QWidget> v = view();
    animate(std::chrono::milliseconds(300), [v, y] {
        if (v) v->move(v->x(), y);
    });
}

void IoTLogin::onTap(bool fromRecogniser) {
    if (fromRecogniser) {
        textUser->resignFirstResponder();
        textPass->resignFirstResponder();
    }
    // The form comes down only when neither field has focus. The delayed call after editing relies
    // on this: moving from the user field to the password field leaves the form raised.
    if (!textUser->isFirstResponder() && !textPass->isFirstResponder()) slideTo(0);
}

// The tag tells didDismissWithButtonIndex where to put the cursor: 1 for the user field, 2 for the
// password field.
void IoTLogin::showAlert(const std::string& message, int tag) {
    auto alert = UIAlertView::create("提示", message, weakAs<UIAlertViewDelegate>(), "确定");
    alert->setTag(tag);
    alert->show();
}

void IoTLogin::onLogin() {
    const std::string user = textUser->textString(), pass = textPass->textString();
    if (user.empty()) return showAlert("手机或邮箱不能为空", 1);
    if (pass.empty()) return showAlert("密码不能为空", 2);
    auto model = IoTProcessModel::sharedModel();
    // Either format will do, an e-mail address or a phone number. Only after this check does the
    // HUD go up, and it stays until the SDK's answer arrives in legacyDidUserLogin.
    if (!model->validateEmail(user) && !model->validatePhone(user)) return showAlert("用户名格式不正确，请重新输入", 1);
    model->showHUD("登录中...");
    IoTWifiSDKPort::shared().userLogin(user, pass);
}

void IoTLogin::onForgetPassword() {
    auto page = IoTScreens::make(IoTScreens::makers().forgetPassword, "IoTForgetPassword");
    if (page && navigationController()) navigationController()->pushViewController(page, true);
}

void IoTLogin::onRegister() {
    auto page = IoTScreens::make(IoTScreens::makers().registerByPhone, "IoTRegisterByPhone");
    if (!page) return;
    // The registration page is wrapped in a step frame, so it has to exist first; the frame is
    // what gets pushed.
    auto frame = IoTScreens::make(IoTScreens::makers().stepFrame, "IoTStepFrame", page, IoTProcessModel::generalSteps(), 0);
    if (frame && navigationController()) navigationController()->pushViewController(frame, true);
}

void IoTLogin::textFieldDidBeginEditing(UITextField& field) {
    // The form moves out of the way of an on-screen keyboard; without one it stays put.
    if (!isOnScreenKeyboardShown()) return;
    if (&field == textUser || &field == textPass) {
        // A negative y lifts the whole view, title included; onTap brings it back to 0 once
        // editing is over.
        slideTo(UIScreen::currentModeSize() == QSize(640, 960) ? -55 : -50);
    } else {
        slideTo(0);
    }
}

void IoTLogin::textFieldDidEndEditing(UITextField&) {
    // The 200 ms give another field time to take focus before onTap looks, so changing fields does
    // not make the form drop and rise again. The weak pointer covers a screen closed in the
    // meantime.
    std::weak_ptr<IoTLogin> weak = std::static_pointer_cast<IoTLogin>(shared_from_this());
    performAfter(std::chrono::milliseconds(200), [weak] {
        if (auto self = weak.lock()) self->onTap(false);
    });
}

bool IoTLogin::textFieldShouldReturn(UITextField& field) {
    // Return in the user field only moves on to the password; in the password field it gives up
    // focus and signs in just as the button does.
    if (&field == textUser) {
        textPass->becomeFirstResponder();
    } else if (&field == textPass) {
        textPass->resignFirstResponder();
        onLogin();
    }
    return true;
}

void IoTLogin::didDismissWithButtonIndex(UIAlertView& alert, int) {
    if (alert.tag() == 1) textUser->becomeFirstResponder();
    if (alert.tag() == 2) textPass->becomeFirstResponder();
}

void userControllerSetView(SlideNavigationController&, const std::shared_ptr<UIViewController>& viewController) {
    auto login = std::dynamic_pointer_cast<IoTLogin>(viewController);
    if (!login) return;
    // Buttons are recognised by their titles, so these literals must match the ones loadView sets.
    // Only direct children of the root view are looked at.
    for (auto* b : login->view()->findChildren<UIButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        const std::string title = b->titleForState(UIControlStateNormal);
        if (title == "忘记密码？") {
            b->setTitleColor(IoTLogin::linkColour(), UIControlStateNormal);
        } else if (title == "登录" || title == "我是新用户") {
            b->setBackgroundImage(UIImage(), UIControlStateNormal);
            b->setBackgroundColor(IoTLogin::linkColour());
            b->setCornerRadius(5);
        }
    }
}

void IoTLogin::legacyDidUserLogin(TevWifiSDK&, int result, const std::string& errorMessage, const std::string& uid,
                                  const std::string& token) {
    auto model = IoTProcessModel::sharedModel();
    if (result == 0) {
        // The account data is in the model before its delegate is told below, so whoever reacts
        // can already use the uid and token. A failed sign-in leaves the earlier values alone.
        model->setAccountType(1);
        model->setUid(uid);
        model->setToken(token);
        const std::string user = textUser->textString(), pass = textPass->textString();
        // An automatic sign-in can be answered while the fields are blank; the stored name and
        // password must then not be overwritten with empty text.
        if (!user.empty() && !pass.empty()) {
            model->setUsername(user);
            model->setPassword(pass);
        }
        model->hideHUD();
    } else {
        model->hideHUD();
        // No alert delegate here, so closing this message moves the focus nowhere.
        UIAlertView::create("提示", "登录失败：" + errorMessage, nullptr, "确定")->show();
    }
    // Told of failures as well as successes; the receiver has to look at result.
    if (auto d = model->delegate()) d->IoTProcessModelDidLogin(result);
}
