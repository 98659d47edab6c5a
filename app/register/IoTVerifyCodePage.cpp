/*
 * Holds what the account pages share: notices, password checks, widget makers, the SDK delegate
 * slot, the code-entry state and the registration follow-up. A page must call buildCodeWidgets
 * before updateViews or the countdown run, since both use the widgets it creates. Entering code
 * entry starts a one-second timer whose ticks drive the resend button. After a registration,
 * startFollowUp saves the account and requests devices, and onAddDevice later filters whatever
 * list the page has stored by then.
 */
#include "register/IoTVerifyCodePage.h"

#include <algorithm>

#include "model/IoTProcessModel.h"
#include "model/IoTScreens.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

void IoTShowNotice(const std::string& message, std::weak_ptr<UIAlertViewDelegate> delegate) {
    UIAlertView::create("提示", message, std::move(delegate), "确定")->show();
}

std::optional<std::string> IoTPasswordProblem(const std::string& password) {
    if (password.empty()) return "密码不能为空，请重新输入";
    // Counts UTF-16 units rather than UTF-8 bytes: six Chinese characters take 18 bytes but have
    // length 6, so they pass this check and are left to validatePassword.
    const auto length = QString::fromStdString(password).size();
    if (length < 6 || length > 16) return "密码长度要求介于 6-16 之间";
    if (!IoTProcessModel::sharedModel()->validatePassword(password)) return "密码只能是数字、大小写或特殊字符";
    return std::nullopt;
}

void IoTTakeSDKDelegate(const std::shared_ptr<TevWifiSDKDelegate>& page) { IoTWifiSDKPort::setDelegate(page); }

void IoTLeaveSDKDelegate(const TevWifiSDKDelegate* page) {
    // The next page may have taken the slot before this one leaves; clearing it unconditionally
    // would cut that page off from its answers.
    if (IoTWifiSDKPort::delegate().get() == page) IoTWifiSDKPort::setDelegate(nullptr);
}

UITextField* IoTMakeField(QWidget* root, UITextField* field, const char* name, const std::string& placeholder,
                          QRect frame) {
    // A caller may pass a ready-made subclass such as IoTPasswordField; null gets a plain field.
    // Either way root becomes the Qt parent and owns it.
    if (!field) field = new UITextField(root);
    field->setParent(root);
    field->setObjectName(name);
    field->setPlaceholder(placeholder);
    field->setGeometry(frame);
    return field;
}

UIButton* IoTMakeLinkButton(QWidget* root, const char* name, const std::string& title, QRect frame,
                            std::function<void()> action) {
    auto* b = new UIButton(root);
    b->setObjectName(name);
    b->setTitle(title);
    b->setTitleColor(IoTButtonColour());
    b->setTitleFontSize(14);
    b->setGeometry(frame);
    b->addTarget(std::move(action));
    return b;
}

void IoTSetAlpha(QWidget* view, double alpha) {
    if (view) view->setVisible(alpha > 0.01);
}

IoTVerifyCodePage::~IoTVerifyCodePage() {
    if (counterTimer_) counterTimer_->invalidate();
}

void IoTVerifyCodePage::buildCodeWidgets(QWidget* root, UITextField* password, const std::string& confirmTitle,
                                         std::function<void()> onQuery, std::function<void()> onConfirm) {
    // Copies onQuery, because the resend button below needs the same action and takes it by move.
    // This button and the code field share the same position, which works because updateViews
    // shows only one of them at a time.
    btnQVC = IoTMakeButton(root, "btnQVC", "获取验证码", IoTButtonColour(), QRect(30, 80, 260, 44), onQuery);
    textVC = IoTMakeField(root, nullptr, "textVC", "验证码", QRect(30, 80, 120, 40));
    // Wide enough for the longest countdown title with a margin on each side.
    btnWVC = IoTMakeButton(root, "btnWVC", "重新获取", IoTButtonColour(), QRect(160, 80, 130, 40), std::move(onQuery));
    btnWVC->setTitleFontSize(13);
    btnWVC->setTitleColor(UIColor::whiteColor(), UIControlStateDisabled);
    textPass = password;
    textPass->setGeometry(30, 132, 260, 40);
    btnOK = IoTMakeButton(root, "btnOK", confirmTitle, IoTButtonColour(), QRect(30, 192, 260, 44), std::move(onConfirm));
}

void IoTVerifyCodePage::setCanQueryVerifyCode(bool value) {
    const bool changed = value != canQueryVerifyCode_;
    canQueryVerifyCode_ = value;
    // Setting false leaves a running timer alone; it stops itself at zero or is replaced by the
    // next start.
    if (value) startCountDown();
    if (changed) animate(kDefaultTransition, [this] { updateViews(); });
}

void IoTVerifyCodePage::updateViews() {
    const bool codeEntry = canQueryVerifyCode_;
    if (auto* entry = entryField()) entry->setEnabled(!codeEntry);
    IoTSetAlpha(btnQVC, codeEntry ? 0 : 1);
    for (QWidget* w : std::initializer_list<QWidget*>{btnWVC, btnOK, textVC, textPass}) IoTSetAlpha(w, codeEntry ? 1 : 0);
}

void IoTVerifyCodePage::startCountDown() {
    counter = kCountdownStart;
    if (counterTimer_) counterTimer_->invalidate();
    // The page owns the timer, so a strong capture would form a cycle and the destructor would not
    // run. shared_from_this also requires the page to be held by a shared_ptr already.
    std::weak_ptr<IoTVerifyCodePage> weak = std::static_pointer_cast<IoTVerifyCodePage>(shared_from_this());
    counterTimer_ = NSTimer::scheduledTimer(std::chrono::seconds(1), true, [weak](NSTimer&) {
        if (auto self = weak.lock()) self->countDownTimer();
    });
    // Shows 60 at once instead of after the first second, leaving counter at 59. The ticks then
    // show 59 down to 1, and the one at 60 s finds 0, enables the button and stops the timer.
    countDownTimer();
}

void IoTVerifyCodePage::countDownTimer() {
    if (counter >= 1) {
        btnWVC->setTitle(std::to_string(counter) + "秒后重新获取", UIControlStateDisabled);
        btnWVC->setEnabled(false);
    } else {
        btnWVC->setTitle("重新获取", UIControlStateNormal);
        btnWVC->setEnabled(true);
    }
    if (counter > 0) {
        --counter;
    } else if (counterTimer_) {
        counterTimer_->invalidate();
        counterTimer_.reset();
    }
}

void IoTRegisterFollowUp::startFollowUp(const std::string& uid, const std::string& token, const std::string& username,
                                        const std::string& password) {
    auto model = IoTProcessModel::sharedModel();
    // In this order, so the next start signs the new account in by itself.
    model->setUid(uid);
    model->setToken(token);
    model->setUsername(username);
    model->setPassword(password);
    model->setAccountType(1);
    if (auto* hud = model->hud()) hud->setLabelText("搜索设备中...");
    // Reads uid and token back from the model, so the setters above must have run first.
    IoTWifiSDKPort::shared().getBoundDevices(model->currentUid(), model->currentToken(), {model->product1108});
    // The delayed step keeps the page alive, as a delayed selector keeps its target.
    auto page = followUpPage().shared_from_this();
    // The raw this is valid because both pages return themselves from followUpPage(), so holding
    // page also holds this object.
    performAfter(kDelay, [page, this] {
        (void)page;
        onAddDevice();
    });
}

void IoTRegisterFollowUp::onAddDevice() {
    auto model = IoTProcessModel::sharedModel();
    const std::string uid = model->currentUid();
    TevWifiDeviceList fresh;
    // Keeps devices on the local network that are not bound to this uid. Of one remote, one bound
    // and one unbound local device, only the last remains; an empty result still opens the scan
    // page.
    for (const auto& d : tempDeviceList_)
        if (d && d->isLAN() && !d->isBind(uid)) fresh.push_back(d);
    // Hidden before the early returns, so the HUD goes away even if the user has left the page.
    model->hideHUD();
    UIViewController& page = followUpPage();
    auto nav = page.navigationController();
    if (!nav) return;
    const auto& stack = nav->viewControllers();
    // The user may have left during the delay, and then no page is pushed. A page merely covered
    // by another is still in the stack and passes.
    if (std::find(stack.begin(), stack.end(), page.shared_from_this()) == stack.end()) return;
    auto scan = IoTScreens::make(IoTScreens::makers().scanResult, "IoTScanResult", std::optional(fresh));
    if (scan) nav->pushViewController(scan, true);
}
