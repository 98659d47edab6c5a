#pragma once
// What the phone registration page and the password-reset page share: the notice alert,
// the password checks, the two entry states (first entry, then code entry once an SMS code
// was sent) and the resend button's 60 s countdown; and the registration follow-up that the
// phone and e-mail registration pages share.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIKit.h"

// The system alert "提示" / message / "确定".
void IoTShowNotice(const std::string& message, std::weak_ptr<tev::ui::UIAlertViewDelegate> delegate = {});

// The first failing check of a new password (empty, 6 to 16 characters, allowed
// characters), as the message to show; nothing when it passes.
std::optional<std::string> IoTPasswordProblem(const std::string& password);

// Makes the page the SDK delegate while it is shown; a page only clears its own
// registration, so a page that appeared first keeps the slot.
void IoTTakeSDKDelegate(const std::shared_ptr<TevWifiSDKDelegate>& page);
void IoTLeaveSDKDelegate(const TevWifiSDKDelegate* page);

// The pages' text field and their text link to the other registration page, named by outlet.
tev::ui::UITextField* IoTMakeField(QWidget* root, tev::ui::UITextField* field, const char* name,
                                   const std::string& placeholder, QRect frame);
tev::ui::UIButton* IoTMakeLinkButton(QWidget* root, const char* name, const std::string& title, QRect frame,
                                     std::function<void()> action);

// Shown or hidden the way alpha 1 and 0 show or hide a view (a hidden view takes no taps).
void IoTSetAlpha(QWidget* view, double alpha);

class IoTVerifyCodePage : public tev::ui::UIViewController, public TevWifiSDKDelegate {
public:
    static constexpr int kCountdownStart = 60;
    ~IoTVerifyCodePage() override;

    bool canQueryVerifyCode() const { return canQueryVerifyCode_; }
    // Stores the state; YES always restarts the countdown; a change of state re-lays the
    // fields out in an animation block.
    void setCanQueryVerifyCode(bool value);
    void updateViews();
    void startCountDown();
    void countDownTimer();
    int counter = 0;
    const std::shared_ptr<tev::ui::NSTimer>& counterTimer() const { return counterTimer_; }

    tev::ui::UITextField* textVC = nullptr;
    tev::ui::UITextField* textPass = nullptr;
    tev::ui::UIButton* btnQVC = nullptr;
    tev::ui::UIButton* btnWVC = nullptr;
    tev::ui::UIButton* btnOK = nullptr;

protected:
    // The number (or address) field: editable only in first entry.
    virtual tev::ui::UITextField* entryField() const = 0;
    // The code, resend and confirm widgets of both pages, laid out below the entry field.
    void buildCodeWidgets(QWidget* root, tev::ui::UITextField* password, const std::string& confirmTitle,
                          std::function<void()> onQuery, std::function<void()> onConfirm);

private:
    bool canQueryVerifyCode_ = false;
    std::shared_ptr<tev::ui::NSTimer> counterTimer_;
};

// The follow-up after a successful registration (phone and e-mail pages): the account is
// saved, the account's devices are asked for, and 5 s later the scan-result page lists
// the purifiers on the local network that are not yet bound.
class IoTRegisterFollowUp {
public:
    static constexpr auto kDelay = std::chrono::seconds(5);
    virtual ~IoTRegisterFollowUp() = default;
    void onAddDevice();
    const TevWifiDeviceList& tempDeviceList() const { return tempDeviceList_; }

protected:
    void startFollowUp(const std::string& uid, const std::string& token, const std::string& username,
                       const std::string& password);
    void keepDeviceList(const TevWifiDeviceList& list) { tempDeviceList_ = list; }
    virtual tev::ui::UIViewController& followUpPage() = 0;

private:
    TevWifiDeviceList tempDeviceList_;
};
