/*
 * Builds the wizard pages' widgets from plain functions that hand back raw pointers. The password
 * form is laid out on a page view, which is itself a sized and coloured touch view, and the touch
 * callback is moved down through these layers to the press handler. A root is created without a
 * parent, so the caller must give it one or delete it. The form's labels and field are created on
 * that root, so its pointers must not be used after the root is gone.
 */
#include "wizard/IoTWizardParts.h"

#include <QMouseEvent>

#include "login/IoTPasswordField.h"
#include "views/IoTPageParts.h"
#include "wizard/IoTStepFrame.h"

using namespace tev::ui;

namespace {
class PageView : public QWidget {
public:
    explicit PageView(std::function<void()> onTouch) : onTouch_(std::move(onTouch)) {}

protected:
    void mousePressEvent(QMouseEvent* e) override {
        // Accepting stops Qt from passing the press on to the parent widget, even when no callback
        // was given.
        e->accept();
        if (onTouch_) onTouch_();
    }

private:
    std::function<void()> onTouch_;
};
}  // namespace

QWidget* IoTWizardTouchView(std::function<void()> onTouch) { return new PageView(std::move(onTouch)); }

QWidget* IoTWizardPageView(std::function<void()> onTouch) {
    auto* root = IoTWizardTouchView(std::move(onTouch));
    // The size must be set here: the password form reads the width at once to place its rows.
    root->resize(UIScreen::bounds().width(), UIScreen::bounds().height() - IoTStepFrame::kHeaderHeight);
    setBackgroundColor(root, UIColor::whiteColor());
    return root;
}

UILabel* IoTWizardLabel(QWidget* parent, const char* objectName, const std::string& text, QRect frame,
                        double fontSize) {
    auto* l = new UILabel(parent);
    l->setObjectName(objectName);
    l->setText(text);
    l->setNumberOfLines(0);
    l->setFontSize(fontSize);
    l->setGeometry(frame);
    return l;
}

IoTWizardPasswordForm IoTWizardMakePasswordForm(const std::string& hint, std::function<void()> onTouch,
                                                const char* buttonName, const std::string& buttonTitle,
                                                std::function<void()> action) {
    IoTWizardPasswordForm form;
    form.root = IoTWizardPageView(std::move(onTouch));
    // A root 320 wide gives rows of 320 - 40 = 280, with 20 left on both sides.
    const int w = form.root->width();
    IoTWizardLabel(form.root, "textHint", hint, QRect(20, 16, w - 40, 24), 14);
    form.textWifiName = IoTWizardLabel(form.root, "textWifiName", "", QRect(20, 48, w - 40, 28), 16);
    form.textPass = new IoTPasswordField(form.root);
    form.textPass->setObjectName("textPass");
    form.textPass->setPlaceholder("Wi-Fi 密码");
    form.textPass->setSecureTextEntry(true);  // never in clear, screenshots included
    form.textPass->setGeometry(20, 84, w - 40, 40);
    IoTMakeButton(form.root, buttonName, buttonTitle, IoTButtonColour(), QRect(20, 144, w - 40, 44), std::move(action));
    return form;
}

void IoTWizardNotice(const std::string& message) { UIAlertView::create("提示", message, nullptr, "确定")->show(); }
