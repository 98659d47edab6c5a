#pragma once
// The application object: the window with the phone's logical screen, the key window,
// opening addresses, lifecycle notices, the network-activity indicator and the version.
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tev::ui {

class UIViewController;
class UIApplication;

// The logical screen in points: 320x568 unless set (320x480 for the compact layouts),
// from $TEV_SCREEN_SIZE ("320x480") or setBounds().
namespace UIScreen {
QSize bounds();
void setBounds(QSize size);
// Pixels per point of the phone's screen; the current mode is bounds times scale
// (640x1136, or 640x960 for the compact screen).
double scale();
QSize currentModeSize();
}  // namespace UIScreen

class UIWindow : public QWidget {
    Q_OBJECT
public:
    explicit UIWindow(QWidget* parent = nullptr);
    ~UIWindow() override;
    // The root's view fills the window; it gets its appearance calls when the window is shown.
    void setRootViewController(std::shared_ptr<UIViewController> root);
    std::shared_ptr<UIViewController> rootViewController() const { return root_; }
    void makeKeyAndVisible();
    bool isKeyWindow() const;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    std::shared_ptr<UIViewController> root_;
};

class UIApplicationDelegate {
public:
    virtual ~UIApplicationDelegate() = default;
    virtual bool didFinishLaunchingWithOptions(UIApplication&, const nlohmann::json& /*options*/) { return true; }
    virtual void applicationWillResignActive(UIApplication&) {}
    virtual void applicationDidEnterBackground(UIApplication&) {}
    virtual void applicationWillEnterForeground(UIApplication&) {}
    virtual void applicationDidBecomeActive(UIApplication&) {}
    virtual void applicationWillTerminate(UIApplication&) {}
};

enum class UIApplicationState { Active, Inactive, Background };

class UIApplication {
public:
    static UIApplication& sharedApplication();

    void setDelegate(std::weak_ptr<UIApplicationDelegate> d) { delegate_ = std::move(d); }
    std::shared_ptr<UIApplicationDelegate> delegate() const { return delegate_.lock(); }

    UIWindow* keyWindow() const { return keyWindow_; }
    void setKeyWindow(UIWindow* w) { keyWindow_ = w; }

    // Hands the address, its text unchanged, to the desktop's opener (xdg-open); the
    // completion runs on the main thread with whether a handler took it. In recording mode
    // (tests) the address is only remembered, as taken.
    void openURL(const std::string& url, std::function<void(bool handled)> completion);
    // As above; where no handler takes the address, an alert tells the user so, with the
    // address. False only for an empty address.
    bool openURL(const std::string& url);
    void setRecordsOpenedURLs(bool record) { recordURLs_ = record; }
    const std::vector<std::string>& openedURLs() const { return openedURLs_; }
    void clearOpenedURLs() { openedURLs_.clear(); }

    UIApplicationState applicationState() const { return state_; }
    // Lifecycle transitions (the window calls them when it is minimised or restored; tests
    // call them directly): delegate method first, then the notification, as on the phone.
    void becomeActive();      // launch finished or back in front: didBecomeActive
    void enterBackground();   // willResignActive, didEnterBackground
    void enterForeground();   // willEnterForeground, didBecomeActive
    void terminate();         // willTerminate

    void setNetworkActivityIndicatorVisible(bool visible);
    bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }

    // The build's version text ("CFBundleShortVersionString").
    static std::string shortVersionString();

    // Binds the dispatch main queue to Qt's event loop and marks this thread as main.
    static void bindMainQueue();
    // Qt's own dialogs (file dialog, standard buttons) speak the application's language,
    // simplified Chinese, from the translations Qt ships; without them they stay English.
    static void installQtTranslations();

private:
    std::weak_ptr<UIApplicationDelegate> delegate_;
    UIWindow* keyWindow_ = nullptr;
    bool recordURLs_ = false;
    std::vector<std::string> openedURLs_;
    UIApplicationState state_ = UIApplicationState::Inactive;
    bool networkActivity_ = false;
};

// Creates the Qt application, installs fonts, binds the main queue, launches the delegate
// and runs the event loop; returns its exit status.
int UIApplicationMain(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate);

}  // namespace tev::ui
