#pragma once
// Pull-to-refresh header of a table: pulling the list down from its top by 60 points and
// letting go starts loading and tells the delegate; the header stays open while loading.
#include <QPointer>
#include <QWidget>
#include <memory>

namespace tev::ui {

class UITableView;
class UILabel;
class UIActivityIndicatorView;
class PullToRefreshView;

class PullToRefreshViewDelegate {
public:
    virtual ~PullToRefreshViewDelegate() = default;
    virtual bool pullToRefreshViewShouldStartLoading(PullToRefreshView&) { return true; }
    // The user pulled far enough and let go.
    virtual void pullToRefreshViewDidStartLoading(PullToRefreshView&) {}
    virtual void pullToRefreshViewDidFinishLoading(PullToRefreshView&) {}
};

class PullToRefreshView : public QWidget {
    Q_OBJECT
public:
    enum class State { Normal, Ready, Loading };
    static constexpr int kThreshold = 60;

    PullToRefreshView(UITableView* table, std::weak_ptr<PullToRefreshViewDelegate> delegate);
    State state() const { return state_; }
    bool isLoading() const { return state_ == State::Loading; }
    // Loading state from code (does not call the delegate); nothing when loading already.
    void startLoading();
    void startLoadingAndExpand(bool animated) { (void)animated; startLoading(); }
    void finishLoading(bool animated = true);
    // What a finger does: drag the list down by `distance` points, then let go.
    void pull(int distance);
    void release();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void setState(State s);
    void place(int visibleHeight);
    QPointer<UITableView> table_;
    std::weak_ptr<PullToRefreshViewDelegate> delegate_;
    State state_ = State::Normal;
    UILabel* label_;
    UIActivityIndicatorView* spinner_;
    int pressY_ = -1;
    int pulled_ = 0;
};

}  // namespace tev::ui
