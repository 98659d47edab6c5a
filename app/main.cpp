// The purifier application: settings, resources and data folder, then the application
// loop with AppDelegate.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AppDelegate.h"
#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "store/NSUserDefaults.h"
#include "ui/UIKit.h"
#include "wizard/IoTWizardScreens.h"

namespace {

// Modules that build further screens register their makers here.
void registerScreens() { IoTWizardRegisterScreens(); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--data-dir") == 0) tev::store::setDataDirectory(argv[i + 1]);
    if (!std::getenv("TEV_APP_RESOURCES")) tev::ui::NSBundle::setMainBundlePath(TEV_APP_RESOURCE_DIR);

    std::string error;
    auto settings = IoTAppSettings::load(IoTAppSettings::defaultPath(argc, argv), &error);
    if (!settings) {
        IoTLog(error);
    } else {
        IoTAppSettings::shared() = *settings;
    }
    IoTAppSettings::shared().applyToSDKEnvironment();
    registerScreens();
    return tev::ui::UIApplicationMain(argc, argv, std::make_shared<AppDelegate>());
}
