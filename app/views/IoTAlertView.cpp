/*
 * Runs a message box from creation to release. A factory stores the texts and the shape, loading
 * the view creates the buttons of both shapes and then drops those not wanted, and show lays the
 * view over the key window. While shown, the box holds a strong pointer to itself and stands in a
 * process-wide list; hide undoes both. A button tap goes to the delegate first and to hide second.
 */
#include "views/IoTAlertView.h"

#include <algorithm>

#include "dispatch/dispatch.h"
#include "model/IoTProcessModel.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

namespace {
// Allocated on the heap and not freed, so the list stays usable while other statics are destroyed
// at exit. The entries are weak: being listed does not keep a box alive.
std::vector<std::weak_ptr<IoTAlertView>>& shownBoxes() {
    static auto* v = new std::vector<std::weak_ptr<IoTAlertView>>();
    return *v;
}
}  // namespace

std::shared_ptr<IoTAlertView> IoTAlertView::initWithMessage(const std::string& message,
                                                            std::weak_ptr<IoTAlertViewDelegate> delegate,
                                                            std::optional<std::string> titleOK,
                                                            std::optional<std::string> titleCancel) {
    auto box = std::make_shared<IoTAlertView>();
    box->strMsg_ = message;
    box->delegate_ = std::move(delegate);
    box->strOK_ = std::move(titleOK);
    box->strCancel_ = std::move(titleCancel);
    return box;
}

// Leaving out the cancel title is what selects the fault box. Passing std::nullopt as a fourth
// argument still gives a question box, whose cancel button keeps its default title.
std::shared_ptr<IoTAlertView> IoTAlertView::initWithMessage(const std::string& message,
                                                            std::weak_ptr<IoTAlertViewDelegate> delegate,
                                                            std::optional<std::string> titleOK) {
    auto box = initWithMessage(message, std::move(delegate), std::move(titleOK), std::nullopt);
    box->isFaultBox_ = true;
    return box;
}

// The layout: a dimmed cover with a 260x170 box in the middle, the message above the
// buttons (question box: OK left, cancel right; fault box: one confirm button).
void IoTAlertView::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, QColor(0, 0, 0, 110));
    auto* box = new QWidget(root);
    box->setObjectName("alertBox");
    setBackgroundColor(box, UIColor::whiteColor());
    setCornerRadius(box, 8);
    imgBackground = new UIImageView(box);
    imgBackground->setObjectName("imgBackground");
    textMessage = new UILabel(box);
    textMessage->setObjectName("textMessage");
    textMessage->setNumberOfLines(0);
    textMessage->setTextAlignment(NSTextAlignment::Center);
    textMessage->setFontSize(16);
    // Buttons get empty frames here; viewDidLoad places the ones that stay, once the shape is
    // looked at.
    btnOK = IoTMakeButton(box, "btnOK", "确定", IoTButtonColour(), QRect(), [this] { onConfirm(); });
    btnCancel = IoTMakeButton(box, "btnCancel", "取消", UIColor::grayColor(), QRect(), [this] { onCancel(); });
    btnConfirm = IoTMakeButton(box, "btnConfirm", "确定", IoTButtonColour(), QRect(), [this] { onConfirm(); });
    setView(root);
}

void IoTAlertView::viewDidLoad() {
    QWidget* root = view();
    auto* box = root->findChild<QWidget*>("alertBox");
    const QSize s = root->size();
    // Centres the box: in a 320x480 root it lands at x = (320 - 260) / 2 = 30 and y = (480 - 170)
    // / 2 = 155.
    box->setGeometry((s.width() - 260) / 2, (s.height() - 170) / 2, 260, 170);
    imgBackground->setGeometry(0, 0, 260, 170);
    textMessage->setGeometry(16, 16, 228, 90);
    textMessage->setText(strMsg_);
    if (isFaultBox_) {
        removeFromSuperview(btnOK);
        removeFromSuperview(btnCancel);
        // Once the view is loaded, the button pointers of the other shape are null, so check
        // isFaultBox() or the pointer before using one.
        btnOK = btnCancel = nullptr;
        imgBackground->setImage(IoTProcessModel::imageWithFileName("fault_tips_box"));
        btnConfirm->setGeometry(80, 118, 100, 36);
        if (strOK_) btnConfirm->setTitle(*strOK_);
    } else {
        removeFromSuperview(btnConfirm);
        btnConfirm = nullptr;
        btnOK->setGeometry(20, 118, 100, 36);
        btnCancel->setGeometry(140, 118, 100, 36);
        if (strOK_) btnOK->setTitle(*strOK_);
        if (strCancel_) btnCancel->setTitle(*strCancel_);
    }
}

// The box must be owned by a shared_ptr, as shared_from_this throws otherwise. Without a key
// window nothing is shown and the box does not retain itself. The flag is ignored here and in
// hide.
void IoTAlertView::show(bool) {
    UIWindow* key = UIApplication::sharedApplication().keyWindow();
    if (!key) return;
    alertCtrl_ = std::static_pointer_cast<IoTAlertView>(shared_from_this());
    QWidget* v = view();
    v->setParent(key);
    v->setGeometry(key->rect());
    // Qt hides a widget when its parent changes, so show() has to follow setParent().
    v->show();
    v->raise();
    shownBoxes().push_back(alertCtrl_);
}

// Moving alertCtrl_ into the queued block empties it, so isShown() turns false at once although
// the object lives a little longer.
void IoTAlertView::hide(bool) {
    if (isViewLoaded()) removeFromSuperview(view());
    auto& boxes = shownBoxes();
    std::erase_if(boxes, [this](const std::weak_ptr<IoTAlertView>& w) {
        auto s = w.lock();
        // Expired entries are swept out together with this box.
        return !s || s.get() == this;
    });
    // Released on the next main-queue pass: the box may be hidden from its own button's tap.
    tev::dispatch::mainQueue()->async([keep = std::move(alertCtrl_)] {});
}

void IoTAlertView::onConfirm() {
    // Holds the box until the method returns, even if the delegate hides it and drops its own
    // pointer.
    auto keep = shared_from_this();
    if (auto d = delegate_.lock()) d->IoTAlertViewDidDismissButton(*this, true);
    hide(true);
}

void IoTAlertView::onCancel() {
    auto keep = shared_from_this();
    if (auto d = delegate_.lock()) d->IoTAlertViewDidDismissButton(*this, false);
    hide(true);
}

// Returns strong pointers, so the boxes in the result outlive a hide() called while the caller
// walks through it.
std::vector<std::shared_ptr<IoTAlertView>> IoTAlertView::visibleBoxes() {
    std::vector<std::shared_ptr<IoTAlertView>> out;
    for (const auto& w : shownBoxes())
        if (auto s = w.lock()) out.push_back(s);
    return out;
}
