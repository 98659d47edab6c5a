#pragma once
// Pieces the frame's pages share: the return button of the static pages and the filled,
// rounded action button.
#include <functional>
#include <memory>

#include "ui/UIKit.h"

// The link and button colour of the application's pages.
QColor IoTButtonColour();

// A filled button with white title and rounded corners, named by its outlet.
tev::ui::UIButton* IoTMakeButton(QWidget* parent, const char* objectName, const std::string& title, const QColor& colour,
                                 QRect frame, std::function<void()> action);

// Gives `page` the left bar button with the main-bundle image "return_icon" that calls the
// page's onBack (held weakly: a released page receives nothing).
template <class Page>
void IoTSetReturnButton(Page& page) {
    std::weak_ptr<tev::ui::UIViewController> weak = page.shared_from_this();
    page.navigationItem().setLeftBarButtonItem(tev::ui::UIBarButtonItem::withImage(
        tev::ui::NSBundle::mainBundle().imageNamed("return_icon"), [weak] {
            if (auto self = std::dynamic_pointer_cast<Page>(weak.lock())) self->onBack();
        }));
}

// Pops `page` off its navigation stack (animated).
void IoTPopPage(tev::ui::UIViewController& page);

// A page's root view that calls `onTouch` when its background is touched (to end editing).
class IoTTouchArea : public QWidget {
public:
    explicit IoTTouchArea(std::function<void()> onTouch, QWidget* parent = nullptr)
        : QWidget(parent), onTouch_(std::move(onTouch)) {}

protected:
    void mousePressEvent(QMouseEvent* e) override;

private:
    std::function<void()> onTouch_;
};
