/*
 * Gives plain widgets the traits of a UIKit view by keeping tag, background colour, corner radius
 * and autoresizing mask as dynamic properties on the widget. Setters store a property and, where
 * needed, install one of two event filters that read the properties back when a paint or resize
 * event arrives. The filters hold no state of their own, so one shared instance can serve many
 * widgets. The remaining helpers add and remove subviews and look colours up by name.
 */
#include "ui/UIView.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QResizeEvent>
#include <QVariant>
#include <algorithm>
#include <map>

namespace tev::ui {

namespace {
// Paints the background of a plain view with rounded corners. Qt's own background fill is
// square, so a view with a corner radius fills itself here, before its own painting.
class RoundedBackground : public QObject {
public:
    // Made on first use and not deleted, so it outlives the widgets it watches. Installing the
    // same filter on a widget again moves it instead of stacking it, so repeated setter calls
    // don't paint twice.
    static RoundedBackground* instance() {
        static auto* filter = new RoundedBackground;
        return filter;
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Paint) return false;
        auto* w = static_cast<QWidget*>(o);
        const double r = cornerRadius(w);
        const QVariant bg = w->property("tevBackgroundColor");
        // A view whose radius went back to 0 keeps the filter, which then leaves the background to
        // Qt's own fill.
        if (r <= 0 || !bg.isValid()) return false;
        QPainter p(w);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(w->rect()), r, r);
        p.fillPath(path, bg.value<QColor>());
        return false;
    }
};

// Resizes the subviews that have an autoresizing mask when their superview changes size.
class Autoresizer : public QObject {
public:
    static Autoresizer* instance() {
        static auto* filter = new Autoresizer;
        return filter;
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Resize) return false;
        // The size the subviews were last fitted to: a hidden view's resize arrives at its
        // show, without the size it had before.
        auto* re = static_cast<QResizeEvent*>(e);
        const QSize before = o->property("tevAutoresizedSize").toSize();
        o->setProperty("tevAutoresizedSize", re->size());
        if (!before.isValid()) return false;
        // The difference is added to the present geometry; nothing is scaled. From 320x480 to
        // 375x667 it is 55x187, so a 300 wide subview with mask 2 becomes 355 wide and keeps its
        // height, while mask 18 changes both.
        const QSize d = re->size() - before;
        for (QObject* c : o->children()) {
            auto* w = qobject_cast<QWidget*>(c);
            if (!w) continue;
            const unsigned mask = w->property("tevAutoresizing").toUInt();
            if (!mask) continue;
            QRect g = w->geometry();
            if (mask & UIViewAutoresizingFlexibleWidth) g.setWidth(std::max(0, g.width() + d.width()));
            if (mask & UIViewAutoresizingFlexibleHeight) g.setHeight(std::max(0, g.height() + d.height()));
            w->setGeometry(g);
        }
        return false;
    }
};

void applyBackground(QWidget* w) {
    const QVariant bg = w->property("tevBackgroundColor");
    const QColor c = bg.isValid() ? bg.value<QColor>() : QColor();
    const bool rounded = cornerRadius(w) > 0;
    // The square fill would show through in the corners, so it goes off once there is a radius.
    w->setAutoFillBackground(c.isValid() && c.alpha() > 0 && !rounded);
    if (rounded) w->installEventFilter(RoundedBackground::instance());
    w->update();
}
}  // namespace

void setTag(QWidget* w, int tag) { w->setProperty("tevTag", tag); }

// An untagged view counts as 0, so viewWithTag(root, 0) returns the root itself unless that has
// another tag.
int tag(const QWidget* w) {
    QVariant v = w->property("tevTag");
    return v.isValid() ? v.toInt() : 0;
}

QWidget* viewWithTag(QWidget* root, int t) {
    if (!root) return nullptr;
    if (tag(root) == t) return root;
    for (QObject* o : root->children())
        if (auto* w = qobject_cast<QWidget*>(o))
            if (QWidget* hit = viewWithTag(w, t)) return hit;
    return nullptr;
}

void setBackgroundColor(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, c);
    w->setPalette(p);
    // The palette feeds Qt's fill and the property feeds the rounded one, so both must be set
    // before applyBackground runs.
    w->setProperty("tevBackgroundColor", c);
    applyBackground(w);
}

void setCornerRadius(QWidget* w, double radius) {
    w->setProperty("tevCornerRadius", radius);
    applyBackground(w);
}

double cornerRadius(const QWidget* w) {
    QVariant v = w->property("tevCornerRadius");
    return v.isValid() ? v.toDouble() : 0.0;
}

// The view needs its superview before this call: without one the mask is stored but no filter is
// installed.
void setAutoresizingMask(QWidget* w, unsigned mask) {
    w->setProperty("tevAutoresizing", mask);
    QWidget* parent = w->parentWidget();
    if (!mask || !parent) return;
    // An existing baseline is kept, because overwriting it for a later subview would lose a resize
    // that still waits for the parent's show.
    if (!parent->property("tevAutoresizedSize").isValid()) parent->setProperty("tevAutoresizedSize", parent->size());
    parent->installEventFilter(Autoresizer::instance());
}

void setUserInteractionEnabled(QWidget* w, bool enabled) {
    w->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
    // Keyboard focus is separate from the mouse attribute, so without this a disabled view could
    // go on receiving keys.
    if (!enabled && w->hasFocus()) w->clearFocus();
}

bool isUserInteractionEnabled(const QWidget* w) { return !w->testAttribute(Qt::WA_TransparentForMouseEvents); }

void addSubview(QWidget* parent, QWidget* child) {
    // Changing the parent hides a widget, which is why show has to follow.
    if (child->parentWidget() != parent) child->setParent(parent);
    child->raise();
    child->show();
}

void removeFromSuperview(QWidget* w) {
    if (!w) return;
    w->hide();
    // UIViewController::setView sets this mark. Such a view is detached but stays alive for its
    // controller; others are deleted later, so a view can be removed from within its own event
    // handler.
    if (w->property("tevControllerView").toBool()) {
        w->setParent(nullptr);
        return;
    }
    w->setParent(nullptr);
    w->deleteLater();
}

bool isVisibleOnScreen(const QWidget* w) { return w && w->isVisible(); }

namespace UIColor {
QColor colorWithRGB(double r, double g, double b, double a) { return QColor::fromRgbF(r, g, b, a); }
QColor blackColor() { return QColor(0, 0, 0); }
QColor whiteColor() { return QColor(255, 255, 255); }
QColor clearColor() { return QColor(0, 0, 0, 0); }
QColor darkGrayColor() { return colorWithRGB(1.0 / 3, 1.0 / 3, 1.0 / 3); }
QColor lightGrayColor() { return colorWithRGB(2.0 / 3, 2.0 / 3, 2.0 / 3); }
QColor grayColor() { return colorWithRGB(0.5, 0.5, 0.5); }
QColor redColor() { return QColor(255, 0, 0); }
QColor greenColor() { return QColor(0, 255, 0); }
QColor blueColor() { return QColor(0, 0, 255); }
QColor orangeColor() { return colorWithRGB(1.0, 0.5, 0.0); }
QColor systemBlueColor() { return QColor(0, 122, 255); }
QColor systemGrayColor() { return QColor(142, 142, 147); }
QColor groupTableViewBackgroundColor() { return QColor(239, 239, 244); }
QColor separatorColor() { return QColor(200, 199, 204); }

// The match is exact and case sensitive: "black" finds nothing and gives an invalid colour.
QColor named(const std::string& name) {
    static const std::map<std::string, QColor (*)()> table = {
        {"blackColor", blackColor},         {"whiteColor", whiteColor},
        {"clearColor", clearColor},         {"darkGrayColor", darkGrayColor},
        {"lightGrayColor", lightGrayColor}, {"grayColor", grayColor},
        {"redColor", redColor},             {"greenColor", greenColor},
        {"blueColor", blueColor},           {"orangeColor", orangeColor},
        {"systemBlueColor", systemBlueColor}, {"systemGrayColor", systemGrayColor},
        {"groupTableViewBackgroundColor", groupTableViewBackgroundColor},
        {"separatorColor", separatorColor},
    };
    auto it = table.find(name);
    return it == table.end() ? QColor() : it->second();
}
}  // namespace UIColor

}  // namespace tev::ui
