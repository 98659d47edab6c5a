#pragma once
// Daemon events: failures that have no request to answer, told to the clients by push 2008.
#include <ctime>

#include "coreData/daemonState.h"

void TevWifiSDKInsertEventOfDaemon(int eventID);
void TevWifiSDKInsertEventOfDevice(const char* macAndDid, int eventID);
void TevWifiSDKInsertEventOfM2M(const char* host, int eventID);
eventNode_t* TevWifiSDKGetEventNode(const char* type, const char* source, int eventID);
void TevWifiSDKDeleteEventOfDaemon(int eventID);
void TevWifiSDKDeleteEventByTypeAndSource(const char* type, const char* source);
void TevWifiSDKDeleteEventOfDevice(const char* macAndDid);
void TevWifiSDKDeleteEventOfM2M(const char* host);
void TevWifiSDKDeleteEventOfToken(const char* token);
// Sends the pushes that are due (first report at once, then every 60 s).
void TevWifiSDKAutoReportEvent();
void TevWifiSDKDeleteTimeoutEvents(int seconds);
// Frees the whole list (the stop).
void TevWifiSDKDeleteAllEvents();
