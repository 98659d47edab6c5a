#pragma once
// Jobs and handlers of modules that are not built yet. Each keeps its final name and a
// minimal body in pendingHandlers.cpp; the module that builds one removes it from both files
// and declares it in its own header.
#include <cstdint>

#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "coreData/threadShare.h"
#include "process/processLocalDevice.h"
#include "process/processCloudRequest.h"
#include "process/processMergerDeviceList.h"
#include "process/processRemote.h"

// Watches one socket per local device session and cloud connection.
void TevWifiSDKAddDeviceFdsToSet(TevFdReadiness* ready);


