// The result dispatcher: a finished job goes to the module that started it.
#include "coreData/threadShare.h"
#include "process/pendingHandlers.h"
#include "process/processClientRequest.h"
#include "process/processLocalDevice.h"
#include "process/processRemote.h"
#include "provisioning/provisioningWorkers.h"
#include "tool/TevSDKLog.h"

// The job type stored in the buffer alone picks the handler, so it must be set before a result
// comes here. A null buffer is logged and dropped, and no handler runs.
void TevWifiSDKProcessThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr) {
        TEV_LOG_ERROR("threadShareBuf is NULL");
        return;
    }
    switch (buf->threadType) {
        case ThreadTypeConfigDevice: threadConfigDeivce(buf); break;
        case ThreadTypeGetAPList: TevWifiSDKProcessGetAPListThreadResult(buf); break;
        case ThreadTypeLoginDevice: TevWifiSDKProcessLoginDeviceThreadResult(buf); break;
        case ThreadTypeGetDeviceHardwareInfo: TevWifiSDKProcessGetDeviceHardwareInfoThreadResult(buf); break;
        case ThreadTypeExitProductTestMode: TevWifiSDKProcessExitProductTestModeThreadResult(buf); break;
        case ThreadTypeConnetM2M: TevWifiSDKProcessConnectRemoteThreadResult(buf); break;
        // A job type without a case above is not reported as unknown; it goes to the cloud
        // handler.
        default: TevWifiSDKProcessCloudThreadResult(buf); break;
    }
}
