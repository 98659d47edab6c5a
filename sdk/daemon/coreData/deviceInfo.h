#pragma once
// The common head of a local device record, a cloud device record and a parsed discovery
// answer. Fixed-size texts, so records can be copied and compared without allocation.
#include <cstdint>

enum deviceType_t : int32_t { DeviceTypeNormal = 0, DeviceTypeCentralControl = 1 };
enum deviceStatus_t : int32_t { DeviceStatusOffline = 0, DeviceStatusOnline = 1, DeviceStatusControlled = 2 };

struct deviceInfo_t {
    int32_t type;
    int32_t status;
    int8_t snSupport;  // -1 unknown, 0 being probed, 1 the device answers with serial numbers
    char mac[32 + 1];
    char did[22 + 1];
    char alias[128 + 1];
    char remark[128 + 1];
    char passcode[32 + 1];  // login secret: never logged
    char productKey[32 + 1];
    char firmwareVersion[36 + 1];
    char wifiSoftwareVersion[8 + 1];
};
