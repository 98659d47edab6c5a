/*
 * Covers the key window with two choices, power-on now or after a countdown, and sends both
 * through the control screen, held weakly as mainCtrl. Showing and hiding run the appearance
 * callbacks by hand; those start and stop an observer that keeps the countdown button's text in
 * step with onTiming. The popup speaks in wheel rows and onTiming in minutes, so values are
 * converted both ways. Without mainCtrl set before show, nothing is observed or written.
 */
#include "control/IoTShutdownStatus.h"

#include "control/IoTMainController.h"
#include "dispatch/dispatch.h"
#include "model/IoTLog.h"
#include "model/IoTProcessModel.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

// Zero means no countdown; other values round up to whole hours, so 60 minutes reads as 1 hour and
// 61 as 2.
std::string IoTShutdownTimingText(std::int64_t t) {
    if (t == 0) return " 定时开机";
    return IoTFormat(" %lld小时后开机", static_cast<long long>(IoTTimingHoursForMinutes(t)));
}

std::shared_ptr<IoTShutdownStatus> IoTShutdownStatus::initWithDevice(const TevWifiDeviceRef& device) {
    auto s = std::make_shared<IoTShutdownStatus>();
    s->device = device;
    return s;
}

// A dark cover with the power symbol and two buttons at the bottom.
void IoTShutdownStatus::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, QColor(20, 24, 30, 235));
    auto* icon = new UIImageView(root);
    icon->setObjectName("powerIcon");
    icon->setImage(IoTProcessModel::imageWithFileName("icon_start"));
    icon->setContentMode(UIViewContentMode::ScaleAspectFit);
    auto* label = new UILabel(root);
    label->setObjectName("offLabel");
    label->setText(std::string("净化器已关机"));
    label->setTextColor(UIColor::lightGrayColor());
    label->setTextAlignment(NSTextAlignment::Center);
    label->setFontSize(16);
    const QSize s = UIScreen::bounds();
    setFrame(icon, s.width() / 2.0 - 40, s.height() / 2.0 - 140, 80, 80);
    setFrame(label, 0, s.height() / 2.0 - 50, s.width(), 24);
    btnPowerOn = IoTMakeButton(root, "btnPowerOn", "开机", IoTButtonColour(),
                               QRect(30, s.height() - 140, s.width() - 60, 44), [this] { onPowerOn(); });
    btnOnTiming = IoTMakeButton(root, "btnOnTiming", " 定时开机", UIColor::grayColor(),
                                QRect(30, s.height() - 84, s.width() - 60, 44), [this] { onOnTiming(); });
    setView(root);
}

void IoTShutdownStatus::show(bool) {
    onUpdateTiming();
    if (isViewShow_) return;
    UIWindow* key = UIApplication::sharedApplication().keyWindow();
    if (!key) return;
    isViewShow_ = true;
    // Refers to itself while on screen, so the cover outlives any outside owner that lets go of
    // it.
    shutdownStatusCtrl_ = std::static_pointer_cast<IoTShutdownStatus>(shared_from_this());
    QWidget* v = view();
    v->setParent(key);
    v->setGeometry(key->rect());
    v->show();
    v->raise();
    beginAppearanceTransition(true, false);
    endAppearanceTransition();
}

void IoTShutdownStatus::hide(bool) {
    if (!isViewShow_) return;
    isViewShow_ = false;
    beginAppearanceTransition(false, false);
    if (isViewLoaded()) removeFromSuperview(view());
    endAppearanceTransition();
    // Moving the reference into a queued block empties the member and delays a possible
    // destruction until this call has returned.
    tev::dispatch::mainQueue()->async([keep = std::move(shutdownStatusCtrl_)] {});
}

void IoTShutdownStatus::viewWillAppear(bool) {
    onUpdateTiming();
    startObserving();
}

void IoTShutdownStatus::viewWillDisappear(bool) {
    stopObserving();
    if (timingSelection_) timingSelection_->hide(true);
}

void IoTShutdownStatus::startObserving() {
    // Drops an earlier token first, so a repeated appearance cannot leave two observers
    // registered.
    stopObserving();
    auto main = mainCtrl.lock();
    if (!main) return;
    // The control screen stores the lambda; a strong pointer in it would keep the cover alive
    // until removal.
    std::weak_ptr<IoTShutdownStatus> weak = std::static_pointer_cast<IoTShutdownStatus>(shared_from_this());
    observer_ = main->addObserver([weak](IoTMainController::Property p, std::int64_t) {
        if (p != IoTMainController::Property::OnTiming) return;
        if (auto self = weak.lock()) self->onUpdateTiming();
    });
}

void IoTShutdownStatus::stopObserving() {
    if (!observer_) return;
    if (auto main = mainCtrl.lock()) main->removeObserver(observer_);
    observer_ = 0;
}

void IoTShutdownStatus::onPowerOn() {
    auto main = mainCtrl.lock();
    if (!main) return;
    main->deviceOnDefaultQuert();
    main->writeDataPoint(IoTDataPointSwitch, tev::Value(1));
    main->writeDataPoint(IoTDataPointCountDownOnMin, tev::Value(0));
    main->writeDataPoint(IoTDataPointStatusQuery, std::nullopt);
}

void IoTShutdownStatus::onOnTiming() {
    auto main = mainCtrl.lock();
    const std::int64_t t = main ? main->onTiming() : 0;
    // With no countdown the popup opens on row 0, one hour, not on the off row; 90 minutes opens
    // on row 1, two hours.
    timingSelection_ = IoTTimingSelection::initWithTitle(
        "倒计时开机", std::static_pointer_cast<IoTShutdownStatus>(shared_from_this()), IoTTimingRowForMinutes(t, 0));
    timingSelection_->isStart = true;
    timingSelection_->show(true);
}

void IoTShutdownStatus::IoTTimingSelectionDidConfirm(IoTTimingSelection&, std::int64_t row) {
    auto main = mainCtrl.lock();
    if (!main) return;
    // Row 24 is off and stores 0; row 2 stores 180 minutes. The setter comes first because the
    // write below reads the value back.
    main->setOnTiming(row == 24 ? 0 : (row + 1) * 60);
    main->writeDataPoint(IoTDataPointCountDownOnMin, tev::Value(main->onTiming()));
    onUpdateTiming();
}

void IoTShutdownStatus::onUpdateTiming() {
    // The button is made in loadView, and show calls this before the view need exist.
    if (!btnOnTiming && !isViewLoaded()) view();
    auto main = mainCtrl.lock();
    btnOnTiming->setTitle(IoTShutdownTimingText(main ? main->onTiming() : 0));
}
