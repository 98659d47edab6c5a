/*
 * Carries one shared model from start to sign-out. startWithAppID checks its input, installs the
 * product file, records the product key and only then starts the SDK through IoTWifiSDKPort,
 * signing in at once if a uid and token are saved. login and logout make the model the port's
 * delegate before they call out; the answers arrive in legacyDidUserLogin and didUserLogout, which
 * update the saved account before they tell the model's own delegate. Account values are read from
 * the stores on each call, not cached in members, so the stores are the state these methods share.
 */
#include "model/IoTProcessModel.h"

#include <QCoreApplication>
#include <QPainter>
#include <QRegularExpression>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "model/IoTLog.h"
#include "model/IoTWifiSDKPort.h"
#include "store/NSUserDefaults.h"
#include "store/SecureStore.h"
#include "ui/UIApplication.h"

namespace fs = std::filesystem;
using namespace tev::ui;
using tev::store::NSUserDefaults;
using tev::store::SecureStore;

namespace {

constexpr const char* kSecureService = "IoTProcessModule";

// These keys are persistent: configKey("Uid") gives IoTConfigUid, and changing the prefix would
// make accounts already saved impossible to find.
std::string configKey(const char* name) { return std::string("IoTConfig") + name; }

NSUserDefaults& defaults() { return NSUserDefaults::standardUserDefaults(); }

void writeDefault(const std::string& key, const std::optional<std::string>& v) {
    if (v)
        defaults().setString(key, *v);
    else
        defaults().removeObjectForKey(key);
    // Written out after every change, so an account change does not wait for a later save.
    defaults().synchronize();
}

// A value an earlier version left in the defaults moves into the secure store on first read.
std::string readSecret(const char* name) {
    const std::string key = configKey(name);
    if (auto legacy = defaults().stringForKey(key)) {
        // The copy into the secure store comes before the removal, so a process that ends between
        // the two steps still has the value in one place.
        SecureStore::shared().setString(kSecureService, key, *legacy);
        defaults().removeObjectForKey(key);
        defaults().synchronize();
        return *legacy;
    }
    // A missing entry reads as empty text, which isRegisteredUser takes as not signed in.
    return SecureStore::shared().stringFor(kSecureService, key).value_or("");
}

void writeSecret(const char* name, const std::optional<std::string>& v) {
    const std::string key = configKey(name);
    if (v)
        SecureStore::shared().setString(kSecureService, key, *v);
    else
        SecureStore::shared().remove(kSecureService, key);
}

// A product key becomes a file name: only plain names are accepted.
bool isPlainName(const std::string& s) {
    // With only letters, digits, underscore and hyphen allowed, a name such as ../x cannot lead
    // out of the Devices folder. The limit of 128 leaves room for the .json ending.
    if (s.empty() || s.size() > 128) return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 0x7f.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

bool matchesWhole(const std::string& pattern, const std::string& text) {
    if (text.empty()) return false;
    // The group keeps both anchors applied to the whole pattern even if it contains alternatives,
    // and \z, unlike $, does not let a trailing newline through. With Unicode properties on, \w
    // and \d also match letters and digits of other scripts.
    QRegularExpression re(QStringLiteral("\\A(?:") + QString::fromStdString(pattern) + QStringLiteral(")\\z"),
                          QRegularExpression::UseUnicodePropertiesOption);
    return re.match(QString::fromStdString(text)).hasMatch();
}

bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<IoTStepEntry> makeSteps(std::initializer_list<std::tuple<const char*, const char*, int>> rows) {
    std::vector<IoTStepEntry> steps;
    UIWindow* key = UIApplication::sharedApplication().keyWindow();
    // The width is read when the table is built. In a window exactly 320 wide, a row with x = 50
    // gets the rectangle (50, 47, 295, 21); any other width, or no key window, leaves the
    // rectangle empty.
    const bool narrow = key != nullptr && key->width() == 320;
    for (const auto& [image, text, x] : rows)
        steps.push_back({IoTProcessModel::imageWithFileName(image), text, narrow ? QRect(x, 47, 295, 21) : QRect()});
    return steps;
}

}  // namespace

int IoTPurifierModelForMac(const std::string& mac) {
    if (mac.empty()) return 0;
    // The MAC address itself is the defaults key. An absent value compares unequal to both
    // strings, so an unseen device falls through to 0.
    auto v = defaults().stringForKey(mac);
    if (v == "0") return 1;
    if (v == "1") return 2;
    return 0;
}

IoTProcessModel::IoTProcessModel() { IoTLog("password field was inited."); }

std::shared_ptr<IoTProcessModel> IoTProcessModel::sharedModel() {
    // The constructor is private, so make_shared cannot be used. The holder is never deleted, so
    // the model is not destroyed during process exit, and ownership by a shared_ptr is what lets
    // login and logout call shared_from_this.
    static auto* model = new std::shared_ptr<IoTProcessModel>(new IoTProcessModel());
    return *model;
}

std::shared_ptr<IoTProcessModel> IoTProcessModel::startWithAppID(const std::string& appID, const std::string& product,
                                                                 const std::string& productJson) {
    // An unreadable product file counts as missing: nothing could use it.
    const bool usable = !productJson.empty() && nlohmann::json::accept(productJson) &&
                        nlohmann::json::parse(productJson).is_object();
    // accept runs before parse in the test above, so malformed text gives false instead of an
    // exception. Valid JSON that is not an object, such as [1], is refused too.
    if (appID.empty() || product.empty() || !usable) {
        IoTLog("startWithAppID failed: Invalid param");
        return nullptr;
    }
    auto model = sharedModel();
    // The install comes before any change to the model, so a failure here leaves the product key
    // as it was and the SDK not started by this call.
    if (!copyDataToDocument(product, productJson)) {
        IoTLog("Can't copy file to /Documents/Devices");
        return nullptr;
    }
    model->product1108 = product;
    model->initWifiSDK(appID);
    return model;
}

std::shared_ptr<IoTProcessModel> IoTProcessModel::startWithAppID(const std::string& appID, const tev::Value& products) {
    if (appID.empty() || !products.is_object()) {
        IoTLog("startWithAppID failed: Invalid param");
        return nullptr;
    }
    // A missing section, a missing field and a value that is not text all become empty text, so
    // the single emptiness test below covers every case.
    auto part = [&](const char* which, const char* field) -> std::string {
        if (!products.contains(which) || !products[which].is_object()) return {};
        const auto& d = products[which];
        return d.contains(field) && d[field].is_string() ? d[field].get<std::string>() : std::string();
    };
    const std::string centralKey = part("CentralDevice", "ProductKey"), centralData = part("CentralDevice", "Data");
    const std::string subKey = part("SubDevice", "ProductKey"), subData = part("SubDevice", "Data");
    if (centralKey.empty() || centralData.empty() || subKey.empty() || subData.empty()) {
        IoTLog("startWithAppID failed: invalid products");
        return nullptr;
    }
    // Equal keys would name the same file, and because copyDataToDocument keeps an installed file,
    // the second product's data would never be written.
    if (centralKey == subKey || centralData == subData) {
        IoTLog("startWithAppID failed: central product can't equal to sub product");
        return nullptr;
    }
    if (!copyDataToDocument(centralKey, centralData)) {
        IoTLog("Can't copy central device file to /Documents/Devices");
        return nullptr;
    }
    if (!copyDataToDocument(subKey, subData)) {
        IoTLog("Can't copy sub device file to /Documents/Devices");
        return nullptr;
    }
    // Reached only with both files in place. If the second install fails, the first file stays,
    // and a later attempt finds it and keeps it.
    auto model = sharedModel();
    model->product1108 = centralKey;
    model->subProduct = subKey;
    model->initWifiSDK(appID);
    return model;
}

bool IoTProcessModel::copyDataToDocument(const std::string& product, const std::string& data) {
    if (!isPlainName(product)) return false;
    const fs::path dir = tev::store::documentsDirectory() / "ZRNWifiSDK" / "Devices";
    // Every level is checked like the documents folder: a loose one is tightened, another
    // user's refused.
    std::string why;
    if (!tev::store::makeOwnDirectories(dir, &why)) {
        IoTLog("product file folder refused: " + why);
        return false;
    }
    const fs::path file = dir / (product + ".json");
    // An installed file is kept, even when older (the check narrows one left open to others);
    // what another user put there (or a link) is not ours and is replaced.
    if (const int fd = tev::store::openOwnFile(file, nullptr); fd >= 0) {
        ::close(fd);
        return true;
    }
    // Reached when openOwnFile gave no descriptor, so there is no file of our own to keep. Mode
    // 0644 lets other users read the file but not write it.
    return tev::store::writeFileAtomically(file, data, 0644);
}

std::string IoTProcessModel::resourceBundlePath() {
    NSBundle* b = NSBundle::bundleNamed("IoTProcessModule");
    if (!b) {
        IoTLog("warning: inavlid bundle:IoTProcessModule path:" +
               (NSBundle::mainBundle().bundlePath() / "IoTProcessModule.bundle").string());
        return {};
    }
    return b->bundlePath().string();
}

std::vector<IoTStepEntry> IoTProcessModel::generalSteps() {
    return makeSteps({{"step", "注册", 50}, {"step-08", "搜索设备", 102}, {"step-13", "输入密码", 166}, {"step-15", "配置", 243}});
}

std::vector<IoTStepEntry> IoTProcessModel::softAPSteps() {
    return makeSteps({{"step-17", "选择设备热点", 86}, {"step-18", "输入密码", 166}});
}

UIImage IoTProcessModel::imageWithFileName(const std::string& name) {
    std::string bundle = resourceBundlePath();
    // This check must stay: the overload below takes an empty path to mean the main bundle, so
    // without it a missing resource bundle would send the search there.
    if (bundle.empty()) return {};
    return imageWithFileName(name, bundle);
}

UIImage IoTProcessModel::imageWithFileName(const std::string& name, const std::string& bundlePath) {
    NSBundle own(bundlePath.empty() ? NSBundle::mainBundle().bundlePath() : fs::path(bundlePath));
    const int scale = static_cast<int>(UIScreen::scale());
    std::vector<std::string> candidates;
    // The exact scale is tried first, then @2x, then the plain name. At scale 3, step is looked up
    // as step@3x, step@2x and step, and the first file found is loaded. A fraction is dropped, so
    // 1.5 asks for @1x first.
    if (scale > 0) candidates.push_back(name + "@" + std::to_string(scale) + "x");
    candidates.push_back(name + "@2x");
    candidates.push_back(name);
    for (const auto& c : candidates)
        if (auto p = own.pathForResource(c, "png")) return UIImage::imageWithContentsOfFile(p->string());
    return {};
}

UIImage IoTProcessModel::imageWithImage(const UIImage& image, QSize size) {
    const double scale = UIScreen::scale();
    // The size is in points and the pixmap in pixels: 100 by 50 at scale 2 gives 200 by 100, and
    // the scale is handed on with the result.
    QPixmap pm(static_cast<int>(size.width() * scale), static_cast<int>(size.height() * scale));
    // A new pixmap has undefined content, so without the fill the transparent parts of the image
    // would show leftovers.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    image.draw(p, QRectF(0, 0, pm.width(), pm.height()));
    // Ended by hand so that no painter is still active on the pixmap when it is passed to UIImage.
    p.end();
    return UIImage(pm, scale);
}

void IoTProcessModel::initWifiSDK(const std::string& appID) {
    auto port = IoTWifiSDKPort::sharedPort();
    sdkStarted_ = port->startWithAppID(appID);
    // The SDK gets one second before the check. The port is captured by value, so the check asks
    // the port that was started, even if another has been installed since. The exit is sent to the
    // main queue because it ends the main event loop.
    tev::dispatch::after(std::chrono::seconds(1), tev::dispatch::globalQueue(tev::dispatch::Priority::Background), [port] {
        if (port->sdkAvailable()) return;
        IoTLog("error: the device SDK is not available; the application ends");
        tev::dispatch::mainQueue()->async([] { QCoreApplication::exit(EXIT_FAILURE); });
    });
    // A saved uid and token are enough to trigger this; login then signs in afresh with the saved
    // name and password.
    if (isRegisteredUser()) login();
}

void IoTProcessModel::login() {
    IoTWifiSDKPort::setDelegate(shared_from_this());
    // Type 1, user name and password, is the one form handled. For another type no request is
    // sent, and the delegate hears -1 before login returns.
    if (accountType() == 1) {
        IoTWifiSDKPort::shared().userLoginWithUserName(username(), password());
        return;
    }
    IoTLog("Error: can't supported other login methods");
    if (auto d = delegate()) d->IoTProcessModelDidLogin(-1);
}

void IoTProcessModel::logout() {
    IoTWifiSDKPort::setDelegate(shared_from_this());
    // Only the request is made here. The saved account stays until didUserLogout reports success,
    // so a failed logout keeps the user signed in.
    IoTWifiSDKPort::shared().userLogout(uid());
}

ProgressHUD* IoTProcessModel::hud() const {
    // The window set by the application comes first and the key window is the fallback; with
    // neither, the result is nullptr, which the helpers below turn into no action, empty text or
    // false.
    QWidget* w = window;
    if (!w) w = UIApplication::sharedApplication().keyWindow();
    return w ? ProgressHUD::forWindow(w) : nullptr;
}

void IoTProcessModel::showHUD(const std::string& text) {
    if (auto* h = hud()) {
        h->setLabelText(text);
        h->show(true);
    }
}

void IoTProcessModel::hideHUD() {
    if (auto* h = hud()) h->hide(true);
}

std::string IoTProcessModel::hudText() const {
    auto* h = hud();
    return h ? h->labelText() : std::string();
}

bool IoTProcessModel::isHUDShown() const {
    auto* h = hud();
    return h && h->isShown();
}

std::string IoTProcessModel::username() const { return defaults().stringForKey(configKey("UserName")).value_or(""); }
void IoTProcessModel::setUsername(const std::optional<std::string>& v) { writeDefault(configKey("UserName"), v); }
std::string IoTProcessModel::password() const { return readSecret("Password"); }
void IoTProcessModel::setPassword(const std::optional<std::string>& v) { writeSecret("Password", v); }
std::string IoTProcessModel::uid() const { return defaults().stringForKey(configKey("Uid")).value_or(""); }
void IoTProcessModel::setUid(const std::optional<std::string>& v) { writeDefault(configKey("Uid"), v); }
std::string IoTProcessModel::token() const { return readSecret("Token"); }
void IoTProcessModel::setToken(const std::optional<std::string>& v) { writeSecret("Token", v); }
long IoTProcessModel::accountType() const {
    // The pass through 32 signed bits makes a stored 4294967295 read as -1, although the setter
    // takes an unsigned value.
    return static_cast<long>(static_cast<std::int32_t>(defaults().integerForKey(configKey("AccountType"))));
}
void IoTProcessModel::setAccountType(std::uint32_t v) {
    defaults().setInteger(configKey("AccountType"), v);
    defaults().synchronize();
}

// Both values are needed. Asking for the token can also move an old value into the secure store,
// so this const query may write.
bool IoTProcessModel::isRegisteredUser() const { return !uid().empty() && !token().empty(); }

IoTScreens::Screen IoTProcessModel::loginController() const {
    resourceBundlePath();  // warns once when the bundle is missing
    return IoTScreens::make(IoTScreens::makers().login, "IoTLogin");
}

IoTScreens::Screen IoTProcessModel::deviceListController() const {
    return IoTScreens::make(IoTScreens::makers().deviceList, "IoTDeviceList");
}

void IoTProcessModel::pruneStepFrames() const {
    std::erase_if(stepFrames_, [](const auto& f) {
        // The cast goes sideways from the view controller to the step-frame interface. A screen
        // that does not implement it gives nullptr and stays listed until removeStepFrame takes it
        // out.
        auto* frame = dynamic_cast<const IoTStepFrameScreen*>(f.get());
        return frame && frame->hasLeftNavigationStack();
    });
}

std::vector<IoTScreens::Screen> IoTProcessModel::stepFrames() const {
    // Pruning happens on reading and adding, which is why the list is mutable: a frame that has
    // left its stack is released at the next such call, not at the moment it leaves.
    pruneStepFrames();
    return stepFrames_;
}

void IoTProcessModel::addStepFrame(const IoTScreens::Screen& frame) {
    pruneStepFrames();
    // Frames are compared by pointer, so adding the same frame twice keeps one entry in its first
    // position.
    for (const auto& f : stepFrames_)
        if (f == frame) return;
    stepFrames_.push_back(frame);
}

void IoTProcessModel::removeStepFrame(const IoTScreens::Screen& frame) {
    std::erase(stepFrames_, frame);
}

bool IoTProcessModel::validatePhone13(const std::string& t) const { return matchesWhole("13\\d{9}", t); }
bool IoTProcessModel::validatePhone15(const std::string& t) const { return matchesWhole("15\\d{9}", t); }
bool IoTProcessModel::validatePhone17(const std::string& t) const { return matchesWhole("17\\d{9}", t); }
bool IoTProcessModel::validatePhone18(const std::string& t) const { return matchesWhole("18\\d{9}", t); }
bool IoTProcessModel::validatePhone(const std::string& t) const {
    // Each form is a two-digit prefix and nine more digits, 11 in all; a number that starts with
    // 14 or 19 is refused.
    return validatePhone13(t) || validatePhone15(t) || validatePhone17(t) || validatePhone18(t);
}

bool IoTProcessModel::validateEmailFormat(const std::string& t) const {
    // The part before the @ may be joined by single -, + or . characters, so a..b fails there, and
    // the domain needs at least one dot, so a@b fails.
    return matchesWhole("\\w+([-+.]\\w+)*@\\w+([-.]\\w+)*\\.\\w+([-.]\\w+)*", t);
}

bool IoTProcessModel::validateEmail(const std::string& t) const {
    if (!validateEmailFormat(t)) return false;
    // Narrower than the format check: an address ending in .org passes that one but fails here.
    // Case counts, so .COM is refused.
    for (const char* suffix : {".com", ".cn", ".net", ".com.cn"})
        if (endsWith(t, suffix)) return true;
    return false;
}

bool IoTProcessModel::validatePassword(const std::string& t) const {
    if (t.empty()) return false;
    // The test is per byte: a space (0x20) and bytes from 0x80 up are refused, which rules out
    // every non-ASCII character in UTF-8.
    for (unsigned char c : t)
        if (!((c >= 0x10 && c <= 0x1f) || (c >= 0x21 && c <= 0x7f))) return false;
    return true;
}

void IoTProcessModel::legacyDidUserLogin(TevWifiSDK&, int result, const std::string& errorMessage,
                                         const std::string& uid, const std::string& token) {
    IoTLog(IoTFormat("-----------------------> UserLogin result:%d", result));
    // The uid and token are saved only as a pair. After a failed sign-in the earlier pair stays in
    // the stores.
    if (result == 0 && !uid.empty() && !token.empty()) {
        IoTLog("-----------------------> UserLogin uid:" + uid);
        setUid(uid);
        setToken(token);
    } else {
        IoTLog("-----------------------> UserLogin errorMassage:" + errorMessage);
    }
    if (auto d = delegate()) d->IoTProcessModelDidLogin(result);
}

void IoTProcessModel::didUserLogout(TevWifiSDK&, long result, const std::string&) {
    // The account is cleared before the delegate is called, so a delegate that asks
    // isRegisteredUser during a successful logout gets false. Any other result leaves the account
    // alone.
    if (result == 0) {
        setUsername(std::nullopt);
        setPassword(std::nullopt);
        setUid(std::nullopt);
        setToken(std::nullopt);
        setAccountType(0);
    }
    if (auto d = delegate()) d->IoTProcessModelDidUserLogout(result);
}

void IoTProcessModel::resetForTests() {
    // The shared model lives as long as the process, so one test's state would otherwise reach the
    // next. The saved account values are not touched here.
    stepFrames_.clear();
    delegate_.reset();
    devicesList = {};
    window = nullptr;
    product1108.clear();
    subProduct.reset();
    sdkStarted_ = false;
}
