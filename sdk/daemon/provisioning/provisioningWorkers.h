#pragma once
// The daemon's provisioning workers: access-point provisioning (softAPConfig), the module's
// access-point list (softAPConfig) and the multicast-address sender (glidewireConfig). The
// packet cores are pure functions beside their socket shells.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coreData/threadShare.h"

constexpr const char* kSoftAPBroadcastIP = "255.255.255.255";
constexpr int kSoftAPConfigPort = 12414;
constexpr const char* kSoftAPModuleIP = "10.10.100.254";
constexpr int kSoftAPModulePort = 12416;
constexpr int kSoftAPResendSeconds = 20;
constexpr int kAPListTimeoutSeconds = 5;
// Largest access-point list reply taken: the module's list fits well below it.
constexpr std::size_t kAPListMaxReply = 4096;
// The multicast-address code carries SSID and key in 32-byte fields.
constexpr std::size_t kSkyjoinFieldMax = 32;
constexpr int kSkyjoinDatagramBudget = 16000;
constexpr int kSkyjoinMaxFailures = 4;

struct configDeviceOut_t {
    uint32_t daemonSN;
    int32_t errorCode;
};

struct threadGetAPListIn_t {
    uint32_t daemonSN;
};

struct apListNode_t {
    uint32_t rssi;
    char ssid[32 + 1];
    apListNode_t* next;
};

struct threadGetAPListOut_t {
    int32_t errorCode;
    apListNode_t* head;
};

// --- pure packet cores ---
// LanCmdSoftAPConfigReq for the texts (SSID up to 128, key up to 128 bytes).
std::vector<unsigned char> TevWifiSDKBuildSoftAPConfigReq(const char* ssid, const char* key);
// LanCmdGetAPListReq: 00 00 00 03 03 00 00 0C.
std::vector<unsigned char> TevWifiSDKBuildGetAPListReq();
// The command of a received datagram's header, or -1 when it holds no whole header.
int TevWifiSDKLanPacketCmd(const unsigned char* buf, std::size_t len);
// Bytes of the whole packet its header declares (header + len); 0 while the header is not
// complete, -1 when it is malformed.
long TevWifiSDKLanPacketSize(const unsigned char* buf, std::size_t len);
// The header's len value into *value: the field's byte count, 0 while incomplete, -1 when malformed.
int TevWifiSDKLanPacketLen(const unsigned char* buf, std::size_t len, uint32_t* value);
// Parses a whole LanCmdGetAPListResp. Returns 0 and puts one node per entry at the head of
// *head (reverse order), 8030 for a wrong command or an inconsistent length or entry, 8101
// when a node cannot be allocated (nodes made so far stay on *head). SSIDs over 32 bytes are
// skipped.
int TevWifiSDKParseAPListResp(const unsigned char* buf, std::size_t len, apListNode_t** head);
void TevWifiSDKFreeAPList(apListNode_t* head);

// --- workers (their own threads) ---
int TevWifiSDKSetSoftAPConfig(threadShareBuf_t* threadShareBuf);
int TevWifiSDKSetSkyjoinMode(threadShareBuf_t* threadShareBuf);
void* threadProcessGetAPList(void* arg);

// --- daemon thread ---
int TevWifiSDKProcessGetAPList(int clientFd, int clientSn);
void TevWifiSDKProcessGetAPListThreadResult(threadShareBuf_t* threadShareBuf);
