// LAN packets and datagrams: the header, the view of a packet against its bytes and every
// record a module sends (announcements, notices, log, hardware record, passcode answer).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tool/localPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    packetHead_t head = TevWifiSDKParseHead(data, size);
    (void)head;
    // The bounded decoder gets the count of bytes left, which may be 0. The other two take no
    // length, so they run only with at least four bytes after the offset.
    if (size >= 4) {
        TevWifiSDKGetVarLenBytesBounded(data + 4, size - 4);
        if (size >= 8) {
            TevWifiSDKDecodeVarLen(data + 4);
            TevWifiSDKGetVarLenBytes(data + 4);
        }
    }
    lanPacketView_t view;
    // Input that is no valid packet goes to the record parsers whole, so they are reached without
    // a right header too.
    const unsigned char* payload = data;
    size_t payloadLen = size;
    if (TevWifiSDKViewPacket(data, size, &view)) {
        payload = view.payload;
        payloadLen = view.payloadLen;
        TevWifiSDKLanCmdName(view.head.cmd);
    }
    deviceInfo_t d;
    uint32_t value = 0;
    TevWifiSDKParseDeviceRecord(payload, payloadLen, &d, &value);
    TevWifiSDKParseConfigNotify(payload, payloadLen, &d, &value);
    lanTransLog_t t;
    // Reading the last log byte makes a logLen past the data show under a memory checker.
    if (TevWifiSDKParseTransLog(payload, payloadLen, &t, &value) == LanRecordOK && t.logLen > 0) {
        volatile unsigned char last = t.log[t.logLen - 1];
        (void)last;
    }
    lanHardwareInfo_t hw;
    TevWifiSDKParseHardwareInfo(payload, payloadLen, &hw);
    char passcode[33];
    TevWifiSDKParsePasscodeResp(payload, payloadLen, passcode);
    if (payloadLen >= 2) {
        char mac[33];
        // 12 payload bytes give 10 and 60 give 40, so lengths beyond the 33-byte output are tried
        // too.
        uint16_t len = static_cast<uint16_t>(payloadLen - 2 > 40 ? 40 : payloadLen - 2);
        TevWifiSDKMacFromField(payload + 2, len, payload[0] & 1, mac);
    }
    return 0;
}
