// Placeholders for the modules not built yet (see pendingHandlers.h). Each body does the
// least that keeps the loop and the channel sound.
#include "process/pendingHandlers.h"

#include <cjson/cJSON.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "coreData/clientNode.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

void TevWifiSDKProcessRemote() {}
void TevWifiSDKAutoConnectRemote() {}

void TevWifiSDKAddDeviceFdsToSet(void* readSet, int* maxFd) {
    // Local sessions now; the cloud connections join them when they exist.
    TevWifiSDKAddLocalDeviceFdsToSet(static_cast<fd_set*>(readSet), maxFd);
}

void TevWifiSDKSetAllControlledRemoteDeviceToOnline() {}

void TevWifiSDKForEachM2MListOfHost(const char* source, void (*fn)(const char* token, void* arg), void* arg) {
    (void)source;
    (void)fn;
    (void)arg;
}

