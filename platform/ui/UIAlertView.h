#pragma once
// Alert views that never block: show() returns at once (no nested event loop), the
// answer comes to the delegate as the button index. Alerts stack: a newer alert covers
// the older one, which comes back when the newer is dismissed. A shown alert keeps itself
// alive until it is dismissed.
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tev::ui {

class UIAlertView;

class UIAlertViewDelegate {
public:
    virtual ~UIAlertViewDelegate() = default;
    // A button was tapped (not called for dismissWithClickedButtonIndex).
    virtual void clickedButtonAtIndex(UIAlertView&, int /*buttonIndex*/) {}
    virtual void willDismissWithButtonIndex(UIAlertView&, int /*buttonIndex*/) {}
    // After the dismissal has finished (always asynchronously).
    virtual void didDismissWithButtonIndex(UIAlertView&, int /*buttonIndex*/) {}
};

class UIAlertView : public std::enable_shared_from_this<UIAlertView> {
public:
    // The cancel button, when given, has index 0; the other buttons follow in order.
    static std::shared_ptr<UIAlertView> create(const std::string& title, const std::string& message,
                                               std::weak_ptr<UIAlertViewDelegate> delegate,
                                               std::optional<std::string> cancelButtonTitle,
                                               std::vector<std::string> otherButtonTitles = {});
    // No delegate.
    static std::shared_ptr<UIAlertView> create(const std::string& title, const std::string& message, std::nullptr_t,
                                               std::optional<std::string> cancelButtonTitle,
                                               std::vector<std::string> otherButtonTitles = {}) {
        return create(title, message, std::weak_ptr<UIAlertViewDelegate>(), std::move(cancelButtonTitle),
                      std::move(otherButtonTitles));
    }
    ~UIAlertView();

    int addButtonWithTitle(const std::string& title);
    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    void setMessage(const std::string& m) { message_ = m; }
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    void setDelegate(std::weak_ptr<UIAlertViewDelegate> d) { delegate_ = std::move(d); }
    int cancelButtonIndex() const { return cancelIndex_; }
    int firstOtherButtonIndex() const;
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    std::string buttonTitleAtIndex(int index) const;

    void show();
    bool isVisible() const;
    // What a tap on the button does: clicked, will dismiss, then did dismiss.
    void tapButton(int index);
    // Dismisses from code: will dismiss, then did dismiss (no clicked call).
    void dismissWithClickedButtonIndex(int index, bool animated);

    // The alerts shown now, oldest first; the last one is in front.
    static std::vector<std::shared_ptr<UIAlertView>> visibleAlerts();
    static std::shared_ptr<UIAlertView> topAlert();
    // The alert's widget while shown (objectName "alertView").
    QWidget* widget() const { return overlay_; }

private:
    UIAlertView() = default;
    void buildWidget(QWidget* host);
    void finish(int index, bool clicked);
    std::string title_, message_;
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;
    int tag_ = 0;
    bool dismissing_ = false;
    std::weak_ptr<UIAlertViewDelegate> delegate_;
    QPointer<QWidget> overlay_;
};

}  // namespace tev::ui
