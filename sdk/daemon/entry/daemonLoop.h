#pragma once
// Between the entry and its loop (daemon internals).
#include <functional>

// Runs passes until the stop flag or a failed select; frees the tables; returns 0.
int TevWifiSDKDaemonLoop(const std::function<void()>& passHook);
// Consumes the stop flag when set.
bool TevWifiSDKTakeStopFlag(void);
// Consumes the pending foreground mark: -1 none, 0 foreground, 1 background.
int TevWifiSDKPeekForegroundMark(void);
bool TevWifiSDKClearForegroundMark(int expected);
void TevWifiSDKSetListenerReady(bool ready);
