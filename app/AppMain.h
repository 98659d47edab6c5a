#pragma once
// The program: data folder and settings from the arguments, then the application loop with
// the given delegate (the program passes a new AppDelegate); its exit status.
#include <memory>

class AppDelegate;

int IoTAppMain(int argc, char** argv, std::shared_ptr<AppDelegate> delegate);
