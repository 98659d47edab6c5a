#pragma once
// The cloud half of the command channel: binding, account and push-channel requests, the
// results of their workers and the replies built from them, and automatic binding.
#include <cjson/cJSON.h>

#include "coreData/daemonState.h"
#include "coreData/threadShare.h"
#include "tool/TevLogSite.h"

constexpr int CmdBindDeviceReq = 1025;
constexpr int CmdUnbindDeviceReq = 1027;
constexpr int CmdUpdateDeviceInfoReq = 1041;
constexpr int CmdRemoteBindDeviceByMACReq = 1043;
constexpr int CmdBindDeviceByQRContentReq = 1045;
constexpr int CmdUserLoginReq = 1051;
constexpr int CmdUserRegisterReq = 1053;
constexpr int CmdChangeUserInfoReq = 1059;

// Requests 1025, 1027, 1041, 1043, 1045 and 1051 to 1075: the code of a plain reply, or
// TEV_REQUEST_ANSWERED when a worker answers later (or the refusal was sent in its own form).
int TevWifiSDKProcessCloudRequest(clientNode_t* client, int cmd, int sn, const cJSON* root);

// Applies a finished cloud job (types 3 to 6, 10 to 23, 25 to 35) and answers its client.
void TevWifiSDKProcessCloudThreadResult(threadShareBuf_t* buf);
// Type 3: no reply when noReply is set (the daemon's own refresh).
void threadBoundDeviceListResultData(threadShareBuf_t* buf, int noReply);
// 0 when the 1016 reply was written, -1 otherwise.
int getBoundDeviceListsACKToClient(const boundDeviceListIn_t* in, const boundDeviceListOut_t* out);

// Once a pass: starts the binding of subscribed local devices not bound to their client's user.
void TevWifiSDkAutoBindSubscribedDevices(void);
// The end of an automatic binding of `did` for `token` (errorCode 0: bound): who pays for
// its result's lines. A failure like the one before it stays in its run's scope (counted, not
// written); any other outcome is the device's again.
tev::log::Payer TevWifiSDKAutoBindOutcome(const char* token, const char* did, int errorCode);
