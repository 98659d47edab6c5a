#pragma once
// The cloud MQTT session: one connection per cloud connection record (user token + M2M host).
// The connect runs on a worker; everything else (subscriptions, status polls, keep-alive, the
// silence limit, receiving) runs on the daemon thread inside the loop.
#include <cstdint>

#include "coreData/remoteDevice.h"
#include "coreData/threadShare.h"
#include "tool/TevFdReadiness.h"
#include "tool/mqttCodec.h"

struct threadConnectRemoteIn_t {
    uint32_t m2mPort;
    char uid[32 + 1];
    char token[32 + 1];
    char appID[32 + 1];
    char m2mDomain[128 + 1];
    // The TLS setting as the loop read it when the attempt started: the worker reads no setting.
    uint8_t useTLS;
};

struct threadConnectRemoteOut_t {
    remoteFd_t* pRemoteFd;  // absent on failure
    mqttSession_t mqtt;
    char m2mIP[128 + 1];
    char clientID[32 + 1];
    uint32_t errorCode;
};

// Topics.
constexpr int kRemoteTopicSize = 128;
void TevWifiSDKRemoteDeviceTopic(const char* did, char topic[kRemoteTopicSize]);
void TevWifiSDKRemoteDeviceToClientTopic(const char* did, const char* clientID, char topic[kRemoteTopicSize]);
void TevWifiSDKRemoteRequestTopic(const char* did, const char* clientID, char topic[kRemoteTopicSize]);

// Loop steps.
void TevWifiSDKAutoConnectRemote();
// Reads a batch of packets from each connection the pass's wait found readable (null: asks
// each socket) and handles them; closes on peer close/error.
void TevWifiSDKProcessRemote(const TevFdReadiness* ready = nullptr);
void TevWifiSDKAddRemoteFdsToSet(TevFdReadiness* ready);

// The connect worker and its result.
void* threadProcessConnectRemote(void* arg);
void TevWifiSDKProcessConnectRemoteThreadResult(threadShareBuf_t* buf);

// The codec's send function over a connection handle.
int sendMQTTPacket(void* socketInfo, const void* buf, unsigned int count);
// Reader over the record's fields; returns the read state.
int TevWifiSDKReadFromNonblockRemote(remoteDeviceListNode_t* record);
// Handles the complete packet in the record's reader.
void TevWifiSDKProcessDataFromRemote(remoteDeviceListNode_t* record);

// Closes every open connection (network change).
void TevWifiSDKSetAllControlledRemoteDeviceToOnline();
// fn(token) for each record whose M2M host occurs in the source.
void TevWifiSDKForEachM2MListOfHost(const char* source, void (*fn)(const char* token, void* arg), void* arg);

// The client id of a new connection: "usr" and 20 letters or digits from a secure random
// source. False (out empty) when the source keeps failing: the attempt then fails instead of
// waiting on it for ever.
bool TevWifiSDKNewRemoteClientID(char out[32 + 1]);
// Tests: the random source of the client ids (RAND_bytes's form); nullptr restores RAND_bytes.
void TevWifiSDKSetRemoteRandomSource(int (*source)(unsigned char* buf, int num));

// Running connect workers are bounded (setting TEV_M2M_CONNECT_MAX, default 16): records past
// the bound wait, the one that has waited longest going first. Counted on the loop.
int TevWifiSDKRunningRemoteConnectJobs();

// Whether connections to the M2M server use verified TLS (setting TEV_M2M_TLS=1; default off,
// for servers that speak plain MQTT only). Tests set it directly.
bool TevWifiSDKRemoteUsesTLS();
void TevWifiSDKSetRemoteUsesTLS(bool on);

// Installs the session's hooks into the cloud records (DISCONNECT before a close) and starts
// its per-run state afresh; called when a run starts.
void TevWifiSDKInstallRemoteSession();
