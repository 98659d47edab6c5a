#include "wizard/IoTWizardParts.h"

#include <QMouseEvent>

#include "wizard/IoTStepFrame.h"

using namespace tev::ui;

namespace {
class PageView : public QWidget {
public:
    explicit PageView(std::function<void()> onTouch) : onTouch_(std::move(onTouch)) {}

protected:
    void mousePressEvent(QMouseEvent* e) override {
        e->accept();
        if (onTouch_) onTouch_();
    }

private:
    std::function<void()> onTouch_;
};
}  // namespace

QWidget* IoTWizardPageView(std::function<void()> onTouch) {
    auto* root = new PageView(std::move(onTouch));
    root->resize(UIScreen::bounds().width(), UIScreen::bounds().height() - IoTStepFrame::kHeaderHeight);
    setBackgroundColor(root, UIColor::whiteColor());
    return root;
}

UILabel* IoTWizardLabel(QWidget* parent, const char* objectName, const std::string& text, QRect frame,
                        double fontSize) {
    auto* l = new UILabel(parent);
    l->setObjectName(objectName);
    l->setText(text);
    l->setNumberOfLines(0);
    l->setFontSize(fontSize);
    l->setGeometry(frame);
    return l;
}

void IoTWizardNotice(const std::string& message) { UIAlertView::create("提示", message, nullptr, "确定")->show(); }
