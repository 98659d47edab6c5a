// Placeholders for the modules not built yet (see pendingHandlers.h). Each body does the
// least that keeps the loop and the channel sound.
#include "process/pendingHandlers.h"

#include <cjson/cJSON.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "coreData/clientNode.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"


void TevWifiSDKAddDeviceFdsToSet(TevFdReadiness* ready) {
    TevWifiSDKAddLocalDeviceFdsToSet(ready);
    TevWifiSDKAddRemoteFdsToSet(ready);
}


