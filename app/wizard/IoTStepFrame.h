#pragma once
// The container of every wizard: a header with the current step's image and text over an
// inner navigation stack that holds the wizard's pages. Pages find their frame through
// IoTStepFrameOf, tell it the current step and end the wizard through it; the flow model
// keeps the open frames.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/IoTProcessModel.h"
#include "ui/UIKit.h"

class IoTStepFrame;

// The two hooks a page may answer; the frame asks them of its top page only. An absent
// answer means the page does not answer the question.
class IoTStepFramePage {
public:
    virtual ~IoTStepFramePage() = default;
    // The header text to show instead of the step's own.
    virtual std::optional<std::string> IoTStepFrameCustomText(IoTStepFrame& frame) {
        (void)frame;
        return std::nullopt;
    }
    // true: the page stepped back itself and the wizard stays open.
    virtual std::optional<bool> IoTStepFrameShouldCancelStep() { return std::nullopt; }
};

class IoTStepFrame : public tev::ui::UIViewController, public IoTStepFrameScreen {
public:
    static constexpr int kHeaderHeight = 76;

    // The frame with `root` as the first page of its inner stack (bar hidden).
    static std::shared_ptr<IoTStepFrame> initWithRootViewController(std::shared_ptr<tev::ui::UIViewController> root);
    explicit IoTStepFrame(std::shared_ptr<tev::ui::UIViewController> root);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    const std::shared_ptr<tev::ui::UINavigationController>& navCtrl() const { return navCtrl_; }
    const std::vector<IoTStepEntry>& steps() const { return steps_; }
    void setSteps(std::vector<IoTStepEntry> steps) { steps_ = std::move(steps); }
    std::int64_t currentStepIndex() const { return currentStepIndex_; }
    void setCurrentStepIndex(std::int64_t index);

    void cancel(bool animated);
    void onCancel();
    // Ends the wizard and shows `target` on the outer stack (nullptr: only the warning).
    void cancelTo(const std::shared_ptr<tev::ui::UIViewController>& target, bool animated);
    // Pushes `screen` (usually a second frame) above this one; this frame stays open.
    void nextTo(const std::shared_ptr<tev::ui::UIViewController>& screen, bool animated);

    // Whether the frame was shown on an outer stack and has since left it.
    bool hasLeftNavigationStack() const override;

    QWidget* stepView = nullptr;
    QWidget* stepContentView = nullptr;
    tev::ui::UIImageView* imgStep = nullptr;
    tev::ui::UILabel* textStep = nullptr;

private:
    void close();
    std::shared_ptr<tev::ui::UINavigationController> navCtrl_;
    std::vector<IoTStepEntry> steps_;
    std::int64_t currentStepIndex_ = 0;
    bool shown_ = false;
};

// The open frame whose inner stack holds `page`, or nullptr (walks the flow model's list in order).
std::shared_ptr<IoTStepFrame> IoTStepFrameOf(const tev::ui::UIViewController* page);

// The target the wizards end on: the last device list of the outer stack that holds `frame`
// (scanning from the bottom), or a new one from the flow model.
std::shared_ptr<tev::ui::UIViewController> IoTWizardDeviceListTarget(const std::shared_ptr<IoTStepFrame>& frame);
// Pops the inner stack of `page`'s navigation controller back to its first scan page
// (animated); nothing when there is none.
void IoTWizardPopToScanResult(tev::ui::UIViewController& page);
// Selects step `index` of the frame that holds `page` (nothing outside a frame).
void IoTWizardSelectStep(const tev::ui::UIViewController* page, std::int64_t index);
