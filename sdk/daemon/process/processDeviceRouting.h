#pragma once
// Device request routing: a client's status and control requests go to the device (local
// session, or the cloud once the MQTT session exists), and the device's answers and reports
// come back as replies and pushes. Daemon thread only.
#include <cjson/cJSON.h>

#include <cstdint>

#include "coreData/deviceInfo.h"
#include "coreData/localDevice.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"

// Channel request numbers served here.
constexpr int CmdGetSubDeviceListReq = 1019;
constexpr int CmdAddSubDeviceReq = 1021;
constexpr int CmdDeleteSubDeviceReq = 1023;
constexpr int CmdGetDeviceStatusReq = 1033;
constexpr int CmdControlDeviceReq = 1035;
constexpr int CmdNotifySubDeviceListChanged = 2002;
constexpr int CmdNotifyDeviceAttrStatusChanged = 2006;

// The channel dispatcher (processClientRequest) checks the keys of 1019, 1021, 1023, 1033 and
// 1035 and calls these; it answers a non-zero result at once as a plain reply.
// Request entry points: 0 when the request went out (the reply then comes from here), or
// the error code the caller answers with.
int TevWifiSDKProcessTransBusinessReqToDev(int clientFd, int clientSn, const char* mac, const char* did,
                                           const char* subdid, const char* cmdJsonStr);
int TevWifiSDKProcessGetDevieStatusReq(int clientFd, int clientSn, const char* mac, const char* did);
int TevWifiSDKProcessGetSubdevieStatusReq(int clientFd, int clientSn, const char* mac, const char* did,
                                          const char* subdid);
int TevWifiSDKProcessGetSubdeviceList(int clientFd, int clientSn, const char* mac, const char* did);
int TevWifiSDKProcessEnterAddSubdeviceMode(int clientFd, int clientSn, const char* mac, const char* did);
int TevWifiSDKProcessDeleteSubdevice(int clientFd, int clientSn, const char* mac, const char* did, const char* subdid);
// The control request with its "data" object as parsed from the client's frame.
int TevWifiSDKProcessTransBusinessReqToDevData(int clientFd, int clientSn, const char* mac, const char* did,
                                               const char* subdid, const cJSON* data);
// The common path: `data` is encoded with the product's model, or p0 (p0Len bytes) is sent as it is.
int TevWifiSDKProcessTransBusinessReqToDevCore(int clientFd, int clientSn, int cmd, const char* mac, const char* did,
                                               const char* subdid, const cJSON* data, const unsigned char* p0,
                                               int p0Len);

// Daemon-side status queries of a local device (after a login; the serial-number probe).
void TevWifiSDKProcessGetLocalDeviceStatusReqInDaemon(localDeviceNode_t* node);
void TevWifiSDKProcessGetLocalDeviceStatusReqWithSNInDaemon(localDeviceNode_t* node);

// Daemon-side status queries of a cloud device (the status poll; the serial-number probe).
void TevWifiSDKProcessGetRemoteDeviceStatusReqInDaemon(remoteDeviceListNode_t* record, remoteDeviceNode_t* device);
void TevWifiSDKProcessGetRemoteDeviceStatusReqWithSNInDaemon(remoteDeviceListNode_t* record,
                                                             remoteDeviceNode_t* device);

// Largest device packet published through the cloud; a longer one is refused, never cut.
constexpr int kRemotePacketMax = 65535;

// Senders: 0 when the whole packet went out, 1 otherwise.
int writeLocalTransBusiness(localDeviceNode_t* node, int dataLen, const unsigned char* p0);
int writeLocalTransBusinessWithSN(uint16_t cmd, localDeviceNode_t* node, uint32_t sn, int dataLen,
                                  const unsigned char* p0);

// The same packets published on "app2dev/<did>/<client id>" (QoS 0, no retain).
int writeRemoteTransBusiness(remoteDeviceListNode_t* record, remoteDeviceNode_t* device, int dataLen,
                             const unsigned char* p0);
int writeRemoteTransBusinessWithSN(uint16_t cmd, remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                   uint32_t sn, int dataLen, const unsigned char* p0);

// Receivers of what a cloud device publishes (P0 or payload and its length).
void TevWifiSDKProcessRecvBusinessFromRemoteDev(remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                                const unsigned char* p0, uint32_t len);
void TevWifiSDKProcessRemoteDevOnlineStatusChanged(remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                                   const unsigned char* payload, uint32_t len);
void TevWifiSDKProcessTransBusinessReqFromRemoteDev(remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                                    const unsigned char* payload, uint32_t len);

// Receivers of a local session's frames (payload and its length as received).
void TevWifiSDKProcessRecvBusinessFromLocalDev(localDeviceNode_t* node, const unsigned char* payload, uint32_t len);
void TevWifiSDKProcessTransBusinessReqFromLocalDev(localDeviceNode_t* node, const unsigned char* payload,
                                                   uint32_t len);
// Answer with a serial number (0x0094); isLocal 0 for a cloud device.
void TevWifiSDKProcessTransBusinessRespFromDev(int isLocal, const deviceInfo_t* deviceInfo,
                                               const unsigned char* payload, uint32_t len);

// Pushes and replies.
void TevWifiSDKNotifyDeviceAttrStatusChanged(const deviceInfo_t* deviceInfo, const char* jsonStr);
void processSubdeviceListNotify(const deviceInfo_t* gateway, const char* jsonArrayStr);
void respClientWithCMD(int clientFd, int clientSn, int cmd);
void respGetDeviceAttrStatus(int clientFd, int clientSn, const char* jsonStr);
void pushSuccessACKToClient(int clientFd, int cmd, int clientSn);

// Installs the routing's links into the local-device module (session frames, routes, probes).
void TevWifiSDKInstallDeviceRouting(void);

struct clientNode_t;
// The client a route answers: its connection must be the one that asked (nullptr when gone).
clientNode_t* TevWifiSDKRouteClient(const snNode_t* route);

// A loud device's status reports within one batch of the loop's reading stand for each other:
// the newest is held (with the faults the others raised) and decoded and pushed when the batch
// ends, or at once before anything else of that device. The loop flushes after each batch.
void TevWifiSDKFlushHeldReport(const char* mac);
// Decodes a device's status record and pushes it to its clients now.
void TevWifiSDKPushDeviceRecord(const deviceInfo_t* info, const unsigned char* p0, int len);
void TevWifiSDKFlushHeldReports(void);
