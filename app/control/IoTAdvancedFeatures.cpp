/*
 * Builds the advanced page of a purifier: filter life, sensitivity and faults under a lower set of
 * tabs, and a shop page that replaces them all. Readings come from the control screen through an
 * observer registered while the page is visible; each is stored in a field and then drawn by
 * ChangeSelect() or setNumberVaule(). Changes go the other way, from SliderValue() or the reset
 * alert to the control screen's writeDataPoint(). The control screen is held weakly, so each use
 * locks it first and copes with its absence.
 */
#include "control/IoTAdvancedFeatures.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "control/IoTMainController.h"
#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

// Levels outside the table are pulled to its ends: 7 reads as "四档" and -1 as "零档".
const char* IoTSensitivityText(int level) {
    static const char* texts[] = {"零档", "一档", "二档", "三档", "四档"};
    return texts[std::clamp(level, 0, 4)];
}

// Only the device is set here; the widgets stay null until loadView runs.
std::shared_ptr<IoTAdvancedFeatures> IoTAdvancedFeatures::initWithDevice(const TevWifiDeviceRef& d) {
    auto page = std::make_shared<IoTAdvancedFeatures>();
    page->device = d;
    return page;
}

namespace {
UIButton* tabButton(QWidget* parent, const char* name, const std::string& title, std::function<void()> action) {
    auto* b = new UIButton(parent);
    b->setObjectName(name);
    b->setTitle(title);
    b->setTitleColor(UIColor::grayColor());
    // The chosen tab is marked through the selected state alone, so setSelected() is all a tab
    // switch needs to change on the button.
    b->setTitleColor(IoTButtonColour(), UIControlStateSelected);
    b->setTitleFontSize(15);
    b->addTarget(std::move(action));
    return b;
}
UILabel* label(QWidget* parent, const char* name, double size, bool bold = false) {
    auto* l = new UILabel(parent);
    l->setObjectName(name);
    l->setTextAlignment(NSTextAlignment::Center);
    l->setFontSize(size, bold);
    return l;
}
}  // namespace

void IoTAdvancedFeatures::loadView() {
    const QSize s = UIScreen::bounds();
    const int w = s.width();
    // On a screen 568 high, h is 504 and a panel gets 504 - 44 - 40 = 420. It then runs from 44 to
    // 464, exactly where the lower tab bar begins.
    const int h = s.height() - 64;
    auto* root = new QWidget;
    root->resize(w, h);
    setBackgroundColor(root, UIColor::whiteColor());
    my_btnFilter = tabButton(root, "my_btnFilter", "滤网", [this] { my0nFilter(); });
    my_store = tabButton(root, "my_store", "商城", [this] { storeAction(); });
    setFrame(my_btnFilter, 0, 0, w / 2.0, 44);
    setFrame(my_store, w / 2.0, 0, w / 2.0, 44);

    // The three panels share the room between the two tab sets; the first set's bar lies
    // outside them, so it stays whichever panel shows.
    const int panelHeight = h - 44 - 40;
    firstTabBar_ = new QWidget(root);
    firstTabBar_->setObjectName("firstTabBar");
    setFrame(firstTabBar_, 0, h - 40, w, 40);
    btnSenstitvity = tabButton(firstTabBar_, "btnSenstitvity", "灵敏度", [this] { onSensitivity(); });
    btnFilter = tabButton(firstTabBar_, "btnFilter", "滤网寿命", [this] { onFilter(); });
    btnFault = tabButton(firstTabBar_, "btnFault", "报警", [this] { onAlarm(); });
    setFrame(btnSenstitvity, 0, 0, w / 3.0, 40);
    setFrame(btnFilter, w / 3.0, 0, w / 3.0, 40);
    setFrame(btnFault, 2 * w / 3.0, 0, w / 3.0, 40);

    filterView = new QWidget(root);
    filterView->setObjectName("filterView");
    setFrame(filterView, 0, 44, w, panelHeight);
    auto* caption = label(filterView, "filterCaption", 14);
    caption->setText(std::string("滤网剩余寿命"));
    caption->setTextColor(UIColor::darkGrayColor());
    setFrame(caption, 0, 20, w, 20);
    sliderCircular = new UICircularSlider(filterView);
    sliderCircular->setObjectName("sliderCircular");
    setFrame(sliderCircular, w / 2.0 - 90, 50, 180, 180);
    // The labels are children of the ring, so their frames are relative to it and they move along
    // with it.
    labelFilterNumber = label(sliderCircular, "labelFilterNumber", 40, true);
    setFrame(labelFilterNumber, 30, 55, 120, 50);
    labelFilterState = label(sliderCircular, "labelFilterState", 15);
    setFrame(labelFilterState, 30, 105, 120, 24);
    IoTMakeButton(filterView, "btnReset", "复位", IoTButtonColour(), QRect(w / 2 - 60, 250, 120, 40),
                  [this] { onScreenReset(); });

    sensitivityView = new QWidget(root);
    sensitivityView->setObjectName("sensitivityView");
    setFrame(sensitivityView, 0, 44, w, panelHeight);
    setBackgroundColor(sensitivityView, UIColor::whiteColor());
    slider = new UISlider(sensitivityView);
    slider->setObjectName("slider");
    slider->setMinimumValue(0);
    slider->setMaximumValue(4);
    setFrame(slider, 30, 80, w - 60, 30);
    // Runs on release, because viewDidLoad turns continuous reporting off.
    slider->addTarget([this] { SliderValue(); });
    // The level under the finger shows while the thumb moves; the write waits for the release.
    slider->addMovingTarget([this] {
        // Cuts to the level below, as SliderValue() does, so the text seen while dragging matches
        // the level written: 2.7 shows level 2.
        const float v = slider->value();
        sliderState->setText(std::string(IoTSensitivityText(v < 1 ? 0 : v < 2 ? 1 : v < 3 ? 2 : v < 4 ? 3 : 4)));
    });
    sliderState = label(sensitivityView, "sliderState", 18, true);
    setFrame(sliderState, 0, 30, w, 30);

    faultListView = new QWidget(root);
    faultListView->setObjectName("faultListView");
    setFrame(faultListView, 0, 44, w, panelHeight);

    storeWebView = new UIWebView(root);
    storeWebView->setObjectName("storeWebView");
    // Taller than the panels by the 40 of the lower tab bar, whose place the shop also takes.
    setFrame(storeWebView, 0, 44, w, h - 44);
    activoty = new UIActivityIndicatorView(UIActivityIndicatorView::Style::Gray, root);
    activoty->setObjectName("activoty");
    setFrame(activoty, w / 2.0 - 18, h / 2.0 - 18, 36, 36);
    setView(root);
}

void IoTAdvancedFeatures::viewDidLoad() {
    mainCtrl = IoTMainController::currentController();
    // Only logged: the page still opens, but shows no readings and writes nothing.
    if (mainCtrl.expired()) IoTLog("error: advanced features without a control screen");
    setTitle("高级功能");
    navigationItem().setTitle(std::string("高级功能"));
    IoTSetReturnButton(*this);
    sliderCircular->setStartRotation(std::numbers::pi);
    sliderCircular->setMinimumValue(0);
    sliderCircular->setMaximumValue(100);
    sliderCircular->setMinimumTrackTintColor(UIColor::colorWithRGB(0.22, 0.75, 0.91, 1));
    sliderCircular->setMaximumTrackTintColor(UIColor::grayColor());
    setSliderEnabled(true);
    slider->setContinuous(false);
    faultListCtrl = std::make_shared<IoTFaultList>();
    QWidget* fv = faultListCtrl->view();
    fv->setParent(faultListView);
    setFrame(fv, 0, 0, faultListView->width(), faultListView->height());
    // QWidget::setParent hides the widget, so it has to be shown again explicitly.
    fv->show();
    addChildViewController(faultListCtrl);
    selectFirstTab(filterView, btnFilter);
    storeWebView->hide();
    my_btnFilter->setSelected(true);
    activoty->stopAnimating();
    storeWebView->setDelegate(weakAs<UIWebViewDelegate>());
}

void IoTAdvancedFeatures::setSliderEnabled(bool enabled) {
    // The ring is a display and takes no input whatever the argument; enabled merely decides
    // whether the thumb is coloured or clear.
    setUserInteractionEnabled(sliderCircular, false);
    sliderCircular->setThumbTintColor(enabled ? UIColor::colorWithRGB(0, 0.89453125, 0.984375, 1) : UIColor::clearColor());
}

void IoTAdvancedFeatures::viewWillAppear(bool) {
    auto main = mainCtrl.lock();
    if (!main) return;
    // The control screen keeps the callback, so a strong reference in it would keep this page
    // alive.
    std::weak_ptr<IoTAdvancedFeatures> weak = sharedAs<IoTAdvancedFeatures>();
    // Appearing twice without a disappearance between would otherwise leave two observers, each
    // scheduling its own refresh.
    if (observer_) main->removeObserver(observer_);
    observer_ = main->addObserver([weak](IoTMainController::Property p, std::int64_t v) {
        auto self = weak.lock();
        if (!self) return;
        if (p == IoTMainController::Property::AirSensitivity) {
            // The field is set at once and drawn after the delay. If two changes arrive within it,
            // both refreshes draw the later value.
            self->iSensitivityValue = static_cast<float>(v);
            // The page stays alive until its refresh has run.
            performAfter(kRefreshDelay, [self] { self->ChangeSelect(); });
        }
        if (p == IoTMainController::Property::FilterLife) {
            self->iFilterLifeValue = static_cast<float>(v);
            performAfter(kRefreshDelay, [self] { self->setNumberVaule(); });
        }
    });
    // The observer tells of changes only, so the present values are fetched here for the first
    // display.
    iSensitivityValue = static_cast<float>(main->airSensitivity());
    ChangeSelect();
    iFilterLifeValue = static_cast<float>(main->filterLife());
    setNumberVaule();
}

void IoTAdvancedFeatures::viewWillDisappear(bool) {
    if (auto main = mainCtrl.lock(); main && observer_) main->removeObserver(observer_);
    // Zero means no registration. It is reset even if the control screen has gone, taking its
    // observers with it.
    observer_ = 0;
}

// Shows a reported level without writing it back. Below 1 reads as level 0, and 1 to 4 as
// themselves; a reported 5 leaves the previous text in place.
void IoTAdvancedFeatures::ChangeSelect() {
    if (!slider) return;
    slider->setValue(iSensitivityValue);
    const float v = iSensitivityValue;
    if (v < 1) sliderState->setText(std::string(IoTSensitivityText(0)));
    else if (v == 1 || v == 2 || v == 3 || v == 4) sliderState->setText(std::string(IoTSensitivityText(static_cast<int>(v))));
}

void IoTAdvancedFeatures::setNumberVaule() {
    if (!sliderCircular) return;
    sliderCircular->setValue(iFilterLifeValue);
    // Read back from the ring, not from the field, so number and ring show the same value. A life
    // of 0 reads "故障", anything else "正常".
    const int n = static_cast<int>(sliderCircular->value());
    labelFilterNumber->setText(std::to_string(n));
    labelFilterState->setText(std::string(sliderCircular->value() == 0 ? "故障" : "正常"));
}

void IoTAdvancedFeatures::SliderValue() {
    const float v = slider->value();
    // Each level covers the stretch up to the next, and 4 is reached only at the right end. A
    // release at 3.6 gives 3; the thumb jumps back to 3 and 3.0 is written.
    const int level = v < 1 ? 0 : v < 2 ? 1 : v < 3 ? 2 : v < 4 ? 3 : 4;
    sliderState->setText(std::string(IoTSensitivityText(level)));
    slider->setValue(static_cast<float>(level));
    // Looked up after the display has changed, so without a control screen the new level shows but
    // is not sent.
    auto main = mainCtrl.lock();
    if (!main) {
        IoTLog("error: no control screen to write the sensitivity");
        return;
    }
    main->writeDataPoint(IoTDataPointAirSensitivity, tev::Value(static_cast<double>(slider->value())));
}

void IoTAdvancedFeatures::onScreenReset() {
    UIAlertView::create("温罄提示", "是否复位", weakAs<UIAlertViewDelegate>(), "确定", {"取消"})->show();
}

void IoTAdvancedFeatures::didDismissWithButtonIndex(UIAlertView&, int buttonIndex) {
    // Here index 0 is "确定", the confirming button; "取消" has index 1 and changes nothing.
    if (buttonIndex != 0) return;
    // The full life is shown straight away, before the device has confirmed it. The write below
    // takes its 100 from this ring.
    sliderCircular->setValue(100);
    labelFilterNumber->setText(std::string("100"));
    labelFilterState->setText(std::string("正常"));
    auto main = mainCtrl.lock();
    if (!main) {
        IoTLog("error: no control screen to write the filter life");
        return;
    }
    main->writeDataPoint(IoTDataPointFilterLife, tev::Value(static_cast<double>(sliderCircular->value())));
}

void IoTAdvancedFeatures::selectFirstTab(QWidget* panel, UIButton* button) {
    // The two arrays run in parallel: entry i of one belongs to entry i of the other, so a new tab
    // needs an entry in both and a higher loop bound.
    QWidget* panels[] = {sensitivityView, filterView, faultListView};
    UIButton* buttons[] = {btnSenstitvity, btnFilter, btnFault};
    for (int i = 0; i < 3; ++i) {
        // Shown or hidden, not faded: the sensitivity and fault panels start hidden, and a tab
        // that only turned them opaque would lead to a blank page.
        panels[i]->setVisible(panels[i] == panel);
        buttons[i]->setSelected(buttons[i] == button);
    }
}

void IoTAdvancedFeatures::onSensitivity() { selectFirstTab(sensitivityView, btnSenstitvity); }
void IoTAdvancedFeatures::onFilter() { selectFirstTab(filterView, btnFilter); }
void IoTAdvancedFeatures::onAlarm() { selectFirstTab(faultListView, btnFault); }

void IoTAdvancedFeatures::my0nFilter() {
    // A tap on the tab already open must not throw the user from the sensitivity or fault panel
    // back to the filter panel.
    if (my_btnFilter->isSelected()) return;
    // storeAction() hid all three panels, so coming back picks the filter panel whichever was open
    // before.
    selectFirstTab(filterView, btnFilter);
    firstTabBar_->show();
    storeWebView->hide();
    my_btnFilter->setSelected(true);
    my_store->setSelected(false);
    activoty->stopAnimating();
}

void IoTAdvancedFeatures::storeAction() {
    // Keeps a second tap from loading the shop page again.
    if (my_store->isSelected()) return;
    my_btnFilter->setSelected(false);
    my_store->setSelected(true);
    storeWebView->show();
    // Order matters: the activity indicator is raised after the web view, or the page would cover
    // it.
    storeWebView->raise();
    activoty->raise();
    // The shop takes the whole room below the second tab set, the first set's bar too.
    for (QWidget* v : {sensitivityView, filterView, faultListView, firstTabBar_}) v->hide();
    storeWebView->loadRequest(IoTAppSettings::shared().shopURL);
}

void IoTAdvancedFeatures::webViewDidStartLoad(UIWebView&) { activoty->startAnimating(); }
void IoTAdvancedFeatures::webViewDidFinishLoad(UIWebView&) { activoty->stopAnimating(); }
// A failed load stops the indicator as a finished one does; otherwise it would keep spinning over
// the page.
void IoTAdvancedFeatures::didFailLoadWithError(UIWebView&, const std::string&) { activoty->stopAnimating(); }

void IoTAdvancedFeatures::onBack() {
    auto nav = navigationController();
    // Pops only while this page is on top, so a repeated tap during the transition cannot remove
    // the page beneath as well.
    if (nav && nav->topViewController().get() == this) IoTPopPage(*this);
}
