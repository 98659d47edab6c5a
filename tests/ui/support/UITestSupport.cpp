/*
 * Gives a UI test its surroundings: the application, a virtual clock, an empty log and windows
 * whose first events have already run. The fixture owns the windows, so the raw pointer from
 * showInWindow holds until TearDown. A separate helper paints rounded PNG images with transparent
 * corners.
 */
#include "support/UITestSupport.h"

#include <QPainter>

namespace tev::ui::test {

void UITest::SetUp() {
    testkit::ensureApplication();
    clock_ = std::make_unique<clock::ScopedVirtualClock>();
    log_->clear();
}

void UITest::TearDown() {
    // Alerts and windows go before the clock, with events run after both, so work they leave
    // behind still meets virtual time.
    for (auto& a : UIAlertView::visibleAlerts()) a->dismissWithClickedButtonIndex(0, false);
    settle();
    windows_.clear();
    settle();
    clock_.reset();
}

UIWindow* UITest::showInWindow(std::shared_ptr<UIViewController> root) {
    auto w = std::make_unique<UIWindow>();
    w->setRootViewController(std::move(root));
    w->makeKeyAndVisible();
    settle();
    windows_.push_back(std::move(w));
    return windows_.back().get();
}

void writeTestImage(const std::string& path, int w, int h, const QColor& color, const QString& mark) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, w, h), w / 5.0, h / 5.0);
    if (!mark.isEmpty()) {
        p.setPen(Qt::white);
        QFont f = UIFont::boldSystemFontOfSize(h * 0.55);
        p.setFont(f);
        p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, mark);
    }
    p.end();
    img.save(QString::fromStdString(path), "PNG");
}

}  // namespace tev::ui::test
