#include "tool/localPacket.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "tool/TevWifiErrorCode.h"

const char* TevWifiSDKLanCmdName(uint16_t cmd) {
    switch (cmd) {
        case LanCmdSoftAPConfigReq: return "LanCmdSoftAPConfigReq";
        case LanCmdSoftAPConfigAck: return "LanCmdSoftAPConfigAck";
        case LanCmdDiscoverReq: return "LanCmdDiscoverReq";
        case LanCmdDiscoverResp: return "LanCmdDiscoverResp";
        case LanCmdOnlineNotify: return "LanCmdOnlineNotify";
        case LanCmdGetPasscodeReq: return "LanCmdGetPasscodeReq";
        case LanCmdGetPasscodeResp: return "LanCmdGetPasscodeResp";
        case LanCmdLoginReq: return "LanCmdLoginReq";
        case LanCmdLoginResp: return "LanCmdLoginResp";
        case LanCmdGetAPListReq: return "LanCmdGetAPListReq";
        case LanCmdGetAPListResp: return "LanCmdGetAPListResp";
        case LanCmdGetHardwareInfoReq: return "LanCmdGetHardwareInfoReq";
        case LanCmdGetHardwareInfoResp: return "LanCmdGetHardwareInfoResp";
        case LanCmdKeepAliveReq: return "LanCmdKeepAliveReq";
        case LanCmdKeepAliveResp: return "LanCmdKeepAliveResp";
        case LanCmdExitProductTestModeReq: return "LanCmdExitProductTestModeReq";
        case LanCmdExitProductTestModeResp: return "LanCmdExitProductTestModeResp";
        case LanCmdConfigSuccessNotify: return "LanCmdConfigSuccessNotify";
        case LanCmdTransLogReq: return "LanCmdTransLogReq";
        case LanCmdTransLogResp: return "LanCmdTransLogResp";
        case LanCmdTransBusiness: return "LanCmdTransBusiness";
        case LanCmdTransBusinessResp: return "LanCmdTransBusinessResp";
        case LanCmdDeviceOnlineStatus: return "LanCmdDeviceOnlineStatus";
        case LanCmdTransBusinessWithSN: return "LanCmdTransBusinessWithSN";
        case LanCmdTransBusinessRespWithSN: return "LanCmdTransBusinessRespWithSN";
        default: return "unknown";
    }
}

int TevWifiSDKEncodeVarLen(uint32_t value, unsigned char* buf) {
    if (buf == nullptr || value > kLanVarLenMax) return 0;
    int n = 0;
    do {
        unsigned char b = value & 0x7F;
        value >>= 7;
        if (value != 0) b |= 0x80;
        buf[n++] = b;
    } while (value != 0);
    return n;
}

int TevWifiSDKGetVarLenBytes(const unsigned char* buf) {
    if (buf == nullptr) return 0;
    for (int i = 0; i < 4; ++i) {
        if ((buf[i] & 0x80) == 0) return i + 1;
    }
    return 5;
}

int TevWifiSDKGetVarLenBytesBounded(const unsigned char* buf, size_t avail) {
    if (buf == nullptr) return 0;
    for (size_t i = 0; i < 4; ++i) {
        if (i >= avail) return 0;
        if ((buf[i] & 0x80) == 0) return static_cast<int>(i) + 1;
    }
    return 5;
}

uint32_t TevWifiSDKDecodeVarLen(const unsigned char* buf) {
    int n = TevWifiSDKGetVarLenBytes(buf);
    if (n < 1 || n > 4) return 0;
    uint32_t value = 0;
    for (int i = n - 1; i >= 0; --i) value = (value << 7) | (buf[i] & 0x7F);
    return value;
}

int TevWifiSDKPackHead(packetHead_t* head, unsigned char* out) {
    if (head == nullptr || out == nullptr) return 0;
    out[0] = static_cast<unsigned char>(head->version >> 24);
    out[1] = static_cast<unsigned char>(head->version >> 16);
    out[2] = static_cast<unsigned char>(head->version >> 8);
    out[3] = static_cast<unsigned char>(head->version);
    if (head->len < 1) {
        head->headLen = 4;
        return 4;
    }
    int n = TevWifiSDKEncodeVarLen(head->len, out + 4);
    out[4 + n] = head->flag;
    out[5 + n] = static_cast<unsigned char>(head->cmd >> 8);
    out[6 + n] = static_cast<unsigned char>(head->cmd);
    head->headLen = 7 + n;
    return head->headLen;
}

packetHead_t TevWifiSDKParseHead(const unsigned char* buf, size_t avail) {
    packetHead_t head{};
    head.headLen = -1;
    if (buf == nullptr || avail < 5) return head;
    head.version = (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
                   (static_cast<uint32_t>(buf[2]) << 8) | buf[3];
    int n = TevWifiSDKGetVarLenBytesBounded(buf + 4, avail - 4);
    if (n < 1 || n > 4 || avail < static_cast<size_t>(7 + n)) return head;
    head.len = TevWifiSDKDecodeVarLen(buf + 4);
    head.flag = buf[4 + n];
    head.cmd = static_cast<uint16_t>((buf[5 + n] << 8) | buf[6 + n]);
    head.headLen = 7 + n;
    return head;
}

bool TevWifiSDKBuildPacket(uint16_t cmd, const unsigned char* payload, size_t payloadLen,
                           std::vector<unsigned char>& out) {
    out.clear();
    if (payloadLen > kLanVarLenMax - 3 || (payloadLen > 0 && payload == nullptr)) return false;
    packetHead_t head{kLanPacketVersion, static_cast<uint32_t>(payloadLen + 3), 0, cmd, 0};
    unsigned char hdr[11];
    int n = TevWifiSDKPackHead(&head, hdr);
    out.reserve(static_cast<size_t>(n) + payloadLen);
    out.assign(hdr, hdr + n);
    if (payloadLen > 0) out.insert(out.end(), payload, payload + payloadLen);
    return true;
}

bool TevWifiSDKViewPacket(const unsigned char* buf, size_t avail, lanPacketView_t* view) {
    if (view == nullptr) return false;
    *view = lanPacketView_t{};
    view->head = TevWifiSDKParseHead(buf, avail);
    if (view->head.headLen < 0 || view->head.len < 3) return false;
    size_t payloadLen = view->head.len - 3;
    if (payloadLen > avail - static_cast<size_t>(view->head.headLen)) return false;
    view->payload = buf + view->head.headLen;
    view->payloadLen = payloadLen;
    return true;
}

lanReader_t TevWifiSDKLanReader(const unsigned char* p, size_t len) {
    return lanReader_t{p, p == nullptr ? 0 : len, 0, true};
}

bool TevWifiSDKLanReadBytes(lanReader_t* r, size_t n, const unsigned char** out) {
    if (r == nullptr || !r->ok || n > r->len - r->pos) {
        if (r != nullptr) r->ok = false;
        return false;
    }
    if (out != nullptr) *out = r->p + r->pos;
    r->pos += n;
    return true;
}

bool TevWifiSDKLanReadU8(lanReader_t* r, uint8_t* v) {
    const unsigned char* b = nullptr;
    if (!TevWifiSDKLanReadBytes(r, 1, &b)) return false;
    *v = b[0];
    return true;
}

bool TevWifiSDKLanReadU16(lanReader_t* r, uint16_t* v) {
    const unsigned char* b = nullptr;
    if (!TevWifiSDKLanReadBytes(r, 2, &b)) return false;
    *v = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
}

bool TevWifiSDKLanReadU32(lanReader_t* r, uint32_t* v) {
    const unsigned char* b = nullptr;
    if (!TevWifiSDKLanReadBytes(r, 4, &b)) return false;
    *v = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
    return true;
}

size_t TevWifiSDKLanRemaining(const lanReader_t* r) {
    if (r == nullptr || !r->ok) return 0;
    return r->len - r->pos;
}

namespace {
void copyText(char* dst, size_t cap, const unsigned char* src, size_t n) {
    if (n >= cap) n = cap - 1;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A u16 length, checked against `max` first and then against the bytes received.
lanRecordResult_t readField(lanReader_t* r, uint16_t max, lanRecordResult_t tooLong, uint32_t* value,
                            uint16_t* len, const unsigned char** bytes) {
    if (!TevWifiSDKLanReadU16(r, len)) return LanRecordShort;
    if (value != nullptr) *value = *len;
    if (*len > max) return tooLong;
    if (!TevWifiSDKLanReadBytes(r, *len, bytes)) return LanRecordShort;
    return LanRecordOK;
}

lanRecordResult_t readMac(lanReader_t* r, bool upper, char out[33], uint32_t* value) {
    uint16_t len = 0;
    if (!TevWifiSDKLanReadU16(r, &len)) return LanRecordShort;
    if (value != nullptr) *value = len;
    if (len != 12 && len * 2 > 32) return LanRecordMacLength;
    const unsigned char* bytes = nullptr;
    if (!TevWifiSDKLanReadBytes(r, len, &bytes)) return LanRecordShort;
    TevWifiSDKMacFromField(bytes, len, upper, out);
    return LanRecordOK;
}
}  // namespace

bool TevWifiSDKMacFromField(const unsigned char* bytes, uint16_t len, bool upper, char out[33]) {
    out[0] = '\0';
    if (len == 12) {
        for (size_t i = 0; i < 12; ++i) {
            out[i] = upper ? static_cast<char>(std::toupper(bytes[i])) : static_cast<char>(bytes[i]);
        }
        out[12] = '\0';
        return true;
    }
    if (len > 16) return false;
    for (size_t i = 0; i < len; ++i) std::snprintf(out + 2 * i, 3, "%02X", bytes[i]);
    out[2 * len] = '\0';
    return true;
}

lanRecordResult_t TevWifiSDKParseDeviceRecord(const unsigned char* payload, size_t len, deviceInfo_t* out,
                                              uint32_t* value) {
    if (out == nullptr) return LanRecordShort;
    std::memset(out, 0, sizeof(*out));
    out->status = DeviceStatusOnline;
    out->snSupport = -1;
    lanReader_t r = TevWifiSDKLanReader(payload, len);
    uint16_t n = 0;
    const unsigned char* bytes = nullptr;
    lanRecordResult_t res = readField(&r, 22, LanRecordDidLength, value, &n, &bytes);
    if (res != LanRecordOK) return res;
    copyText(out->did, sizeof(out->did), bytes, n);
    if ((res = readMac(&r, true, out->mac, value)) != LanRecordOK) return res;
    if ((res = readField(&r, 36, LanRecordFirmwareLength, value, &n, &bytes)) != LanRecordOK) return res;
    copyText(out->firmwareVersion, sizeof(out->firmwareVersion), bytes, n);
    if ((res = readField(&r, 32, LanRecordProductKeyLength, value, &n, &bytes)) != LanRecordOK) return res;
    copyText(out->productKey, sizeof(out->productKey), bytes, n);
    const unsigned char* attrs = nullptr;
    if (!TevWifiSDKLanReadBytes(&r, 8, &attrs)) return LanRecordShort;
    out->type = (attrs[7] & 0x01) ? DeviceTypeCentralControl : DeviceTypeNormal;
    return LanRecordOK;
}

lanRecordResult_t TevWifiSDKParseConfigNotify(const unsigned char* payload, size_t len, deviceInfo_t* out,
                                              uint32_t* value) {
    if (out == nullptr) return LanRecordShort;
    std::memset(out, 0, sizeof(*out));
    out->status = DeviceStatusOnline;
    out->snSupport = -1;
    lanReader_t r = TevWifiSDKLanReader(payload, len);
    lanRecordResult_t res = readMac(&r, true, out->mac, value);
    if (res != LanRecordOK) return res;
    uint16_t n = 0;
    const unsigned char* bytes = nullptr;
    if ((res = readField(&r, 32, LanRecordProductKeyLength, value, &n, &bytes)) != LanRecordOK) return res;
    copyText(out->productKey, sizeof(out->productKey), bytes, n);
    if ((res = readField(&r, 22, LanRecordDidLength, value, &n, &bytes)) != LanRecordOK) return res;
    copyText(out->did, sizeof(out->did), bytes, n);
    return LanRecordOK;
}

lanRecordResult_t TevWifiSDKParseTransLog(const unsigned char* payload, size_t len, lanTransLog_t* out,
                                          uint32_t* value) {
    if (out == nullptr) return LanRecordShort;
    std::memset(out, 0, sizeof(*out));
    out->info.snSupport = -1;
    lanReader_t r = TevWifiSDKLanReader(payload, len);
    uint16_t n = 0;
    const unsigned char* bytes = nullptr;
    lanRecordResult_t res = readField(&r, 22, LanRecordDidLength, value, &n, &bytes);
    if (res != LanRecordOK) return res;
    copyText(out->info.did, sizeof(out->info.did), bytes, n);
    if ((res = readMac(&r, false, out->info.mac, value)) != LanRecordOK) return res;
    if ((res = readField(&r, 32, LanRecordProductKeyLength, value, &n, &bytes)) != LanRecordOK) return res;
    copyText(out->info.productKey, sizeof(out->info.productKey), bytes, n);
    out->logLen = TevWifiSDKLanRemaining(&r);
    out->log = out->logLen > 0 ? payload + r.pos : nullptr;
    return LanRecordOK;
}

bool TevWifiSDKParseHardwareInfo(const unsigned char* payload, size_t len, lanHardwareInfo_t* out) {
    if (out == nullptr) return false;
    std::memset(out, 0, sizeof(*out));
    lanReader_t r = TevWifiSDKLanReader(payload, len);
    char* texts[6] = {out->wifiHardVersion, out->wifiSoftVersion,          out->mcuHardVersion,
                      out->mcuSoftVersion,  out->businessProtocolVersion, out->wifiFirmwareId};
    const unsigned char* bytes = nullptr;
    for (char* t : texts) {
        if (!TevWifiSDKLanReadBytes(&r, 8, &bytes)) return false;
        copyText(t, 9, bytes, 8);  // shorter texts are NUL-padded by the module
    }
    uint16_t n = 0;
    if (!TevWifiSDKLanReadU16(&r, &n) || !TevWifiSDKLanReadBytes(&r, n, &bytes)) return false;
    copyText(out->wifiFirmwareVer, sizeof(out->wifiFirmwareVer), bytes, n);
    if (!TevWifiSDKLanReadU16(&r, &n) || !TevWifiSDKLanReadBytes(&r, n, &bytes)) return false;
    copyText(out->productKey, sizeof(out->productKey), bytes, n);
    return true;
}

int TevWifiSDKParsePasscodeResp(const unsigned char* payload, size_t len, char passcode[33]) {
    passcode[0] = '\0';
    lanReader_t r = TevWifiSDKLanReader(payload, len);
    uint16_t n = 0;
    if (!TevWifiSDKLanReadU16(&r, &n) || n == 0) return TEV_SDK_DEVICE_PASSCODE_INVALID;
    const unsigned char* bytes = nullptr;
    if (!TevWifiSDKLanReadBytes(&r, n, &bytes)) return TEV_SDK_DEVICE_PASSCODE_INVALID;
    copyText(passcode, 33, bytes, n);
    if (TevWifiSDKLanRemaining(&r) > 0 && r.p[r.pos] != 0) {
        passcode[0] = '\0';
        return TEV_SDK_DEVICE_PASSCODE_INVALID;
    }
    return 0;
}

void TevWifiSDKBuildLoginReq(const char* passcode, std::vector<unsigned char>& out) {
    size_t n = passcode == nullptr ? 0 : strnlen(passcode, 32);
    unsigned char payload[2 + 32];
    payload[0] = static_cast<unsigned char>(n >> 8);
    payload[1] = static_cast<unsigned char>(n);
    if (n > 0) std::memcpy(payload + 2, passcode, n);
    TevWifiSDKBuildPacket(LanCmdLoginReq, payload, 2 + n, out);
}

void TevWifiSDKBuildStatusQuery(bool withSN, uint32_t sn, std::vector<unsigned char>& out) {
    if (!withSN) {
        const unsigned char p0 = P0ActionGetStatus;
        TevWifiSDKBuildPacket(LanCmdTransBusiness, &p0, 1, out);
        return;
    }
    const unsigned char payload[5] = {static_cast<unsigned char>(sn >> 24), static_cast<unsigned char>(sn >> 16),
                                      static_cast<unsigned char>(sn >> 8), static_cast<unsigned char>(sn),
                                      P0ActionGetStatus};
    TevWifiSDKBuildPacket(LanCmdTransBusinessWithSN, payload, sizeof(payload), out);
}
