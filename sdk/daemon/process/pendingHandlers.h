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
#include "process/processMergerDeviceList.h"
#include "process/processRemote.h"

// Loop work per pass.
void TevWifiSDkAutoBindSubscribedDevices();

// Add one socket per local device session and cloud connection to the read set.
void TevWifiSDKAddDeviceFdsToSet(void* readSet, int* maxFd);

// Requests and pushes.
// Binding, account and push-channel requests (1025, 1027, 1041, 1043, 1045, 1051 to 1075):
// returns the code of a plain reply, or -1 when answered (or nothing is due now). Until they
// are built: logged "Invalid client cmd: %d ", no reply.
int TevWifiSDKProcessCloudRequest(clientNode_t* client, int cmd, int sn, const struct cJSON* root);
// Applies a finished job of a type other than 1 and 2.
void TevWifiSDKProcessCloudThreadResult(threadShareBuf_t* buf);

