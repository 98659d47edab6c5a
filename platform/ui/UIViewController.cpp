/*
 * Runs the life of a screen: its view is loaded on first use, it joins a tree of parent and child
 * controllers, and it can cover the window modally. Presenting and dismissing both begin an
 * appearance transition on the two controllers involved, animate, and end the transitions in the
 * completion. A serial ties an end to its begin, so a late completion can't close a newer
 * transition. Ownership runs downwards through shared pointers, while parent_ and presenting_ are
 * raw and must be cleared before their target dies. Bar and navigation items hold what a bar shows
 * and report changes through a callback.
 */
#include "ui/UIViewController.h"

#include "ui/NSRunLoop.h"
#include "ui/UINavigationController.h"
#include "ui/UIView.h"
#include "ui/UIApplication.h"

#include <QCoreApplication>
#include <algorithm>

namespace tev::ui {

// ---- bar button item ----

std::shared_ptr<UIBarButtonItem> UIBarButtonItem::withTitle(const std::string& title, Action action) {
    auto i = std::make_shared<UIBarButtonItem>();
    i->title_ = title;
    i->action_ = std::move(action);
    return i;
}

std::shared_ptr<UIBarButtonItem> UIBarButtonItem::withImage(const UIImage& image, Action action) {
    auto i = std::make_shared<UIBarButtonItem>();
    i->image_ = image;
    i->action_ = std::move(action);
    return i;
}

std::shared_ptr<UIBarButtonItem> UIBarButtonItem::withSystemItem(SystemItem item, Action action) {
    auto i = std::make_shared<UIBarButtonItem>();
    i->system_ = item;
    i->action_ = std::move(action);
    return i;
}

std::shared_ptr<UIBarButtonItem> UIBarButtonItem::withCustomView(QWidget* view) {
    auto i = std::make_shared<UIBarButtonItem>();
    i->custom_ = view;
    return i;
}

UIBarButtonItem::~UIBarButtonItem() {
    // A custom view that has been placed in some other parent is left alone; one without a parent,
    // or still in the bar, goes with the item.
    if (custom_ && (!custom_->parentWidget() || custom_->parentWidget()->objectName() == "navigationBar"))
        custom_->deleteLater();
}

void UIBarButtonItem::setTitle(const std::string& t) { title_ = t; }

void UIBarButtonItem::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (shown_) shown_->setEnabled(enabled);
}

void UIBarButtonItem::trigger() {
    // Disabling blocks calls from code as well as taps, and an empty std::function would throw if
    // called.
    if (!enabled_ || !action_) return;
    Action a = action_;  // the action may replace the item
    a();
}

QWidget* UIBarButtonItem::widget() const { return custom_ ? custom_.data() : shown_.data(); }

// ---- navigation item ----

UINavigationItem::~UINavigationItem() {
    if (titleView_) titleView_->deleteLater();
}

void UINavigationItem::changed() {
    if (onChange_) onChange_();
}

void UINavigationItem::setTitle(std::optional<std::string> t) {
    title_ = std::move(t);
    changed();
}

void UINavigationItem::setTitleView(QWidget* v) {
    // Setting the same view again must not delete it. A replaced one is hidden at once because its
    // deletion waits for the event loop.
    if (titleView_ && titleView_ != v) {
        titleView_->hide();
        titleView_->deleteLater();
    }
    titleView_ = v;
    changed();
}

void UINavigationItem::setLeftBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool) {
    left_ = std::move(item);
    changed();
}

void UINavigationItem::setRightBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool) {
    right_ = std::move(item);
    changed();
}

void UINavigationItem::setHidesBackButton(bool hides, bool) {
    hidesBack_ = hides;
    changed();
}

void UINavigationItem::setBackBarButtonItem(std::shared_ptr<UIBarButtonItem> item) {
    back_ = std::move(item);
    changed();
}

// ---- view controller ----

UIViewController::UIViewController() = default;

UIViewController::~UIViewController() {
    // Children's views are theirs: take them out before this view goes.
    for (auto& c : children_) {
        // Others may still hold the child, and its raw pointer to this controller would dangle.
        if (c->parent_ == this) c->parent_ = nullptr;
        // Qt deletes child widgets with their parent, so a child controller's view would be
        // destroyed while that controller still lives.
        if (c->isViewLoaded() && view_ && view_->isAncestorOf(c->view_)) c->view_->setParent(nullptr);
    }
    if (presented_) {
        presented_->presenting_ = nullptr;
        if (presented_->view_) presented_->view_->setParent(nullptr);
    }
    if (view_) {
        QWidget* v = view_.data();
        v->hide();
        v->setParent(nullptr);
        // The view may be the one whose event led here: let that event finish first.
        if (QCoreApplication::instance())
            v->deleteLater();
        else
            delete v;
    }
}

// The loading_ flag stops recursion when loadView itself asks for view(); it then gets whatever
// has been set so far, possibly null. An override that sets no view falls back to the default
// white one. If the widget is destroyed elsewhere, the QPointer turns null and the next call loads
// again, including viewDidLoad.
QWidget* UIViewController::view() {
    if (!view_ && !loading_) {
        loading_ = true;
        loadView();
        if (!view_) UIViewController::loadView();
        loading_ = false;
        viewDidLoad();
    }
    return view_;
}

void UIViewController::setView(QWidget* v) {
    if (view_ == v) return;
    // Without the mark, removeFromSuperview treats the old view as unowned and deletes it. This
    // method itself does not delete it.
    if (view_) view_->setProperty("tevControllerView", false);
    view_ = v;
    if (v) {
        v->setProperty("tevControllerView", true);
        if (v->objectName().isEmpty()) v->setObjectName("view");
    }
}

void UIViewController::loadView() {
    auto* v = new QWidget;
    v->resize(UIScreen::bounds());
    setBackgroundColor(v, UIColor::whiteColor());
    setView(v);
}

void UIViewController::setTitle(const std::string& t) {
    title_ = t;
    // The bar shows this title when the navigation item has none of its own, so it has to hear of
    // the change.
    navigationItem_.changed();
}

std::shared_ptr<UINavigationController> UIViewController::navigationController() const {
    // The search starts at the parent, so a navigation controller does not find itself, and it
    // does not cross from a presented controller to its presenter.
    for (UIViewController* p = parent_; p; p = p->parent_)
        if (auto* nav = dynamic_cast<UINavigationController*>(p))
            return std::static_pointer_cast<UINavigationController>(nav->shared_from_this());
    return nullptr;
}

std::shared_ptr<UIViewController> UIViewController::parentViewController() const {
    return parent_ ? parent_->shared_from_this() : nullptr;
}

std::shared_ptr<UIViewController> UIViewController::presentingViewController() const {
    return presenting_ ? presenting_->shared_from_this() : nullptr;
}

void UIViewController::addChildViewController(std::shared_ptr<UIViewController> child) {
    if (!child || child.get() == this) return;
    if (std::find(children_.begin(), children_.end(), child) != children_.end()) return;
    // Leaving the former parent first keeps a child in one children_ list at a time. Adding sends
    // no appearance calls by itself.
    child->removeFromParentViewController();
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void UIViewController::removeFromParentViewController() {
    if (!parent_) return;
    UIViewController* p = parent_;
    parent_ = nullptr;
    // The parent's list may hold the last reference, and erasing it would destroy this object in
    // the middle of the method.
    auto keep = shared_from_this();
    auto& v = p->children_;
    v.erase(std::remove(v.begin(), v.end(), keep), v.end());
    releaseLater(keep);
}

std::vector<std::shared_ptr<UIViewController>> UIViewController::appearanceChildren() {
    std::vector<std::shared_ptr<UIViewController>> out;
    if (!view_) return out;
    for (auto& c : children_)
        if (c->isViewLoaded() && view_->isAncestorOf(c->view_)) out.push_back(c);
    return out;
}

// Starts a transition and returns its serial. Repeating the current direction changes nothing and
// returns the existing serial. If an appear returns 1 and a disappear begins before it ends and
// returns 2, then ending with 1 is ignored and ending with 2 completes the disappear.
int UIViewController::beginAppearanceTransition(bool appearing, bool animated) {
    auto keep = shared_from_this();
    if (appearing) {
        if (appearState_ == UIAppearState::Appearing || appearState_ == UIAppearState::Appeared) return serial_;
        ++serial_;
        appearState_ = UIAppearState::Appearing;
        appearAnimated_ = animated;
        // The view must exist before viewWillAppear, which may use its widgets.
        view();
        viewWillAppear(animated);
    } else {
        if (appearState_ == UIAppearState::Disappearing || appearState_ == UIAppearState::Disappeared) return serial_;
        ++serial_;
        appearState_ = UIAppearState::Disappearing;
        appearAnimated_ = animated;
        viewWillDisappear(animated);
    }
    forwarded_.clear();
    // The children are gathered after the controller's own callback, so one added there is
    // included. They are remembered weakly, for the matching end.
    for (auto& c : appearanceChildren()) {
        c->beginAppearanceTransition(appearing, animated);
        forwarded_.push_back(c);
    }
    return serial_;
}

void UIViewController::endAppearanceTransition(int serial) {
    if (serial != serial_) return;
    endAppearanceTransition();
}

void UIViewController::endAppearanceTransition() {
    auto keep = shared_from_this();
    // A child that got its begin is still owed its end even if its view has since moved out, so
    // the remembered children are joined with those now inside the view.
    std::vector<std::shared_ptr<UIViewController>> kids;
    for (auto& w : forwarded_)
        if (auto c = w.lock()) kids.push_back(c);
    for (auto& c : appearanceChildren())
        if (std::find(kids.begin(), kids.end(), c) == kids.end()) kids.push_back(c);
    forwarded_.clear();
    if (appearState_ == UIAppearState::Appearing) {
        appearState_ = UIAppearState::Appeared;
        viewDidAppear(appearAnimated_);
    } else if (appearState_ == UIAppearState::Disappearing) {
        appearState_ = UIAppearState::Disappeared;
        viewDidDisappear(appearAnimated_);
    } else {
        return;
    }
    // The controller's own callback comes before its children's. A child that joined late and had
    // no begin is skipped.
    for (auto& c : kids)
        if (c->appearState_ == UIAppearState::Appearing || c->appearState_ == UIAppearState::Disappearing)
            c->endAppearanceTransition();
}

void UIViewController::presentViewController(std::shared_ptr<UIViewController> vc, bool animated,
                                             std::function<void()> completion) {
    if (!vc || vc.get() == this) return;
    // Climbs to the outermost container, then to the top of its chain of presented controllers. If
    // that container already presents A, the new controller is presented by A.
    UIViewController* host = this;
    while (host->parent_) host = host->parent_;
    while (host->presented_) host = host->presented_.get();
    auto hostRef = host->shared_from_this();
    host->presented_ = vc;
    vc->presenting_ = host;
    QWidget* v = vc->view();
    QWidget* win = host->view()->window();
    v->setParent(win);
    v->setGeometry(win->rect());
    v->raise();
    v->show();
    // Appearance calls are sent when the host is itself on screen or coming on; otherwise the two
    // are just linked and the view is placed.
    bool live = host->appearState_ == UIAppearState::Appeared || host->appearState_ == UIAppearState::Appearing;
    int sh = 0, sv = 0;
    if (live) {
        sh = hostRef->beginAppearanceTransition(false, animated);
        sv = vc->beginAppearanceTransition(true, animated);
    }
    // The captured shared pointers keep both controllers alive until the animation completes.
    animate(animated ? kDefaultTransition : Duration::zero(), nullptr,
            [hostRef, vc, live, sh, sv, completion = std::move(completion)](bool) {
                if (live) {
                    vc->endAppearanceTransition(sv);
                    hostRef->endAppearanceTransition(sh);
                }
                if (completion) completion();
            });
}

void UIViewController::dismissViewController(bool animated, std::function<void()> completion) {
    std::shared_ptr<UIViewController> target;
    UIViewController* host = nullptr;
    // What this controller presents itself goes first, then what its outermost container presents,
    // then that container if it is presented. For a screen inside navigation controller N,
    // presented by R, the last case applies: N is the target and R the host.
    if (presented_) {
        target = presented_;
        host = this;
    } else {
        UIViewController* top = this;
        while (top->parent_) top = top->parent_;
        if (top->presented_) {
            target = top->presented_;
            host = top;
        } else if (top->presenting_) {
            target = top->shared_from_this();
            host = top->presenting_;
        }
    }
    if (!target || !host) {
        // With nothing to dismiss the completion is still delivered, through the main queue.
        if (completion) postToMain(std::move(completion));
        return;
    }
    auto hostRef = host->shared_from_this();
    bool live = target->appearState_ == UIAppearState::Appeared || target->appearState_ == UIAppearState::Appearing;
    int st = 0, sh = 0;
    if (live) {
        st = target->beginAppearanceTransition(false, animated);
        sh = hostRef->beginAppearanceTransition(true, animated);
    }
    animate(animated ? kDefaultTransition : Duration::zero(), nullptr,
            [hostRef, target, live, st, sh, completion = std::move(completion)](bool) {
                if (live) {
                    hostRef->endAppearanceTransition(sh);
                    target->endAppearanceTransition(st);
                }
                // The view leaves the window but is not deleted, as it belongs to its controller,
                // which may be presented again.
                if (target->view_) {
                    target->view_->hide();
                    target->view_->setParent(nullptr);
                }
                // The host may have presented another controller during the animation, and that
                // one must stay.
                if (hostRef->presented_ == target) hostRef->presented_.reset();
                target->presenting_ = nullptr;
                if (completion) completion();
            });
}

}  // namespace tev::ui
