#pragma once
// Basics shared by every piece of the UI layer: geometry records, the view helpers that
// UIKit puts on UIView (tag, background colour, corner radius, touch handling), text
// conversions between the SDK's std::string and Qt, and the colour table.
#include <QColor>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <string>

namespace tev::ui {

struct UIEdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
};

struct NSIndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const NSIndexPath&) const = default;
};

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }

// Frames are in points; the window maps one point to one device-independent pixel.
inline void setFrame(QWidget* w, double x, double y, double width, double height) {
    w->setGeometry(QRectF(x, y, width, height).toRect());
}
void setTag(QWidget* w, int tag);
int tag(const QWidget* w);
// The view itself or the first descendant (depth first) with the tag, or nullptr.
QWidget* viewWithTag(QWidget* root, int tag);

void setBackgroundColor(QWidget* w, const QColor& c);
void setCornerRadius(QWidget* w, double radius);
double cornerRadius(const QWidget* w);
// UIKit's autoresizing mask: a flexible width or height follows the superview's size changes.
enum UIViewAutoresizing : unsigned { UIViewAutoresizingNone = 0, UIViewAutoresizingFlexibleWidth = 2, UIViewAutoresizingFlexibleHeight = 16 };
void setAutoresizingMask(QWidget* w, unsigned mask);
// Like UIKit: a view that takes no touches lets them through to what lies behind it.
void setUserInteractionEnabled(QWidget* w, bool enabled);
bool isUserInteractionEnabled(const QWidget* w);
// Adds `child` on top of `parent`'s subviews and shows it.
void addSubview(QWidget* parent, QWidget* child);
// Takes the view out of its superview; a view nobody owns is deleted on the next pass of
// the event loop (a view controller's own view stays with its controller).
void removeFromSuperview(QWidget* w);
// True when `w` and all its ancestors are shown.
bool isVisibleOnScreen(const QWidget* w);

// The colour table: UIKit's named colours and the system tints.
namespace UIColor {
QColor colorWithRGB(double r, double g, double b, double a = 1.0);  // components 0..1
QColor blackColor();
QColor whiteColor();
QColor clearColor();
QColor darkGrayColor();
QColor lightGrayColor();
QColor grayColor();
QColor redColor();
QColor greenColor();
QColor blueColor();
QColor orangeColor();
QColor systemBlueColor();   // the default tint
QColor systemGrayColor();
QColor groupTableViewBackgroundColor();
QColor separatorColor();
// Looks a colour up by its UIKit name ("darkGrayColor", "systemBlueColor", ...); invalid when unknown.
QColor named(const std::string& name);
}  // namespace UIColor

}  // namespace tev::ui
