#include "ui/PullToRefreshView.h"

#include "ui/UIControls.h"
#include "ui/UITableView.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QScrollBar>

namespace tev::ui {

PullToRefreshView::PullToRefreshView(UITableView* table, std::weak_ptr<PullToRefreshViewDelegate> delegate)
    : QWidget(table), table_(table), delegate_(std::move(delegate)) {
    setObjectName("pullToRefreshView");
    setBackgroundColor(this, QColor(239, 239, 244));
    label_ = new UILabel(this);
    label_->setObjectName("pullToRefreshLabel");
    label_->setFontSize(13);
    label_->setTextColor(UIColor::darkGrayColor());
    label_->setTextAlignment(NSTextAlignment::Center);
    spinner_ = new UIActivityIndicatorView(UIActivityIndicatorView::Style::Gray, this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Touches land on the rows (cells and their labels) first: watch every touch and keep
    // those inside this table. Each handler below is idempotent, since a propagated event
    // passes the filter once per widget on its way up.
    QCoreApplication::instance()->installEventFilter(this);
    setState(State::Normal);
    place(0);
}

void PullToRefreshView::place(int visibleHeight) {
    if (!table_) return;
    const int w = table_->viewport()->width();
    setGeometry(0, 0, w, visibleHeight);
    label_->setGeometry(40, 0, w - 80, visibleHeight);
    spinner_->move(w / 2 - 90, (visibleHeight - spinner_->height()) / 2);
    setVisible(visibleHeight > 0);
    raise();
}

void PullToRefreshView::setState(State s) {
    state_ = s;
    switch (s) {
    case State::Normal: label_->setText(QString::fromUtf8("下拉刷新")); spinner_->stopAnimating(); break;
    case State::Ready: label_->setText(QString::fromUtf8("松开即可刷新")); break;
    case State::Loading:
        label_->setText(QString::fromUtf8("加载中..."));
        spinner_->startAnimating();
        break;
    }
}

void PullToRefreshView::startLoading() {
    if (state_ == State::Loading) return;
    setState(State::Loading);
    if (table_) table_->setContentInsetTop(kThreshold);
    place(kThreshold);
}

void PullToRefreshView::finishLoading(bool) {
    if (state_ != State::Loading) return;
    setState(State::Normal);
    if (table_) table_->setContentInsetTop(0);
    place(0);
    if (auto d = delegate_.lock()) d->pullToRefreshViewDidFinishLoading(*this);
}

void PullToRefreshView::pull(int distance) {
    if (state_ == State::Loading || !table_) return;
    if (table_->verticalScrollBar()->value() > 0) return;  // only from the top of the list
    pulled_ = std::max(0, distance);
    setState(pulled_ >= kThreshold ? State::Ready : State::Normal);
    place(pulled_);
}

void PullToRefreshView::release() {
    if (state_ == State::Loading) return;
    bool ready = state_ == State::Ready;
    pulled_ = 0;
    if (ready) {
        auto d = delegate_.lock();
        if (!d || d->pullToRefreshViewShouldStartLoading(*this)) {
            startLoading();
            if (d) d->pullToRefreshViewDidStartLoading(*this);
            return;
        }
    }
    setState(State::Normal);
    place(0);
}

bool PullToRefreshView::eventFilter(QObject* o, QEvent* e) {
    const auto t = e->type();
    // Loading may start before the table has its size (a screen about to appear): the
    // header follows the table's width.
    if (t == QEvent::Resize && table_ && o == table_->viewport()) {
        place(state_ == State::Loading ? kThreshold : pulled_);
        return false;
    }
    if (t != QEvent::MouseButtonPress && t != QEvent::MouseMove && t != QEvent::MouseButtonRelease) return false;
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || !table_ || (w != table_ && !table_->isAncestorOf(w))) return false;
    // A drag on the scroll indicator scrolls; it does not pull the list down.
    QWidget* indicator = table_->scrollIndicator();
    if (indicator && (w == indicator || indicator->isAncestorOf(w))) return false;
    switch (t) {
    case QEvent::MouseButtonPress:
        pressY_ = static_cast<int>(static_cast<QMouseEvent*>(e)->globalPosition().y());
        break;
    case QEvent::MouseMove:
        if (pressY_ >= 0) pull(static_cast<int>(static_cast<QMouseEvent*>(e)->globalPosition().y()) - pressY_);
        break;
    case QEvent::MouseButtonRelease:
        if (pressY_ >= 0 && pulled_ > 0) release();
        pressY_ = -1;
        break;
    default:
        break;
    }
    return false;
}

}  // namespace tev::ui
