/*
 * Runs a wizard as an inner navigation stack under a step header, itself one screen of an outer
 * stack. When it appears, the frame registers with the shared process model, and that list is how
 * IoTStepFrameOf gets from a page to its frame. Pages then select steps or end the wizard through
 * the frame they found. Both cancel and cancelTo go through close, which unregisters the frame and
 * drops the inner stack before the outer stack changes. A frame that leaves the outer stack in
 * another way is unregistered in viewDidDisappear.
 */
#include "wizard/IoTStepFrame.h"

#include <algorithm>

#include "devicelist/IoTDeviceList.h"
#include "model/IoTLog.h"
#include "views/IoTPageParts.h"
#include "wizard/IoTScanResult.h"

using namespace tev::ui;

std::shared_ptr<IoTStepFrame> IoTStepFrame::initWithRootViewController(std::shared_ptr<UIViewController> root) {
    return std::make_shared<IoTStepFrame>(std::move(root));
}

IoTStepFrame::IoTStepFrame(std::shared_ptr<UIViewController> root)
    : navCtrl_(std::make_shared<UINavigationController>(std::move(root))) {
    navCtrl_->setNavigationBarHidden(true);
}

void IoTStepFrame::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    stepView = new QWidget(root);
    stepView->setObjectName("stepView");
    stepView->setGeometry(0, 0, root->width(), kHeaderHeight);
    imgStep = new UIImageView(stepView);
    imgStep->setObjectName("imgStep");
    imgStep->setContentMode(UIViewContentMode::ScaleAspectFit);
    // The step pictures span the header: each step's mark sits over that step's text.
    imgStep->setGeometry(0, 18, root->width(), 28);
    auto* back = new UIButton(stepView);
    back->setObjectName("btnCancel");
    back->setImage(NSBundle::mainBundle().imageNamed("return_icon"));
    back->setGeometry(4, 24, 36, 28);
    back->addTarget([this] { onCancel(); });
    stepContentView = new QWidget(root);
    stepContentView->setObjectName("stepContentView");
    stepContentView->setGeometry(0, kHeaderHeight, root->width(), root->height() - kHeaderHeight);
    setView(root);
}

void IoTStepFrame::viewDidLoad() {
    setCurrentStepIndex(currentStepIndex_);
    // The label exists only if there are steps. It stays blank here because viewWillAppear selects
    // the step again and fills it in.
    if (textStep) textStep->setText(std::string(""));
    setBackgroundColor(stepView, IoTProcessModel::sharedModel()->barTintColor);
}

void IoTStepFrame::viewWillAppear(bool) {
    if (navCtrl_) {
        // The frame can appear more than once, for example after a screen pushed by nextTo is
        // popped, so the inner controller is added only if it is not yet a child.
        if (navCtrl_->parentViewController().get() != this) addChildViewController(navCtrl_);
        QWidget* inner = navCtrl_->view();
        inner->setParent(stepContentView);
        inner->setGeometry(stepContentView->rect());
        inner->show();
        inner->update();
    }
    shown_ = true;
    // From here on IoTStepFrameOf can find the pages of this frame.
    IoTProcessModel::sharedModel()->addStepFrame(std::static_pointer_cast<IoTStepFrame>(shared_from_this()));
    setCurrentStepIndex(currentStepIndex_);
    if (auto outer = navigationController()) outer->setNavigationBarHidden(true, true);
}

// Being covered by a screen from nextTo also leads here, but the frame is then still on the outer
// stack and stays registered.
void IoTStepFrame::viewDidDisappear(bool) {
    // A frame popped by any road (back to the list, sign-out, the foreground rule) is closed.
    if (hasLeftNavigationStack()) IoTProcessModel::sharedModel()->removeStepFrame(sharedAs<IoTStepFrame>());
}

bool IoTStepFrame::hasLeftNavigationStack() const {
    // A frame that has not appeared yet may have no outer stack either; shown_ keeps it from being
    // taken for one that left.
    if (!shown_) return false;
    auto outer = navigationController();
    if (!outer) return true;
    const auto& stack = outer->viewControllers();
    return std::find_if(stack.begin(), stack.end(), [this](const auto& vc) { return vc.get() == this; }) == stack.end();
}

// An index outside the steps falls back to 0: with three steps, 3 and -1 both select the first.
// While steps_ is empty every index becomes 0, so setSteps has to come before a step is chosen.
// Before the view is loaded the index is only stored, and viewDidLoad applies it.
void IoTStepFrame::setCurrentStepIndex(std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(steps_.size())) index = 0;
    currentStepIndex_ = index;
    if (steps_.empty() || !isViewLoaded()) return;
    const IoTStepEntry& entry = steps_[static_cast<size_t>(index)];
    if (!textStep) {
        textStep = new UILabel(view());
        textStep->setObjectName("textStep");
        // The empty rectangle is where the first animation to a step's frame starts.
        textStep->setGeometry(QRect());
        const QColor tint = IoTProcessModel::sharedModel()->tintColor;
        textStep->setTextColor(tint.isValid() ? tint : UIColor::whiteColor());
        textStep->setFontSize(14);
        textStep->show();
    }
    imgStep->setImage(entry.image);
    std::optional<std::string> custom;
    if (navCtrl_)
        if (auto page = std::dynamic_pointer_cast<IoTStepFramePage>(navCtrl_->topViewController()))
            custom = page->IoTStepFrameCustomText(*this);
    textStep->setText(custom.value_or(entry.text));
    const QRect target = entry.frames;
    animate(animationDuration(kDefaultTransition), [this, target] {
        textStep->setGeometry(target);
        textStep->raise();
    });
}

// The top page of the inner stack is asked first. Only an answer of true keeps the wizard open;
// false or no answer closes the frame and pops it.
void IoTStepFrame::cancel(bool animated) {
    if (navCtrl_)
        if (auto page = std::dynamic_pointer_cast<IoTStepFramePage>(navCtrl_->topViewController()))
            if (page->IoTStepFrameShouldCancelStep().value_or(false)) return;
    // Keeps the frame alive through the rest of the method, as close and the pop both give up
    // references to it.
    auto self = sharedAs<IoTStepFrame>();
    close();
    if (auto outer = navigationController()) outer->popViewControllerAnimated(animated);
}

void IoTStepFrame::onCancel() { cancel(true); }

void IoTStepFrame::close() {
    auto self = sharedAs<IoTStepFrame>();
    IoTProcessModel::sharedModel()->removeStepFrame(self);
    if (navCtrl_) {
        if (navCtrl_->isViewLoaded()) removeFromSuperview(navCtrl_->view());
        navCtrl_->removeFromParentViewController();
        releaseLater(navCtrl_);  // the page that ends the wizard may still be running
        // From now on navCtrl_ is null, which is why the methods that can still run afterwards
        // test it first.
        navCtrl_.reset();
    }
}

void IoTStepFrame::cancelTo(const std::shared_ptr<UIViewController>& target, bool animated) {
    auto self = sharedAs<IoTStepFrame>();
    close();
    if (!target) {
        IoTLog("warning: Can't push to this viewcontroller. Please check input param is valid.");
        return;
    }
    // The outer controller is fetched before the pop, because the frame may no longer have one
    // afterwards.
    auto outer = navigationController();
    if (!outer) return;
    // This pop is not animated, so only the move to the target is seen. With an outer stack of
    // list, first frame, second frame, a cancelTo(list) on the second removes it here, and
    // popToViewController then takes the first frame away too.
    outer->popViewControllerAnimated(false);
    const auto& stack = outer->viewControllers();
    if (std::find(stack.begin(), stack.end(), target) != stack.end())
        outer->popToViewController(target, true);
    else
        outer->pushViewController(target, animated);
}

void IoTStepFrame::nextTo(const std::shared_ptr<UIViewController>& screen, bool animated) {
    if (auto outer = navigationController()) outer->pushViewController(screen, animated);
}

std::shared_ptr<IoTStepFrame> IoTStepFrameOf(const UIViewController* page) {
    if (!page) return nullptr;
    for (const auto& screen : IoTProcessModel::sharedModel()->stepFrames()) {
        auto frame = std::dynamic_pointer_cast<IoTStepFrame>(screen);
        // The model's list is typed by a base class, hence the cast, and a frame that has been
        // closed has no inner stack to search.
        if (!frame || !frame->navCtrl()) continue;
        for (const auto& vc : frame->navCtrl()->viewControllers())
            if (vc.get() == page) return frame;
    }
    return nullptr;
}

// The loop does not stop at a match, so with list A, list B and the frame on the outer stack the
// result is B.
std::shared_ptr<UIViewController> IoTWizardDeviceListTarget(const std::shared_ptr<IoTStepFrame>& frame) {
    std::shared_ptr<UIViewController> list;
    if (frame)
        if (auto outer = frame->navigationController())
            for (const auto& vc : outer->viewControllers())
                if (std::dynamic_pointer_cast<IoTDeviceList>(vc)) list = vc;
    // If this list is not on the outer stack, cancelTo pushes it instead of popping to it.
    if (!list) list = IoTProcessModel::sharedModel()->deviceListController();
    return list;
}

void IoTWizardPopToScanResult(UIViewController& page) {
    auto nav = page.navigationController();
    if (!nav) return;
    for (const auto& vc : nav->viewControllers())
        if (std::dynamic_pointer_cast<IoTScanResult>(vc)) {
            nav->popToViewController(vc, true);
            // Leaves at once, since the pop changes the stack that the loop is walking.
            return;
        }
}

void IoTWizardSelectStep(const UIViewController* page, std::int64_t index) {
    if (auto frame = IoTStepFrameOf(page)) frame->setCurrentStepIndex(index);
}
