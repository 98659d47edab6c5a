#pragma once
// The application's own message box, covering the key window: a question box with OK and
// cancel buttons, or a fault box with one confirm button on the fault-tip background. It
// keeps itself alive while shown, tells its (weak) delegate which button was pressed while
// it is still on screen, then closes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/UIKit.h"

class IoTAlertView;

class IoTAlertViewDelegate {
public:
    virtual ~IoTAlertViewDelegate() = default;
    // YES for btnOK and btnConfirm, NO for btnCancel (the button's place, not its meaning).
    virtual void IoTAlertViewDidDismissButton(IoTAlertView& alert, bool withButton) { (void)alert, (void)withButton; }
};

class IoTAlertView : public tev::ui::UIViewController {
public:
    // Question box.
    static std::shared_ptr<IoTAlertView> initWithMessage(const std::string& message,
                                                         std::weak_ptr<IoTAlertViewDelegate> delegate,
                                                         std::optional<std::string> titleOK,
                                                         std::optional<std::string> titleCancel);
    // Fault box.
    static std::shared_ptr<IoTAlertView> initWithMessage(const std::string& message,
                                                         std::weak_ptr<IoTAlertViewDelegate> delegate,
                                                         std::optional<std::string> titleOK);

    void show(bool animated);
    void hide(bool animated);
    void onConfirm();
    void onCancel();

    const std::string& strMsg() const { return strMsg_; }
    bool isFaultBox() const { return isFaultBox_; }
    std::int64_t tag = 0;
    bool isShown() const { return alertCtrl_ != nullptr; }

    // The boxes shown now, oldest first.
    static std::vector<std::shared_ptr<IoTAlertView>> visibleBoxes();

    void loadView() override;
    void viewDidLoad() override;

    tev::ui::UIImageView* imgBackground = nullptr;
    tev::ui::UILabel* textMessage = nullptr;
    tev::ui::UIButton* btnOK = nullptr;
    tev::ui::UIButton* btnCancel = nullptr;
    tev::ui::UIButton* btnConfirm = nullptr;

private:
    std::string strMsg_;
    std::optional<std::string> strOK_, strCancel_;
    std::weak_ptr<IoTAlertViewDelegate> delegate_;
    bool isFaultBox_ = false;
    std::shared_ptr<IoTAlertView> alertCtrl_;
};
