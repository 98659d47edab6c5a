// The pure packet cores of access-point provisioning and of the module's access-point list.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "provisioning/provisioningWorkers.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"

namespace {

constexpr uint32_t kLanVersion = 3;
// Commands in the LAN packet header, written and compared as two big-endian bytes.
constexpr uint16_t kSoftAPConfigReq = 0x0001;
constexpr uint16_t kGetAPListReq = 0x000C;
constexpr uint16_t kGetAPListResp = 0x000D;

void putU16(std::vector<unsigned char>& out, std::size_t v) {
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(v & 0xFF));
}

// Header of a local-network packet: version, variable-length len (7 bits a byte, low group
// first), flag 0, cmd.
void putHead(std::vector<unsigned char>& out, uint32_t len, uint16_t cmd) {
    // Four bytes, high byte first: 00 00 00 03.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>((kLanVersion >> shift) & 0xFF));
    // The top bit says that another byte follows. 200 becomes C8 01: the low seven bits are 48,
    // plus 80 for the continuation, then 1. A len of 0 still writes one byte.
    do {
        unsigned char b = len & 0x7F;
        len >>= 7;
        if (len != 0) b |= 0x80;
        out.push_back(b);
    } while (len != 0);
    out.push_back(0);
    putU16(out, cmd);
}

// Reads the len field at buf[4]; bytes of the field, 0 while incomplete, -1 when malformed.
int readVarLen(const unsigned char* buf, std::size_t len, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // The next byte has not arrived yet. *value is written only when the field is complete.
        if (4 + static_cast<std::size_t>(i) >= len) return 0;
        unsigned char b = buf[4 + i];
        // Low group first: C8 01 gives 72 + (1 << 7) = 200.
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            *value = v;
            return i + 1;
        }
    }
    // Four bytes carry at most 268435455; a fourth byte that still announces another is malformed.
    return -1;
}

}  // namespace

int TevWifiSDKLanPacketLen(const unsigned char* buf, std::size_t len, uint32_t* value) {
    return readVarLen(buf, len, value);
}

std::vector<unsigned char> TevWifiSDKBuildSoftAPConfigReq(const char* ssid, const char* key) {
    std::size_t s = ssid ? strnlen(ssid, 128) : 0;
    std::size_t k = key ? strnlen(key, 128) : 0;
    std::vector<unsigned char> out;
    out.reserve(16 + s + k);
    // len counts everything after itself: flag 1, command 2 and two length fields of 2 each make
    // the 7. A 4-byte SSID and an 8-byte key give 19, so the packet has 4 + 1 + 19 = 24 bytes.
    putHead(out, static_cast<uint32_t>(s + k + 7), kSoftAPConfigReq);
    putU16(out, s);
    // A null text has length 0, so the range is empty and nothing is read.
    out.insert(out.end(), ssid, ssid + s);
    putU16(out, k);
    out.insert(out.end(), key, key + k);
    return out;
}

std::vector<unsigned char> TevWifiSDKBuildGetAPListReq() {
    std::vector<unsigned char> out;
    // Just the flag and the command, with no body.
    putHead(out, 3, kGetAPListReq);
    return out;
}

long TevWifiSDKLanPacketSize(const unsigned char* buf, std::size_t len) {
    if (buf == nullptr) return -1;
    uint32_t v = 0;
    int bytes = readVarLen(buf, len, &v);
    if (bytes <= 0) return bytes;
    // Flag and command alone take 3 bytes, so a smaller len cannot be a packet.
    if (v < 3) return -1;
    return 4 + bytes + static_cast<long>(v);
}

int TevWifiSDKLanPacketCmd(const unsigned char* buf, std::size_t len) {
    if (buf == nullptr) return -1;
    uint32_t v = 0;
    int bytes = readVarLen(buf, len, &v);
    if (bytes <= 0) return -1;
    // Skips version, len field and flag. The bounds check below needs only the header, not the
    // whole body.
    std::size_t at = 4 + static_cast<std::size_t>(bytes) + 1;
    if (at + 2 > len) return -1;
    return buf[at] << 8 | buf[at + 1];
}

// For separately allocated nodes only; a list packed into the output block is freed with that
// block.
void TevWifiSDKFreeAPList(apListNode_t* head) {
    while (head != nullptr) {
        apListNode_t* next = head->next;
        std::free(head);
        head = next;
    }
}

int TevWifiSDKParseAPListResp(const unsigned char* buf, std::size_t len, apListNode_t** head) {
    long size = TevWifiSDKLanPacketSize(buf, len);
    // The buffer must hold exactly one packet, so the walk below can use len as its end.
    if (size <= 0 || static_cast<std::size_t>(size) != len) return TEV_SDK_DEVICE_NO_RESPONSE;
    if (TevWifiSDKLanPacketCmd(buf, len) != kGetAPListResp) return TEV_SDK_DEVICE_NO_RESPONSE;
    uint32_t v = 0;
    int bytes = readVarLen(buf, len, &v);
    // First entry, after flag and command. A len of 3 puts pos at the end and gives an empty list
    // with success.
    std::size_t pos = 4 + static_cast<std::size_t>(bytes) + 3;
    while (pos < len) {
        if (len - pos < 2) return TEV_SDK_DEVICE_NO_RESPONSE;
        // An entry is a two-byte length, the SSID and one rssi byte. 00 04, four letters and 32
        // give l = 4 and rssi 50, and pos moves on by 7 in all.
        std::size_t l = static_cast<std::size_t>(buf[pos] << 8 | buf[pos + 1]);
        pos += 2;
        if (len - pos < l + 1) return TEV_SDK_DEVICE_NO_RESPONSE;
        const unsigned char* ssid = buf + pos;
        uint32_t rssi = buf[pos + l];
        pos += l + 1;
        // pos is already past the entry, so skipping it continues with the next one.
        if (l > 32) {
            TEV_LOG_ERROR("AP list entry of %d bytes skipped", static_cast<int>(l));
            continue;
        }
        auto* node = static_cast<apListNode_t*>(std::calloc(1, sizeof(apListNode_t)));
        if (node == nullptr) {
            TEV_LOG_ERROR("malloc apListNode_t failed errno %d: %s", errno, strerror(errno));
            return TEV_SDK_MEMORY_MALLOC_FAILED;
        }
        // At most 32 bytes go into a zeroed field of 33, so the text stays terminated.
        std::memcpy(node->ssid, ssid, l);
        node->rssi = rssi;
        node->next = *head;
        *head = node;
    }
    return TEV_SDK_SUCCESS;
}

