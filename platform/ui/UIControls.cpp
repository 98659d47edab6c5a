/*
 * Implements phone-style controls as Qt widgets that paint themselves from their stored state.
 * Setters store a value and ask for a repaint, and the paint code works out its geometry anew from
 * the current size. On sliders and the picker, input from the user is turned into a value, clamped
 * and stored before targets or the delegate hear of it, while values set from code notify nobody.
 * Text fields share one first-responder pointer, which moves before the Qt focus does so that
 * focus events do not start the change again. Lists of targets are copied before they are called,
 * because an action may alter them.
 */
#include "ui/UIControls.h"

#include "ui/UIFont.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QTextDocument>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace tev::ui {

// ---- label ----

std::string unbreakable(const std::string& text) {
    // A word joiner (U+2060) goes between neighbouring characters, so line wrapping finds no place
    // to break: "abc" becomes five code units, with a joiner after "a" and after "b".
    const QString in = qs(text);
    QString out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        // No joiner goes before the first character or inside a surrogate pair, which would split
        // one character into two invalid halves.
        if (i > 0 && !in[i].isLowSurrogate()) out += QChar(0x2060);
        out += in[i];
    }
    return ss(out);
}

// Undoes unbreakable() for text that is to be compared or passed on. Zero-width spaces go as well,
// including those the text had from the start.
QString withoutJoiners(QString text) { return text.remove(QChar(0x2060)).remove(QChar(0x200B)); }

UILabel::UILabel(QWidget* parent) : QLabel(parent) {
    setFont(UIFont::systemFontOfSize(17));
    setTextColor(UIColor::blackColor());
    setWordWrap(false);
}

UILabel::UILabel(const QString& text, QWidget* parent) : UILabel(parent) { setText(text); }

void UILabel::paintEvent(QPaintEvent* e) {
    const QString t = text();
    const QRectF r = QRectF(contentsRect());
    // QLabel draws what is empty, wrapped, multi-line, rich or short enough. What remains is a
    // single plain line that is too wide, and that one is drawn below with an ellipsis at its
    // right end.
    if (wordWrap() || t.isEmpty() || t.contains(QLatin1Char('\n')) || textFormat() == Qt::RichText ||
        (textFormat() == Qt::AutoText && Qt::mightBeRichText(t)) || QFontMetricsF(font()).horizontalAdvance(t) <= r.width()) {
        QLabel::paintEvent(e);
        return;
    }
    QPainter p(this);
    p.setFont(font());
    // Asking for the foreground role picks up the colour from setTextColor() both on a plain
    // parent and inside a button.
    p.setPen(palette().color(foregroundRole()));
    p.drawText(r, static_cast<int>(alignment()) | Qt::TextSingleLine, QFontMetricsF(font()).elidedText(t, Qt::ElideRight, r.width()));
}

void UILabel::setTextColor(const QColor& c) {
    textColor_ = c;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, c);
    // Inside a button a label takes the button's text role, which would ignore this colour.
    p.setColor(QPalette::ButtonText, c);
    setPalette(p);
}

void UILabel::setTextAlignment(NSTextAlignment a) {
    Qt::Alignment h = a == NSTextAlignment::Center ? Qt::AlignHCenter : a == NSTextAlignment::Right ? Qt::AlignRight : Qt::AlignLeft;
    setAlignment(h | Qt::AlignVCenter);
}

// One line switches wrapping off; any other number, 0 included, lets the text wrap without a limit
// on the lines.
void UILabel::setNumberOfLines(int n) { setWordWrap(n != 1); }

void UILabel::setFontSize(double points, bool bold) {
    setFont(bold ? UIFont::boldSystemFontOfSize(points) : UIFont::systemFontOfSize(points));
}

// ---- button ----

UIButton::UIButton(QWidget* parent, Type type) : QAbstractButton(parent), type_(type) {
    setFont(UIFont::systemFontOfSize(15));
    // A tap on a button leaves the keyboard focus where it is, for example in the text field being
    // edited.
    setFocusPolicy(Qt::NoFocus);
    if (type == Type::System) setTitleColor(UIColor::systemBlueColor());
    connect(this, &QAbstractButton::clicked, this, [this] {
        auto targets = targets_;  // an action may change the targets
        for (auto& t : targets)
            if (t) t();
    });
    connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

template <class T>
T UIButton::lookup(const std::map<unsigned, T>& m, const T& fallback) const {
    // The exact state is tried first, then the same without the highlight, then selected alone,
    // disabled alone and normal. A selected button held down, with entries for selected and
    // normal, misses on the first key and finds the selected entry on the second.
    unsigned s = currentState();
    for (unsigned key : {s, s & ~UIControlStateHighlighted, s & UIControlStateSelected, s & UIControlStateDisabled,
                         static_cast<unsigned>(UIControlStateNormal)}) {
        auto it = m.find(key);
        if (it != m.end()) return it->second;
    }
    return fallback;
}

unsigned UIButton::currentState() const {
    unsigned s = UIControlStateNormal;
    if (!isEnabled()) s |= UIControlStateDisabled;
    if (selected_) s |= UIControlStateSelected;
    if (isDown()) s |= UIControlStateHighlighted;
    return s;
}

void UIButton::setTitle(const std::string& title, unsigned state) {
    titles_[state] = title;
    // Painting reads titles_, so the text handed to Qt is the normal title even while another
    // state's title is on show.
    if (state == UIControlStateNormal) setText(qs(title));  // lets accessibility and finders see it
    update();
}

std::string UIButton::titleForState(unsigned state) const {
    // This looks up the state asked for and then normal; unlike currentTitle(), it tries no
    // partial combinations.
    auto it = titles_.find(state);
    if (it != titles_.end()) return it->second;
    it = titles_.find(UIControlStateNormal);
    return it == titles_.end() ? std::string() : it->second;
}

std::string UIButton::currentTitle() const { return lookup(titles_, std::string()); }

void UIButton::setTitleColor(const QColor& c, unsigned state) {
    titleColors_[state] = c;
    update();
}

QColor UIButton::currentTitleColor() const {
    QColor fallback = type_ == Type::System ? UIColor::systemBlueColor() : UIColor::whiteColor();
    QColor c = lookup(titleColors_, fallback);
    // A disabled button without a colour of its own for that state shows the colour it found at 40
    // percent opacity.
    if (!isEnabled() && titleColors_.find(UIControlStateDisabled) == titleColors_.end()) c.setAlphaF(0.4);
    return c;
}

void UIButton::setImage(const UIImage& image, unsigned state) {
    images_[state] = image;
    update();
}

void UIButton::setBackgroundImage(const UIImage& image, unsigned state) {
    backgrounds_[state] = image;
    update();
}

UIImage UIButton::currentImage() const { return lookup(images_, UIImage()); }
UIImage UIButton::currentBackgroundImage() const { return lookup(backgrounds_, UIImage()); }

void UIButton::setBackgroundColor(const QColor& c) {
    background_ = c;
    update();
}

void UIButton::setCornerRadius(double r) {
    radius_ = r;
    update();
}

void UIButton::setTitleFontSize(double points, bool bold) {
    setFont(bold ? UIFont::boldSystemFontOfSize(points) : UIFont::systemFontOfSize(points));
}

void UIButton::setSelected(bool selected) {
    // A tap does not toggle this; the selection changes when the caller sets it.
    selected_ = selected;
    update();
}

void UIButton::addTarget(std::function<void()> action) { targets_.push_back(std::move(action)); }
void UIButton::removeAllTargets() { targets_.clear(); }

void UIButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect());
    if (background_.isValid() && background_.alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(r, radius_, radius_);
        p.fillPath(path, background_);
    }
    UIImage bg = currentBackgroundImage();
    if (!bg.isNull()) bg.draw(p, r);
    UIImage img = currentImage();
    QString title = qs(currentTitle());
    QSizeF is = img.isNull() ? QSizeF() : img.size();
    QFontMetricsF fm(font());
    double tw = title.isEmpty() ? 0 : fm.horizontalAdvance(title);
    // Image and title are centred as one group. In a button 100 wide, an image of 20 and a title
    // of 40 make 60, so the image starts at 20 and the title at 40.
    double total = is.width() + tw;
    double x = (r.width() - total) / 2;
    if (!img.isNull()) {
        img.draw(p, QRectF(x, (r.height() - is.height()) / 2, is.width(), is.height()));
        x += is.width();
    }
    if (!title.isEmpty()) {
        p.setPen(currentTitleColor());
        p.setFont(font());
        // The extra point of width keeps rounding from cutting the last letter.
        p.drawText(QRectF(x, 0, tw + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, title);
    }
    // A custom button with no background image is darkened while it is held down, on top of
    // everything drawn so far.
    if (isDown() && bg.isNull() && type_ == Type::Custom) p.fillRect(r, QColor(0, 0, 0, 40));
}

// ---- text field ----

namespace {
// A QPointer turns null when its field is destroyed, so later readers do not meet a dead widget.
QPointer<UITextField> g_firstResponder;
}

namespace {
std::optional<bool> g_keyboardShownForTesting;
}

bool isOnScreenKeyboardShown() {
    if (g_keyboardShownForTesting) return *g_keyboardShownForTesting;
    // The input method needs a GUI application. With no application, or a console one, the cast
    // gives null and the keyboard counts as hidden.
    auto* im = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::inputMethod() : nullptr;
    return im && im->isVisible();
}

void setOnScreenKeyboardShownForTesting(std::optional<bool> shown) { g_keyboardShownForTesting = shown; }

UITextField::UITextField(QWidget* parent) : QLineEdit(parent) {
    setFont(UIFont::systemFontOfSize(15));
    setFrame(false);
    // The field's own edge and inside are painted below the text; Qt's panel stays clear.
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    setFocusPolicy(Qt::StrongFocus);
    // Return and Enter are taken in keyPressEvent() before QLineEdit sees them, so this connection
    // does not report the same key twice.
    connect(this, &QLineEdit::returnPressed, this, [this] { pressReturn(); });
    applyTextMargins();
}

void UITextField::setBorderStyle(BorderStyle style) {
    borderStyle_ = style;
    applyTextMargins();
    update();
}

void UITextField::setBackground(const UIImage& image) {
    background_ = image;
    applyTextMargins();
    update();
}

void UITextField::applyTextMargins() {
    // Text keeps clear of a drawn edge; the right view keeps its own room.
    const int inset = (borderStyle_ != BorderStyle::None || !background_.isNull()) ? 7 : 0;
    // With a right view 20 wide the text ends 22 from the right edge. Callers that change the
    // edge, the background or the right view must come back here.
    setTextMargins(inset, 0, rightView_ ? rightView_->width() + 2 : inset, 0);
}

void UITextField::paintEvent(QPaintEvent* e) {
    {
        // This painter has to end before QLineEdit opens its own on the same widget, hence the
        // inner block.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Moving in by half a point puts the one-point outline inside the widget, so its outer
        // half is not clipped.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (!background_.isNull()) {
            background_.draw(p, QRectF(rect()));
        } else if (borderStyle_ == BorderStyle::RoundedRect) {
            p.setPen(QPen(QColor(195, 200, 207), 1));
            p.setBrush(Qt::white);
            p.drawRoundedRect(r, 5, 5);
        } else if (borderStyle_ == BorderStyle::Line) {
            p.setPen(QPen(QColor(120, 120, 120), 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r);
        }
    }
    QLineEdit::paintEvent(e);
}

UITextField::~UITextField() {
    // The pointer is cleared before the base destructors run, as the QPointer would hold on until
    // one of them. The delegate gets no end-of-editing call.
    if (g_firstResponder == this) g_firstResponder = nullptr;
}

void UITextField::setSecureTextEntry(bool secure) { setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal); }

void UITextField::setRightView(QWidget* v) {
    // The field owns its right view: one that is replaced, or removed by passing null, is deleted
    // and must not be used afterwards.
    if (rightView_ && rightView_ != v) rightView_->deleteLater();
    rightView_ = v;
    if (v) {
        v->setParent(this);
        v->show();
    }
    applyTextMargins();
    // The size has not changed, so Qt would send no resize event; this one places the new view.
    QResizeEvent e(size(), size());
    resizeEvent(&e);
}

void UITextField::resizeEvent(QResizeEvent* e) {
    QLineEdit::resizeEvent(e);
    if (rightView_) rightView_->move(width() - rightView_->width(), (height() - rightView_->height()) / 2);
}

bool UITextField::becomeFirstResponder() {
    // Order matters: the delegate may refuse before anything changes, then the old field ends
    // editing, then this one takes over and reports that it began. On a refusal the old field
    // stays first responder.
    if (g_firstResponder == this) return true;
    if (auto d = delegate_.lock())
        if (!d->textFieldShouldBeginEditing(*this)) return false;
    if (UITextField* other = g_firstResponder) other->resignFirstResponder();
    // Set before setFocus(), because focusInEvent() would otherwise find another responder and
    // call this method again.
    g_firstResponder = this;
    setFocus(Qt::OtherFocusReason);
    if (auto d = delegate_.lock()) d->textFieldDidBeginEditing(*this);
    return true;
}

bool UITextField::resignFirstResponder() {
    if (g_firstResponder != this) return true;
    // Cleared before the focus goes and the delegate is told, so both already see a field that is
    // no longer first responder. A field that was not the responder returns true without any
    // calls.
    g_firstResponder = nullptr;
    if (hasFocus()) clearFocus();
    if (auto d = delegate_.lock()) d->textFieldDidEndEditing(*this);
    return true;
}

bool UITextField::isFirstResponder() const { return g_firstResponder == this; }
UITextField* UITextField::currentFirstResponder() { return g_firstResponder; }

void UITextField::showEvent(QShowEvent* e) {
    QLineEdit::showEvent(e);
    // Made first responder before its screen was on the window: the focus follows now.
    if (g_firstResponder == this && !hasFocus()) setFocus(Qt::OtherFocusReason);
}

bool UITextField::focusNextPrevChild(bool next) {
    // The fields of the window that take input, in reading order (top to bottom, then left
    // to right), whatever order their screen made them in.
    QWidget* top = window();
    std::vector<UITextField*> fields;
    for (UITextField* f : top->findChildren<UITextField*>())
        if (f->isVisible() && f->isEnabled() && (f->focusPolicy() & Qt::TabFocus)) fields.push_back(f);
    // Fields may sit in different parents, so their positions are compared in the window's
    // coordinates.
    auto at = [top](const UITextField* f) { return f->mapTo(top, QPoint(0, 0)); };
    std::stable_sort(fields.begin(), fields.end(), [&](const UITextField* a, const UITextField* b) {
        const QPoint pa = at(a), pb = at(b);
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    auto self = std::find(fields.begin(), fields.end(), this);
    // A field outside the list, such as one whose focus policy leaves out Tab, falls back to Qt's
    // own order.
    if (self == fields.end()) return QLineEdit::focusNextPrevChild(next);
    const auto n = static_cast<std::ptrdiff_t>(fields.size());
    // The order is a ring. With three fields, forward from index 2 gives (2 + 1) % 3 = 0 and back
    // from index 0 gives (0 + 2) % 3 = 2; adding n - 1 avoids a negative remainder.
    const auto i = ((self - fields.begin()) + (next ? 1 : n - 1)) % n;
    fields[static_cast<size_t>(i)]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void UITextField::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    if (g_firstResponder != this) becomeFirstResponder();
}

void UITextField::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    // Focus lost to a popup or another window keeps the field first responder, as on the phone.
}

void UITextField::mousePressEvent(QMouseEvent* e) {
    QLineEdit::mousePressEvent(e);
    // A field that already has the focus gets no focus-in event, for instance after its delegate
    // refused once, so the press asks again.
    becomeFirstResponder();
}

bool UITextField::insertChecked(const QString& s) {
    if (keyboardDisabled_) return false;
    // The delegate is asked about the range to be replaced: with the cursor at 3 and no selection
    // that is {3, 0}, with two characters selected from 1 it is {1, 2}. False means nothing was
    // inserted, and the callers then skip the editing targets.
    int loc = hasSelectedText() ? selectionStart() : cursorPosition();
    int len = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
    if (auto d = delegate_.lock())
        if (!d->shouldChangeCharactersInRange(*this, NSRange{loc, len}, ss(s))) return false;
    insert(s);
    return true;
}

void UITextField::fireEditingChanged() {
    auto targets = editingChanged_;
    for (auto& t : targets)
        if (t) t();
}

void UITextField::typeText(const std::string& text) {
    // Typing needs the first responder, so a delegate that refuses editing drops the whole text.
    if (!isFirstResponder() && !becomeFirstResponder()) return;
    // Each character is offered to the delegate on its own, as a keyboard would do. A refused one
    // is left out and the next is still tried.
    for (const QChar& ch : qs(text))
        if (insertChecked(QString(ch))) fireEditingChanged();
}

void UITextField::pressReturn() {
    if (auto d = delegate_.lock()) d->textFieldShouldReturn(*this);
}

void UITextField::keyPressEvent(QKeyEvent* e) {
    // Return is handled before the disabled check, so it reaches the delegate even when the
    // keyboard is off.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        pressReturn();
        return;
    }
    if (keyboardDisabled_) return;
    if (e->key() == Qt::Key_Backspace) {
        // Without a selection the range is the character before the cursor: cursor 4 gives {3, 1}.
        // At the start of the text it would be -1, so the key ends there without asking the
        // delegate.
        int loc = hasSelectedText() ? selectionStart() : cursorPosition() - 1;
        int len = hasSelectedText() ? static_cast<int>(selectedText().size()) : 1;
        if (loc < 0) return;
        if (auto d = delegate_.lock())
            if (!d->shouldChangeCharactersInRange(*this, NSRange{loc, len}, "")) return;
        QLineEdit::keyPressEvent(e);
        fireEditingChanged();
        return;
    }
    // Printable input takes the checked path; keys without printable text, such as the arrows, go
    // on to QLineEdit.
    if (!e->text().isEmpty() && e->text().at(0).isPrint()) {
        if (insertChecked(e->text())) fireEditingChanged();
        return;
    }
    QLineEdit::keyPressEvent(e);
}

// ---- image view ----

UIImageView::UIImageView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

UIImageView::UIImageView(const UIImage& image, QWidget* parent) : UIImageView(parent) {
    setImage(image);
    sizeToFit();
}

void UIImageView::setImage(const UIImage& image) {
    image_ = image;
    update();
}

void UIImageView::setContentMode(UIViewContentMode m) {
    mode_ = m;
    update();
}

void UIImageView::setRotation(double radians) {
    rotation_ = radians;
    update();
}

void UIImageView::sizeToFit() {
    // A null image leaves the widget at the size it had.
    if (!image_.isNull()) resize(image_.size().toSize());
}

void UIImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect());
    if (rotation_ != 0) {
        // The painter's origin moves to the centre, turns and moves back, so the image rotates
        // about its middle. The angle is in radians, and π/2 becomes 90 degrees, clockwise on
        // screen.
        p.translate(r.center());
        p.rotate(rotation_ * 180.0 / M_PI);
        p.translate(-r.center());
    }
    QSizeF is = image_.size();
    // Without one of the two modes below the image is stretched over the whole view.
    QRectF target = r;
    if (mode_ == UIViewContentMode::ScaleAspectFit && is.width() > 0 && is.height() > 0) {
        // The smaller ratio fits both sides: a 200 by 100 image in a 100 by 100 view gets 0.5 and
        // is drawn 100 by 50, starting at y = 25.
        double k = std::min(r.width() / is.width(), r.height() / is.height());
        QSizeF s(is.width() * k, is.height() * k);
        target = QRectF(r.center().x() - s.width() / 2, r.center().y() - s.height() / 2, s.width(), s.height());
    } else if (mode_ == UIViewContentMode::Center) {
        target = QRectF(r.center().x() - is.width() / 2, r.center().y() - is.height() / 2, is.width(), is.height());
    }
    image_.draw(p, target);
}

// ---- slider ----

UISlider::UISlider(QWidget* parent) : QWidget(parent) {
    minColor_ = UIColor::systemBlueColor();
    maxColor_ = QColor(183, 183, 183);
}

void UISlider::setMinimumValue(float v) {
    min_ = v;
    // The newest bound wins: a minimum of 5 on a range of 0 to 1 makes it 5 to 5. This keeps min_
    // from passing max_, which std::clamp requires, and the value is then fitted to the new range.
    if (max_ < min_) max_ = min_;
    setValue(value_);
}

void UISlider::setMaximumValue(float v) {
    max_ = v;
    if (min_ > max_) min_ = max_;
    setValue(value_);
}

void UISlider::setValue(float v, bool) {
    // The value is set without calling targets, and the second argument has no effect.
    value_ = std::clamp(v, min_, max_);
    update();
}

void UISlider::valueFromX(double x, bool send) {
    // The thumb's centre travels from half the height to the width less half the height. At 230 by
    // 30 that is 200 points, so x = 115 gives k = 0.5. The floor of 1 avoids dividing by zero on a
    // narrow slider.
    double w = std::max(1, width() - height());
    double k = std::clamp((x - height() / 2.0) / w, 0.0, 1.0);
    double exact = min_ + k * (max_ - min_);
    // A whole value's thumb is drawn at a point between pixels: a pointer on the pixel it is
    // drawn on (within one of it) gives that value back, not the fraction just below it.
    const double whole = std::round(exact);
    // With a range of 0 to 10 over 200 points, a unit is 20 points. A pointer half a point past 5
    // reads 5.025 and becomes 5, while one two points past reads 5.1 and stays. An empty range is
    // skipped, as it would divide by zero.
    if (max_ > min_ && std::abs(exact - whole) * w / (max_ - min_) <= 1.0 && whole >= min_ && whole <= max_)
        exact = whole;
    float v = static_cast<float>(exact);
    // A pointer that moves without changing the value repaints nothing and calls no targets.
    if (v == value_) return;
    value_ = v;
    update();
    // A slider that is not continuous reports changes during a drag to the moving targets; its
    // ordinary targets wait for the release.
    if (!send && !continuous_) {
        auto moving = movingTargets_;
        for (auto& t : moving)
            if (t) t();
    }
    if (send) {
        auto targets = targets_;
        for (auto& t : targets)
            if (t) t();
    }
}

void UISlider::mousePressEvent(QMouseEvent* e) { valueFromX(e->position().x(), continuous_); }
void UISlider::mouseMoveEvent(QMouseEvent* e) { valueFromX(e->position().x(), continuous_); }
void UISlider::mouseReleaseEvent(QMouseEvent* e) {
    valueFromX(e->position().x(), false);
    // The final call comes on each release of such a slider, even when the value is the one it had
    // before the press.
    if (!continuous_) {
        auto targets = targets_;
        for (auto& t : targets)
            if (t) t();
    }
}

void UISlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double h = height(), w = width();
    double k = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    // This is the reverse of valueFromX(), and the two must change together: at 230 by 30, half
    // the range puts the thumb at 15 + 0.5 * 200 = 115.
    double tx = h / 2 + k * (w - h);
    QRectF left(h / 2, h / 2 - 1.5, tx - h / 2, 3), right(tx, h / 2 - 1.5, w - h / 2 - tx, 3);
    if (!minTrack_.isNull()) minTrack_.draw(p, left); else p.fillRect(left, minColor_);
    if (!maxTrack_.isNull()) maxTrack_.draw(p, right); else p.fillRect(right, maxColor_);
    if (!thumb_.isNull()) {
        QSizeF s = thumb_.size();
        thumb_.draw(p, QRectF(tx - s.width() / 2, h / 2 - s.height() / 2, s.width(), s.height()));
    } else {
        p.setPen(QColor(0, 0, 0, 40));
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(tx, h / 2), h / 2 - 2, h / 2 - 2);
    }
}

// ---- circular slider ----

UICircularSlider::UICircularSlider(QWidget* parent) : QWidget(parent) {
    minColor_ = UIColor::systemBlueColor();
    maxColor_ = UIColor::systemGrayColor();
    thumbColor_ = UIColor::whiteColor();
}

void UICircularSlider::setValue(float v) {
    // The bounds are put in order first, since std::clamp requires the lower one first.
    value_ = std::clamp(v, std::min(min_, max_), std::max(min_, max_));
    update();
}

void UICircularSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double side = std::min(width(), height());
    // One line width is kept free at the edge: half of it holds the ring's stroke, and the thumb,
    // with a radius of 0.9 line widths, just fits.
    double radius = side / 2 - lineWidth_;
    QPointF c(width() / 2.0, height() / 2.0);
    QRectF ring(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
    p.setPen(QPen(maxColor_, lineWidth_, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(ring);
    double k = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    // Qt angles: 0 at three o'clock, counter-clockwise, 1/16 degree. The ring starts at
    // twelve o'clock turned by the start rotation and fills clockwise.
    double startDeg = 90.0 - rotation_ * 180.0 / M_PI;
    // The negative span runs clockwise. A quarter full without start rotation begins at 90
    // degrees, spans -90 and ends at 0, which puts the thumb at three o'clock.
    double spanDeg = -360.0 * k;
    p.setPen(QPen(minColor_, lineWidth_, Qt::SolidLine, Qt::RoundCap));
    if (k > 0) p.drawArc(ring, static_cast<int>(startDeg * 16), static_cast<int>(spanDeg * 16));
    double endRad = (startDeg + spanDeg) * M_PI / 180.0;
    // The sine is subtracted because the widget's y axis points down while the angles count
    // upwards.
    QPointF thumb(c.x() + radius * std::cos(endRad), c.y() - radius * std::sin(endRad));
    p.setPen(Qt::NoPen);
    p.setBrush(thumbColor_);
    p.drawEllipse(thumb, lineWidth_ * 0.9, lineWidth_ * 0.9);
}

// ---- activity indicator ----

UIActivityIndicatorView::UIActivityIndicatorView(Style style, QWidget* parent) : QWidget(parent) {
    color_ = style == Style::Gray ? UIColor::grayColor() : UIColor::whiteColor();
    int side = style == Style::WhiteLarge ? 37 : 20;
    resize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The spinner stays out of sight until startAnimating() shows it.
    hide();
}

UIActivityIndicatorView::~UIActivityIndicatorView() {
    if (timer_) timer_->invalidate();
}

void UIActivityIndicatorView::startAnimating() {
    // A second start would otherwise schedule another timer and lose hold of the first.
    if (animating_) return;
    animating_ = true;
    show();
    // Purely cosmetic; with animations off (tests) the spinner stands still.
    if (animationsEnabled()) {
        QPointer<UIActivityIndicatorView> self(this);
        // Twelve steps of 80 ms make one turn in just under a second. The callback holds the view
        // weakly and stops its own timer if the view has gone.
        timer_ = NSTimer::scheduledTimer(std::chrono::milliseconds(80), true, [self](NSTimer& t) {
            if (!self) {
                t.invalidate();
                return;
            }
            self->phase_ = (self->phase_ + 1) % 12;
            self->update();
        });
    }
}

void UIActivityIndicatorView::stopAnimating() {
    animating_ = false;
    if (timer_) timer_->invalidate();
    timer_.reset();
    if (hidesWhenStopped_) hide();
}

void UIActivityIndicatorView::setHidesWhenStopped(bool h) {
    hidesWhenStopped_ = h;
    // A running spinner stays visible whatever the setting; stopAnimating() applies it later.
    if (!animating_) setVisible(!h);
}

void UIActivityIndicatorView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor c = color_;
        c.setAlphaF(0.25 + 0.75 * ((i + 12 - phase_) % 12) / 11.0);
        p.setPen(QPen(c, side / 10, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.45));
        p.rotate(30);
    }
}

// ---- picker ----

UIPickerView::UIPickerView(QWidget* parent) : QWidget(parent) { resize(320, 216); }

double UIPickerView::rowHeight() {
    // The floor of 10 keeps later divisions by the row height away from zero, whatever the
    // delegate answers.
    if (auto d = delegate_.lock()) return std::max(10.0, d->rowHeightForComponent(*this, 0));
    return 36;
}

void UIPickerView::reloadAllComponents() {
    auto ds = dataSource_.lock();
    rows_ = ds ? std::max(0, ds->numberOfRowsInComponent(*this, 0)) : 0;
    // The selection survives a reload where it can: row 7 of ten becomes row 4 when five rows
    // remain. The delegate is not told.
    selected_ = rows_ == 0 ? 0 : std::clamp(selected_, 0, rows_ - 1);
    update();
}

void UIPickerView::selectRow(int row, int component, bool) {
    // Rows are counted in reloadAllComponents(), so a selection made before the first reload is
    // ignored.
    if (component != 0 || rows_ == 0) return;
    selected_ = std::clamp(row, 0, rows_ - 1);
    update();
}

QRect UIPickerView::rectForRow(int row) const {
    double rh = const_cast<UIPickerView*>(this)->rowHeight();
    // The selected row sits in the middle and the others follow from their distance to it: at
    // height 216 with rows of 36, the selected row starts at y = 90 and the next at 126.
    double y = height() / 2.0 - rh / 2 + (row - selected_) * rh;
    return QRectF(0, y, width(), rh).toRect();
}

void UIPickerView::userSelect(int row) {
    if (rows_ == 0) return;
    row = std::clamp(row, 0, rows_ - 1);
    // Taps, drags and the wheel all end here, and the delegate hears of a row only when it differs
    // from the current one. A drag past either end stops at the last row there.
    if (row == selected_) return;
    selected_ = row;
    update();
    if (auto d = delegate_.lock()) d->didSelectRow(*this, row, 0);
}

void UIPickerView::mousePressEvent(QMouseEvent* e) { pressY_ = static_cast<int>(e->position().y()); }

void UIPickerView::mouseReleaseEvent(QMouseEvent* e) {
    double rh = rowHeight();
    int dy = static_cast<int>(e->position().y()) - pressY_;
    if (std::abs(dy) > rh / 2) {  // a drag moves the wheel by whole rows
        // Dragging up moves on to later rows: 80 points up with rows of 36 rounds to -2, and
        // subtracting that adds two rows.
        userSelect(selected_ - static_cast<int>(std::lround(dy / rh)));
        return;
    }
    // A tap picks the row under the pointer: y = 150 in a height of 216 lies 42 below the middle,
    // which rounds to one row further.
    double offset = (e->position().y() - height() / 2.0) / rh;
    userSelect(selected_ + static_cast<int>(std::lround(offset)));
}

void UIPickerView::wheelEvent(QWheelEvent* e) { userSelect(selected_ + (e->angleDelta().y() > 0 ? -1 : 1)); }

void UIPickerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double rh = rowHeight();
    QRectF band(0, height() / 2.0 - rh / 2, width(), rh);
    p.setPen(UIColor::separatorColor());
    p.drawLine(band.topLeft(), band.topRight());
    p.drawLine(band.bottomLeft(), band.bottomRight());
    auto d = delegate_.lock();
    for (int row = 0; row < rows_; ++row) {
        QRect r = rectForRow(row);
        // Rows out of view are skipped, so the delegate is asked for the titles of those being
        // drawn.
        if (r.bottom() < 0 || r.top() > height()) continue;
        double dist = std::abs(r.center().y() - height() / 2.0) / (height() / 2.0);
        QColor c = row == selected_ ? UIColor::blackColor() : UIColor::grayColor();
        // Rows fade with their distance from the middle: one centred on the edge gets 1 - 0.7 =
        // 0.3, and 0.2 is the floor.
        c.setAlphaF(std::clamp(1.0 - dist * 0.7, 0.2, 1.0));
        p.setPen(c);
        p.setFont(UIFont::systemFontOfSize(row == selected_ ? 22 : 19));
        p.drawText(r, Qt::AlignCenter, d ? qs(d->titleForRow(*this, row, 0)) : QString::number(row));
    }
}

}  // namespace tev::ui
