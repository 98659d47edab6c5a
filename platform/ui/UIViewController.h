#pragma once
// A view controller: a plain C++ object that owns its root QWidget, loads it on first use
// (loadView, viewDidLoad) and receives will/did appear/disappear in UIKit's order, through
// its container (navigation controller, presentation, window, a parent screen).
// Controllers are owned by std::shared_ptr; containers keep their children alive.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/UIImage.h"

namespace tev::ui {

class UINavigationController;
class UIButton;

class UIBarButtonItem : public std::enable_shared_from_this<UIBarButtonItem> {
public:
    enum class SystemItem { Add, Done, Cancel, Edit, Refresh };
    using Action = std::function<void()>;

    static std::shared_ptr<UIBarButtonItem> withTitle(const std::string& title, Action action);
    static std::shared_ptr<UIBarButtonItem> withImage(const UIImage& image, Action action);
    static std::shared_ptr<UIBarButtonItem> withSystemItem(SystemItem item, Action action);
    // The item shows `view` as it is (the item owns it until a bar shows it).
    static std::shared_ptr<UIBarButtonItem> withCustomView(QWidget* view);
    ~UIBarButtonItem();

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    const UIImage& image() const { return image_; }
    std::optional<SystemItem> systemItem() const { return system_; }
    QWidget* customView() const { return custom_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    void setAction(Action a) { action_ = std::move(a); }
    // What a tap on the item does.
    void trigger();
    // The widget a bar shows for this item (a button, or the custom view), once shown.
    QWidget* widget() const;

private:
    friend class UINavigationBar;
    std::string title_;
    UIImage image_;
    std::optional<SystemItem> system_;
    QPointer<QWidget> custom_;
    QPointer<QWidget> shown_;
    bool enabled_ = true;
    Action action_;
};

class UINavigationItem {
public:
    ~UINavigationItem();
    // Absent: the bar shows the controller's title.
    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> t);
    // Shown in place of the title; the item owns it.
    QWidget* titleView() const { return titleView_; }
    void setTitleView(QWidget* v);
    std::shared_ptr<UIBarButtonItem> leftBarButtonItem() const { return left_; }
    std::shared_ptr<UIBarButtonItem> rightBarButtonItem() const { return right_; }
    void setLeftBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool animated = false);
    void setRightBarButtonItem(std::shared_ptr<UIBarButtonItem> item, bool animated = false);
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool hides, bool animated = false);
    // What the next screen's back button says when this screen is below it.
    std::shared_ptr<UIBarButtonItem> backBarButtonItem() const { return back_; }
    void setBackBarButtonItem(std::shared_ptr<UIBarButtonItem> item);

private:
    friend class UINavigationController;
    friend class UIViewController;
    void changed();
    std::optional<std::string> title_;
    QPointer<QWidget> titleView_;
    std::shared_ptr<UIBarButtonItem> left_, right_, back_;
    bool hidesBack_ = false;
    std::function<void()> onChange_;
};

enum class UIAppearState { Disappeared, Appearing, Appeared, Disappearing };

class UIViewController : public std::enable_shared_from_this<UIViewController> {
public:
    UIViewController();
    virtual ~UIViewController();
    UIViewController(const UIViewController&) = delete;
    UIViewController& operator=(const UIViewController&) = delete;

    // The root view, loaded on first use (loadView, then viewDidLoad).
    QWidget* view();
    bool isViewLoaded() const { return !view_.isNull(); }
    // For loadView: makes `v` the root view (the controller owns it).
    void setView(QWidget* v);

    // Builds the view; the default makes an empty white one. A screen builds its layout
    // here in code and names each outlet widget by its outlet name (objectName).
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    UINavigationItem& navigationItem() { return navigationItem_; }

    // The nearest navigation controller among the containers above, or nullptr.
    std::shared_ptr<UINavigationController> navigationController() const;
    std::shared_ptr<UIViewController> parentViewController() const;
    const std::vector<std::shared_ptr<UIViewController>>& childViewControllers() const { return children_; }
    // Containment for screens that show another controller's view inside their own: the
    // child gets its appearance calls forwarded while its view lies inside this view.
    void addChildViewController(std::shared_ptr<UIViewController> child);
    void removeFromParentViewController();

    // Modal presentation over the whole window. The presenting side is the outermost
    // container; it receives the disappear/appear calls and forwards them.
    void presentViewController(std::shared_ptr<UIViewController> vc, bool animated,
                               std::function<void()> completion = {});
    void dismissViewController(bool animated, std::function<void()> completion = {});
    std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
    std::shared_ptr<UIViewController> presentingViewController() const;

    UIAppearState appearState() const { return appearState_; }
    bool isVisibleInWindow() const { return appearState_ == UIAppearState::Appeared; }
    // Drives the appearance calls (containers and tests use these). begin returns a serial;
    // end with that serial does nothing when another transition began in between.
    int beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();
    void endAppearanceTransition(int serial);

    template <class T>
    std::shared_ptr<T> sharedAs() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
    template <class T>
    std::weak_ptr<T> weakAs() {
        return sharedAs<T>();
    }

protected:
    friend class UINavigationController;
    friend class SlideNavigationController;
    // The children that follow this controller's appearance; default: those whose views
    // lie inside this view. A navigation controller answers its top controller only.
    virtual std::vector<std::shared_ptr<UIViewController>> appearanceChildren();
    // Raw back pointers, cleared by the parent when it lets a child go.
    UIViewController* parent_ = nullptr;
    UIViewController* presenting_ = nullptr;
    std::vector<std::shared_ptr<UIViewController>> children_;
    std::shared_ptr<UIViewController> presented_;

private:
    QPointer<QWidget> view_;
    bool loading_ = false;
    std::string title_;
    UINavigationItem navigationItem_;
    UIAppearState appearState_ = UIAppearState::Disappeared;
    bool appearAnimated_ = false;
    int serial_ = 0;
    std::vector<std::weak_ptr<UIViewController>> forwarded_;
};

}  // namespace tev::ui
