/*
 * Shows modal alerts as overlay widgets built from a title, a message and a list of buttons. A
 * static stack owns the alerts on screen, with the last one in front and the overlays below it
 * hidden. show pushes an alert; a tapped button or a dismissal from code leads to finish, which
 * takes it off and brings back the one beneath. The delegate hears of the click first, then that
 * the alert will go, and after the animation time that it has gone.
 */
#include "ui/UIAlertView.h"

#include "ui/NSRunLoop.h"
#include "ui/UIApplication.h"
#include "ui/UIControls.h"
#include "ui/UIFont.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace tev::ui {

namespace {
// Holding shared pointers here keeps an alert alive while it is shown, even if its creator drops
// it.
std::vector<std::shared_ptr<UIAlertView>>& stack() {
    static std::vector<std::shared_ptr<UIAlertView>> s;
    return s;
}

class AlertBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 7, 7);
        p.fillPath(path, QColor(248, 248, 248));  // opaque: nothing beneath shows through
    }
};

constexpr int kBoxWidth = 270;
constexpr int kButtonHeight = 44;
}  // namespace

std::shared_ptr<UIAlertView> UIAlertView::create(const std::string& title, const std::string& message,
                                                 std::weak_ptr<UIAlertViewDelegate> delegate,
                                                 std::optional<std::string> cancelButtonTitle,
                                                 std::vector<std::string> otherButtonTitles) {
    std::shared_ptr<UIAlertView> a(new UIAlertView());
    a->title_ = title;
    a->message_ = message;
    a->delegate_ = std::move(delegate);
    if (cancelButtonTitle) {
        a->buttons_.push_back(*cancelButtonTitle);
        // The cancel button, when given, goes in first, so the other titles start at index 1;
        // without it they start at 0.
        a->cancelIndex_ = 0;
    }
    for (auto& t : otherButtonTitles) a->buttons_.push_back(t);
    return a;
}

UIAlertView::~UIAlertView() {
    // Deferred, since the last reference may be dropped inside a handler of one of the overlay's
    // own buttons.
    if (overlay_) overlay_->deleteLater();
}

int UIAlertView::addButtonWithTitle(const std::string& title) {
    buttons_.push_back(title);
    return static_cast<int>(buttons_.size()) - 1;
}

int UIAlertView::firstOtherButtonIndex() const {
    int first = cancelIndex_ == 0 ? 1 : 0;
    // Cancel plus one other button gives 1, a single button without cancel gives 0, and cancel
    // alone gives -1.
    return first < numberOfButtons() ? first : -1;
}

std::string UIAlertView::buttonTitleAtIndex(int index) const {
    if (index < 0 || index >= numberOfButtons()) return {};
    return buttons_[static_cast<size_t>(index)];
}

bool UIAlertView::isVisible() const {
    auto& s = stack();
    // An alert covered by a later one still counts as visible: being on the stack decides, not
    // whether its overlay is showing.
    return std::any_of(s.begin(), s.end(), [this](const auto& a) { return a.get() == this; }) && !dismissing_;
}

std::vector<std::shared_ptr<UIAlertView>> UIAlertView::visibleAlerts() {
    std::vector<std::shared_ptr<UIAlertView>> out;
    for (auto& a : stack())
        if (!a->dismissing_) out.push_back(a);
    return out;
}

std::shared_ptr<UIAlertView> UIAlertView::topAlert() {
    auto v = visibleAlerts();
    return v.empty() ? nullptr : v.back();
}

namespace {
// An address the line can hold stays whole; a longer one breaks only between its path's
// parts (before "/", "?", "&"), never inside the scheme and host ("http://" stays with it).
std::string displayedAddress(const std::string& url, const QFont& font, int width) {
    if (QFontMetrics(font).horizontalAdvance(qs(url)) <= width) return unbreakable(url);
    const auto hostStart = url.find("//");
    // Skips the two slashes after the scheme so they are not taken for a break. An address without
    // them, such as a mail one, is searched from its start.
    const size_t from = hostStart == std::string::npos ? 0 : hostStart + 2;
    std::string out;
    size_t start = 0;
    // Runs one past the end so that the last part is added too. For a scheme and host of 12
    // characters followed by /b/c, the parts are those 12, then "/b" and "/c", joined by
    // zero-width spaces.
    for (size_t i = from; i <= url.size(); ++i) {
        if (i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '&') continue;
        if (!out.empty()) out += "\u200b";  // a break may come here
        // A part longer than the line may break anywhere rather than run out of the box.
        const std::string part = url.substr(start, i - start);
        out += QFontMetrics(font).horizontalAdvance(qs(part)) <= width ? unbreakable(part) : part;
        start = i;
    }
    return out;
}

// An address in a message starts a line of its own and is never broken inside a part.
std::string displayedMessage(const std::string& message, const QFont& font, int width) {
    // Schemes are tried in this order, and only the first occurrence of the first one found is
    // treated; the rest of the message stays as it is.
    for (const char* scheme : {"http://", "https://", "tel://", "mailto:"}) {
        const auto at = message.find(scheme);
        if (at == std::string::npos) continue;
        // The address ends at the next space or newline, or with the message. In "See X now", X
        // being the address, the result is "See ", a newline, X and " now".
        auto end = message.find_first_of(" \n", at);
        if (end == std::string::npos) end = message.size();
        std::string before = message.substr(0, at);
        if (!before.empty() && before.back() != '\n') before += '\n';
        return before + displayedAddress(message.substr(at, end - at), font, width) + message.substr(end);
    }
    return message;
}
}  // namespace

void UIAlertView::buildWidget(QWidget* host) {
    auto* overlay = new QWidget(host);
    overlay->setObjectName("alertView");
    overlay->setProperty("alertTitle", QString::fromStdString(title_));
    setBackgroundColor(overlay, QColor(0, 0, 0, 100));
    // Without a host the overlay has no parent and becomes a window of its own, as large as the
    // screen bounds.
    overlay->setGeometry(host ? host->rect() : QRect(QPoint(0, 0), UIScreen::bounds()));

    auto* box = new AlertBox(overlay);
    box->setObjectName("alertBox");
    // y is the running height of the box: each label moves it down by its own height plus 4, so a
    // title 20 high takes it from 19 to 43. An empty text takes no room.
    int y = 19;
    auto addLabel = [&](const std::string& text, QFont font, const char* name) {
        if (text.empty()) return;
        auto* l = new UILabel(box);
        l->setObjectName(name);
        l->setFont(font);
        l->setText(text);
        l->setTextAlignment(NSTextAlignment::Center);
        l->setNumberOfLines(0);
        // The labels wrap, so the height depends on the width left inside margins of 16; the size
        // hint serves when no such height is given.
        int h = l->heightForWidth(kBoxWidth - 32);
        if (h <= 0) h = l->sizeHint().height();
        l->setGeometry(16, y, kBoxWidth - 32, h);
        y += h + 4;
    };
    addLabel(title_, UIFont::boldSystemFontOfSize(17), "alertTitle");
    addLabel(displayedMessage(message_, UIFont::systemFontOfSize(13), kBoxWidth - 32), UIFont::systemFontOfSize(13),
             "alertMessage");
    y += 15;

    // Two buttons side by side (cancel on the left); otherwise one per row, cancel last.
    std::vector<int> order;
    for (int i = 0; i < numberOfButtons(); ++i)
        if (i != cancelIndex_) order.push_back(i);
    if (cancelIndex_ >= 0) {
        if (numberOfButtons() == 2)
            order.insert(order.begin(), cancelIndex_);
        else
            order.push_back(cancelIndex_);
    }
    // The overlay's buttons must not own the alert that owns the overlay, so each tap locks this
    // first and does nothing if the alert is gone.
    std::weak_ptr<UIAlertView> weak = weak_from_this();
    auto makeButton = [&](int index, QRect frame) {
        auto* b = new UIButton(box, UIButton::Type::System);
        // Name and callback carry the index in buttons_, not the place on screen, so the delegate
        // gets the same number whatever the order.
        b->setObjectName(QString("alertButton%1").arg(index));
        b->setTitle(buttons_[static_cast<size_t>(index)]);
        b->setTitleFontSize(17, index == cancelIndex_);
        b->setGeometry(frame);
        b->addTarget([weak, index] {
            if (auto a = weak.lock()) a->tapButton(index);
        });
        auto* line = new QWidget(box);
        setBackgroundColor(line, UIColor::separatorColor());
        line->setGeometry(frame.x(), frame.y(), frame.width(), 1);
    };
    if (order.size() == 2) {
        makeButton(order[0], QRect(0, y, kBoxWidth / 2, kButtonHeight));
        makeButton(order[1], QRect(kBoxWidth / 2, y, kBoxWidth / 2, kButtonHeight));
        auto* v = new QWidget(box);
        setBackgroundColor(v, UIColor::separatorColor());
        v->setGeometry(kBoxWidth / 2, y, 1, kButtonHeight);
        y += kButtonHeight;
    } else {
        for (int index : order) {
            makeButton(index, QRect(0, y, kBoxWidth, kButtonHeight));
            y += kButtonHeight;
        }
    }
    // Set last, because only now is y the full height needed to centre the box.
    box->setGeometry((overlay->width() - kBoxWidth) / 2, (overlay->height() - y) / 2, kBoxWidth, y);
    overlay_ = overlay;
}

void UIAlertView::show() {
    if (isVisible()) return;
    // Ends text editing first, so that no field keeps the keyboard focus under the alert.
    if (UITextField* f = UITextField::currentFirstResponder()) f->resignFirstResponder();
    QWidget* host = UIApplication::sharedApplication().keyWindow();
    if (!host) host = QApplication::activeWindow();
    // finish leaves this true, and isVisible would go on answering false for an alert that is
    // shown again.
    dismissing_ = false;
    if (!overlay_) buildWidget(host);
    auto& s = stack();
    // Only hidden, not removed: they stay on the stack, and finish shows the nearest one again.
    for (auto& a : s)
        if (a->overlay_) a->overlay_->hide();
    s.push_back(shared_from_this());
    overlay_->raise();
    overlay_->show();
}

void UIAlertView::tapButton(int index) {
    if (!isVisible() || index < 0 || index >= numberOfButtons()) return;
    auto keep = shared_from_this();
    if (auto d = delegate_.lock()) d->clickedButtonAtIndex(*this, index);
    // If the delegate already dismissed the alert during the click, dismissing_ is set and this
    // call returns at once.
    finish(index, true);
}

void UIAlertView::dismissWithClickedButtonIndex(int index, bool animated) {
    if (!isVisible()) return;
    (void)animated;
    // No click is reported on this path, and the index goes to the delegate as given, without a
    // range check.
    finish(index, false);
}

void UIAlertView::finish(int index, bool) {
    if (dismissing_) return;
    // The stack may hold the last other reference, and erasing it below would otherwise destroy
    // the alert in the middle of this method.
    auto keep = shared_from_this();
    if (auto d = delegate_.lock()) d->willDismissWithButtonIndex(*this, index);
    dismissing_ = true;
    if (overlay_) overlay_->hide();
    auto& s = stack();
    s.erase(std::remove(s.begin(), s.end(), keep), s.end());
    // The one below comes back to the front.
    if (!s.empty() && s.back()->overlay_) {
        s.back()->overlay_->raise();
        s.back()->overlay_->show();
    }
    // There is nothing to change, so animate serves as the delay before the last callback: 200 ms,
    // or the next turn of the event loop with animations off. Capturing keep holds the alert until
    // then.
    animate(std::chrono::milliseconds(200), nullptr, [keep, index](bool) {
        if (keep->overlay_) keep->overlay_->deleteLater();
        if (auto d = keep->delegate_.lock()) d->didDismissWithButtonIndex(*keep, index);
    });
}

}  // namespace tev::ui
