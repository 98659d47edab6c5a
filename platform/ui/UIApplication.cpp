/*
 * Gives a Qt program a phone-style life: one shared application object holds the key window, the
 * lifecycle state and a weakly held delegate, and Qt's window and application events become
 * delegate calls, each followed by a notification. UIApplicationMain sets up Qt, fonts and the
 * main queue before the delegate launches, runs the loop, then takes the widgets down while Qt
 * still exists. A window hosts its root controller's view and, on appearing, sends the controller
 * a begin call at once and an end call through the main queue. Addresses leave through an external
 * opener process, whose outcome calls the completion.
 */
#include "ui/UIApplication.h"

#include "dispatch/dispatch.h"
#include "ui/NSNotificationCenter.h"
#include "ui/NSRunLoop.h"
#include "ui/UIAlertView.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIViewController.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QWindowStateChangeEvent>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tev::ui {

namespace {
// A default QSize is invalid (-1 by -1), which bounds() takes as "not set yet".
QSize g_screen;

QSize screenFromEnv() {
    const char* env = std::getenv("TEV_SCREEN_SIZE");
    int w = 0, h = 0;
    // Both numbers must parse and be positive: "320x480" gives 320 by 480, while "320" or "0x480"
    // falls back to the default below.
    if (env && std::sscanf(env, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) return QSize(w, h);
    return QSize(320, 568);
}
}  // namespace

namespace UIScreen {
QSize bounds() {
    // The environment is read on first use and then kept, so a setBounds() made earlier wins over
    // it.
    if (!g_screen.isValid()) g_screen = screenFromEnv();
    return g_screen;
}
// Windows built before this call keep their size, because UIWindow reads bounds() once, in its
// constructor.
void setBounds(QSize size) { g_screen = size; }
double scale() { return 2.0; }
QSize currentModeSize() { return bounds() * scale(); }
}  // namespace UIScreen

UIWindow::UIWindow(QWidget* parent) : QWidget(parent) {
    setFixedSize(UIScreen::bounds());
    setBackgroundColor(this, UIColor::whiteColor());
    setWindowTitle(QCoreApplication::applicationName());
}

UIWindow::~UIWindow() {
    // The key window is kept as a raw pointer, so it has to be cleared before this object goes.
    if (UIApplication::sharedApplication().keyWindow() == this) UIApplication::sharedApplication().setKeyWindow(nullptr);
    // Other owners may still hold the controller. A view left as a child would be deleted by
    // QWidget's destructor under them.
    if (root_ && root_->isViewLoaded()) root_->view()->setParent(nullptr);
}

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> root) {
    if (root_ == root) return;
    // The old controller stays alive in this local until its view has been taken off the window.
    auto old = root_;
    root_ = std::move(root);
    if (old && old->isViewLoaded()) {
        if (isVisible()) {
            old->beginAppearanceTransition(false, false);
            old->endAppearanceTransition();
        }
        // A widget without a parent is a window of its own, so the view is hidden before it is
        // detached.
        old->view()->hide();
        old->view()->setParent(nullptr);
    }
    if (!root_) return;
    QWidget* v = root_->view();
    v->setParent(this);
    v->setGeometry(rect());
    // Children already on the window, such as an overlay, stay in front of the new root view.
    v->lower();
    v->show();
    if (isVisible()) {
        root_->beginAppearanceTransition(true, false);
        // The copy keeps this controller alive until the posted block runs, even when the root is
        // replaced in between.
        auto r = root_;
        postToMain([r] { r->endAppearanceTransition(); });
    }
}

void UIWindow::makeKeyAndVisible() {
    UIApplication::sharedApplication().setKeyWindow(this);
    // Read before show(), which would make it true. A second call on a visible window therefore
    // sends no further appearance calls.
    bool wasVisible = isVisible();
    show();
    activateWindow();
    if (!wasVisible && root_) {
        root_->beginAppearanceTransition(true, false);
        auto r = root_;
        postToMain([r] { r->endAppearanceTransition(); });
    }
}

bool UIWindow::isKeyWindow() const { return UIApplication::sharedApplication().keyWindow() == this; }

void UIWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The loaded check keeps a resize from creating the view before it is needed.
    if (root_ && root_->isViewLoaded()) root_->view()->setGeometry(rect());
}

void UIWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() != QEvent::WindowStateChange || !isKeyWindow()) return;
    // Minimised counts as the background, restored as the foreground.
    auto& app = UIApplication::sharedApplication();
    // State changes such as maximising arrive here too; comparing with the current state lets only
    // a real move to or from the background through.
    if (isMinimized() && app.applicationState() != UIApplicationState::Background)
        app.enterBackground();
    else if (!isMinimized() && app.applicationState() == UIApplicationState::Background)
        app.enterForeground();
}

UIApplication& UIApplication::sharedApplication() {
    static UIApplication app;
    return app;
}

// The text goes to the opener as it is, not through QUrl: QUrl reads what follows "//" as a
// host, and turns a telephone number such as 4000000000 into the address 238.107.40.0.
void UIApplication::openURL(const std::string& url, std::function<void(bool handled)> completion) {
    auto done = [completion = std::move(completion)](bool handled) {
        if (completion) completion(handled);
    };
    if (recordURLs_) {
        // In recording mode the completion runs before openURL returns; the other paths call it
        // later.
        openedURLs_.push_back(url);
        done(true);
        return;
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (url.empty() || opener.isEmpty()) {
        std::fprintf(stderr, "no program opens %s\n", url.c_str());
        // Posted rather than called, so the caller does not get its answer in the middle of its
        // own openURL call.
        postToMain([done] { done(false); });
        return;
    }
    // Unparented and kept until the opener ends: deleting a running QProcess would kill the
    // handler it started, so a handler still open when the application quits stays open.
    auto* process = new QProcess;
    process->setProgram(opener);
    // The address is one argument and no shell is involved, so spaces, quotes and "&" reach the
    // opener unchanged.
    process->setArguments({QString::fromStdString(url)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    auto finish = std::make_shared<std::function<void(bool)>>([process, done](bool handled) {
        // Disconnecting first lets one outcome through, whichever signal comes first. The process
        // is deleted later because this runs inside one of its own signals.
        process->disconnect();
        process->deleteLater();
        done(handled);
    });
    QObject::connect(process, &QProcess::finished, [finish](int code, QProcess::ExitStatus status) {
        (*finish)(status == QProcess::NormalExit && code == 0);
    });
    QObject::connect(process, &QProcess::errorOccurred, [finish](QProcess::ProcessError error) {
        // A process that failed to start emits no finished signal, so it is reported here. A crash
        // emits both signals and is left to finished, where the exit status makes it a failure.
        if (error == QProcess::FailedToStart) (*finish)(false);
    });
    process->start();
}

bool UIApplication::openURL(const std::string& url) {
    if (url.empty()) return false;
    // True is returned before the outcome is known. The address is captured by value because the
    // alert may be built long after the caller's string is gone.
    openURL(url, [url](bool handled) {
        if (!handled) UIAlertView::create("提示", "没有可以打开此链接的程序：" + url, nullptr, "确定")->show();
    });
    return true;
}

void UIApplication::becomeActive() {
    // The state changes before the calls, so a delegate or observer that asks already sees Active.
    state_ = UIApplicationState::Active;
    if (auto d = delegate()) d->applicationDidBecomeActive(*this);
    NSNotificationCenter::defaultCenter().postNotification(UIApplicationDidBecomeActiveNotification, this);
}

void UIApplication::enterBackground() {
    // Minimising can arrive both from the window's own event and from Qt's application state; the
    // second arrival stops here.
    if (state_ == UIApplicationState::Background) return;
    auto& nc = NSNotificationCenter::defaultCenter();
    state_ = UIApplicationState::Inactive;
    if (auto d = delegate()) d->applicationWillResignActive(*this);
    nc.postNotification(UIApplicationWillResignActiveNotification, this);
    state_ = UIApplicationState::Background;
    // The delegate is looked up again for each step, since it is held weakly and the step before
    // may have released it.
    if (auto d = delegate()) d->applicationDidEnterBackground(*this);
    nc.postNotification(UIApplicationDidEnterBackgroundNotification, this);
}

void UIApplication::enterForeground() {
    // Qt also reports the application active at launch and on regained focus; without a background
    // phase before it, that changes nothing.
    if (state_ != UIApplicationState::Background) return;
    state_ = UIApplicationState::Inactive;
    if (auto d = delegate()) d->applicationWillEnterForeground(*this);
    NSNotificationCenter::defaultCenter().postNotification(UIApplicationWillEnterForegroundNotification, this);
    becomeActive();
}

void UIApplication::terminate() {
    if (auto d = delegate()) d->applicationWillTerminate(*this);
    NSNotificationCenter::defaultCenter().postNotification(UIApplicationWillTerminateNotification, this);
}

void UIApplication::setNetworkActivityIndicatorVisible(bool visible) {
    networkActivity_ = visible;
    if (keyWindow_) keyWindow_->update();
}

std::string UIApplication::shortVersionString() {
    return NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
}

void UIApplication::installQtTranslations() {
    static bool installed = false;
    // Returning before the flag is set lets a call made too early, with no application object yet,
    // be repeated later with effect.
    if (installed || !QCoreApplication::instance()) return;
    installed = true;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qtbase_zh_CN", "qt_zh_CN"}) {
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(QString::fromLatin1(name), folder)) {
            QCoreApplication::installTranslator(translator);
            return;  // qt_zh_CN, the meta catalogue, only loads qtbase's: a fallback
        }
        delete translator;
    }
}

void UIApplication::bindMainQueue() {
    dispatch::setMainThread();
    dispatch::setMainExecutor([](dispatch::Block block) {
        // The application is looked up for each block, and a block that arrives when none exists
        // is dropped. Queued delivery runs the block from the event loop, even when it was
        // dispatched on the main thread.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
    });
}

namespace {

// Without a display (Qt's offscreen platform) the window is only visible as pictures: with
// $TEV_SCREENSHOT_DIR set, the key window is saved once a second when it changed, as
// NNNN.png in order and latest.png.
void startScreenshotWriter(QObject* owner) {
    const char* env = std::getenv("TEV_SCREENSHOT_DIR");
    if (!env || !*env) return;
    const std::filesystem::path dir(env);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto* timer = new QTimer(owner);
    // The last picture and the counter are shared with the timer's callback and so survive from
    // tick to tick. The null image at the start differs from the first real picture, which is
    // therefore saved.
    auto last = std::make_shared<QImage>();
    auto count = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [dir, last, count] {
        UIWindow* w = UIApplication::sharedApplication().keyWindow();
        if (!w || !w->isVisible()) return;
        QImage shot = w->grab().toImage();
        if (shot == *last) return;
        *last = shot;
        char name[32];
        // The counter rises first, so the first file is 0001.png; an unchanged window uses up no
        // number.
        std::snprintf(name, sizeof(name), "%04d.png", ++*count);
        shot.save(QString::fromStdString((dir / name).string()), "PNG");
        shot.save(QString::fromStdString((dir / "latest.png").string()), "PNG");
    });
    timer->start(1000);
}

// SIGTERM (a session's logout, a service manager, the demo's Ctrl-C) and SIGINT end the
// program as closing its window does: the application loop quits, and the delegate's
// termination (the device service's stop among it) runs before main returns. The handler
// only writes a byte; the loop reads it.
int gQuitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    // The handler can interrupt code between a system call and its look at errno, and write may
    // change errno.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(gQuitPipe[1], &byte, 1);
    errno = saved;
}

void quitOnTerminationSignals(QApplication* qapp) {
    // The pipe must exist before the handlers are installed. If it cannot be made, the signals
    // keep their default action.
    if (gQuitPipe[0] < 0 && ::pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gQuitPipe[0], QSocketNotifier::Read, qapp);
    QObject::connect(notifier, &QSocketNotifier::activated, qapp, [qapp] {
        char drain[16];
        // The pipe is emptied because the notifier fires as long as bytes wait; being
        // non-blocking, the read ends the loop once nothing is left.
        while (::read(gQuitPipe[0], drain, sizeof(drain)) > 0) {
        }
        qapp->quit();
    });
    struct sigaction sa{};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void restoreTerminationSignals() {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

}  // namespace

int UIApplicationMain(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate) {
    QApplication qapp(argc, argv);
    startScreenshotWriter(&qapp);
    UIFont::installFonts();
    UIApplication::installQtTranslations();
    UIApplication::bindMainQueue();
    auto& app = UIApplication::sharedApplication();
    app.setDelegate(delegate);
    QObject::connect(&qapp, &QGuiApplication::applicationStateChanged, [&app](Qt::ApplicationState s) {
        // Qt's plain inactive state, such as focus moving to another program, is not taken as the
        // background.
        if (s == Qt::ApplicationHidden || s == Qt::ApplicationSuspended) app.enterBackground();
        if (s == Qt::ApplicationActive) app.enterForeground();
    });
    if (delegate) delegate->didFinishLaunchingWithOptions(app, nlohmann::json::object());
    app.becomeActive();
    // Until this point a signal has its default action. A byte written before exec() waits in the
    // pipe and is read once the loop runs.
    quitOnTerminationSignals(&qapp);
    int status = qapp.exec();
    // A second signal during the stop ends the program at once, as a user pressing Ctrl-C
    // twice expects.
    restoreTerminationSignals();
    app.terminate();
    // What is left of the interface goes while Qt still runs: a widget that outlived the
    // QApplication would crash where its owner (a controller, the delegate) lets it go later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deleting one window can take another on the list with it; its QPointer is then null, and
    // deleting null does nothing.
    QList<QPointer<QWidget>> left;
    for (QWidget* w : QApplication::topLevelWidgets()) left.append(w);
    for (const auto& w : left) delete w.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app.setKeyWindow(nullptr);
    return status;
}

}  // namespace tev::ui
