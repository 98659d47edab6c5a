/*
 * Starts the application, turns the flow model's events into page changes and takes the interface
 * down again. Launch runs the location check, starts the model from the settings and the bundled
 * product file, then builds the window around a navigation controller whose root is the model's
 * login controller. After that the callbacks work through navCtrl and window_, and each tests for
 * null before using them, so an event before launch or after the window has gone does no harm.
 * Termination stops the SDK before the window is deleted, and the destructor covers the case where
 * termination never ran.
 */
#include "AppDelegate.h"

#include <fstream>
#include <sstream>

#include <QGuiApplication>

#include "login/IoTLogin.h"
#include "devicelist/IoTDeviceList.h"
#include "menu/IoTMainMenu.h"
#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "model/IoTScreens.h"
#include "model/IoTWifiSDKPort.h"
#include "store/NSUserDefaults.h"
#include "views/IoTAlertView.h"

using namespace tev::ui;
using tev::store::NSUserDefaults;

namespace {

// Made on first use, so a provider can be set at any point of startup, and never freed, so it
// stays usable while other statics are destroyed. It holds an empty function until one is set.
std::function<IoTLocationAuthorization()>& locationProvider() {
    static auto* p = new std::function<IoTLocationAuthorization()>();
    return *p;
}

// A missing resource and an unreadable one both give an empty string, so the caller cannot tell
// them from an empty file. Binary mode hands the bytes on unchanged.
std::string readBundleFile(const std::string& name, const std::string& type) {
    auto path = NSBundle::mainBundle().pathForResource(name, type);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

}  // namespace

void AppDelegate::setLocationAuthorizationProvider(std::function<IoTLocationAuthorization()> provider) {
    locationProvider() = std::move(provider);
}

const QColor& AppDelegate::navigationBarColour() {
    // The fractions are 38/256, 127/256 and 231/256. The static keeps the returned reference valid
    // for callers that hold it.
    static const QColor c = UIColor::colorWithRGB(0.1484375, 0.49609375, 0.90234375, 1);
    return c;
}

AppDelegate::~AppDelegate() {
    // Without Qt no widget may be touched: the application loop has already deleted them.
    if (!window_ || !QCoreApplication::instance()) return;
    // navCtrl is a member and is released only after this body, so the window lets go of it before
    // being deleted.
    if (navCtrl) window_->setRootViewController(nullptr);
    delete window_.data();
}

bool AppDelegate::didFinishLaunchingWithOptions(UIApplication&, const nlohmann::json&) {
    locationServicesEnabled();
    location();
    const std::string product = readBundleFile("data", "json");
    const IoTAppSettings& settings = IoTAppSettings::shared();
    model = IoTProcessModel::startWithAppID(settings.appId, settings.productKey, product);
    // Without a model the frame still runs: the sign-in screen needs nothing of the start,
    // and the SDK refuses its requests with -49.
    auto shared = IoTProcessModel::sharedModel();
    // shared_from_this() needs a delegate already owned by a shared_ptr, so launch cannot run from
    // the constructor or on a stack object.
    shared->setDelegate(std::static_pointer_cast<IoTProcessModelDelegate>(shared_from_this()));
    startedCleanly_ = model != nullptr && model->sdkStarted();

    // A further launch call keeps the existing window, while the navigation controller below is
    // built anew and replaces the old root.
    if (!window_) {
        QGuiApplication::setApplicationDisplayName(QString::fromUtf8(kDisplayName));
        window_ = new UIWindow();
        window_->setWindowTitle(QString::fromUtf8(kDisplayName));
        window_->resize(UIScreen::bounds());
        setBackgroundColor(window_.data(), UIColor::whiteColor());
        shared->window = window_.data();
    }
    navCtrl = std::make_shared<SlideNavigationController>(shared->loginController());
    navCtrl->setLeftMenu(std::make_shared<IoTMainMenu>());

    UINavigationBar* bar = navCtrl->navigationBar();
    bar->setTintColor(UIColor::whiteColor());
    bar->setBarTintColor(navigationBarColour());
    shared->tintColor = UIColor::whiteColor();
    shared->barTintColor = navigationBarColour();
    bar->setTranslucent(false);
    bar->setTitleTextColor(UIColor::whiteColor());
    UINavigationBar::setAppearanceBarTintColor(navigationBarColour());
    UINavigationBar::setAppearanceTintColor(UIColor::whiteColor());
    UINavigationBar::setAppearanceTitleTextColor(UIColor::whiteColor());

    window_->setRootViewController(navCtrl);
    window_->makeKeyAndVisible();
    startUsageAnalytics();
    if (!model) {
        UIAlertView::create("提示", "应用配置或产品文件无效，无法连接设备服务。", nullptr, "确定")->show();
    } else if (!startedCleanly_) {
        // The handshake may only be slow: the user is told once it has still not come.
        performAfter(kStartGrace, [] {
            if (!IoTWifiSDKPort::shared().isStarted())
                UIAlertView::create("提示", "设备服务启动失败，请稍后重试。", nullptr, "确定")->show();
        });
    }
    // True even when the model failed to start; the alerts above and startedCleanly_ carry that
    // news.
    return true;
}

void AppDelegate::startUsageAnalytics() {
    // No statistics leave this machine: the client only notes the version it would report.
    IoTLog("usage statistics: version " + NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString") +
           (IoTAppSettings::shared().analyticsKey.empty() ? " (no key)" : ""));
}

void AppDelegate::callServices() {
    const std::string number = IoTAppSettings::shared().serviceTel;
    // A desktop may have nothing that dials: then the user is given the number to call.
    UIApplication::sharedApplication().openURL("tel://" + number, [number](bool handled) {
        if (!handled) UIAlertView::create("提示", "本机无法拨打电话，请拨打客服电话：" + number, nullptr, "确定")->show();
    });
}

// The first run only stores the flag and returns without a prompt. From the next run on the status
// is read, and only Restricted or Denied brings up the alert.
void AppDelegate::locationServicesEnabled() {
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (!defaults.boolForKey("FIRST_USE_APP")) {
        defaults.setBool("FIRST_USE_APP", true);
        defaults.synchronize();
        return;
    }
    // Calling an empty std::function throws, so an unset provider counts as NotDetermined, which
    // prompts nothing.
    const auto status = locationProvider() ? locationProvider()() : IoTLocationAuthorization::NotDetermined;
    if (status != IoTLocationAuthorization::Restricted && status != IoTLocationAuthorization::Denied) return;
    IoTLog("手机GPS定位未开启");
    auto alert = UIAlertView::create("提示", "手机GPS定位未开启",
                                     std::weak_ptr<UIAlertViewDelegate>(std::static_pointer_cast<UIAlertViewDelegate>(shared_from_this())),
                                     "取消", {"设置"});
    // The tag lets clickedButtonAtIndex tell this alert from others that report to the same
    // delegate.
    alert->setTag(kLocationAlertTag);
    alert->show();
}

void AppDelegate::location() {
    // The permission request has no counterpart on this platform; the prompt above is all.
}

void AppDelegate::clickedButtonAtIndex(UIAlertView& alert, int buttonIndex) {
    if (alert.tag() == kLocationAlertTag && buttonIndex != 0)
        UIApplication::sharedApplication().openURL("prefs:root=LOCATION_SERVICES");
}

void AppDelegate::IoTProcessModelDidLogin(long result) {
    if (result != 0 || !navCtrl) return;
    navCtrl->pushViewController(IoTProcessModel::sharedModel()->deviceListController(), true);
}

void AppDelegate::IoTProcessModelDidControlDevice(const TevWifiDeviceRef& device) {
    if (!device || !device->isConnected() || !navCtrl) return;
    const int type = IoTPurifierModelForMac(device->macAddress());
    // The maker may yield no page, and then the current screen stays.
    if (auto page = IoTScreens::make(IoTScreens::makers().mainController, "IoTMainController", device, type))
        navCtrl->pushViewController(page, true);
}

void AppDelegate::IoTProcessModelDidFinishedAddDevice(long result) {
    if (result == 0) return;
    IoTAlertView::initWithMessage(IoTFormat("无法绑定此设备，错误码：%ld", result), {}, std::nullopt)->show(true);
}

void AppDelegate::IoTProcessModelDidUserLogout(long result) {
    // Hidden before the result is looked at, so a failed sign-out does not leave the overlay up.
    if (auto* h = hud()) h->hide(true);
    if (result != 0) {
        IoTAlertView::initWithMessage(IoTFormat("注销失败，错误码：%ld", result), {}, std::nullopt)->show(true);
        return;
    }
    // With fewer than two controllers the root is already showing and there is nothing to pop.
    if (navCtrl && navCtrl->viewControllers().size() >= 2) navCtrl->popToRootViewControllerAnimated(true);
}

ProgressHUD* AppDelegate::hud() const { return window_ ? ProgressHUD::forWindow(window_.data()) : nullptr; }

void AppDelegate::applicationWillTerminate(UIApplication&) {
    // The daemon's thread must not run into the process's exit: it is stopped and waited for
    // first, and the window goes while Qt still runs.
    IoTWifiSDKPort::shared().terminate();
    auto shared = IoTProcessModel::sharedModel();
    // The model holds a plain pointer to the window. It is cleared before the delete, and only if
    // it is still ours.
    if (shared->window == window_.data()) shared->window = nullptr;
    if (!window_) return;
    window_->hide();
    if (navCtrl) window_->setRootViewController(nullptr);
    // The guarded pointer turns null here, so the destructor later returns at once instead of
    // deleting twice.
    delete window_.data();
}

// Leaves the control screen on return to the foreground. The walk stops at the first control
// screen, so list is the last device list met before it. A stack of login, list, control pops to
// the list; login, control pops to the root; login, list stays as it is.
void AppDelegate::applicationWillEnterForeground(UIApplication&) {
    if (auto* h = hud()) h->hide(true);
    if (!navCtrl) return;
    std::shared_ptr<UIViewController> list;
    bool control = false;
    for (const auto& vc : navCtrl->viewControllers()) {
        if (std::dynamic_pointer_cast<IoTControlScreen>(vc)) {
            control = true;
            break;
        }
        if (std::dynamic_pointer_cast<IoTDeviceList>(vc)) list = vc;
    }
    if (!control) return;
    if (list)
        navCtrl->popToViewController(list, true);
    else
        navCtrl->popToRootViewControllerAnimated(true);
}
