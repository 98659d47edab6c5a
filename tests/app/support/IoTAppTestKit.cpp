/*
 * Runs the application in a test with a recording SDK port, a private data directory and a virtual
 * clock, and checks what its window really shows. FakeWifiSDK's request methods only note the
 * call; nothing comes back until a test calls one of the answer functions, which invoke the
 * callbacks of the shared SDK object or of a device. AppTest::SetUp must run before launch(),
 * which creates the delegate, and TearDown takes the pieces down while the objects they rely on
 * still exist. The picture checks combine the widget tree, to find a text and what covers it, with
 * the pixels of a screenshot.
 */
#include "support/IoTAppTestKit.h"
#include "support/tempdir.h"

#include <QGraphicsOpacityEffect>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "AppScreens.h"
#include "model/IoTLog.h"
#include "model/IoTScreens.h"
#include "store/NSUserDefaults.h"

namespace fs = std::filesystem;
using namespace tev::ui;

namespace iot::test {

namespace {
// An absent value is recorded as null, so a test can tell it from an empty string that was passed.
tev::Value text(const std::optional<std::string>& v) { return v ? tev::Value(*v) : tev::Value(nullptr); }
}  // namespace

// The call is recorded whatever the result, so a failed start can still be counted.
bool FakeWifiSDK::startWithAppID(const std::string& appID) {
    record("startWithAppID", {{"appID", appID}});
    return startResult;
}
void FakeWifiSDK::userLogin(const std::string& u, const std::string& p) {
    record("userLogin", {{"username", u}, {"password", p}});
}
void FakeWifiSDK::userLoginWithUserName(const std::string& u, const std::string& p) {
    record("userLoginWithUserName", {{"username", u}, {"password", p}});
}
void FakeWifiSDK::userLogout(const std::string& uid) { record("userLogout", {{"uid", uid}}); }
void FakeWifiSDK::changeUserPassword(const std::string& token, const std::string& o, const std::string& n) {
    record("changeUserPassword", {{"token", token}, {"oldPassword", o}, {"newPassword", n}});
}
void FakeWifiSDK::requestSendPhoneSMSCode(const std::string& appSecret, const std::string& phone) {
    record("requestSendPhoneSMSCode", {{"appSecret", appSecret}, {"phone", phone}});
}
void FakeWifiSDK::registerUserByPhoneAndCode(const std::string& phone, const std::string& password,
                                             const std::string& code) {
    record("registerUserByPhoneAndCode", {{"phone", phone}, {"password", password}, {"code", code}});
}
void FakeWifiSDK::registerUserByEmail(const std::string& email, const std::string& password) {
    record("registerUserByEmail", {{"email", email}, {"password", password}});
}
void FakeWifiSDK::changeUserPasswordByCode(const std::string& phone, const std::string& code,
                                           const std::string& newPassword) {
    record("changeUserPasswordByCode", {{"phone", phone}, {"code", code}, {"newPassword", newPassword}});
}
void FakeWifiSDK::changeUserPasswordByEmail(const std::string& email) {
    record("changeUserPasswordByEmail", {{"email", email}});
}
void FakeWifiSDK::unbindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                                      const std::string& passCode) {
    record("unbindDeviceWithUid", {{"uid", uid}, {"token", token}, {"did", did}, {"passCode", passCode}});
}
void FakeWifiSDK::getBoundDevices(const std::optional<std::string>& uid, const std::optional<std::string>& token,
                                  const std::vector<std::string>& keys) {
    record("getBoundDevices", {{"uid", text(uid)}, {"token", text(token)}, {"specialProductKeys", keys}});
}
void FakeWifiSDK::bindRemoteDevice(const std::string& uid, const std::string& token, const std::string& mac,
                                   const std::string& productKey, const std::string& productSecret) {
    record("bindRemoteDevice", {{"uid", uid}, {"token", token}, {"mac", mac}, {"productKey", productKey},
                                {"productSecret", productSecret}});
}
void FakeWifiSDK::bindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                                    const std::optional<std::string>& passCode,
                                    const std::optional<std::string>& remark) {
    // This is recorded as "bindDevice", not under the method's name, so requestsNamed() has to be
    // given the short form.
    record("bindDevice", {{"uid", uid}, {"token", token}, {"did", did}, {"passCode", text(passCode)},
                          {"remark", text(remark)}});
}
void FakeWifiSDK::setDeviceOnboarding(const std::string& ssid, const std::string& key, std::int64_t configMode,
                                      const std::optional<std::string>& prefix, int timeout,
                                      const std::vector<int>& types) {
    record("setDeviceOnboarding", {{"ssid", ssid}, {"key", key}, {"configMode", configMode},
                                   {"softAPSSIDPrefix", text(prefix)}, {"timeout", timeout}, {"types", types}});
}
void FakeWifiSDK::login(const TevWifiDeviceRef& d, const std::string& uid, const std::string& token) {
    // Device calls are recorded with a "device" prefix, which keeps this apart from the user's
    // sign-in. A null device is recorded with an empty MAC address.
    record("deviceLogin", {{"mac", d ? d->macAddress() : ""}, {"uid", uid}, {"token", token}});
}
void FakeWifiSDK::disconnect(const TevWifiDeviceRef& d) { record("deviceDisconnect", {{"mac", d ? d->macAddress() : ""}}); }
void FakeWifiSDK::setCustomInfo(const TevWifiDeviceRef& d, const std::optional<std::string>& remark,
                                const std::optional<std::string>& alias) {
    record("setCustomInfo", {{"mac", d ? d->macAddress() : ""}, {"remark", text(remark)}, {"alias", text(alias)}});
}
void FakeWifiSDK::getHardwareInfo(const TevWifiDeviceRef& d) {
    record("getHardwareInfo", {{"mac", d ? d->macAddress() : ""}});
}
void FakeWifiSDK::write(const TevWifiDeviceRef& d, const tev::Value& data) {
    record("deviceWrite", {{"mac", d ? d->macAddress() : ""}, {"data", data}});
}

// Returns copies in the order of the calls, and an empty list if there were none.
std::vector<Request> FakeWifiSDK::requestsNamed(const std::string& name) const {
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.name == name) out.push_back(r);
    return out;
}

// An empty message is delivered as no message at all. The uid and token are passed on even with an
// error code, so a failure test should give the values it wants seen.
void FakeWifiSDK::answerLogin(long code, const std::string& message, const std::string& uid, const std::string& token) {
    std::optional<std::string> m;
    if (!message.empty()) m = message;
    TevWifiSDK::sharedInstance().onDidUserLogin(code, m, uid, token, tev::Value::object());
}
void FakeWifiSDK::answerLogout(long code) { TevWifiSDK::sharedInstance().onDidUserLogout(code, code == 0 ? "Success" : "Failed"); }
void FakeWifiSDK::answerDevices(long code, const TevWifiDeviceList& devices) {
    TevWifiSDK::sharedInstance().onDidDiscovered(code, std::nullopt, devices);
}
void FakeWifiSDK::answerBind(long code, const std::string& message, const std::string& did) {
    std::optional<std::string> m;
    if (!message.empty()) m = message;
    TevWifiSDK::sharedInstance().onDidBindDevice(code, m, did);
}
void FakeWifiSDK::answerChangePassword(long code, const std::string& message) {
    std::optional<std::string> m;
    if (!message.empty()) m = message;
    TevWifiSDK::sharedInstance().onDidChangeUserPassword(code, m);
}
namespace {
std::optional<std::string> messageOrNone(const std::string& m) {
    return m.empty() ? std::nullopt : std::optional<std::string>(m);
}
}  // namespace
void FakeWifiSDK::answerSMSCode(long code, const std::string& message, const std::string& token) {
    TevWifiSDK::sharedInstance().onDidRequestSendPhoneSMSCode(code, messageOrNone(message), token);
}
void FakeWifiSDK::answerRegister(long code, const std::string& message, const std::string& uid,
                                 const std::string& token) {
    TevWifiSDK::sharedInstance().onDidRegisteredUser(code, messageOrNone(message), uid, token, tev::Value::object());
}
void FakeWifiSDK::answerUnbind(long code, const std::string& message, const std::string& did) {
    TevWifiSDK::sharedInstance().onDidUnbindDevice(code, messageOrNone(message), did);
}
// This answer goes to the device object and not to the shared SDK, so the device must not be null.
void FakeWifiSDK::answerCustomInfo(const TevWifiDeviceRef& device, long code) {
    device->onDidSetCustomInfo(code, std::nullopt);
}
void FakeWifiSDK::answerHardwareInfo(const TevWifiDeviceRef& device, long code, const tev::Value& info) {
    device->onDidQueryHardwareInfo(code, info);
}
void FakeWifiSDK::answerOnboarding(long code, const TevWifiDeviceRef& device) {
    TevWifiSDK::sharedInstance().onDidSetDeviceOnboarding(code, std::nullopt, device, tev::Value::object());
}
void FakeWifiSDK::answerDeviceLogin(const TevWifiDeviceRef& device, long code) {
    // On success the device becomes "controlled" before the callback runs, so a handler that looks
    // at its state already sees the new one. An error code leaves the state as it was.
    if (code == 0) device->applyEvents({{"mac", device->macAddress()}, {"did", device->did()}, {"netStatus", "controlled"}});
    device->onDidLogin(code);
}
void FakeWifiSDK::answerDisconnected(const TevWifiDeviceRef& device, long code) { device->onDidDisconnected(code); }

TevWifiDeviceRef makeDevice(const DeviceSpec& s) {
    tev::Value entry = {{"mac", s.mac},           {"did", s.did},
                        {"productKey", s.productKey.empty() ? kProductKey : s.productKey},
                        {"productName", s.productName}, {"isLocal", s.isLocal},
                        {"isBind", s.isBind},     {"isDisabled", s.isDisabled},
                        {"netStatus", s.netStatus}, {"remark", s.remark}};
    return TevWifiDevice::initWithDict(entry);
}

void AppTest::SetUp() {
    testkit::ensureApplication();
    std::string tmplPath = tev::test::tempBase() + "/tev-app-test-XXXXXX";
    // mkdtemp writes the final name over the X's in this buffer, so it must be writable. The
    // unique name keeps each test's files apart.
    char* tmpl = tmplPath.data();
    dataDir_ = ::mkdtemp(tmpl);
    ::setenv("TEV_DATA_DIR", dataDir_.c_str(), 1);
    tev::store::setDataDirectory(dataDir_);
    // Set for every test, which also undoes a bundle path that an earlier test switched.
    NSBundle::setMainBundlePath(fs::path(TEV_APP_RESOURCE_DIR));
    UIScreen::setBounds(QSize(320, 568));
    clock_ = std::make_unique<tev::clock::ScopedVirtualClock>();
    IoTAppSettings settings;
    settings.appId = kAppId;
    settings.productKey = kProductKey;
    settings.productSecret = kProductSecret;
    // Both pages are on the loopback address, so opening them in a test does not leave the
    // machine.
    settings.webSiteURL = "http://127.0.0.1:9/help";
    settings.shopURL = "http://127.0.0.1:9/shop";
    settings.serviceTel = "4000000000";
    IoTAppSettings::shared() = settings;
    sdk_ = std::make_shared<FakeWifiSDK>();
    IoTWifiSDKPort::install(sdk_);
    IoTWifiSDKPort::setDelegate(nullptr);
    // The makers are shared by the whole process. Emptying them first drops the screens an earlier
    // test registered, and then the core ones are put back.
    IoTScreens::makers() = {};
    IoTRegisterCoreScreens();
    model_ = IoTProcessModel::sharedModel();
    // The model is one shared object, so account data and state from the previous test would
    // otherwise still be in it.
    model_->resetForTests();
    UIApplication::sharedApplication().clearOpenedURLs();
    IoTLogSetCapture(true);
}

void AppTest::TearDown() {
    // Open boxes and alerts are closed while the delegate and the model still exist, and the
    // settle() after them lets the closing finish.
    for (auto& box : IoTAlertView::visibleBoxes()) box->hide(false);
    for (auto& a : UIAlertView::visibleAlerts()) a->dismissWithClickedButtonIndex(0, false);
    settle();
    IoTWifiSDKPort::setDelegate(nullptr);
    // A test may end without ever creating app_. Where there is one, the application drops it
    // before the last reference here is released.
    if (app_) UIApplication::sharedApplication().setDelegate({});
    app_.reset();
    model_->resetForTests();
    // Work still queued by the reset runs now, while the fake SDK, the log capture and the virtual
    // clock are still in place.
    settle();
    IoTWifiSDKPort::install(nullptr);
    IoTLogSetCapture(false);
    clock_.reset();
    tev::store::setDataDirectory({});
    // The directory goes last, after the store has stopped using it. With the error code a failed
    // removal doesn't throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dataDir_, ec);
}

// The delegate is registered before its start method is called, and the queue is settled before
// returning, so the first screens are in place for the caller.
void AppTest::launch() {
    app_ = std::make_shared<AppDelegate>();
    UIApplication::sharedApplication().setDelegate(app_);
    app_->didFinishLaunchingWithOptions(UIApplication::sharedApplication(), nlohmann::json::object());
    settle();
}

// The saved account makes the launch send a sign-in, and the answer below completes it. If the
// list doesn't appear in time the final cast gives null, so callers should check the result.
std::shared_ptr<IoTDeviceList> AppTest::launchToTheDeviceList() {
    saveAccount();
    launch();
    FakeWifiSDK::answerLogin(0, "", "uid-1", "token-1");
    waitUntil([&] { return std::dynamic_pointer_cast<IoTDeviceList>(top()) != nullptr; });
    settle();
    return std::dynamic_pointer_cast<IoTDeviceList>(top());
}

void AppTest::saveAccount(const std::string& user, const std::string& password, const std::string& uid,
                          const std::string& token) {
    model_->setUsername(user);
    model_->setPassword(password);
    model_->setUid(uid);
    model_->setToken(token);
    model_->setAccountType(1);
}

std::string AppTest::alertTitle() {
    auto a = UIAlertView::topAlert();
    // With no alert the text is empty, so a comparison fails normally instead of reading through a
    // null pointer.
    return a ? a->title() : std::string();
}

std::string AppTest::alertMessage() {
    auto a = UIAlertView::topAlert();
    return a ? a->message() : std::string();
}

std::shared_ptr<IoTAlertView> AppTest::topBox() {
    auto boxes = IoTAlertView::visibleBoxes();
    // The last box in the list is taken as the top one.
    return boxes.empty() ? nullptr : boxes.back();
}

QImage AppTest::screenshot(const std::string& name) const {
    const std::string path = testkit::saveScreenshot(window(), name);
    QImage img(QString::fromStdString(path));
    // An unreadable picture fails the test and names the path, but the test goes on with the null
    // image.
    EXPECT_FALSE(img.isNull()) << path;
    return img;
}

namespace {
// w's part of the picture of its window.
QImage partOf(const QImage& picture, const QWidget* window, const QWidget* w) {
    // The picture can have more pixels than the window has units. A picture 640 wide of a window
    // 320 wide gives 2, so a widget at (10, 20) of size 100 by 30 is cut out at (20, 40) with 200
    // by 60.
    const double scale = double(picture.width()) / window->width();
    const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    return picture.copy(QRect(r.topLeft() * scale, r.size() * scale));
}
}  // namespace

bool AppTest::drawsColour(const QImage& picture, const QWidget* w, QColor colour) const {
    const QImage part = partOf(picture, window(), w);
    for (int y = 0; y < part.height(); ++y) {
        for (int x = 0; x < part.width(); ++x) {
            const QColor p = part.pixelColor(x, y);
            // One pixel within 40 on each channel is enough, which allows for smoothed edges. For
            // a wanted (255, 0, 0), (230, 35, 10) matches, while (210, 0, 0) is 45 off and does
            // not.
            if (std::abs(p.red() - colour.red()) <= 40 && std::abs(p.green() - colour.green()) <= 40 &&
                std::abs(p.blue() - colour.blue()) <= 40)
                return true;
        }
    }
    return false;
}

namespace {
// The text a label, button or field shows, and the colour it is drawn in.
bool textOf(const QWidget* w, QString* text, QColor* colour) {
    if (auto* l = qobject_cast<const UILabel*>(w)) {
        *text = withoutJoiners(l->text());
        *colour = l->textColor();
    } else if (auto* b = qobject_cast<const UIButton*>(w)) {
        *text = b->text();
        *colour = b->currentTitleColor();
    } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
        *text = e->text();
        *colour = e->palette().color(QPalette::Text);
    } else if (auto* q = qobject_cast<const QLabel*>(w)) {  // the navigation bar's title
        *text = withoutJoiners(q->text());
        *colour = q->palette().color(q->foregroundRole());
    } else {
        // Other kinds of widget have no text to compare; the outputs stay untouched and
        // expectShows() skips the widget.
        return false;
    }
    return true;
}

// Lightest minus darkest pixel: a drawn text leaves more than a few steps between them.
int contrastOf(const QImage& part) {
    // These start at the opposite ends, so an empty part gives 0 - 255 = -255 and can't pass as
    // readable text.
    int darkest = 255, lightest = 0;
    for (int y = 0; y < part.height(); ++y) {
        for (int x = 0; x < part.width(); ++x) {
            const int l = part.pixelColor(x, y).lightness();
            darkest = std::min(darkest, l);
            lightest = std::max(lightest, l);
        }
    }
    return lightest - darkest;
}

// Whether w itself (without its children) puts ink on its point p.
bool inksAt(QWidget* w, QPoint p) {
    // The region's corner lands on the target's.
    QImage own(1, 1, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it is cleared first; alpha above zero afterwards
    // means that w painted there.
    own.fill(Qt::transparent);
    // The empty flags leave out the children and the window background, which render() would
    // otherwise draw as well and so count as w's own ink.
    w->render(&own, QPoint(), QRegion(QRect(p, QSize(1, 1))), {});
    return qAlpha(own.pixel(0, 0)) > 0;
}

// The widget that is seen at `p` (in `parent`'s coordinates) below `parent`, or that `stop`
// accepts first: shown widgets whose frame holds the point, front to back (later siblings
// first, children before their parent), skipping those that draw nothing there (a clear
// button over its caption). Unlike QWidget::childAt it also sees widgets that let the mouse
// through, which cover what is below them all the same.
QWidget* seenAt(QWidget* parent, QPoint p, const std::function<bool(QWidget*)>& stop) {
    const QObjectList& kids = parent->children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        // The children of a widget also include objects such as layouts, for which the cast gives
        // null.
        auto* c = qobject_cast<QWidget*>(*it);
        if (!c || c->isWindow() || c->isHidden() || !c->geometry().contains(p)) continue;
        // A fully faded widget hides its whole subtree, so its children are not searched either.
        // With some opacity left it still counts as covering.
        if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(c->graphicsEffect());
            fade && fade->isEnabled() && fade->opacity() <= 0)
            continue;
        // From here the point is in c's own coordinates: (50, 60) in the parent becomes (10, 40)
        // for a child at (40, 20). The mask, the recursion and the ink test all expect it that
        // way.
        const QPoint local = p - c->pos();
        if (!c->mask().isEmpty() && !c->mask().contains(local)) continue;
        if (QWidget* inner = seenAt(c, local, stop)) return inner;
        // The stop test comes before the ink test because the middle of a text may fall in a gap
        // between letters, where the wanted widget draws nothing itself.
        if (stop(c) || inksAt(c, local)) return c;
    }
    return nullptr;
}
}  // namespace

void AppTest::expectShows(const QImage& picture, const std::vector<std::string>& texts) const {
    const QList<QWidget*> all = window()->findChildren<QWidget*>();
    for (const auto& wanted : texts) {
        int shown = 0, front = 0;
        bool drawn = false;
        std::string covers;
        for (QWidget* w : all) {
            QString text;
            QColor colour;
            // The whole text has to match, not a part of it, and isVisible() also rules out
            // widgets inside a hidden parent.
            if (!w->isVisible() || !textOf(w, &text, &colour) || text != QString::fromStdString(wanted)) continue;
            ++shown;
            // Something else drawn over the text's middle (an overlay, an alert) hides it.
            QWidget* top = seenAt(window(), w->mapTo(window(), w->rect().center()),
                                  [w](QWidget* c) { return c == w || w->isAncestorOf(c); });
            // A child of w in front counts as w itself. An ancestor does not: reaching one means
            // that w was passed over, for instance because its middle lies outside its parent's
            // frame.
            if (top != w && !w->isAncestorOf(top)) {
                covers += " " + (top ? top->objectName().toStdString() + "(" + top->metaObject()->className() + ")"
                                     : std::string("nothing"));
                continue;
            }
            ++front;
            // A dimmed (disabled) title blends with what is below: only its contrast is known.
            const bool ink = colour.alpha() < 255 || drawsColour(picture, w, colour);
            // The colour alone would accept white text on white, so the same widget must also show
            // a contrast of at least 60. One widget that passes is enough, even if others with the
            // same text are covered.
            drawn = drawn || (ink && contrastOf(partOf(picture, window(), w)) >= 60);
        }
        // A failure here does not stop the loop, so one run reports each missing text along with
        // what was found in front of it.
        EXPECT_TRUE(drawn) << "\"" << wanted << "\": " << shown << " shown widget(s) say it, " << front
                           << " of them in front (covered by:" << covers << "), none drawn in its colour at its place";
    }
}

}  // namespace iot::test
