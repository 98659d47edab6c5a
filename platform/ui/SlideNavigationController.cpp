/*
 * Puts the navigation area and a menu holder as siblings under one root widget and shows the menu
 * by moving the area to the right. open_ is the state everything follows: layoutSlide turns it
 * into geometry, and the open and close calls flip it inside animate's change block, so it is
 * already new while the 300 ms still run. Pushes and pops requested with the menu open are handed
 * to closeMenuWithCompletion and run as its completion. Opening or closing needs the controller to
 * be owned by a shared_ptr.
 */
#include "ui/SlideNavigationController.h"

#include "ui/UIApplication.h"

#include <QMouseEvent>
#include <QResizeEvent>

namespace tev::ui {

namespace {
// Not an owning pointer: a constructor fills it only while it is null, and the destructor of the
// instance it names clears it.
SlideNavigationController* g_instance = nullptr;

// Passes size changes to the controller. The widget may outlive its owner, so the destructor calls
// detach and later resizes do nothing more than the base class does.
class SlideRoot : public QWidget {
public:
    explicit SlideRoot(SlideNavigationController* owner) : owner_(owner) {}
    void detach() { owner_ = nullptr; }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (owner_) owner_->layoutSlide();
    }

private:
    SlideNavigationController* owner_;
};

// Covers the content while the menu is open; any touch on it closes the menu.
class TapCatcher : public QWidget {
public:
    explicit TapCatcher(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap)) {
        setObjectName("slideMenuTapCatcher");
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        e->accept();
        if (onTap_) onTap_();
    }

private:
    std::function<void()> onTap_;
};
}  // namespace

SlideNavigationController::SlideNavigationController(std::shared_ptr<UIViewController> root)
    : UINavigationController(std::move(root)) {
    if (!g_instance) g_instance = this;
}

SlideNavigationController::~SlideNavigationController() {
    if (g_instance == this) g_instance = nullptr;
    if (isViewLoaded())
        if (auto* r = dynamic_cast<SlideRoot*>(view())) r->detach();
    // Qt deletes children with their parent, so the menu's view is taken out of the holder before
    // this view tree goes away.
    if (menu_ && menu_->isViewLoaded()) menu_->view()->setParent(nullptr);
}

std::shared_ptr<SlideNavigationController> SlideNavigationController::sharedInstance() {
    if (!g_instance) return nullptr;
    // Null also when the instance is not held by a shared_ptr, for instance while it is still
    // being constructed.
    return std::static_pointer_cast<SlideNavigationController>(g_instance->weak_from_this().lock());
}

void SlideNavigationController::loadView() {
    UINavigationController::loadView();
    QWidget* area = navArea();
    auto* root = new SlideRoot(this);
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::darkGrayColor());
    // Made before the area joins the root, so that it lies beneath the area in the stacking order.
    menuHolder_ = new QWidget(root);
    menuHolder_->setObjectName("slideMenuHolder");
    menuHolder_->hide();
    area->setParent(root);
    // Setting a new parent hides a widget in Qt, so it has to be shown again.
    area->show();
    // Weak, because the controller holds the view tree that contains this callback; a shared
    // pointer would form a cycle that keeps both alive.
    std::weak_ptr<UIViewController> weak = weak_from_this();
    tapCatcher_ = new TapCatcher(
        [weak] {
            if (auto s = std::static_pointer_cast<SlideNavigationController>(weak.lock())) s->closeMenuWithCompletion();
        },
        area);
    tapCatcher_->hide();
    setView(root);
    // Attaches a menu that was set before the view existed. It comes after setView because
    // layoutSlide asks for view().
    if (menu_) setLeftMenu(menu_);
    layoutSlide();
}

void SlideNavigationController::layoutSlide() {
    QWidget* root = view();
    const QRect r = root->rect();
    if (menuHolder_) menuHolder_->setGeometry(r);
    // The menu is as wide as the part the slid content leaves uncovered.
    if (menu_ && menu_->isViewLoaded())
        menu_->view()->setGeometry(QRect(0, 0, r.width() - static_cast<int>(portraitSlideOffset()), r.height()));
    // With a root 320 wide and an offset of 60, the content moves to x = 260 and the menu gets a
    // width of 260. The content keeps its full 320, so its right part lies outside the root.
    const int x = open_ ? r.width() - static_cast<int>(portraitSlideOffset()) : 0;
    navArea()->setGeometry(x, 0, r.width(), r.height());
    if (tapCatcher_) {
        tapCatcher_->setGeometry(navArea()->rect());
        // Raised on every layout, so that views added to the area since then do not cover it.
        tapCatcher_->raise();
    }
}

void SlideNavigationController::setLeftMenu(std::shared_ptr<UIViewController> menu) {
    if (menu_ && menu_ != menu && menu_->isViewLoaded()) menu_->view()->setParent(nullptr);
    menu_ = std::move(menu);
    // Before loadView there is no holder, so the menu is only remembered and its view is not
    // loaded yet.
    if (!menuHolder_ || !menu_) return;
    QWidget* v = menu_->view();
    v->setParent(menuHolder_);
    v->show();
    layoutSlide();
}

void SlideNavigationController::toggleLeftMenu() {
    if (open_)
        closeMenuWithCompletion();
    else
        openLeftMenu();
}

void SlideNavigationController::openLeftMenu(std::function<void()> completion) {
    // Forces the view to load, as the block below uses the holder and the tap catcher without
    // testing them.
    view();
    if (open_ || !menu_) {
        // Nothing to slide, yet the completion is still asynchronous here, unlike in
        // closeMenuWithCompletion, which calls it directly when the menu is closed.
        if (completion) postToMain(std::move(completion));
        return;
    }
    if (UITextField* f = UITextField::currentFirstResponder()) f->resignFirstResponder();
    auto self = std::static_pointer_cast<SlideNavigationController>(shared_from_this());
    animate(kMenuRevealDuration,
            [self] {
                self->open_ = true;
                self->menuHolder_->show();
                self->tapCatcher_->show();
                self->layoutSlide();
            },
            [completion = std::move(completion)](bool) {
                if (completion) completion();
            });
}

void SlideNavigationController::closeMenuWithCompletion(std::function<void()> completion) {
    if (!open_) {
        if (completion) completion();
        return;
    }
    auto self = std::static_pointer_cast<SlideNavigationController>(shared_from_this());
    animate(kMenuRevealDuration,
            [self] {
                self->open_ = false;
                self->tapCatcher_->hide();
                self->layoutSlide();
            },
            [self, completion = std::move(completion)](bool) {
                // The holder stays visible until the slide's time is over, and is left alone if
                // the menu was opened again meanwhile.
                if (!self->open_ && self->menuHolder_) self->menuHolder_->hide();
                if (completion) completion();
            });
}

void SlideNavigationController::pushViewController(std::shared_ptr<UIViewController> vc, bool animated) {
    if (!open_) return UINavigationController::pushViewController(std::move(vc), animated);
    auto self = std::static_pointer_cast<SlideNavigationController>(shared_from_this());
    // The qualified call goes to the base class directly; a virtual one would come back here and
    // start another close if the menu had been reopened.
    closeMenuWithCompletion([self, vc, animated] { self->UINavigationController::pushViewController(vc, animated); });
}

std::shared_ptr<UIViewController> SlideNavigationController::popViewControllerAnimated(bool animated) {
    if (!open_) return UINavigationController::popViewControllerAnimated(animated);
    auto self = std::static_pointer_cast<SlideNavigationController>(shared_from_this());
    // The pop happens later, so the controller about to go is noted now; with only the root on the
    // stack the result is null.
    auto top = viewControllers().size() >= 2 ? topViewController() : nullptr;
    closeMenuWithCompletion([self, animated] { self->UINavigationController::popViewControllerAnimated(animated); });
    return top;
}

std::vector<std::shared_ptr<UIViewController>> SlideNavigationController::popToViewController(
    const std::shared_ptr<UIViewController>& vc, bool animated) {
    if (!open_) return UINavigationController::popToViewController(vc, animated);
    auto self = std::static_pointer_cast<SlideNavigationController>(shared_from_this());
    closeMenuWithCompletion([self, vc, animated] { self->UINavigationController::popToViewController(vc, animated); });
    // Nothing has been popped yet at this point, so with the menu open the caller gets an empty
    // list.
    return {};
}

std::vector<std::shared_ptr<UIViewController>> SlideNavigationController::popToRootViewControllerAnimated(bool animated) {
    if (!open_) return UINavigationController::popToRootViewControllerAnimated(animated);
    auto self = std::static_pointer_cast<SlideNavigationController>(shared_from_this());
    closeMenuWithCompletion([self, animated] { self->UINavigationController::popToRootViewControllerAnimated(animated); });
    return {};
}

}  // namespace tev::ui
