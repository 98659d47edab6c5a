#pragma once
// Writes through the broker that wait for their effect: until a report pushed to the clients
// shows a write, the loop's upkeep asks the device for its status now and then, and the first
// report that shows it answers the write when its receipt has not come.
#include <cstdint>

#include "coreData/deviceInfo.h"
#include "coreData/remoteDevice.h"

// A write published to a cloud device (`daemonSN` its client's route, 0 when it has none).
void TevWifiSDKAwaitWriteEffect(const remoteDeviceListNode_t* record, const remoteDeviceNode_t* device,
                                uint32_t daemonSN, const unsigned char* p0, int len);
// A status record of the device, about to be pushed to its clients.
void TevWifiSDKSawDeviceRecord(const deviceInfo_t* info, const unsigned char* p0, int len);
// A status record of the device that a write's receipt has not come after yet and that does not
// show the write: the device sent it before it applied the write (it answers in order), so it
// is held instead of pushed, the newest one, and dropped when the receipt comes (a status read
// then brings the state after the write). True when it was held.
bool TevWifiSDKHoldRecordBeforeReceipt(const deviceInfo_t* info, const unsigned char* p0, int len);
// The write's receipt came: it waits on only for a report to show it.
void TevWifiSDKWriteReceiptCame(uint32_t daemonSN);
// Whether the route was answered by a report before its receipt came (forgotten once asked).
bool TevWifiSDKWasAnsweredEarly(uint32_t daemonSN);

// The loop's upkeep: the status reads that are due, and the writes given up.
void TevWifiSDKUpkeepAwaitedWrites(void);
// Microseconds until the next status read is due, or -1 when no write waits.
std::int64_t TevWifiSDKAwaitedWritesDueInMicros(void);
void TevWifiSDKForgetAwaitedWrites(void);
