// The purifier application: settings, resources and data folder, then the application
// loop with AppDelegate (IoTAppMain).
#include <memory>

#include "AppDelegate.h"
#include "AppMain.h"

int main(int argc, char** argv) { return IoTAppMain(argc, argv, std::make_shared<AppDelegate>()); }
