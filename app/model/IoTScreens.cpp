/*
 * Keeps the table of screen makers and finds the open control screen on the navigation stack.
 */
#include "model/IoTScreens.h"

#include "model/IoTLog.h"
#include "ui/SlideNavigationController.h"

IoTScreens::Makers& IoTScreens::makers() {
    static auto* m = new Makers();
    return *m;
}

void IoTScreensLogMissing(const char* name) { IoTLog(std::string("screen not available: ") + name); }

std::shared_ptr<IoTControlScreen> IoTControlScreen::currentController() {
    auto nav = tev::ui::SlideNavigationController::sharedInstance();
    if (!nav) return nullptr;
    // Other screens fail the cast; the first control screen in stack order wins.
    for (const auto& vc : nav->viewControllers())
        if (auto c = std::dynamic_pointer_cast<IoTControlScreen>(vc)) return c;
    return nullptr;
}
