#pragma once
// Jobs and handlers of modules that are not built yet. Each keeps its final name and a
// minimal body in pendingHandlers.cpp; the module that builds one removes it from both files
// and declares it in its own header.
#include <cstdint>

#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/snRoute.h"
#include "coreData/threadShare.h"
#include "process/processLocalDevice.h"

struct remoteDeviceNode_t;

// Network state. For now it only stores the flags (netDisable 1 clears netFree and
// internetReachable); -1 keeps a flag.
void TevWifiSDKSetNetworkState(int netFree, int disableLan, int netDisable, int internetReachable);

// Loop work per pass.
void TevWifiSDKProcessRemote();
void TevWifiSDKDeleteUnusedRemoteDeviceList();
void TevWifiSDKAutoConnectRemote();
void TevWifiSDkAutoBindSubscribedDevices();

// Add one socket per local device session and cloud connection to the read set.
void TevWifiSDKAddDeviceFdsToSet(void* readSet, int* maxFd);

// Requests and pushes.
// Request numbers the dispatcher does not serve yet: logged "Invalid client cmd: %d ", no reply.
void TevWifiSDKProcessPendingClientRequest(clientNode_t* client, int cmd, int sn, const char* body);
int TevWifiSDKGetBoundDeviceList(const cloudServiceInfo_t* cloudServiceInfo, const char* token, const char* uid,
                                 const char* appID);
// Push 2001 to the record of fd; the merged list is not built yet, so it carries no devices.
void TevWifiSDKPushDeviceListChangedToClientFd(int fd);

// Device tables.
remoteDeviceNode_t* TevWifiSDKGetRemoteDeviceByTokenAndDid(const char* token, const char* did);
// Closes the MQTT connection of every cloud list of oldToken and gives it newToken.
void TevWifiSDKChangeRemoteDeviceListToken(const char* oldToken, const char* newToken);
// Raises (delta 1) or lowers (delta -1, never below 0) the subscriber counts of the cloud
// device of token+did and of the local device of mac+did.
void TevWifiSDKChangeSubscriberCounts(const char* token, const char* mac, const char* did, int delta);

// Release of the tables of a run, in the order the stop needs them.
void TevWifiSDKDeleteAllRemoteDeviceLists();
