/*
 * Keeps a stack of screens, shows the top one under a navigation bar, and runs the appearance
 * calls when the top changes. Push, pop and replace first edit children_ and then hand over to
 * transition(), which swaps the views, refreshes the bar and leaves the closing calls and the
 * release of removed screens to the animation's completion. The bar holds no navigation state:
 * updateBar() feeds it from the top screen's item, and the back button calls back into the
 * controller. Callbacks hold weak pointers, so the controller must be owned by a shared_ptr for
 * them to work.
 */
#include "ui/UINavigationController.h"

#include "ui/NSRunLoop.h"
#include "ui/UIApplication.h"
#include "ui/UIFont.h"

#include <QPainter>
#include <QResizeEvent>
#include <algorithm>

namespace tev::ui {

namespace {
// Each bar copies these in its constructor, so they have to be set before the bar is created.
QColor g_appearanceBarTint(247, 247, 247);
QColor g_appearanceTint = QColor(0, 122, 255);
QColor g_appearanceTitle = QColor(0, 0, 0);
}  // namespace

// ---- bar ----

UINavigationBar::UINavigationBar(QWidget* parent)
    : QWidget(parent), barTint_(g_appearanceBarTint), tint_(g_appearanceTint), titleColor_(g_appearanceTitle) {
    setObjectName("navigationBar");
    title_ = new QLabel(this);
    title_->setObjectName("navigationTitle");
    title_->setAlignment(Qt::AlignCenter);
    title_->setFont(UIFont::boldSystemFontOfSize(17));
    setTitleTextColor(titleColor_);
}

void UINavigationBar::setAppearanceBarTintColor(const QColor& c) { g_appearanceBarTint = c; }
void UINavigationBar::setAppearanceTintColor(const QColor& c) { g_appearanceTint = c; }
void UINavigationBar::setAppearanceTitleTextColor(const QColor& c) { g_appearanceTitle = c; }

void UINavigationBar::setBarTintColor(const QColor& c) {
    barTint_ = c;
    update();
}

void UINavigationBar::setTintColor(const QColor& c) {
    tint_ = c;
    // Only titles of UIButton widgets are recoloured, which includes a custom view that happens to
    // be a UIButton.
    for (QWidget* w : {left_.data(), right_.data()})
        if (auto* b = qobject_cast<UIButton*>(w)) b->setTitleColor(c);
}

void UINavigationBar::setTitleTextColor(const QColor& c) {
    titleColor_ = c;
    QPalette p = title_->palette();
    p.setColor(QPalette::WindowText, c);
    title_->setPalette(p);
}

// Turns an item into a widget in the bar. A custom view is used as it is and stays out of owned_,
// so showItem() later hides it but does not delete it. Otherwise a new button is made, where an
// image wins over a system item and a system item over a title.
QWidget* UINavigationBar::widgetFor(UIBarButtonItem& item, const char* name) {
    if (item.customView()) {
        QWidget* v = item.customView();
        v->setParent(this);
        v->show();
        return v;
    }
    auto* b = new UIButton(this);
    b->setObjectName(name);
    b->setTitleColor(tint_);
    b->setTitleFontSize(16);
    if (!item.image().isNull()) {
        b->setImage(item.image());
    } else if (item.systemItem()) {
        switch (*item.systemItem()) {
        case UIBarButtonItem::SystemItem::Add: b->setTitle("+"); b->setTitleFontSize(28); break;
        case UIBarButtonItem::SystemItem::Done: b->setTitle("完成"); break;
        case UIBarButtonItem::SystemItem::Cancel: b->setTitle("取消"); break;
        case UIBarButtonItem::SystemItem::Edit: b->setTitle("编辑"); break;
        case UIBarButtonItem::SystemItem::Refresh: b->setTitle("↻"); break;
        }
    } else {
        b->setTitle(item.title());
    }
    b->setEnabled(item.isEnabled());
    // The button does not keep its item alive; a click after the item is gone does nothing.
    std::weak_ptr<UIBarButtonItem> weak = item.weak_from_this();
    b->addTarget([weak] {
        if (auto i = weak.lock()) i->trigger();
    });
    item.shown_ = b;
    owned_.push_back(b);
    return b;
}

void UINavigationBar::showItem(UINavigationItem& item, const std::string& fallbackTitle, bool showBack,
                               const std::string& backTitle, std::function<void()> onBack) {
    // The click on a back button can lead here through the pop it starts, so the old buttons are
    // deleted later, not while their own handler is still running.
    for (auto& w : owned_)
        if (w) w->deleteLater();
    owned_.clear();
    // Deferred deletion leaves the old widgets in place for a while, so they are hidden at once. A
    // custom view that has meanwhile moved to another parent is left alone.
    for (QWidget* w : {titleView_.data(), left_.data(), right_.data()})
        if (w && w->parentWidget() == this) w->hide();
    titleView_ = left_ = right_ = nullptr;

    title_->setText(qs(item.title().value_or(fallbackTitle)));
    title_->setVisible(item.titleView() == nullptr);
    if (QWidget* tv = item.titleView()) {
        tv->setParent(this);
        tv->show();
        titleView_ = tv;
    }
    // An explicit left item replaces the back button, even when showBack is true.
    if (auto l = item.leftBarButtonItem()) {
        left_ = widgetFor(*l, "leftBarButton");
    } else if (showBack && !item.hidesBackButton()) {
        auto* b = new UIButton(this);
        b->setObjectName("backButton");
        b->setTitle("‹ " + backTitle);
        b->setTitleColor(tint_);
        b->setTitleFontSize(16);
        b->addTarget(std::move(onBack));
        owned_.push_back(b);
        left_ = b;
    }
    if (auto r = item.rightBarButtonItem()) right_ = widgetFor(*r, "rightBarButton");
    for (QWidget* w : {left_.data(), right_.data()})
        if (w) w->show();
    layoutItems();
}

void UINavigationBar::layoutItems() {
    const int top = kStatusHeight, h = kBarHeight, w = width();
    auto place = [&](QWidget* v, bool left) {
        if (!v) return;
        // Buttons are measured from title and image and are at least 44 wide: a title of 30
        // without an image gives 30 + 16 = 46. Other widgets keep their own size, with the height
        // cut to that of the bar; one 30 high is placed at y = 20 + (44 - 30) / 2 = 27.
        QSize hint = v->size();
        if (auto* b = qobject_cast<UIButton*>(v)) {
            QFontMetrics fm(b->font());
            int tw = fm.horizontalAdvance(qs(b->currentTitle()));
            int iw = b->currentImage().isNull() ? 0 : static_cast<int>(b->currentImage().size().width());
            hint = QSize(std::max(44, tw + iw + 16), h);
        }
        int y = top + (h - std::min(hint.height(), h)) / 2;
        v->setGeometry(left ? 4 : w - 4 - hint.width(), y, hint.width(), std::min(hint.height(), h));
    };
    place(left_, true);
    place(right_, false);
    // The wider item sets the margin on both sides, which keeps the title centred. In a bar 320
    // wide with items of 60 and 44, the margin is 68 and the title gets 184.
    int side = 8 + std::max(left_ ? left_->width() : 0, right_ ? right_->width() : 0);
    title_->setGeometry(side, top, std::max(0, w - 2 * side), h);
    if (titleView_) {
        QSize s = titleView_->size();
        titleView_->move((w - s.width()) / 2, top + (h - s.height()) / 2);
    }
}

void UINavigationBar::resizeEvent(QResizeEvent*) { layoutItems(); }

void UINavigationBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), barTint_);
    p.fillRect(QRect(0, height() - 1, width(), 1), barTint_.darker(130));
    if (UIApplication::sharedApplication().isNetworkActivityIndicatorVisible()) {
        // The status area's activity mark.
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(tint_, 2));
        // Qt counts arc angles in sixteenths of a degree, so this is three quarters of a circle.
        p.drawArc(QRectF(8, 4, 12, 12), 0, 270 * 16);
    }
}

// ---- the widget that holds bar and screens ----

class NavArea : public QWidget {
public:
    explicit NavArea(UINavigationController* nav) : nav_(nav) {}
    // Called when the controller is destroyed, because the widget may live longer and would
    // otherwise call layoutNav() through a dangling pointer on its next resize.
    void detach() { nav_ = nullptr; }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (nav_) nav_->layoutNav();
    }

private:
    UINavigationController* nav_;
};

// ---- controller ----

UINavigationController::UINavigationController(std::shared_ptr<UIViewController> root) {
    if (root) {
        root->parent_ = this;
        children_.push_back(std::move(root));
    }
}

UINavigationController::~UINavigationController() {
    if (auto* a = dynamic_cast<NavArea*>(navArea_.data())) a->detach();
}

void UINavigationController::loadView() {
    auto* area = new NavArea(this);
    area->resize(UIScreen::bounds());
    setBackgroundColor(area, UIColor::whiteColor());
    // navArea_ must be set before the children are adopted, since adopt() stops early without it
    // and would leave their views unattached.
    navArea_ = area;
    bar_ = new UINavigationBar(area);
    setView(area);
    // This loads the views of all screens in the stack and hides them; the top one is then shown
    // again.
    for (auto& c : children_) adopt(c);
    if (auto top = topViewController()) top->view()->show();
    updateBar();
    layoutNav();
}

// view() makes sure that loadView() has created the bar.
UINavigationBar* UINavigationController::navigationBar() {
    view();
    return bar_;
}

// Links a screen to this controller and lets changes of its navigation item refresh the bar.
// Before the area exists that is all; loadView() adopts the screen again to attach its view. The
// view is left hidden, and the caller has to show the one on top.
void UINavigationController::adopt(const std::shared_ptr<UIViewController>& vc) {
    vc->parent_ = this;
    std::weak_ptr<UIViewController> weakNav = weak_from_this();
    vc->navigationItem().onChange_ = [weakNav] {
        if (auto n = weakNav.lock()) static_cast<UINavigationController*>(n.get())->updateBar();
    };
    if (!navArea_) return;
    QWidget* v = vc->view();
    if (v->parentWidget() != navArea_) v->setParent(navArea_);
    v->hide();
}

std::shared_ptr<UIViewController> UINavigationController::topViewController() const {
    return children_.empty() ? nullptr : children_.back();
}

std::shared_ptr<UIViewController> UINavigationController::visibleViewController() const {
    auto top = topViewController();
    // What the controller itself presents comes before what its top screen presents.
    if (presented_) return presented_;
    if (top && top->presentedViewController()) return top->presentedViewController();
    return top;
}

std::vector<std::shared_ptr<UIViewController>> UINavigationController::appearanceChildren() {
    if (auto top = topViewController()) return {top};
    return {};
}

void UINavigationController::layoutNav() {
    if (!navArea_) return;
    const QRect r = navArea_->rect();
    const int barH = UINavigationBar::kStatusHeight + UINavigationBar::kBarHeight;
    if (bar_) {
        bar_->setGeometry(0, 0, r.width(), barH);
        bar_->setVisible(!barHidden_);
        bar_->raise();
    }
    // The bar takes 20 + 44 = 64 points, so an area of 320 by 480 leaves the screens 320 by 416
    // starting at y = 64. With the bar hidden they get the whole area.
    QRect content = barHidden_ ? r : QRect(0, barH, r.width(), r.height() - barH);
    for (auto& c : children_)
        if (c->isViewLoaded() && c->view()->parentWidget() == navArea_) c->view()->setGeometry(content);
}

void UINavigationController::updateBar() {
    if (!bar_) return;
    auto top = topViewController();
    if (!top) return;
    std::string backTitle = "返回";
    // The back button's title belongs to the screen below the top one; a missing or empty title
    // there gives the default text.
    if (children_.size() >= 2) {
        auto& below = children_[children_.size() - 2];
        if (auto b = below->navigationItem().backBarButtonItem(); b && !b->title().empty()) backTitle = b->title();
    }
    std::weak_ptr<UIViewController> weak = weak_from_this();
    bar_->showItem(top->navigationItem(), top->title(), children_.size() >= 2, backTitle, [weak] {
        if (auto n = std::dynamic_pointer_cast<UINavigationController>(weak.lock())) n->popViewControllerAnimated(true);
    });
}

void UINavigationController::setNavigationBarHidden(bool hidden, bool) {
    barHidden_ = hidden;
    layoutNav();
}

// Expects children_ to hold the new stack already, since updateBar() and the completion both read
// it. The order is fixed: delegate will-call, disappearance of the old screen, appearance of the
// new one, view swap, and in the completion the matching ends and the delegate's did-call. When
// from and to are the same screen, its appearance calls are left out.
void UINavigationController::transition(std::shared_ptr<UIViewController> from, std::shared_ptr<UIViewController> to,
                                        bool animated, std::vector<std::shared_ptr<UIViewController>> removed) {
    auto self = std::static_pointer_cast<UINavigationController>(shared_from_this());
    // While the controller itself is not on screen, the views are swapped but the screens get no
    // appearance calls. The value is captured, so each begin has its end even if the state changes
    // in between.
    const bool live = appearState() == UIAppearState::Appeared || appearState() == UIAppearState::Appearing;
    if (auto d = delegate_.lock(); d && to) d->willShowViewController(*this, *to, animated);
    int sf = 0, st = 0;
    if (live && from && from != to) sf = from->beginAppearanceTransition(false, animated);
    if (live && to && from != to) st = to->beginAppearanceTransition(true, animated);
    if (navArea_) {
        if (to) {
            QWidget* v = to->view();
            if (v->parentWidget() != navArea_) v->setParent(navArea_);
            v->show();
            // This also puts the screen above the bar; layoutNav() below raises the bar again.
            v->raise();
        }
        if (from && from != to && from->isViewLoaded()) from->view()->hide();
        for (auto& r : removed)
            if (r->isViewLoaded()) r->view()->hide();
        updateBar();
        layoutNav();
    }
    animate(animated ? kDefaultTransition : Duration::zero(), nullptr,
            [self, from, to, sf, st, live, animated, removed = std::move(removed)](bool) {
                if (live && from && from != to) from->endAppearanceTransition(sf);
                if (live && to && from != to) to->endAppearanceTransition(st);
                for (auto& r : removed) {
                    // A screen may have been pushed again before the completion runs; it is then
                    // in use and must keep its links.
                    if (std::find(self->children_.begin(), self->children_.end(), r) != self->children_.end()) continue;
                    // The parent and the view are released only if they still belong to this
                    // controller, as another container may have taken the screen over.
                    if (r->parent_ == self.get()) r->parent_ = nullptr;
                    r->navigationItem().onChange_ = nullptr;
                    if (r->isViewLoaded() && r->view()->parentWidget() == self->navArea_) r->view()->setParent(nullptr);
                }
                if (auto d = self->delegate_.lock(); d && to) d->didShowViewController(*self, *to, animated);
            });
}

void UINavigationController::pushViewController(std::shared_ptr<UIViewController> vc, bool animated) {
    // A null screen, one already in the stack and the controller itself are ignored, so pushing
    // never puts a screen in the stack twice.
    if (!vc || std::find(children_.begin(), children_.end(), vc) != children_.end() || vc.get() == this) return;
    // The old parent has to let go before adopt() sets the new one.
    vc->removeFromParentViewController();
    auto from = topViewController();
    children_.push_back(vc);
    adopt(vc);
    vc->view();  // the pushed screen loads before the one below starts to disappear
    transition(from, vc, animated, {});
}

std::shared_ptr<UIViewController> UINavigationController::popViewControllerAnimated(bool animated) {
    // The root screen cannot be popped; the caller gets nullptr.
    if (children_.size() < 2) return nullptr;
    auto popped = children_.back();
    children_.pop_back();
    transition(popped, topViewController(), animated, {popped});
    return popped;
}

std::vector<std::shared_ptr<UIViewController>> UINavigationController::popToViewController(
    const std::shared_ptr<UIViewController>& vc, bool animated) {
    // With the stack A, B, C, D and B as target, C and D are returned and D is the screen that
    // disappears. C is only hidden and released. A target that is missing or already on top
    // changes nothing and gives an empty list.
    auto it = std::find(children_.begin(), children_.end(), vc);
    if (it == children_.end() || it + 1 == children_.end()) return {};
    std::vector<std::shared_ptr<UIViewController>> popped(it + 1, children_.end());
    auto from = children_.back();
    children_.erase(it + 1, children_.end());
    transition(from, vc, animated, popped);
    return popped;
}

std::vector<std::shared_ptr<UIViewController>> UINavigationController::popToRootViewControllerAnimated(bool animated) {
    if (children_.empty()) return {};
    auto root = children_.front();
    return popToViewController(root, animated);
}

void UINavigationController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> vcs, bool animated) {
    auto from = topViewController();
    // Collected while children_ still holds the old stack. Screens in both lists are not released.
    std::vector<std::shared_ptr<UIViewController>> removed;
    for (auto& c : children_)
        if (std::find(vcs.begin(), vcs.end(), c) == vcs.end()) removed.push_back(c);
    children_ = std::move(vcs);
    // Adopting hides kept screens too, including one that stays on top; transition() shows the top
    // again.
    for (auto& c : children_) adopt(c);
    transition(from, topViewController(), animated, std::move(removed));
}

}  // namespace tev::ui
