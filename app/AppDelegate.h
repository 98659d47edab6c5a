#pragma once
// The application delegate: the launch sequence (location prompt, product file, flow
// model and SDK start, the window with the sign-in screen as root and the left menu, bar
// colours, usage statistics), the flow model's events as navigation, the window's progress
// overlay, and the return from the control screen to the device list in the foreground.
#include <chrono>
#include <functional>
#include <memory>

#include <QPointer>

#include "model/IoTProcessModel.h"
#include "ui/UIKit.h"

enum class IoTLocationAuthorization { NotDetermined, Restricted, Denied, Always, WhenInUse };

class AppDelegate : public tev::ui::UIApplicationDelegate,
                    public tev::ui::UIAlertViewDelegate,
                    public IoTProcessModelDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr int kLocationAlertTag = 100;
    // How long a slow SDK start may take before the user is told it failed.
    static constexpr std::chrono::seconds kStartGrace{5};
    static const QColor& navigationBarColour();

    ~AppDelegate() override;
    bool didFinishLaunchingWithOptions(tev::ui::UIApplication& app, const nlohmann::json& options) override;
    void startUsageAnalytics();
    void callServices();

    void IoTProcessModelDidLogin(long result) override;
    void IoTProcessModelDidControlDevice(const TevWifiDeviceRef& device) override;
    void IoTProcessModelDidFinishedAddDevice(long result) override;
    void IoTProcessModelDidUserLogout(long result) override;

    tev::ui::ProgressHUD* hud() const;
    void applicationWillEnterForeground(tev::ui::UIApplication& app) override;
    // Closing the window quits: the SDK and its daemon stop first, then the window goes,
    // while Qt still runs.
    void applicationWillTerminate(tev::ui::UIApplication& app) override;
    void clickedButtonAtIndex(tev::ui::UIAlertView& alert, int buttonIndex) override;
    void locationServicesEnabled();
    void location();

    std::shared_ptr<IoTProcessModel> model;
    tev::ui::UIWindow* window() const { return window_.data(); }
    // The application's name, the window's title.
    static constexpr const char* kDisplayName = "空气净化器";
    std::shared_ptr<tev::ui::SlideNavigationController> navCtrl;
    // Whether the launch could start the flow model and the SDK (false: an alert told the
    // user, and the sign-in screen answers -49).
    bool startedCleanly() const { return startedCleanly_; }

    // The phone's location permission (Linux has none: not determined unless set).
    static void setLocationAuthorizationProvider(std::function<IoTLocationAuthorization()> provider);

private:
    // Owned here; a guarded pointer, since the application loop deletes what is left of the
    // interface before Qt goes.
    QPointer<tev::ui::UIWindow> window_;
    bool startedCleanly_ = true;
};
