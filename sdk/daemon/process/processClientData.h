#pragma once
// The channel requests: the dispatcher, the handshake and the subscriptions.
#include "coreData/daemonState.h"
#include "tool/TevFdReadiness.h"

// The loop's client step: at most one complete message a pass.
void TevWifiSDKProcessClient(const TevFdReadiness* ready);
// Connections that have not shown the channel key: each readable one is read once; a keyed
// handshake makes it the client's connection, anything else closes it.
void TevWifiSDKProcessPendingClients(const TevFdReadiness* ready);
// frame: 4 header bytes, then the NUL-terminated body.
void TevWifiSDKProcessClientData(clientNode_t* client, const unsigned char* frame);
// 0 for one or two digits, ".", eight digits (first 16 characters); else -1.
int checkVersionString(const char* text);
