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

// Loop work per pass.
void TevWifiSDKProcessRemote();
void TevWifiSDKAutoConnectRemote();

// Add one socket per local device session and cloud connection to the read set.
void TevWifiSDKAddDeviceFdsToSet(void* readSet, int* maxFd);

// Closes the MQTT connection of every cloud list that has one.
void TevWifiSDKSetAllControlledRemoteDeviceToOnline();
// Cloud lists whose M2M host occurs in the source: fn(token) once per list.
void TevWifiSDKForEachM2MListOfHost(const char* source, void (*fn)(const char* token, void* arg), void* arg);

