/*
 * Shows a bottom sheet with a wheel of whole hours whose last row is off, and reports the chosen
 * row, not minutes, to a weakly held delegate. The two free functions turn minutes into hours or a
 * starting row; the caller passes that row in, show brings it into range and selects it, and
 * confirm hands it to the delegate before closing. The popup keeps itself alive from show to hide.
 */
#include "control/IoTTimingSelection.h"

#include "dispatch/dispatch.h"
#include "model/IoTLog.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

// Rounds up with 1 as the least result, which zero and negative input also give: 61 gives (61 +
// 59) / 60 = 2.
std::int64_t IoTTimingHoursForMinutes(std::int64_t minutes) {
    if (minutes <= 60) return 1;
    return (minutes + 59) / 60;
}

// The row is the rounded-up hour less one, so 1 to 60 minutes give row 0 and 61 gives row 1. Zero
// means no countdown, and the caller picks its row through offRow.
std::int64_t IoTTimingRowForMinutes(std::int64_t minutes, std::int64_t offRow) {
    if (minutes == 0) return offRow;
    if (minutes < 0) return 0;
    return (minutes + 59) / 60 - 1;
}

// currentValue is a row index, stored unchecked until show. isStart starts false, so a caller that
// wants it set does so after this call.
std::shared_ptr<IoTTimingSelection> IoTTimingSelection::initWithTitle(const std::string& title,
                                                                      std::weak_ptr<IoTTimingSelectionDelegate> delegate,
                                                                      std::int64_t currentValue) {
    auto popup = std::make_shared<IoTTimingSelection>();
    popup->title = title;
    popup->delegate = std::move(delegate);
    popup->selectedIndex = currentValue;
    popup->isStart = false;
    return popup;
}

std::string IoTTimingSelection::rowTitle(int row) const {
    if (row == rowCount() - 1) return "关闭";
    return IoTFormat("%i 小时", row + 1);
}

// A dimmed cover with a white sheet at the bottom: title, the wheel, cancel and confirm.
void IoTTimingSelection::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, QColor(0, 0, 0, 110));
    auto* sheet = new QWidget(root);
    sheet->setObjectName("sheet");
    setBackgroundColor(sheet, UIColor::whiteColor());
    textTitle = new UILabel(sheet);
    textTitle->setObjectName("textTitle");
    textTitle->setTextAlignment(NSTextAlignment::Center);
    textTitle->setFontSize(17, true);
    picker = new UIPickerView(sheet);
    picker->setObjectName("picker");
    IoTMakeButton(sheet, "btnCancel", "取消", UIColor::grayColor(), QRect(20, 214, 120, 36), [this] { onCancel(); });
    IoTMakeButton(sheet, "btnConfirm", "确定", IoTButtonColour(), QRect(180, 214, 120, 36), [this] { onConfirm(); });
    setView(root);
}

void IoTTimingSelection::viewDidLoad() {
    QWidget* root = view();
    auto* sheet = root->findChild<QWidget*>("sheet");
    setFrame(sheet, 0, root->height() - 264, root->width(), 264);
    setFrame(textTitle, 0, 8, root->width(), 30);
    setFrame(picker, 20, 40, root->width() - 40, 166);
    textTitle->setText(title);
    auto self = std::static_pointer_cast<IoTTimingSelection>(shared_from_this());
    // The picker gets weak pointers because it belongs to this popup's view; strong ones would
    // form a cycle.
    picker->setDataSource(std::weak_ptr<UIPickerViewDataSource>(self));
    picker->setDelegate(std::weak_ptr<UIPickerViewDelegate>(self));
}

void IoTTimingSelection::show(bool) {
    UIWindow* key = UIApplication::sharedApplication().keyWindow();
    if (!key) return;
    showingCtrl_ = std::static_pointer_cast<IoTTimingSelection>(shared_from_this());
    // Asking for the view loads it, which creates the picker used below.
    QWidget* v = view();
    v->setParent(key);
    v->setGeometry(key->rect());
    v->show();
    v->raise();
    picker->reloadAllComponents();
    // A countdown longer than the wheel's hours (a device may report one) shows the last
    // hour row, and that row is what a confirm then reports: what is seen is what is set.
    const int last = rowCount() - 1;
    if (selectedIndex < 0) selectedIndex = 0;
    if (selectedIndex > last) selectedIndex = last - 1;
    picker->selectRow(static_cast<int>(selectedIndex), 0, true);
}

void IoTTimingSelection::hide(bool) {
    if (!showingCtrl_) return;
    if (isViewLoaded()) removeFromSuperview(view());
    // Released on the next pass: the popup may be hidden from its own button.
    tev::dispatch::mainQueue()->async([keep = std::move(showingCtrl_)] {});
}

void IoTTimingSelection::onConfirm() {
    // Holds the popup through the delegate call, which may drop the owner's reference. With the
    // delegate gone, confirming just closes the sheet.
    auto keep = shared_from_this();
    if (auto d = delegate.lock()) d->IoTTimingSelectionDidConfirm(*this, selectedIndex);
    hide(true);
}

void IoTTimingSelection::onCancel() { hide(true); }
