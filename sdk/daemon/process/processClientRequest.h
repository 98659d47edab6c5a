#pragma once
// The request table of the command channel, the onboarding, access-point list, bound-device,
// product-file and device requests, and the worker starters other modules call.
#include <cjson/cJSON.h>

#include <cstdint>

#include "coreData/daemonState.h"
#include "coreData/threadShare.h"

constexpr int CmdConfigDeviceReq = 1011;
constexpr int CmdGetAPListReq = 1013;
constexpr int CmdGetBoundDeviceListReq = 1015;
constexpr int CmdGetDeviceConfigFileReq = 1017;

// A request handler: the code of a plain reply, or TEV_REQUEST_ANSWERED (requestCheck.h).
// root is the parsed body, nullptr when it is not JSON.
using TevRequestHandler = int (*)(clientNode_t* client, int cmd, int sn, const cJSON* root);
struct TevClientRequest {
    int cmd;
    const char* name;
    TevRequestHandler handler;
};
// The table's entry of a request number (1001, 1029 and 1031 included), or nullptr for a
// number that is not a request.
const TevClientRequest* TevWifiSDKFindClientRequest(int cmd);

// Starts threadProcessClientData on the record; registers it in the worker list. On failure
// frees the input and the record and returns -1.
int processCreatePthread(threadShareBuf_t* shared);
void* threadProcessClientData(void* arg);
// The common body's work for one cloud job (types 3 to 6, 10 to 23, 25 to 35): allocates
// the output record, makes the type's OpenAPI call(s). Other types pass through.
void TevWifiSDKProcessCloudWorker(threadShareBuf_t* buf);
// Name texts of the thread types for log lines ("Unknow threadType %d" for others).
void TevWifiSDKTransThreadTypeToThreadTypeStr(int threadType, char* threadTypeStr);

int TevWifiSDKGetBoundDeviceList(const cloudServiceInfo_t* cloudServiceInfo, const char* token, const char* uid,
                                 const char* appID);
int TevWifiSDKAutoBindDevice(const cloudServiceInfo_t* cloudServiceInfo, const char* appID, const char* token,
                             const char* uid, const char* did, const char* passcode);
// Whether TevWifiSDKAutoBindDevice takes these texts: it refuses a missing or empty one.
bool TevWifiSDKAutoBindArgumentsGiven(const char* appID, const char* token, const char* uid, const char* did,
                                      const char* passcode);
int TevWifiSDKUpdateDeviceConfigFileEvent(const cloudServiceInfo_t* cloudServiceInfo, const char* productKey,
                                          const char* eTag);

// The running onboarding. Get: true while its deadline has not passed, with the current
// socket of its client connection (0 when that connection is gone).
bool TevWifiSDKGetConfigDeviceClient(int* clientFd);
void TevWifiSDKSetConfigDeviceClient(const clientNode_t* client, int seconds);
void TevWifiSDKClearConfigDeviceClient();

// Result of a finished onboarding job: 1012 for "softap" only.
void threadConfigDeivce(threadShareBuf_t* threadShareBuf);
