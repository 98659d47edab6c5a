#include "ui/UIView.h"

#include <QPalette>
#include <QVariant>
#include <map>

namespace tev::ui {

void setTag(QWidget* w, int tag) { w->setProperty("tevTag", tag); }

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
    w->setAutoFillBackground(c.alpha() > 0);
    w->setProperty("tevBackgroundColor", c);
    w->update();
}

void setCornerRadius(QWidget* w, double radius) {
    w->setProperty("tevCornerRadius", radius);
    w->update();
}

double cornerRadius(const QWidget* w) {
    QVariant v = w->property("tevCornerRadius");
    return v.isValid() ? v.toDouble() : 0.0;
}

void setUserInteractionEnabled(QWidget* w, bool enabled) {
    w->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
    if (!enabled && w->hasFocus()) w->clearFocus();
}

bool isUserInteractionEnabled(const QWidget* w) { return !w->testAttribute(Qt::WA_TransparentForMouseEvents); }

void addSubview(QWidget* parent, QWidget* child) {
    if (child->parentWidget() != parent) child->setParent(parent);
    child->raise();
    child->show();
}

void removeFromSuperview(QWidget* w) {
    if (!w) return;
    w->hide();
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
