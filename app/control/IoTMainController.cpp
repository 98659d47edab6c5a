#include "control/IoTMainController.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "AppDelegate.h"
#include "clock/clock.h"
#include "control/IoTAdvancedFeatures.h"
#include "control/IoTRecord.h"
#include "control/IoTShutdownStatus.h"
#include "devicelist/IoTDeviceList.h"
#include "menu/IoTMainMenu.h"
#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "net/qt/HTTPClient.h"
#include "views/IoTPageParts.h"
#include "store/NSUserDefaults.h"

using namespace tev::ui;

namespace {

const char* kWindTitles[] = {"强力", "标准", "睡眠", "自动"};

// Height of one switch group of the bottom row (image over its text).
constexpr double kGroupHeight = 64;

std::shared_ptr<SlideNavigationController> rootNav() { return SlideNavigationController::sharedInstance(); }

// One switch group of the bottom row: image, text and a button over both.
struct SwitchGroup {
    QWidget* box;
    UIButton* button;
    UILabel* text;
    UIImageView* image;
};

SwitchGroup makeSwitchGroup(QWidget* parent, const char* boxName, const char* buttonName, const char* textName,
                            const char* imageName, const std::string& caption) {
    auto* box = new QWidget(parent);
    box->setObjectName(boxName);
    auto* image = new UIImageView(box);
    image->setObjectName(imageName);
    image->setContentMode(UIViewContentMode::ScaleAspectFit);
    auto* text = new UILabel(box);
    text->setObjectName(textName);
    text->setTextAlignment(NSTextAlignment::Center);
    text->setFontSize(12);
    text->setText(caption);
    text->setTextColor(UIColor::systemGrayColor());
    auto* button = new UIButton(box);
    button->setObjectName(buttonName);
    return {box, button, text, image};
}

void placeGroup(QWidget* box, double x, double y, double w, double imageShift = 0) {
    if (!box) return;
    setFrame(box, x, y, w, kGroupHeight);
    auto kids = box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* k : kids) {
        if (qobject_cast<UIImageView*>(k)) setFrame(k, (w - 40) / 2 + imageShift, 2, 40, 40);
        else if (qobject_cast<UILabel*>(k)) setFrame(k, 0, 45, w, 18);
        else if (qobject_cast<UIButton*>(k)) setFrame(k, 0, 0, w, kGroupHeight);
    }
}

// The leading integer of a text (0 when it has none), clamped to a sane range.
long long leadingInteger(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > 1000000000LL) break;
    }
    return neg ? -v : v;
}

// A fault the replaced report raised stays raised in the one shown instead (the records
// would otherwise never hear of it).
void keepRaisedFaults(const tev::Value& older, tev::Value& newer) {
    if (!older.is_object() || !older.contains("faults") || !older["faults"].is_array()) return;
    auto isSet = [](const tev::Value& v) { return (v.is_boolean() && v.get<bool>()) || (v.is_number() && v.get<double>() != 0); };
    if (!newer.contains("faults") || !newer["faults"].is_array()) newer["faults"] = tev::Value::array();
    tev::Value& faults = newer["faults"];
    for (const auto& entry : older["faults"]) {
        if (!entry.is_object()) continue;
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            if (!isSet(it.value())) continue;
            bool named = false;
            for (auto& now : faults) {
                if (!now.is_object() || !now.contains(it.key())) continue;
                if (!isSet(now[it.key()])) now[it.key()] = it.value();
                named = true;
            }
            if (!named) faults.push_back(tev::Value{{it.key(), it.value()}});
        }
    }
}

}  // namespace

// ---- creation and lookup ----

std::shared_ptr<IoTMainController> IoTMainController::initWithDevice(const TevWifiDeviceRef& device, int type) {
    if (!device) {
        IoTLog("warning: device can't be null.");
        return nullptr;
    }
    auto c = std::make_shared<IoTMainController>();
    c->deviceType_ = type;
    c->setDevice(device);
    return c;
}

std::shared_ptr<IoTMainController> IoTMainController::currentController() {
    auto nav = rootNav();
    if (!nav) return nullptr;
    const auto& stack = nav->viewControllers();
    for (size_t i = stack.size(); i-- > 1;)
        if (auto c = std::dynamic_pointer_cast<IoTMainController>(stack[i])) return c;
    return nullptr;
}

void IoTMainController::registerScreens() {
    IoTScreens::makers().mainController = [](const TevWifiDeviceRef& device, int type) -> IoTScreens::Screen {
        return initWithDevice(device, type);
    };
    IoTScreens::makers().advancedFeatures = []() -> IoTScreens::Screen { return std::make_shared<IoTAdvancedFeatures>(); };
}

// ---- data points ----

void IoTMainController::writeDataPoint(int dp, const std::optional<tev::Value>& value) {
    auto form = IoTDataPointWriteForm(dp, value);
    if (!form) return;
    IoTWifiSDKPort::shared().write(device_, *form);
    if (value) {
        if (writesAwaitingAnswer_.size() >= 32) writesAwaitingAnswer_.pop_front();
        writesAwaitingAnswer_.push_back({dp, prepareForUpdateFloat(value, std::nan(""))});
    }
    // The advanced page writes these two: like a control of this screen, the value written is
    // what both screens show until a report carries the purifier's own.
    if (dp == IoTDataPointAirSensitivity) {
        iAir_Sensitivity = IoTPrepareForUpdateInteger(value, iAir_Sensitivity);
        setAirSensitivity(iAir_Sensitivity);
    } else if (dp == IoTDataPointFilterLife) {
        iFilter_Life = IoTPrepareForUpdateInteger(value, iFilter_Life);
        setFilterLife(iFilter_Life);
    }
}

std::optional<tev::Value> IoTMainController::readDataPoint(std::int64_t code, const tev::Value& data) const {
    return IoTDataPointRead(code, data);
}

void IoTMainController::setOnTiming(std::int64_t v) {
    iOnTiming = v;
    notify(Property::OnTiming, v);
}
void IoTMainController::setAirSensitivity(std::int64_t v) {
    airSensitivity_ = v;
    notify(Property::AirSensitivity, v);
}
void IoTMainController::setFilterLife(std::int64_t v) {
    filterLife_ = v;
    notify(Property::FilterLife, v);
}

int IoTMainController::addObserver(Observer o) {
    observers_[nextObserver_] = std::move(o);
    return nextObserver_++;
}
void IoTMainController::removeObserver(int token) { observers_.erase(token); }

void IoTMainController::notify(Property p, std::int64_t v) {
    auto copy = observers_;  // an observer may remove itself
    for (auto& [token, o] : copy)
        if (o) o(p, v);
}

// ---- device ----

void IoTMainController::setDevice(const TevWifiDeviceRef& device) {
    if (device_) device_->setDelegate({});
    if (device != device_) {
        // The report waiting for its frame is the old purifier's: never shown as the new one's.
        if (reportTimer_) {
            reportTimer_->invalidate();
            reportTimer_.reset();
        }
        heldReport_.reset();
        reportAppliedAt_.reset();
    }
    device_ = device;
    initDevice();
}

void IoTMainController::initDevice() {
    hasReport_ = false;
    coveredWithReport_ = false;
    failureShown_ = false;
    showNoData(false);
    IoTRecord::sharedInstance().clearAllRecord();
    onUpdateAlarm();
    bSwitch = false;
    iWindVelocity = -1;
    setOnTiming(0);
    iOffTiming = 0;
    iOnTiming = 0;
    if (isViewLoaded()) {
        selectSwitchPlasma(bSwitch_Plasma, false);
        selectChildSecurityLock(bChild_Security_Lock, false);
        selectLEDAirQuality(bLED_Air_Quality, false);
        selectShaJun(bSwitchWeek_Repeat, false);
        selectWindVelocity(-1, false);
        followPower();
        updateShutdownText();
    }
    if (device_) device_->setDelegate(weakAs<TevWifiDeviceDelegate>());
}

// ---- layout ----

void IoTMainController::loadView() {
    const QSize screen = UIScreen::bounds();
    const int w = screen.width();
    loadLayoutConstants();
    // A touch that reaches the background (no control took it) slides the panel back.
    auto* root = new IoTTouchArea([this] { touchesBegan(); });
    root->resize(w, screen.height() - 64);
    globalView = new QWidget(root);
    globalView->setObjectName("globalView");
    setBackgroundColor(globalView, QColor(34, 40, 49));

    auto* caption = new UILabel(globalView);
    caption->setObjectName("indoorCaption");
    caption->setText(std::string("室内空气质量"));
    caption->setTextColor(UIColor::whiteColor());
    caption->setTextAlignment(NSTextAlignment::Center);
    caption->setFontSize(13);
    setFrame(caption, 0, 12, w, 20);
    // The dial's face and level bands are one drawing; the needle turns on its rim, clear
    // of the count and level word inside radius 59.
    auto* dial = new UIImageView(IoTProcessModel::imageWithFileName("quality_dial"), globalView);
    dial->setObjectName("dial");
    setFrame(dial, w / 2.0 - 80, 40, 160, 160);
    pointerImageView = new UIImageView(dial);
    pointerImageView->setObjectName("pointerImageView");
    pointerImageView->setContentMode(UIViewContentMode::Center);
    setFrame(pointerImageView, 0, 0, 160, 160);
    qualityValueLabel = new UILabel(dial);
    qualityValueLabel->setObjectName("qualityValueLabel");
    qualityValueLabel->setTextAlignment(NSTextAlignment::Center);
    qualityValueLabel->setTextColor(UIColor::whiteColor());
    qualityValueLabel->setFontSize(34, true);
    qualityValueLabel->setText(std::string("--"));
    setFrame(qualityValueLabel, 36, 50, 88, 40);
    qualitylabel = new UILabel(dial);
    qualitylabel->setObjectName("qualitylabel");
    qualitylabel->setTextAlignment(NSTextAlignment::Center);
    qualitylabel->setFontSize(16, true);
    setFrame(qualitylabel, 50, 94, 60, 22);
    Slider = new UISlider(globalView);
    Slider->setObjectName("Slider");
    Slider->setMinimumValue(0);
    Slider->setMaximumValue(3);
    setFrame(Slider, w / 2.0 - 90, 206, 180, 20);
    imageSwitchPlasma = nullptr;
    noDataLabel = new UILabel(globalView);
    noDataLabel->setObjectName("noDataLabel");
    noDataLabel->setText(std::string(kNoDataText));
    noDataLabel->setTextColor(UIColor::whiteColor());
    noDataLabel->setTextAlignment(NSTextAlignment::Center);
    noDataLabel->setFontSize(15, true);
    setBackgroundColor(noDataLabel, QColor(34, 40, 49));
    setFrame(noDataLabel, 0, 202, w, 32);
    noDataLabel->hide();

    airLightBGView = new QWidget(globalView);
    airLightBGView->setObjectName("airLightBGView");
    auto* outdoor = new UILabel(airLightBGView);
    outdoor->setObjectName("outdoorCaption");
    outdoor->setText(std::string("室外PM2.5"));
    outdoor->setTextColor(UIColor::lightGrayColor());
    outdoor->setFontSize(13);
    setFrame(outdoor, 0, 0, 80, 24);
    pm10Label = new UILabel(airLightBGView);
    pm10Label->setObjectName("pm10Label");
    pm10Label->setTextColor(UIColor::whiteColor());
    pm10Label->setFontSize(16, true);
    pm10Label->setText(std::string("--"));
    setFrame(pm10Label, 84, 0, 60, 24);
    airQualityLabel = new UILabel(airLightBGView);
    airQualityLabel->setObjectName("airQualityLabel");
    airQualityLabel->setTextColor(UIColor::whiteColor());
    airQualityLabel->setFontSize(14);
    airQualityLabel->setText(std::string("--"));
    setFrame(airQualityLabel, 148, 0, 80, 24);

    UIButton** winds[] = {&btnStrong, &btnStandard, &btnSleep, &btnAuto};
    const char* windNames[] = {"btnStrong", "btnStandard", "btnSleep", "btnAuto"};
    for (int i = 0; i < 4; ++i) {
        auto* b = new UIButton(globalView);
        b->setObjectName(windNames[i]);
        b->setTitle(kWindTitles[i]);
        b->setTitleColor(UIColor::lightGrayColor());
        b->setTitleColor(UIColor::whiteColor(), UIControlStateSelected);
        b->setTitleFontSize(15);
        b->setCornerRadius(6);
        *winds[i] = b;
    }
    btnStrong->addTarget([this] { onStrong(); });
    btnStandard->addTarget([this] { onStandard(); });
    btnSleep->addTarget([this] { onSleep(); });
    btnAuto->addTarget([this] { onAuto(); });

    auto plasma = makeSwitchGroup(globalView, "dengLiZiBottomView", "btnSwitchPlasma", "textSwitchPlasma",
                                  "imageSwitchPlasma", "等离子");
    dengLiZiBottomView = plasma.box;
    btnSwitchPlasma = plasma.button;
    textSwitchPlasma = plasma.text;
    imageSwitchPlasma = plasma.image;
    btnSwitchPlasma->addTarget([this] { tapSwitchPlasma(); });
    auto germ = makeSwitchGroup(globalView, "shajunBottomView", "btnShaJunButton", "textShaJun", "shaJuDisImageView",
                                "杀菌");
    shajunBottomView = germ.box;
    btnShaJunButton = germ.button;
    textShaJun = germ.text;
    shaJuDisImageView = germ.image;
    btnShaJunButton->addTarget([this] { tapShaJun(); });
    auto lock = makeSwitchGroup(globalView, "tongsuoView", "btnChildSecurityLock", "textChildSecurityLock",
                                "imageChildSecurityLock", "童锁");
    btnChildSecurityLock = lock.button;
    textChildSecurityLock = lock.text;
    imageChildSecurityLock = lock.image;
    btnChildSecurityLock->addTarget([this] { tapChildSecurityLock(); });
    auto light = makeSwitchGroup(globalView, "xianshiView", "btnLEDAirQuality", "textLEDAirQuality",
                                 "imageLEDAirQuality", "空气灯");
    btnLEDAirQuality = light.button;
    textLEDAirQuality = light.text;
    imageLEDAirQuality = light.image;
    btnLEDAirQuality->addTarget([this] { tapLEDAirQuality(); });
    auto timer = makeSwitchGroup(globalView, "shutdownView", "btnShutdown", "textShutdown", "imageShutdown", "定时关机");
    btnShutdown = timer.button;
    textShutdown = timer.text;
    timer.image->setImage(IoTProcessModel::imageWithFileName("icon_start"));
    btnShutdown->addTarget([this] { onTimeShut(); });

    auto* slide = new UIButton(globalView);
    slide->setObjectName("btnSlide");
    slide->setTitle("︽");
    slide->setTitleColor(UIColor::lightGrayColor());
    slide->addTarget([this] { sender(); });
    setView(root);
}

// The layout's stored constants. The model keys are written by upDataShajuBGView, the
// compact keys by the 480-point appearance; the values here are the layout's own for a
// taller screen. What each one places:
//   zhiliang             top of the indoor caption; the dial hangs 28 points below it
//   shajunDisImageViewY  top of the level stripe under the dial; fulizi its width
//   lineConstraint       top of the outdoor line (airLightBGView); light its width,
//                        PM25TopConstraint the top of its texts inside it
//   strong, nonamal      centre x of those wind buttons from the dial's left edge;
//   sleep, theAuto       centre x of those from the screen's left edge
//   headerHeight         bottom of the header: the switch row starts there, moved by lock
//   xianshiLeadingSpace  left edge of the plasma slot (off screen when it has no place);
//   dengliziWidth        its width; dwngliziCenterXLayout the shift of its image
//   denglizix            left edge of the germicide slot from the plasma's; shajunBGView its width
//   tongsuoView          left edge of the child lock slot, shifted by tongsuoCenterX + 40
//   zhiliangtongsuoSapce the light's distance from the lock, zhiliangPM2Space the timer's
//                        from the light, each counted from the 50-point pitch of five slots
void IoTMainController::loadLayoutConstants() {
    const double w = UIScreen::bounds().width();
    for (auto [k, v] : std::initializer_list<std::pair<const char*, double>>{
             {"zhiliang", 12}, {"shajunDisImageViewY", 206}, {"fulizi", 180}, {"lineConstraint", 240},
             {"light", w - 80}, {"PM25TopConstraint", 0}, {"strong", -31}, {"nonamal", 43}, {"sleep", 197},
             {"theAuto", 271}, {"headerHeight", 360}, {"lock", 0}})
        constraints.emplace(k, v);
}

double IoTMainController::constant(const char* key) const {
    auto it = constraints.find(key);
    return it == constraints.end() ? 0 : it->second;
}

void IoTMainController::layoutControls() {
    if (!isViewLoaded()) return;
    const QSize screen = UIScreen::bounds();
    const double w = screen.width();
    const bool compact = screen.height() == 480;
    auto k = [this](const char* key) { return constant(key); };
    setFrame(globalView, 0, globalView->y(), w, view()->height() + 65);

    // Header: caption, dial, level stripe, outdoor line.
    const double dialLeft = w / 2 - 80, dialTop = k("zhiliang") + 28;
    if (auto* caption = view()->findChild<QWidget*>("indoorCaption")) setFrame(caption, 0, k("zhiliang"), w, 20);
    if (auto* dial = view()->findChild<QWidget*>("dial")) setFrame(dial, dialLeft, dialTop, 160, 160);
    setFrame(Slider, (w - k("fulizi")) / 2, k("shajunDisImageViewY"), k("fulizi"), 20);
    // Over the level stripe, which has nothing to show without a report.
    setFrame(noDataLabel, 0, k("shajunDisImageViewY") - 6, w, 32);
    const double lineWidth = k("light");
    setFrame(airLightBGView, 50 + (screen.height() == 568 ? 30 : 0), k("lineConstraint"), lineWidth, 24);
    if (auto* outdoor = airLightBGView->findChild<QWidget*>("outdoorCaption"))
        setFrame(outdoor, 0, k("PM25TopConstraint"), 80, 24);
    const double valueWidth = std::max(0.0, (lineWidth - 80) * 0.4);
    setFrame(pm10Label, 80, k("PM25TopConstraint"), valueWidth, 24);
    setFrame(airQualityLabel, 80 + valueWidth, k("PM25TopConstraint"), std::max(0.0, lineWidth - 80 - valueWidth), 24);

    // Wind buttons: in a row under the outdoor line, or on a compact screen beside the dial
    // (strong and standard on its left, sleep and auto on its right, one above the other).
    const double bw = 64, bh = 40, windRow = k("lineConstraint") + 50;
    struct Wind {
        UIButton* button;
        double centreX, top;
    } winds[] = {
        {btnStrong, dialLeft + k("strong"), compact ? dialTop + 24 : windRow},
        {btnStandard, dialLeft + k("nonamal"), compact ? dialTop + 96 : windRow},
        {btnSleep, k("sleep"), compact ? dialTop + 24 : windRow},
        {btnAuto, k("theAuto"), compact ? dialTop + 96 : windRow},
    };
    for (const auto& wb : winds) setFrame(wb.button, wb.centreX - bw / 2, wb.top, bw, bh);

    // The switch row, placed by the model's constants (see upDataShajuBGView).
    const double rowY = k("headerHeight") + k("lock"), gw = w / 5;
    placeGroup(dengLiZiBottomView, k("xianshiLeadingSpace"), rowY, k("dengliziWidth"), k("dwngliziCenterXLayout"));
    placeGroup(shajunBottomView, k("xianshiLeadingSpace") + k("denglizix"), rowY, k("shajunBGView"));
    const double lockX = k("tongsuoView") + k("tongsuoCenterX") + 40;
    const double lightX = lockX + gw + k("zhiliangtongsuoSapce") - 50;
    const double timerX = lightX + gw + k("zhiliangPM2Space") - 50;
    placeGroup(view()->findChild<QWidget*>("tongsuoView"), lockX, rowY, gw);
    placeGroup(view()->findChild<QWidget*>("xianshiView"), lightX, rowY, gw);
    placeGroup(view()->findChild<QWidget*>("shutdownView"), timerX, rowY, gw);
    if (auto* slide = view()->findChild<QWidget*>("btnSlide")) setFrame(slide, w / 2 - 30, rowY + kGroupHeight + 4, 60, 24);
}

void IoTMainController::upDataShajuBGView() {
    const double w = UIScreen::bounds().width();
    const bool is1105 = deviceType_ == IoTPurifierModelVX1105;
    constraints["dwngliziCenterXLayout"] = is1105 ? 0 : -100;
    constraints["shajunBGView"] = is1105 ? w / 5 : 0;
    constraints["tongsuoView"] = is1105 ? 2 * w / 5 : 0;
    constraints["zhiliangtongsuoSapce"] = is1105 ? 50 : 79;
    constraints["zhiliangPM2Space"] = is1105 ? 50 : 100;
    constraints["tongsuoCenterX"] = is1105 ? -40 : 0;
    constraints["dengliziWidth"] = is1105 ? w / 5 : 0;
    constraints["denglizix"] = is1105 ? w / 5 : 0;
    constraints["xianshiLeadingSpace"] = is1105 ? 0 : -w;
    if (!isViewLoaded()) return;
    shaJuDisImageView->setVisible(is1105);
    imageSwitchPlasma->setVisible(true);
    dengLiZiBottomView->setVisible(is1105);
    shajunBottomView->setVisible(is1105);
    layoutControls();
}

void IoTMainController::viewDidLoad() {
    setBackgroundColor(view(), UIColor::darkGrayColor());
    airQualityCount_ = 0;
    hangle = 0;
    hcount = 0;
    hroateDirection = 1;
    pointerImageView->setImage(IoTProcessModel::imageWithFileName("quality_pointer"));
    pointerImageView->setRotation(0);
    upDataShajuBGView();
    std::weak_ptr<IoTMainController> weak = sharedAs<IoTMainController>();
    navigationItem().setLeftBarButtonItem(UIBarButtonItem::withImage(IoTProcessModel::imageWithFileName("icon_menu"), [] {
        if (auto nav = rootNav()) nav->toggleLeftMenu();
    }));
    navigationItem().setRightBarButtonItem(
        UIBarButtonItem::withImage(IoTProcessModel::imageWithFileName("icon_start"), [weak] {
            if (auto self = weak.lock()) self->onPower();
        }));
    Slider->setThumbImage(IoTProcessModel::imageWithFileName("stripe_poin"));
    Slider->setMinimumTrackImage(IoTProcessModel::imageWithFileName("stripe_min"));
    Slider->setMaximumTrackImage(IoTProcessModel::imageWithFileName("stripe_min"));
    setUserInteractionEnabled(Slider, false);
    setAirSensitivity(0);
    selectSwitchPlasma(bSwitch_Plasma, false);
    selectChildSecurityLock(bChild_Security_Lock, false);
    selectLEDAirQuality(bLED_Air_Quality, false);
    selectShaJun(bSwitchWeek_Repeat, false);
    selectWindVelocity(iWindVelocity, false);
    updateShutdownText();
    followPower();
    locationStart();
}

void IoTMainController::viewWillAppear(bool) {
    // The compact table moves the header and the rows; the model's constants stay as they were.
    if (UIScreen::bounds().height() == 480) {
        for (auto [k, v] : std::initializer_list<std::pair<const char*, double>>{
                 {"lineConstraint", 245}, {"zhiliang", 0}, {"PM25TopConstraint", 0}, {"headerHeight", 320},
                 {"fulizi", 175}, {"shajunDisImageViewY", 205}, {"lock", -5}, {"light", 175}, {"sleep", 285},
                 {"nonamal", -45}, {"strong", -45}, {"theAuto", 285}})
            constraints.insert_or_assign(k, v);
        layoutControls();
    }
    // Back from a page pushed over it (the advanced page, device management, help) for the
    // same device: what its last report showed stays until the status query's answer, rather
    // than a blank screen (no mode, "定时关机") for the moment the answer takes.
    if (coveredWithReport_ && hasReport_ && device_) {
        coveredWithReport_ = false;
        device_->setDelegate(weakAs<TevWifiDeviceDelegate>());
        followPower();
        return;
    }
    initDevice();
}

void IoTMainController::viewDidAppear(bool) {
    auto model = IoTProcessModel::sharedModel();
    if (device_ && device_->isBind(model->currentUid()) && device_->isConnected()) {
        if (auto nav = rootNav())
            if (auto menu = std::dynamic_pointer_cast<IoTMainMenu>(nav->leftMenu()); menu && menu->tableView)
                menu->tableView->reloadData();
        if (device_->isOnline()) {
            showProgress("正在更新数据...");
            writeDataPoint(IoTDataPointStatusQuery, std::nullopt);
        }
        followPower();
        return;
    }
    onDisconnected();
}

void IoTMainController::viewWillDisappear(bool) {
    auto nav = rootNav();
    bool inStack = false;
    if (nav)
        for (const auto& vc : nav->viewControllers())
            if (vc.get() == this) inStack = true;
    if (!inStack && device_) device_->setDelegate({});
    coveredWithReport_ = inStack && hasReport_;
    if (timingSelection_) timingSelection_->hide(true);
    if (shutdownStatusCtrl_) shutdownStatusCtrl_->hide(true);
}

bool IoTMainController::isTopOfStack() {
    auto nav = rootNav();
    return nav && nav->topViewController().get() == this;
}

void IoTMainController::showProgress(const std::string& text) {
    auto model = IoTProcessModel::sharedModel();
    model->showHUD(text);
    if (auto* hud = model->hud()) hud->hide(true, kProgressWait);
}

void IoTMainController::hideProgress() { IoTProcessModel::sharedModel()->hideHUD(); }

void IoTMainController::showNoData(bool shown) {
    if (!noDataLabel) return;
    noDataLabel->setVisible(shown);
    if (shown) noDataLabel->raise();
}

// The view takes touches only while the purifier is on; its controls show it, so none looks
// usable while a tap on it would do nothing (before the first report, after a failed status
// request, while off).
void IoTMainController::followPower() {
    if (!isViewLoaded()) return;
    setUserInteractionEnabled(view(), bSwitch);
    QWidget* controls[] = {btnStrong,          btnStandard,           btnSleep,          btnAuto,
                           btnSwitchPlasma,    imageSwitchPlasma,     textSwitchPlasma,  btnChildSecurityLock,
                           imageChildSecurityLock, textChildSecurityLock, btnLEDAirQuality, imageLEDAirQuality,
                           textLEDAirQuality,  btnShaJunButton,       shaJuDisImageView, textShaJun,
                           btnShutdown,        textShutdown};
    for (QWidget* w : controls) {
        if (!w) continue;
        if (bSwitch) {
            w->setGraphicsEffect(nullptr);
        } else if (!w->graphicsEffect()) {
            auto* dim = new QGraphicsOpacityEffect(w);
            dim->setOpacity(0.35);
            w->setGraphicsEffect(dim);
        }
    }
}

// ---- reports ----

void IoTMainController::legacyDidReceiveData(const TevWifiDeviceRef& device, const tev::Value& report, int result) {
    if (!device || !device_ || device->did() != device_->did()) return;
    hideProgress();
    // A request that failed (no answer in time, a refusal) tells nothing about the purifier:
    // the controls keep what they showed. A screen that has shown nothing of it yet says so,
    // once, rather than leave dimmed controls unexplained.
    if (result != 0) {
        if (!writesAwaitingAnswer_.empty()) writesAwaitingAnswer_.pop_front();  // a write's failure, perhaps
        // The power-off cover offers 开机 only while a write can reach the purifier: a failed
        // request takes it away, and the screen (with its menu) is reachable again.
        const bool covered = shutdownStatusCtrl_ && shutdownStatusCtrl_->isViewShow();
        if (covered) shutdownStatusCtrl_->hide(true);
        if (!hasReport_) showNoData(true);
        if ((covered || (!hasReport_ && !failureShown_)) && isTopOfStack()) {
            failureShown_ = true;
            IoTAlertView::initWithMessage("连接失败", {}, std::string("确定"))->show(true);
        }
        return;
    }
    const bool isState = report.is_object() && report.contains("data") && report["data"].is_object() &&
                         report["data"].contains("entity0") && report["data"]["entity0"].is_object();
    // An answer without the purifier's state (its product's layout not known yet, say) before
    // any report: the screen says it has none, rather than leave dimmed controls unexplained.
    if (!isState && !hasReport_) showNoData(true);
    if (!isState) {
        // A write's answer (it carries no state): what comes after it, the purifier sent after
        // it applied the write. Answers come in the order of the writes. Transparent data is
        // the purifier's own protocol, sent whenever it likes: no answer.
        const bool transparent = report.is_object() && report.contains("binary");
        if (!transparent && !writesAwaitingAnswer_.empty()) writesAwaitingAnswer_.pop_front();
        // Whatever else comes is applied in its order after the report waiting before it.
        applyHeldReport();
        applyReport(report);
        return;
    }
    // A purifier reporting as fast as it can would have the screen drawn for every report,
    // and the main thread do little else: the newest report within a frame is the one shown.
    const auto now = tev::clock::monoNow();
    if (!reportTimer_ && (!reportAppliedAt_ || now - *reportAppliedAt_ >= kReportFrame)) {
        reportAppliedAt_ = now;
        applyReport(report);
        return;
    }
    tev::Value newer = report;
    if (heldReport_) keepRaisedFaults(*heldReport_, newer);
    heldReport_ = std::move(newer);
    if (reportTimer_) return;
    std::weak_ptr<IoTMainController> weak = sharedAs<IoTMainController>();
    reportTimer_ = performAfter(kReportFrame - (now - *reportAppliedAt_), [weak] {
        if (auto self = weak.lock()) {
            self->reportTimer_.reset();
            self->applyHeldReport();
        }
    });
}

void IoTMainController::applyHeldReport() {
    if (reportTimer_) {
        reportTimer_->invalidate();
        reportTimer_.reset();
    }
    if (!heldReport_) return;
    const tev::Value report = std::move(*heldReport_);
    heldReport_.reset();
    reportAppliedAt_ = tev::clock::monoNow();
    applyReport(report);
}

void IoTMainController::applyReport(const tev::Value& report) {
    const tev::Value data = report.is_object() && report.contains("data") ? report["data"] : tev::Value();
    const bool hasData = report.is_object() && report.contains("data") && !report["data"].is_null();
    if (deviceType_ == IoTPurifierModelUnknown) detectModel(data);
    // The answer to a write carries no attributes: it tells nothing of the purifier's state,
    // so what the screens show (values, power, fault badge) stays.
    if (hasData && data.is_object() && !(data.contains("entity0") && data["entity0"].is_object())) return;
    if (hasData) {
        hasReport_ = true;
        showNoData(false);
        readReport(data);
        if (isViewLoaded()) {
            selectSwitchPlasma(bSwitch_Plasma, false);
            selectChildSecurityLock(bChild_Security_Lock, false);
            selectLEDAirQuality(bLED_Air_Quality, false);
            selectWindVelocity(iWindVelocity, false);
            selectShaJun(bSwitchWeek_Repeat, false);
        }
        applyAirQualityCount(IoTAirQualityCount(data));
        followPower();
        updateShutdownText();
        if (bSwitch) {
            if (shutdownStatusCtrl_) shutdownStatusCtrl_->hide(true);
        } else {
            onPower();
            return;
        }
    }
    if (!isTopOfStack()) return;
    rebuildFaultRecords(report);
}

void IoTMainController::detectModel(const tev::Value& data) {
    const std::string timingOff = IoTTimingOffText(data);
    int model = 0;
    if (timingOff == "0") model = IoTPurifierModelVX1108;
    else if (timingOff == "1") model = IoTPurifierModelVX1105;
    if (model == 0) {
        deviceType_ = IoTPurifierModelVX1105;
        return;
    }
    deviceType_ = model;
    if (titleLabel) titleLabel->setText(std::string(model == IoTPurifierModelVX1108 ? "Oribel空净VX-1108" : "Oribel空净VX-1105"));
    upDataShajuBGView();
    const std::string mac = device_ ? device_->macAddress() : std::string();
    if (!timingOff.empty() && !mac.empty()) {
        auto& defaults = tev::store::NSUserDefaults::standardUserDefaults();
        defaults.setString(mac, timingOff);
        defaults.synchronize();
    }
}

void IoTMainController::readReport(const tev::Value& data) {
    auto f = [&](std::int64_t code, double current) {
        const double reported = prepareForUpdateFloat(readDataPoint(code, data), current);
        for (auto w = writesAwaitingAnswer_.rbegin(); w != writesAwaitingAnswer_.rend(); ++w)
            if (w->code == code) return reported == w->value ? reported : current;
        return reported;
    };
    bSwitch = f(IoTDataPointSwitch, bSwitch ? 1.0 : 0.0) != 0;
    bSwitch_Plasma = f(IoTDataPointSwitchPlasma, bSwitch_Plasma ? 1.0 : 0.0) != 0;
    bLED_Air_Quality = f(IoTDataPointLEDAirQuality, bLED_Air_Quality ? 1.0 : 0.0) != 0;
    bSwitchWeek_Repeat = static_cast<std::int64_t>(f(IoTDataPointWeekRepeat, bSwitchWeek_Repeat ? 1.0 : 0.0)) != 0;
    auto whole = [](double d) -> std::int64_t {
        if (std::isnan(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
        return static_cast<std::int64_t>(d);
    };
    iOnTiming = whole(f(IoTDataPointCountDownOnMin, static_cast<double>(iOnTiming)));
    iOffTiming = whole(f(IoTDataPointCountDownOffMin, static_cast<double>(iOffTiming)));
    iWindVelocity = whole(f(IoTDataPointWindVelocity, static_cast<double>(iWindVelocity)));
    bChild_Security_Lock = f(IoTDataPointChildSecurityLock, bChild_Security_Lock ? 1.0 : 0.0) != 0;
    iAir_Quality = whole(f(IoTDataPointAirQuality, static_cast<double>(iAir_Quality)));
    iAir_Sensitivity = whole(f(IoTDataPointAirSensitivity, static_cast<double>(iAir_Sensitivity)));
    setAirSensitivity(iAir_Sensitivity);
    iFilter_Life = whole(f(IoTDataPointFilterLife, static_cast<double>(iFilter_Life)));
    setFilterLife(iFilter_Life);
}

void IoTMainController::rebuildFaultRecords(const tev::Value& report) {
    faults = report.is_object() && report.contains("faults") && report["faults"].is_array() ? report["faults"]
                                                                                             : tev::Value::array();
    auto& records = IoTRecord::sharedInstance();
    records.clearAllRecord();
    if (!faults.empty()) {
        const auto now = tev::clock::wallNow();
        for (const auto& entry : faults) {
            if (!entry.is_object()) continue;
            for (auto it = entry.begin(); it != entry.end(); ++it) {
                const auto& v = it.value();
                const bool set = (v.is_boolean() && v.get<bool>()) || (v.is_number() && v.get<double>() != 0);
                if (set) records.addRecord(now, it.key());
            }
        }
    }
    // A new title view is a whole widget tree for Qt to lay out and draw: a report that
    // changes neither the title nor the badge leaves the one shown.
    if (titleView && alarmModelShown_ == deviceType_ &&
        alarmCountShown_ == std::min<std::int64_t>(records.recordedCount(), 65535))
        return;
    onUpdateAlarm();
}

// ---- controls ----

void IoTMainController::selectWindVelocity(std::int64_t level, bool sendToDevice) {
    if (!btnStrong) return;
    if (level < -1 || level > 3) return;
    iWindVelocity = level;
    UIButton* buttons[] = {btnStrong, btnStandard, btnSleep, btnAuto};
    for (int i = 0; i < 4; ++i) {
        buttons[i]->setSelected(i == level);
        buttons[i]->setBackgroundColor(i == level ? UIColor::systemBlueColor() : QColor(52, 61, 74));
    }
    if (sendToDevice && level != -1) writeDataPoint(IoTDataPointWindVelocity, tev::Value(level));
}

void IoTMainController::tapWind(std::int64_t level) {
    // Also the level shown: what the screen shows may be older than the purifier's state (a
    // report still on its way), and the tap is the user's word for the level.
    selectWindVelocity(level, true);
}

void IoTMainController::selectSwitch(bool& field, bool on, bool send, int code, bool integer, UIButton* button,
                                     UILabel* text, UIImageView* image, const char* imageOn, const char* imageOff) {
    field = on;
    if (send) writeDataPoint(code, integer ? tev::Value(on ? 1 : 0) : tev::Value(on));
    if (!button) return;
    button->setSelected(on);
    text->setTextColor(on ? UIColor::systemBlueColor() : UIColor::systemGrayColor());
    image->setImage(UIImage::imageNamed(on ? imageOn : imageOff));
}

void IoTMainController::selectSwitchPlasma(bool on, bool send) {
    selectSwitch(bSwitch_Plasma, on, send, IoTDataPointSwitchPlasma, false, btnSwitchPlasma, textSwitchPlasma,
                 imageSwitchPlasma, "上等离子亮.png", "上等离子暗.png");
}
void IoTMainController::selectChildSecurityLock(bool on, bool send) {
    selectSwitch(bChild_Security_Lock, on, send, IoTDataPointChildSecurityLock, false, btnChildSecurityLock,
                 textChildSecurityLock, imageChildSecurityLock, "上锁亮.png", "上锁暗.png");
}
void IoTMainController::selectLEDAirQuality(bool on, bool send) {
    selectSwitch(bLED_Air_Quality, on, send, IoTDataPointLEDAirQuality, false, btnLEDAirQuality, textLEDAirQuality,
                 imageLEDAirQuality, "PM25亮.png", "PM25暗.png");
}
void IoTMainController::selectShaJun(bool on, bool send) {
    selectSwitch(bSwitchWeek_Repeat, on, send, IoTDataPointWeekRepeat, true, btnShaJunButton, textShaJun,
                 shaJuDisImageView, "上杀菌亮.png", "上杀菌暗.png");
}

void IoTMainController::onTimeShut() {
    if (timingSelection_) timingSelection_->hide(true);
    const bool is1105 = deviceType_ == IoTPurifierModelVX1105;
    const std::int64_t offRow = is1105 ? 9 : 24;
    timingSelection_ = IoTTimingSelection::initWithTitle("倒计时关机", weakAs<IoTTimingSelectionDelegate>(),
                                                         IoTTimingRowForMinutes(iOffTiming, offRow));
    timingSelection_->is1105 = is1105;
    timingSelection_->show(true);
}

void IoTMainController::IoTTimingSelectionDidConfirm(IoTTimingSelection&, std::int64_t row) {
    const std::int64_t offRow = deviceType_ == IoTPurifierModelVX1105 ? 9 : 24;
    if (row == offRow) {
        iOffTiming = 0;
        if (btnShutdown) btnShutdown->setSelected(false);
    } else {
        iOffTiming = (row + 1) * 60;
        if (btnShutdown) btnShutdown->setSelected(true);
    }
    writeDataPoint(IoTDataPointCountDownOffMin, tev::Value(iOffTiming));
    updateShutdownText();
}

void IoTMainController::updateShutdownText() {
    if (!btnShutdown) return;
    btnShutdown->setSelected(iOffTiming != 0);
    if (iOffTiming == 0) textShutdown->setText(std::string("定时关机"));
    else textShutdown->setText(IoTFormat("%lld 小时", static_cast<long long>(IoTTimingHoursForMinutes(iOffTiming))));
    textShutdown->setTextColor(iOffTiming != 0 ? UIColor::systemBlueColor() : UIColor::systemGrayColor());
}

bool IoTMainController::isSlidUp() const { return globalView && globalView->y() == static_cast<int>(kSlideOffset); }

void IoTMainController::onPower() {
    if (!device_ || !device_->isOnline() || isSlidUp()) return;
    // Power counts as off until a report: with none, the purifier has not said it is off, and
    // a cover with 开机 would offer a write to a purifier that may not be reached. The screen
    // says what it lacks and asks again.
    if (!hasReport_) {
        showNoData(true);
        IoTAlertView::initWithMessage(kNoDataText, {}, std::string("确定"))->show(true);
        writeDataPoint(IoTDataPointStatusQuery, std::nullopt);
        return;
    }
    if (bSwitch) {
        auto alert = UIAlertView::create("提示", "是否确定关机？", weakAs<UIAlertViewDelegate>(), "确定", {"取消"});
        alert->setTag(kPowerOffAlertTag);
        alert->show();
        return;
    }
    if (!shutdownStatusCtrl_) {
        shutdownStatusCtrl_ = std::make_shared<IoTShutdownStatus>();
        shutdownStatusCtrl_->mainCtrl = sharedAs<IoTMainController>();
    }
    shutdownStatusCtrl_->show(true);
}

void IoTMainController::didDismissWithButtonIndex(UIAlertView& alert, int buttonIndex) {
    if (alert.tag() != kPowerOffAlertTag || buttonIndex != 0) return;
    showProgress("正在关机...");
    writeDataPoint(IoTDataPointSwitch, tev::Value(0));
    writeDataPoint(IoTDataPointCountDownOffMin, tev::Value(0));
    writeDataPoint(IoTDataPointStatusQuery, std::nullopt);
}

void IoTMainController::IoTAlertViewDidDismissButton(IoTAlertView&, bool withButton) {
    if (withButton) return;
    if (auto app = std::dynamic_pointer_cast<AppDelegate>(UIApplication::sharedApplication().delegate()))
        app->callServices();
}

void IoTMainController::sender() {
    if (!globalView) return;
    const int to = globalView->y() == 0 ? static_cast<int>(kSlideOffset) : 0;
    QPointer<QWidget> g = globalView;
    animate(animationDuration(std::chrono::milliseconds(300)), [g, to] {
        if (g) g->move(g->x(), to);
    });
}

void IoTMainController::touchesBegan() {
    if (!globalView || globalView->y() == 0) return;
    QPointer<QWidget> g = globalView;
    animate(animationDuration(std::chrono::milliseconds(300)), [g] {
        if (g) g->move(g->x(), 0);
    });
}

void IoTMainController::onDisconnected(bool told) {
    auto nav = rootNav();
    if (!nav) return;
    auto top = nav->topViewController();
    // The SDK's notice is news of a lost connection even while the status still reads
    // controlled (a closed broker connection is told before its status push).
    if (device_ && (told || !device_->isConnected()) && std::dynamic_pointer_cast<IoTMainController>(top)) {
        hideProgress();
        if (shutdownStatusCtrl_) shutdownStatusCtrl_->hide(true);
        IoTAlertView::initWithMessage("连接已断开", {}, std::string("确定"))->show(true);
    }
    auto keep = shared_from_this();
    const auto stack = nav->viewControllers();
    for (size_t i = stack.size(); i-- > 1;)
        if (std::dynamic_pointer_cast<IoTDeviceList>(stack[i])) nav->popToViewController(stack[i], true);
}

void IoTMainController::ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef& device, int) {
    if (!device || !device_ || device->did() != device_->did()) return;
    onDisconnected(true);
}

// ---- gauge and title ----

void IoTMainController::applyAirQualityCount(std::int32_t count) {
    if (count < 2) return;
    setAirQualityCount(count);
    beginStart();
}

void IoTMainController::setAirQualityCount(std::int32_t count) {
    airQualityCount_ = std::clamp(count, 2, 650);
    if (qualityValueLabel) qualityValueLabel->setText(IoTFormat("%d", airQualityCount_));
    selectAirQuality(airQualityCount_ > 200 ? 3 : airQualityCount_ > 100 ? 2 : airQualityCount_ > 50 ? 1 : 0);
}

void IoTMainController::selectAirQuality(int level) {
    if (!qualitylabel) return;
    static const char* texts[] = {"优", "良", "中", "差"};
    if (level < 0 || level > 3) {
        qualitylabel->setText(std::string(""));
        qualitylabel->setTextColor(QColor());
        return;
    }
    Slider->setValue(static_cast<float>(3 - level));
    qualitylabel->setText(std::string(texts[level]));
    qualitylabel->setTextColor(level <= 1 ? UIColor::greenColor() : level == 2 ? QColor(Qt::yellow) : UIColor::redColor());
}

void IoTMainController::deviceOnDefaultQuert() {
    selectAirQuality(1);
    if (qualityValueLabel) qualityValueLabel->setText(IoTFormat("%d", 65));
    airQualityCount_ = 65;
    beginStart();
}

void IoTMainController::beginStart() {
    if (airQualityCount_ <= 0) airQualityCount_ = 2;
    if (airQualityCount_ >= 650) airQualityCount_ = 650;
    hcount = static_cast<float>(static_cast<int>(static_cast<double>(airQualityCount_) / 650.0 * 295.0));
    if (hangle == hcount) return;
    hroateDirection = hangle > hcount ? -1 : 1;
    hstartAnimation();
}

void IoTMainController::hstartAnimation() {
    std::weak_ptr<IoTMainController> weak = sharedAs<IoTMainController>();
    animate(
        std::chrono::milliseconds(40),
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            if ((self->hroateDirection > 0 && self->hangle <= self->hcount) ||
                (self->hroateDirection < 0 && self->hangle >= self->hcount)) {
                if (self->pointerImageView) self->pointerImageView->setRotation(self->hangle * std::numbers::pi / 180.0);
                self->drawnAngles.push_back(self->hangle);
            }
        },
        [weak](bool) {
            auto self = weak.lock();
            if (!self) return;
            if ((self->hroateDirection > 0 && self->hangle >= self->hcount) ||
                (self->hroateDirection < 0 && self->hangle <= self->hcount)) {
                self->hangle = self->hcount;
                return;
            }
            self->hendAnimation();
        });
}

void IoTMainController::hendAnimation() {
    hangle += 5 * hroateDirection;
    hstartAnimation();
}

void IoTMainController::onUpdateAlarm() {
    if (!titleLabel) {
        titleLabel = new UILabel;
        titleLabel->setObjectName("titleLabel");
        setFrame(titleLabel, 0, 0, 200, 64);
        titleLabel->setTextColor(UIColor::whiteColor());
        titleLabel->setTextAlignment(NSTextAlignment::Center);
        titleLabel->setFontSize(13);
    }
    titleLabel->setText(std::string(deviceType_ == IoTPurifierModelVX1108 ? "Oribel空净VX-1108" : "Oribel空净VX-1105"));
    auto* button = new UIButton;
    button->setObjectName("titleButton");
    setFrame(button, 0, 0, 200, 64);
    std::weak_ptr<IoTMainController> weak = sharedAs<IoTMainController>();
    button->addTarget([weak] {
        if (auto self = weak.lock()) self->onAlarmList();
    });
    // The label moves into the new button; the old button goes with the old title view.
    titleLabel->setParent(button);
    titleLabel->show();
    setFrame(titleLabel, 0, 0, 200, 64);
    const std::int64_t n = std::min<std::int64_t>(IoTRecord::sharedInstance().recordedCount(), 65535);
    alarmModelShown_ = deviceType_;
    alarmCountShown_ = n;
    if (n >= 1) {
        auto* badge = new UIImageView(button);
        badge->setObjectName("faultBadge");
        badge->setImage(IoTProcessModel::imageWithFileName("fault_tips").stretchableImage(11, 0));
        // Just after the centred title, never over its last characters; a count too wide for
        // the room left moves the title to the left rather than out of the view.
        const double width = 8 * std::log10(static_cast<double>(n)) + 22;
        const double textEnd = (200 + QFontMetricsF(titleLabel->font()).horizontalAdvance(titleLabel->text())) / 2;
        const double x = std::max(145.0, std::ceil(textEnd) + 3);
        const double overflow = std::max(0.0, x + width - 200);
        setFrame(titleLabel, -overflow, 0, 200, 64);
        setFrame(badge, x - overflow, 23, width, 18);
        auto* count = new UILabel(badge);
        count->setObjectName("faultBadgeText");
        count->setGeometry(badge->rect());
        count->setTextColor(UIColor::colorWithRGB(0.1484375, 0.49609375, 0.90234375, 1));
        count->setTextAlignment(NSTextAlignment::Center);
        count->setFontSize(11);
        count->setText(std::to_string(n));
    }
    titleView = button;
    navigationItem().setTitleView(button);
}

// ---- outdoor air quality ----

void IoTMainController::locationStart() {
    if (!tev::location::locationServicesEnabled()) {
        UIAlertView::create("提示", "定位不成功,请在 设置->隐私->定位服务 中打开定位服务", nullptr, "知道了")->show();
        return;
    }
    locationManager = tev::location::LocationManager::create();
    locationManager->setDelegate(weakAs<tev::location::LocationManagerDelegate>());
    locationManager->setDesiredAccuracyBest();
    locationManager->setDistanceFilter(10);
    locationManager->requestAlwaysAuthorization();
    locationManager->startUpdatingLocation();
}

void IoTMainController::didUpdateLocations(tev::location::LocationManager& manager,
                                           const std::vector<tev::location::Coordinate>& locations) {
    if (!locations.empty()) {
        std::weak_ptr<IoTMainController> weak = sharedAs<IoTMainController>();
        tev::location::reverseGeocodeLocation(
            locations.back(), [weak](const std::vector<tev::location::Placemark>& places,
                                     const std::optional<std::string>& error) {
                auto self = weak.lock();
                if (!self) return;
                if (places.empty()) {
                    if (error) IoTLog("An error occurred = " + *error);
                    else IoTLog("No results were returned.");
                    return;
                }
                const auto& p = places.front();
                std::optional<std::string> city = p.locality ? p.locality : p.administrativeArea;
                if (!city) return;
                self->lookUpWeather(*city);
            });
    }
    manager.stopUpdatingLocation();
}

std::string IoTMainController::encodeToPercentEscapeString(const std::string& text) {
    // The URL's own delimiters are escaped too: the city is one query value.
    return IoTPercentEscape(text);
}

void IoTMainController::lookUpWeather(const std::string& city) {
    const auto& settings = IoTAppSettings::shared();
    if (settings.weatherURL.empty()) {
        IoTLog("获取天气数据失败");
        return;
    }
    // The address holds the access key: it is never logged.
    const std::string url = settings.weatherURL + "?location=" + encodeToPercentEscapeString(city) +
                            "&output=json&ak=" + settings.weatherKey;
    std::weak_ptr<IoTMainController> weak = sharedAs<IoTMainController>();
    tev::net::HTTPClient::GET(
        url, {},
        [weak](const tev::Value& answer) {
            if (auto self = weak.lock()) self->applyWeatherAnswer(answer);
        },
        [](const std::string&) { IoTLog("获取天气数据失败"); });
}

void IoTMainController::applyWeatherAnswer(const tev::Value& answer) {
    if (!answer.is_object()) return;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array() || results->empty() || !(*results)[0].is_object()) return;
    const tev::Value& first = (*results)[0];
    std::string text;
    if (auto it = first.find("pm25"); it != first.end()) {
        if (it->is_string()) text = it->get<std::string>();
        else if (it->is_number_integer()) text = std::to_string(it->get<long long>());
        else if (it->is_number()) text = IoTFormat("%g", it->get<double>());
    }
    // A text beyond any reading is cut, so a wild answer cannot stretch the label.
    if (text.size() > 16) text.resize(16);
    const long long v = leadingInteger(text);
    static const char* bands[] = {"优", "良好", "轻度污染", "重度污染", "严重污染", "-"};
    const int band = v <= 50 ? 0 : v <= 100 ? 1 : v <= 150 ? 2 : v <= 200 ? 3 : v <= 300 ? 4 : 5;
    if (pm10Label) pm10Label->setText(text);
    if (airQualityLabel) airQualityLabel->setText(std::string(bands[band]));
}
