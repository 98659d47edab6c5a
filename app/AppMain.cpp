#include "AppMain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AppDelegate.h"
#include "AppScreens.h"
#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "store/NSUserDefaults.h"
#include "ui/UIKit.h"

int IoTAppMain(int argc, char** argv, std::shared_ptr<AppDelegate> delegate) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--data-dir") == 0) tev::store::setDataDirectory(argv[i + 1]);
    if (!std::getenv("TEV_APP_RESOURCES")) tev::ui::NSBundle::setMainBundlePath(TEV_APP_RESOURCE_DIR);
    // Every file of the application lives below the data folder: one of another user (or
    // none, without a home) is refused before anything is read or written there.
    if (std::string why; !tev::store::checkDataDirectory(&why)) {
        std::fprintf(stderr, "data folder refused: %s\n", why.c_str());
        return 1;
    }

    std::string error;
    auto settings = IoTAppSettings::load(IoTAppSettings::defaultPath(argc, argv), &error);
    if (!settings) {
        // Never fall back to the built-in defaults: a typo would send the run to the public
        // cloud hosts.
        std::fprintf(stderr, "tev-app: %s\ntev-app: refusing to start; mend or remove the settings file\n",
                     error.c_str());
        IoTLog(error);
        return 2;
    }
    IoTAppSettings::shared() = *settings;
    IoTAppSettings::shared().applyToSDKEnvironment();
    IoTAppSettings::shared().applyToLocation();
    IoTRegisterAppScreens();
    return tev::ui::UIApplicationMain(argc, argv, std::move(delegate));
}
