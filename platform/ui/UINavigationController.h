#pragma once
// Navigation controller: a stack of screens under a navigation bar, with UIKit's
// appearance order on push and pop:
//   push B over A:  B.viewDidLoad, A.viewWillDisappear, B.viewWillAppear, A.viewDidDisappear, B.viewDidAppear
//   pop B to A:     B.viewWillDisappear, A.viewWillAppear, B.viewDidDisappear, A.viewDidAppear
// Screens between the top and the target of a pop-to receive nothing. The did-calls come
// after the transition (always asynchronously, even unanimated).
#include <QLabel>
#include <QWidget>

#include "ui/UIControls.h"
#include "ui/UIViewController.h"

namespace tev::ui {

class UINavigationController;

class UINavigationControllerDelegate {
public:
    virtual ~UINavigationControllerDelegate() = default;
    virtual void willShowViewController(UINavigationController&, UIViewController&, bool /*animated*/) {}
    virtual void didShowViewController(UINavigationController&, UIViewController&, bool /*animated*/) {}
};

// The bar: 20 points of status area and 44 of bar, title (or title view) in the middle,
// left item or back button, right item. Class-wide appearance defaults apply to new bars.
class UINavigationBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kStatusHeight = 20;
    static constexpr int kBarHeight = 44;
    explicit UINavigationBar(QWidget* parent = nullptr);

    void setBarTintColor(const QColor& c);
    QColor barTintColor() const { return barTint_; }
    void setTintColor(const QColor& c);  // bar button titles
    QColor tintColor() const { return tint_; }
    void setTitleTextColor(const QColor& c);
    void setTranslucent(bool t) { translucent_ = t; }
    bool isTranslucent() const { return translucent_; }

    static void setAppearanceBarTintColor(const QColor& c);
    static void setAppearanceTintColor(const QColor& c);
    static void setAppearanceTitleTextColor(const QColor& c);

    // Shows `item` (title falls back to `fallbackTitle`); a back button titled `backTitle`
    // when `showBack`.
    void showItem(UINavigationItem& item, const std::string& fallbackTitle, bool showBack, const std::string& backTitle,
                  std::function<void()> onBack);
    QLabel* titleLabel() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QWidget* widgetFor(UIBarButtonItem& item, const char* name);
    void layoutItems();
    QColor barTint_, tint_, titleColor_;
    bool translucent_ = true;
    QLabel* title_;
    QPointer<QWidget> titleView_, left_, right_;
    std::vector<QPointer<QWidget>> owned_;
};

class UINavigationController : public UIViewController {
public:
    explicit UINavigationController(std::shared_ptr<UIViewController> root = nullptr);
    ~UINavigationController() override;

    virtual void pushViewController(std::shared_ptr<UIViewController> vc, bool animated);
    virtual std::shared_ptr<UIViewController> popViewControllerAnimated(bool animated);
    virtual std::vector<std::shared_ptr<UIViewController>> popToViewController(const std::shared_ptr<UIViewController>& vc,
                                                                                bool animated);
    virtual std::vector<std::shared_ptr<UIViewController>> popToRootViewControllerAnimated(bool animated);
    void setViewControllers(std::vector<std::shared_ptr<UIViewController>> vcs, bool animated);
    const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return children_; }
    std::shared_ptr<UIViewController> topViewController() const;
    // The top controller, or what it presents.
    std::shared_ptr<UIViewController> visibleViewController() const;

    void setNavigationBarHidden(bool hidden, bool animated = false);
    bool isNavigationBarHidden() const { return barHidden_; }
    UINavigationBar* navigationBar();

    void setDelegate(std::weak_ptr<UINavigationControllerDelegate> d) { delegate_ = std::move(d); }

    void loadView() override;

protected:
    std::vector<std::shared_ptr<UIViewController>> appearanceChildren() override;
    // The widget holding the bar and the screens (the root view, or inside it for the slide menu).
    QWidget* navArea() { view(); return navArea_; }
    void layoutNav();
    void updateBar();

private:
    friend class NavArea;
    void transition(std::shared_ptr<UIViewController> from, std::shared_ptr<UIViewController> to, bool animated,
                    std::vector<std::shared_ptr<UIViewController>> removed);
    void adopt(const std::shared_ptr<UIViewController>& vc);
    QPointer<QWidget> navArea_;
    QPointer<UINavigationBar> bar_;
    bool barHidden_ = false;
    std::weak_ptr<UINavigationControllerDelegate> delegate_;
};

}  // namespace tev::ui
