/*
 * Judges the laid-out widget tree of a window and returns what it finds as text. checkLayout first
 * flattens the tree into paint order, then takes each element that carries content and compares
 * its rectangle with the window, with the ancestors that clip it and with whatever paints above
 * it. Coverage is decided by sampling points against that same flat list, so its order matters: a
 * later entry lies over an earlier one. Rectangles are compared in window coordinates, and a label
 * is reduced to the area of its text. The helpers keep no state between calls.
 */
#include "support/IoTLayoutCheck.h"

#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QVariant>

#include "ui/UIKit.h"

namespace iot::test {

using namespace tev::ui;

namespace {

QString nameOf(const QWidget* w) { return w ? w->objectName() : QString(); }

bool isAncestor(const QWidget* a, const QWidget* w) {
    // The walk starts at the parent, so a widget does not count as its own ancestor.
    for (const QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (p == a) return true;
    return false;
}

// Whether the widget puts paint on the screen by itself (a plain container without a
// background does not, so it covers nothing).
bool paints(const QWidget* w) {
    if (auto* l = qobject_cast<const UILabel*>(w)) return !l->text().isEmpty() || l->autoFillBackground();
    // A button without title or images is a tap area over what it covers (a switch group's).
    if (auto* b = qobject_cast<const UIButton*>(w))
        return !b->currentTitle().empty() || !b->currentImage().isNull() || !b->currentBackgroundImage().isNull() ||
               b->autoFillBackground();
    if (auto* iv = qobject_cast<const UIImageView*>(w)) return !iv->image().isNull();
    if (w->autoFillBackground()) return true;
    // The colour is read from a dynamic property; an unset one gives an invalid QVariant, and a
    // colour with alpha 0 counts as no background.
    const QVariant bg = w->property("tevBackgroundColor");
    if (bg.isValid() && bg.value<QColor>().alpha() > 0) return true;
    // What is left counts as painting unless its meta-object class is exactly QWidget. A subclass
    // without Q_OBJECT reports its base's name, so one derived directly from QWidget is treated as
    // a plain container here.
    return std::string(w->metaObject()->className()) != "QWidget";
}

// The widgets that show something, in paint order.
void collect(QWidget* w, std::vector<QWidget*>& out) {
    // Qt keeps child widgets in stacking order, and a parent is pushed before its children, so
    // depth-first order equals paint order. Skipping a hidden widget also skips everything below
    // it.
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (!c || c->isHidden() || c->isWindow()) continue;
        out.push_back(c);
        collect(c, out);
    }
}

// The part of the widget's rectangle its ancestors let be seen, in window coordinates.
QRect visibleRect(const QWidget* w, const QWidget* window, const QWidget** clipper) {
    QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    *clipper = nullptr;
    // Cuts the rectangle by one ancestor after another. clipper keeps the innermost ancestor that
    // removed something and stays null when only the window's edge does, because the window is
    // applied after the loop.
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        const QRect pr(p->mapTo(window, QPoint(0, 0)), p->size());
        const QRect cut = r.intersected(pr);
        if (cut != r && !*clipper) *clipper = p;
        r = cut;
    }
    return r.intersected(window->rect());
}

QRect textArea(const UILabel* l);

// The last widget in paint order that paints at the point (window coordinates).
const QWidget* topPainterAt(const std::vector<QWidget*>& all, const QWidget* window, QPoint pt) {
    // No early exit: the last match in paint order is the one on top.
    const QWidget* top = nullptr;
    for (QWidget* w : all) {
        const QWidget* clip = nullptr;
        if (!paints(w)) continue;
        QRect area = visibleRect(w, window, &clip);
        // An unfilled label covers only where its text is drawn, so its empty remainder may lie
        // over other elements without hiding them.
        if (auto* l = qobject_cast<const UILabel*>(w); l && !l->autoFillBackground()) {
            const QRect text = textArea(l);
            area = area.intersected(QRect(w->mapTo(window, text.topLeft()), text.size()));
        }
        if (area.contains(pt)) top = w;
    }
    return top;
}

// An image view beyond its table cell's accessory view: the cell draws it (UIKit does not clip).
bool drawnByCell(const QWidget* w, const QWidget* clipper) {
    // The clipper must be the accessory view itself and a direct child of the cell; an image cut
    // by anything else is still reported.
    if (!qobject_cast<const UIImageView*>(w) || !clipper) return false;
    auto* cell = qobject_cast<const UITableViewCell*>(clipper->parentWidget());
    return cell && cell->accessoryView() == clipper;
}

// Where a label's text is drawn (its alignment within the label), in the label's coordinates.
QRect textArea(const UILabel* l) {
    const QRect r = l->contentsRect();
    QFontMetricsF fm(l->font());
    // Wrapped text is taken to use the full width, a single line only its advance. With a width of
    // 100 and a 40 point text, x becomes 0 for left, 30 for centred and 60 for right alignment.
    const double w = l->wordWrap() ? r.width() : std::min<double>(r.width(), fm.horizontalAdvance(l->text()));
    const double h = l->wordWrap() ? std::min(r.height(), l->heightForWidth(r.width())) : std::min<double>(r.height(), fm.height());
    const Qt::Alignment a = l->alignment();
    double x = r.x(), y = r.y() + (r.height() - h) / 2;
    // QRect::right() is x + width - 1, hence the + 1; bottom() below works the same way.
    if (a & Qt::AlignRight) x = r.right() + 1 - w;
    else if (a & Qt::AlignHCenter) x = r.x() + (r.width() - w) / 2;
    if (a & Qt::AlignTop) y = r.y();
    else if (a & Qt::AlignBottom) y = r.bottom() + 1 - h;
    // Rounding outward may add a pixel on each side, so the result is cut back to the contents
    // rectangle.
    return QRectF(x, y, w, h).toAlignedRect().intersected(r);
}

bool isElement(const QWidget* w) {
    if (auto* l = qobject_cast<const UILabel*>(w)) return !l->text().isEmpty();
    if (auto* b = qobject_cast<const UIButton*>(w)) return !b->currentTitle().empty() || !b->currentImage().isNull() ||
                                                           !b->currentBackgroundImage().isNull();
    if (auto* iv = qobject_cast<const UIImageView*>(w)) return !iv->image().isNull();
    // Text fields and web views count even when empty, unlike labels, buttons and image views.
    return qobject_cast<const UITextField*>(w) != nullptr || qobject_cast<const UIWebView*>(w) != nullptr;
}

// Content that scrolls: an element of a scroll view is judged only while it is scrolled into view.
const QWidget* scrollViewport(const QWidget* w) {
    // Finds the nearest enclosing viewport, so with nested scroll views the inner one decides.
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget()); area && area->viewport() == p)
            return p;
    return nullptr;
}

// Returns an empty string when the text fits. The small allowances (0.5 point in width, 1 or 2 in
// height) absorb fractional font metrics.
std::string textFit(const QWidget* w) {
    if (auto* l = qobject_cast<const UILabel*>(w)) {
        const QRectF r = QRectF(l->contentsRect());
        QFontMetricsF fm(l->font());
        if (l->wordWrap()) {
            const int need = l->heightForWidth(static_cast<int>(r.width()));
            if (need > r.height() + 1) return "text needs " + std::to_string(need) + " points of height, has " +
                                              std::to_string(static_cast<int>(r.height()));
            return {};
        }
        const double need = fm.horizontalAdvance(l->text());
        // Adding 0.99 before the cast rounds up for the message: a need of 80.3 is shown as 81.
        if (need > r.width() + 0.5)
            return "text \"" + l->text().toStdString() + "\" needs " + std::to_string(static_cast<int>(need + 0.99)) +
                   " points, label is " + std::to_string(static_cast<int>(r.width()));
        if (fm.height() > r.height() + 2)
            return "text height " + std::to_string(static_cast<int>(fm.height())) + " > label height " +
                   std::to_string(static_cast<int>(r.height()));
        return {};
    }
    if (auto* b = qobject_cast<const UIButton*>(w)) {
        const QString title = QString::fromStdString(b->currentTitle());
        if (title.isEmpty()) return {};
        // The image's width is added to the title's, with no gap between them counted.
        const double need = QFontMetricsF(b->font()).horizontalAdvance(title) +
                            (b->currentImage().isNull() ? 0 : b->currentImage().size().width());
        if (need > b->width() + 0.5)
            return "title \"" + title.toStdString() + "\" needs " + std::to_string(static_cast<int>(need + 0.99)) +
                   " points, button is " + std::to_string(b->width());
    }
    return {};
}

}  // namespace

std::string describe(const QWidget* w) {
    if (!w) return "(none)";
    std::string out = w->objectName().isEmpty() ? std::string(w->metaObject()->className()) : w->objectName().toStdString();
    if (auto* l = qobject_cast<const UILabel*>(w)) out += "[\"" + l->text().toStdString() + "\"]";
    if (auto* b = qobject_cast<const UIButton*>(w); b && !b->currentTitle().empty()) out += "[\"" + b->currentTitle() + "\"]";
    if (auto* iv = qobject_cast<const UIImageView*>(w); iv && !iv->image().path().empty()) {
        const std::string p = iv->image().path();
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
        // path.
        out += "[" + p.substr(p.find_last_of('/') + 1) + "]";
    }
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (!p->objectName().isEmpty()) {
            out += " in " + p->objectName().toStdString();
            break;
        }
    return out;
}

LayoutReport checkLayout(QWidget* window, const LayoutRules& rules) {
    LayoutReport report;
    std::vector<QWidget*> all;
    collect(window, all);
    // Both parent chains are searched and a pair matches in either order, so naming two containers
    // also excuses everything inside them.
    auto mayOverlap = [&](const QWidget* a, const QWidget* b) {
        for (const QWidget* x = a; x; x = x->parentWidget())
            for (const QWidget* y = b; y; y = y->parentWidget())
                for (const auto& [m, n] : rules.mayOverlap)
                    if ((nameOf(x) == QString::fromStdString(m) && nameOf(y) == QString::fromStdString(n)) ||
                        (nameOf(x) == QString::fromStdString(n) && nameOf(y) == QString::fromStdString(m)))
                        return true;
        return false;
    };
    for (QWidget* w : all) {
        if (!isElement(w) || !w->isVisibleTo(window)) continue;
        std::string found0;
        // A label is judged by where its text is drawn; other elements by their frame.
        const auto* label = qobject_cast<const UILabel*>(w);
        const QRect local = label ? textArea(label) : w->rect();
        const QRect full(w->mapTo(window, local.topLeft()), local.size());
        if (const QWidget* vp = scrollViewport(w)) {
            const QRect vr(vp->mapTo(window, QPoint(0, 0)), vp->size());
            // An element not wholly inside its viewport is skipped before it is counted, so
            // checked depends on the scroll position.
            if (!vr.contains(full)) continue;
            if (!window->rect().contains(full))
                found0 = "lies outside the window at (" + std::to_string(full.x()) + "," + std::to_string(full.y()) +
                         ") in a scroll view of (" + std::to_string(vr.x()) + "," + std::to_string(vr.y()) + "," +
                         std::to_string(vr.width()) + "x" + std::to_string(vr.height()) + ")";
        }
        ++report.checked;
        std::vector<std::string> found;
        if (!found0.empty()) found.push_back(found0);
        if (full.isEmpty()) {
            found.push_back("has no size");
        } else {
            if (found0.empty() && !window->rect().contains(full))
                found.push_back("lies outside the window at (" + std::to_string(full.x()) + "," + std::to_string(full.y()) +
                                "," + std::to_string(full.width()) + "x" + std::to_string(full.height()) + ")");
            const QWidget* clipper = nullptr;
            const QRect seen = visibleRect(w, window, &clipper).intersected(full);
            // Compared with the part inside the window, so running over the window's edge is not
            // reported a second time as clipping. A label whose cut part holds no text passes.
            if (seen != full.intersected(window->rect()) && !drawnByCell(w, clipper))
                found.push_back("is cut off by " + describe(clipper));
            // Five points: the centre and the middles of the quarters.
            const QRect probe = drawnByCell(w, clipper) ? full.intersected(window->rect()) : seen;
            if (!probe.isEmpty()) {
                const QPoint c = probe.center();
                // For a 40x20 probe at the origin, dx is 10 and dy 5, giving the points (19,9),
                // (9,4), (29,4), (9,14) and (29,14).
                const int dx = probe.width() / 4, dy = probe.height() / 4;
                for (QPoint pt : {c, c + QPoint(-dx, -dy), c + QPoint(dx, -dy), c + QPoint(-dx, dy), c + QPoint(dx, dy)}) {
                    const QWidget* top = topPainterAt(all, window, pt);
                    // A widget's own children may lie on it, and an ancestor may be the top
                    // painter where a cell draws an image beyond its accessory view. The first
                    // foreign cover ends the loop, so an element gets at most one such message.
                    if (!top || top == w || isAncestor(w, top) || isAncestor(top, w) || mayOverlap(w, top)) continue;
                    found.push_back("is covered by " + describe(top));
                    break;
                }
            }
        }
        // Only the element's own name counts here, whereas known below also matches the name of an
        // ancestor.
        if (!rules.mayTruncate.count(nameOf(w).toStdString()))
            if (std::string fit = textFit(w); !fit.empty()) found.push_back(fit);
        bool known = false;
        for (const QWidget* x = w; x && !known; x = x->parentWidget()) known = rules.known.count(nameOf(x).toStdString()) > 0;
        for (auto& f : found) (known ? report.known : report.problems).push_back(describe(w) + ": " + f);
    }
    return report;
}

}  // namespace iot::test
