/*
 * Covers a view with a child widget that paints one rounded box and stacks a spinner and two
 * labels in it. The setters store their value and call layoutBox, which computes the box that
 * paintEvent fills; a resize of the parent arrives through the event filter and ends in layoutBox
 * as well. show and hide both raise generation_, and a postponed hide acts only if that number is
 * still the one it noted.
 */
#include "ui/ProgressHUD.h"

#include "dispatch/dispatch.h"
#include "ui/UIControls.h"
#include "ui/UIFont.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace tev::ui {

ProgressHUD* ProgressHUD::HUDForView(QWidget* view) {
    if (!view) return nullptr;
    // Looks at direct children only; an overlay deeper in the tree is not found.
    for (QObject* o : view->children())
        if (auto* h = qobject_cast<ProgressHUD*>(o)) return h;
    return nullptr;
}

ProgressHUD* ProgressHUD::forWindow(QWidget* window) {
    if (ProgressHUD* h = HUDForView(window)) return h;
    return window ? new ProgressHUD(window) : nullptr;
}

ProgressHUD::ProgressHUD(QWidget* view) : QWidget(view) {
    setObjectName("progressHUD");
    spinner_ = new UIActivityIndicatorView(UIActivityIndicatorView::Style::WhiteLarge, this);
    spinner_->setHidesWhenStopped(false);
    label_ = new UILabel(this);
    label_->setObjectName("progressHUDLabel");
    label_->setFontSize(16, true);
    label_->setTextColor(UIColor::whiteColor());
    label_->setTextAlignment(NSTextAlignment::Center);
    detailsLabel_ = new UILabel(this);
    detailsLabel_->setFontSize(12, true);
    detailsLabel_->setTextColor(UIColor::whiteColor());
    detailsLabel_->setTextAlignment(NSTextAlignment::Center);
    detailsLabel_->hide();
    if (view) {
        setGeometry(view->rect());
        view->installEventFilter(this);
    }
    // Qualified because the class's own hide overloads cover the inherited one; this only hides
    // the widget and leaves generation_ alone.
    QWidget::hide();
}

bool ProgressHUD::eventFilter(QObject* o, QEvent* e) {
    if (o == parent() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    // Returning false lets the parent handle its resize as usual.
    return false;
}

void ProgressHUD::setLabelText(const std::string& text) {
    labelText_ = text;
    label_->setText(text);
    layoutBox();
}

void ProgressHUD::setDetailsLabelText(const std::string& text) {
    details_ = text;
    detailsLabel_->setText(text);
    detailsLabel_->setVisible(!text.empty());
    layoutBox();
}

void ProgressHUD::setMode(Mode m) {
    mode_ = m;
    spinner_->setVisible(m == Mode::Indeterminate);
    layoutBox();
}

void ProgressHUD::layoutBox() {
    QFontMetrics fm(label_->font());
    int textW = labelText_.empty() ? 0 : fm.horizontalAdvance(label_->text()) + 4;
    // The widest of 80, the label and the details, with 20 points of padding on each side: a label
    // text 100 wide gives 104 + 40 = 144. The next line then keeps the box at least 20 points from
    // either edge of the view.
    int w = std::max({80, textW + 40, details_.empty() ? 0 : QFontMetrics(detailsLabel_->font()).horizontalAdvance(detailsLabel_->text()) + 40});
    w = std::min(w, width() - 40);
    int y = 20;
    int h = 20;
    if (mode_ == Mode::Indeterminate) h += spinner_->height() + 8;
    if (!labelText_.empty()) h += fm.height() + 4;
    if (!details_.empty()) h += QFontMetrics(detailsLabel_->font()).height() + 4;
    h += 12;
    box_ = QRect((width() - w) / 2, (height() - h) / 2, w, h);
    if (mode_ == Mode::Indeterminate) {
        // The box is in the overlay's coordinates, as are the children, so its corner is added to
        // each position.
        spinner_->move(box_.center().x() - spinner_->width() / 2, box_.top() + y);
        y += spinner_->height() + 8;
    }
    label_->setGeometry(box_.left() + 10, box_.top() + y, w - 20, fm.height() + 4);
    label_->setVisible(!labelText_.empty());
    y += fm.height() + 4;
    detailsLabel_->setGeometry(box_.left() + 10, box_.top() + y, w - 20, QFontMetrics(detailsLabel_->font()).height() + 4);
    update();
}

void ProgressHUD::resizeEvent(QResizeEvent*) { layoutBox(); }

void ProgressHUD::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Only the box is painted; the rest of the overlay stays see-through although it covers the
    // whole view.
    path.addRoundedRect(QRectF(box_), 10, 10);
    p.fillPath(path, QColor(0, 0, 0, 200));
}

void ProgressHUD::show(bool) {
    ++generation_;
    shown_ = true;
    // Takes the parent's current size before the layout, since the box is centred in the overlay's
    // own width and height.
    if (parentWidget()) setGeometry(parentWidget()->rect());
    layoutBox();
    raise();
    QWidget::show();
    if (mode_ == Mode::Indeterminate) spinner_->startAnimating();
}

void ProgressHUD::hide(bool animated) {
    (void)animated;
    ++generation_;
    shown_ = false;
    spinner_->stopAnimating();
    QWidget::hide();
}

void ProgressHUD::hide(bool animated, Duration afterDelay) {
    // If this notes 3 and show is called before the delay ends, the counter is 4 and the timer
    // does nothing. A plain hide in between cancels it in the same way.
    int gen = generation_;
    QPointer<ProgressHUD> self(this);
    performAfter(afterDelay, [self, gen, animated] {
        // A show after this request wins over it.
        if (self && self->generation_ == gen) self->hide(animated);
    });
}

void ProgressHUD::showWhileExecuting(std::function<void()> work, bool animated) {
    show(animated);
    // Read after show, which has just raised the counter; read earlier, it would never match and
    // the overlay would stay up.
    int gen = generation_;
    QPointer<ProgressHUD> self(this);
    dispatch::globalQueue(dispatch::Priority::Default)->async([work = std::move(work), self, gen, animated] {
        if (work) work();
        // Goes back to the main queue because widgets may be touched only there; the guarded
        // pointer is tested there too, in case the overlay was deleted during the work.
        dispatch::mainQueue()->async([self, gen, animated] {
            if (self && self->generation_ == gen) self->hide(animated);
        });
    });
}

}  // namespace tev::ui
