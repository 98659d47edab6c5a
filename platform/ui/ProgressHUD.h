#pragma once
// The progress overlay: one per window, a dark rounded box with a spinner and a label in
// the middle of a layer that takes the window's touches while shown. The label text is
// readable (screens use it to tell which operation is pending).
#include <QWidget>
#include <functional>
#include <string>

#include "ui/NSRunLoop.h"

namespace tev::ui {

class UIActivityIndicatorView;
class UILabel;

class ProgressHUD : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Indeterminate, Text };
    // The overlay already on `view`, or nullptr.
    static ProgressHUD* HUDForView(QWidget* view);
    // The overlay of `window`, made and added (hidden) when it has none.
    static ProgressHUD* forWindow(QWidget* window);

    explicit ProgressHUD(QWidget* view);
    void setLabelText(const std::string& text);
    std::string labelText() const { return labelText_; }
    void setDetailsLabelText(const std::string& text);
    void setMode(Mode m);
    Mode mode() const { return mode_; }

    void show(bool animated);
    void hide(bool animated);
    void hide(bool animated, Duration afterDelay);
    bool isShown() const { return shown_; }
    // Shows the overlay, runs `work` on the default global queue and hides the overlay on
    // the main queue when it returns.
    void showWhileExecuting(std::function<void()> work, bool animated);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void layoutBox();
    std::string labelText_, details_;
    Mode mode_ = Mode::Indeterminate;
    bool shown_ = false;
    int generation_ = 0;
    UIActivityIndicatorView* spinner_;
    UILabel* label_;
    UILabel* detailsLabel_;
    QRect box_;
};

}  // namespace tev::ui
