/*
 * Builds the shared action button, pops pages and turns background presses into a callback.
 */
#include "views/IoTPageParts.h"

#include <QMouseEvent>

using namespace tev::ui;

QColor IoTButtonColour() { return UIColor::colorWithRGB(43 / 255.0, 134 / 255.0, 129 / 255.0); }

UIButton* IoTMakeButton(QWidget* parent, const char* objectName, const std::string& title, const QColor& colour,
                        QRect frame, std::function<void()> action) {
    auto* b = new UIButton(parent);
    b->setObjectName(objectName);
    b->setTitle(title);
    b->setTitleColor(UIColor::whiteColor());
    b->setBackgroundColor(colour);
    b->setCornerRadius(5);
    b->setGeometry(frame);
    // An empty std::function would throw when called, so a button without an action gets no
    // target.
    if (action) b->addTarget(std::move(action));
    return b;
}

void IoTPopPage(UIViewController& page) {
    if (auto nav = page.navigationController()) nav->popViewControllerAnimated(true);
}

void IoTTouchArea::mousePressEvent(QMouseEvent* e) {
    // Accepting the event stops Qt from passing the press on to the parent widget.
    e->accept();
    if (onTouch_) onTouch_();
}
