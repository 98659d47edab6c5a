#pragma once
// The window's root: a navigation controller with a left menu under it. Opening slides
// the content right until 60 points of it stay visible; a tap on that visible content
// closes the menu; every push and pop first closes an open menu (0.3 s) and then navigates.
#include "ui/UINavigationController.h"

namespace tev::ui {

class SlideNavigationController : public UINavigationController {
public:
    explicit SlideNavigationController(std::shared_ptr<UIViewController> root = nullptr);
    ~SlideNavigationController() override;
    // The one instance (the first made that is still alive), or nullptr.
    static std::shared_ptr<SlideNavigationController> sharedInstance();

    void setLeftMenu(std::shared_ptr<UIViewController> menu);
    std::shared_ptr<UIViewController> leftMenu() const { return menu_; }

    void toggleLeftMenu();
    void openLeftMenu(std::function<void()> completion = {});
    // Completion runs once the menu is closed (at once when it was closed already).
    void closeMenuWithCompletion(std::function<void()> completion = {});
    bool isMenuOpen() const { return open_; }
    double portraitSlideOffset() const { return 60; }
    static constexpr Duration kMenuRevealDuration = std::chrono::milliseconds(300);

    void pushViewController(std::shared_ptr<UIViewController> vc, bool animated) override;
    std::shared_ptr<UIViewController> popViewControllerAnimated(bool animated) override;
    std::vector<std::shared_ptr<UIViewController>> popToViewController(const std::shared_ptr<UIViewController>& vc,
                                                                        bool animated) override;
    std::vector<std::shared_ptr<UIViewController>> popToRootViewControllerAnimated(bool animated) override;

    void loadView() override;
    void layoutSlide();

private:
    std::shared_ptr<UIViewController> menu_;
    QPointer<QWidget> menuHolder_;
    QPointer<QWidget> tapCatcher_;
    bool open_ = false;
};

}  // namespace tev::ui
