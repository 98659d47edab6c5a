#pragma once
// The binary form of every message exchanged with a purifier module, whether it travels
// as a UDP datagram, over a TCP session or inside an MQTT PUBLISH. Pure bytes in, bytes
// out: no sockets here, so every rule can be tested on plain buffers.
//
//   u32 version (always 3) | len: 1..4 byte variable-length integer | u8 flag | u16 cmd | payload
//
// len counts flag + cmd + payload, so it is at least 3. All integers are big-endian.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coreData/deviceInfo.h"

constexpr uint32_t kLanPacketVersion = 3;
constexpr int DeviceTCPPort = 12416;
constexpr int DiscoverBroadcastPort = 12414;
// Largest value a four-byte len field can hold.
constexpr uint32_t kLanVarLenMax = 268435455u;
// Smallest packet (no payload): 4 version + 1 len + 1 flag + 2 cmd.
constexpr size_t kLanMinPacket = 8;

struct packetHead_t {
    uint32_t version;
    uint32_t len;
    uint8_t flag;
    uint16_t cmd;
    int32_t headLen;  // bytes before the payload; -1 when the header could not be read
};

enum LanCmd : uint16_t {
    LanCmdSoftAPConfigReq = 0x0001,
    LanCmdSoftAPConfigAck = 0x0002,
    LanCmdDiscoverReq = 0x0003,
    LanCmdDiscoverResp = 0x0004,
    LanCmdOnlineNotify = 0x0005,
    LanCmdGetPasscodeReq = 0x0006,
    LanCmdGetPasscodeResp = 0x0007,
    LanCmdLoginReq = 0x0008,
    LanCmdLoginResp = 0x0009,
    LanCmdGetAPListReq = 0x000C,
    LanCmdGetAPListResp = 0x000D,
    LanCmdGetHardwareInfoReq = 0x0013,
    LanCmdGetHardwareInfoResp = 0x0014,
    LanCmdKeepAliveReq = 0x0015,
    LanCmdKeepAliveResp = 0x0016,
    LanCmdExitProductTestModeReq = 0x0017,
    LanCmdExitProductTestModeResp = 0x0018,
    LanCmdConfigSuccessNotify = 0x0019,
    LanCmdTransLogReq = 0x001A,
    LanCmdTransLogResp = 0x001B,
    LanCmdTransBusiness = 0x0090,
    LanCmdTransBusinessResp = 0x0091,
    LanCmdDeviceOnlineStatus = 0x0092,
    LanCmdTransBusinessWithSN = 0x0093,
    LanCmdTransBusinessRespWithSN = 0x0094,
};

// First byte of every data-point payload (P0).
enum P0Action : uint8_t {
    P0ActionControl = 0x01,
    P0ActionGetStatus = 0x02,
    P0ActionStatusResp = 0x03,
    P0ActionStatusReport = 0x04,
    P0ActionTransBinary = 0x05,
    P0ActionTransBinaryReport = 0x06,
    P0ActionControlSubDevice = 0x07,
    P0ActionGetSubDeviceStatus = 0x08,
    P0ActionSubDeviceStatusResp = 0x09,
    P0ActionSubDeviceStatusReport = 0x0A,
    P0ActionAddSubDevice = 0x0B,
    P0ActionDeleteSubDevice = 0x0C,
    P0ActionGetSubDeviceList = 0x0D,
    P0ActionSubDeviceListResp = 0x0E,
    P0ActionSubDeviceListReport = 0x0F,
    P0ActionSubDeviceOnlineStatus = 0x10,
};

// Name of a command for log lines ("LanCmdLoginReq"), or "unknown".
const char* TevWifiSDKLanCmdName(uint16_t cmd);

// Variable-length integer: 7 bits a byte, lowest group first, 0x80 marks a following byte.
// Returns the bytes written (0 for a null buffer or a value above kLanVarLenMax).
int TevWifiSDKEncodeVarLen(uint32_t value, unsigned char* buf);
// Value of the field at buf (at most 4 bytes are read; 0 for a null or malformed field).
uint32_t TevWifiSDKDecodeVarLen(const unsigned char* buf);
// Byte count of the field: 1 to 4, 5 when a fourth byte still has its top bit set, 0 for null.
int TevWifiSDKGetVarLenBytes(const unsigned char* buf);
// The same, reading no more than `avail` bytes: 0 when the field is not complete yet.
int TevWifiSDKGetVarLenBytesBounded(const unsigned char* buf, size_t avail);

// Writes version, len, flag and cmd; stores and returns the header length. A len below 1
// writes only the version (4). The buffer must hold 11 bytes.
int TevWifiSDKPackHead(packetHead_t* head, unsigned char* out);
// Reads the header from the first `avail` bytes; headLen is -1 when they do not hold a whole
// header or the len field is malformed. Nothing beyond `avail` is read.
packetHead_t TevWifiSDKParseHead(const unsigned char* buf, size_t avail);

// A whole packet: header for `cmd` plus the payload. Returns false when the payload is too
// large for the len field.
bool TevWifiSDKBuildPacket(uint16_t cmd, const unsigned char* payload, size_t payloadLen,
                           std::vector<unsigned char>& out);

// A received packet checked against the bytes that carried it: header readable and the
// payload (len - 3 bytes) inside `avail`. Returns false when it does not fit.
struct lanPacketView_t {
    packetHead_t head;
    const unsigned char* payload;
    size_t payloadLen;
};
bool TevWifiSDKViewPacket(const unsigned char* buf, size_t avail, lanPacketView_t* view);

// Bounds-checked reader over a payload: every read fails (and stays failed) once the bytes
// run out, so a short or lying length can never reach past what was received.
struct lanReader_t {
    const unsigned char* p;
    size_t len;
    size_t pos;
    bool ok;
};
lanReader_t TevWifiSDKLanReader(const unsigned char* p, size_t len);
bool TevWifiSDKLanReadU8(lanReader_t* r, uint8_t* v);
bool TevWifiSDKLanReadU16(lanReader_t* r, uint16_t* v);
bool TevWifiSDKLanReadU32(lanReader_t* r, uint32_t* v);
// Points *out at the next n bytes.
bool TevWifiSDKLanReadBytes(lanReader_t* r, size_t n, const unsigned char** out);
size_t TevWifiSDKLanRemaining(const lanReader_t* r);

// Outcome of reading a device record (payload of 0x0004 / 0x0005) or a notice (0x0019,
// 0x001A). Each failed rule has its own value so the caller can write its own ERROR line.
enum lanRecordResult_t {
    LanRecordOK = 0,
    LanRecordShort,       // a length or field reaches past the bytes received
    LanRecordDidLength,   // did longer than 22
    LanRecordMacLength,   // MAC not 12 and more than 16 binary bytes
    LanRecordFirmwareLength,
    LanRecordProductKeyLength,
};

// Device record: did, MAC, firmware version, productKey, 8 attribute bytes. The MAC is
// uppercased; a binary MAC becomes uppercase hex pairs. `value` carries the offending
// length for the log line. Status is set to 1 (online).
lanRecordResult_t TevWifiSDKParseDeviceRecord(const unsigned char* payload, size_t len, deviceInfo_t* out,
                                              uint32_t* value);

// MAC field rule shared by all records: 12 bytes are text (uppercased when `upper`), up to 16
// bytes are binary and written as "%02X" pairs. Returns false for any other length.
bool TevWifiSDKMacFromField(const unsigned char* bytes, uint16_t len, bool upper, char out[33]);

// 0x0019: MAC, productKey, did (each u16 length + bytes).
lanRecordResult_t TevWifiSDKParseConfigNotify(const unsigned char* payload, size_t len, deviceInfo_t* out,
                                              uint32_t* value);

// 0x001A: did, MAC (12-byte text taken as it comes), productKey, then the log bytes.
struct lanTransLog_t {
    deviceInfo_t info;
    const unsigned char* log;
    size_t logLen;
};
lanRecordResult_t TevWifiSDKParseTransLog(const unsigned char* payload, size_t len, lanTransLog_t* out,
                                          uint32_t* value);

// Hardware record (payload of 0x0014): six 8-byte texts, then firmware version and productKey
// with their u16 lengths (36 and 32 bytes kept). False when the record does not fit.
struct lanHardwareInfo_t {
    char wifiHardVersion[8 + 1];
    char wifiSoftVersion[8 + 1];
    char mcuHardVersion[8 + 1];
    char mcuSoftVersion[8 + 1];
    char businessProtocolVersion[8 + 1];
    char wifiFirmwareId[8 + 1];
    char wifiFirmwareVer[36 + 1];
    char productKey[32 + 1];
};
bool TevWifiSDKParseHardwareInfo(const unsigned char* payload, size_t len, lanHardwareInfo_t* out);

// Passcode answer (payload of 0x0007): u16 length (at least 1), the passcode (32 bytes kept),
// and whatever follows must begin with a 0 byte. Returns 0 or TEV_SDK_DEVICE_PASSCODE_INVALID.
int TevWifiSDKParsePasscodeResp(const unsigned char* payload, size_t len, char passcode[33]);

// Packets the daemon sends.
void TevWifiSDKBuildLoginReq(const char* passcode, std::vector<unsigned char>& out);
// Status query: 0x0090 with P0 0x02, or 0x0093 with the serial number first.
void TevWifiSDKBuildStatusQuery(bool withSN, uint32_t sn, std::vector<unsigned char>& out);
