#pragma once
// Socket, time and thread helpers shared by every daemon module.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

int TevWifiSDKSetSockTime(int fd, int recvTimeoutSec, int sendTimeoutSec);
int TevWifiSDKSetNonblock(int fd);
int TevWifiSDKSetTCPNoDelay(int fd);
void TevWifiSDKGetTimeOfDay(struct timeval* tv);
double TevWifiSDKElapsedSeconds(long startSec, long startUsec, long endSec, long endUsec);
// The connected socket, or -1 (bad argument or name not resolved), -2 socket, -3 TCP_NODELAY,
// -4 SO_REUSEADDR, -5 time-outs, -6 connect failed.
int TevWifiSDKConnectByIPPort(const char* host, int port, int timeoutSec, const char* file, int line,
                              const char* function);
// Connects `fd` (blocking again afterwards) within timeoutSec (0 or less: no limit).
// 0, or -1 with errno set; a connect that does not complete in time leaves ETIMEDOUT.
int TevWifiSDKConnectWithTimeout(int fd, const struct sockaddr* addr, socklen_t addrLen, int timeoutSec);
void TevWifiSDKClose(int fd, const char* file, int line, const char* function);
#define TEV_CLOSE(fd) TevWifiSDKClose((fd), __FILE__, __LINE__, __func__)
bool TevWifiSDKIsFdReadable(int fd);
// Blocking resolution into a 128-byte text; output untouched on failure.
void TevWifiSDKGetIPByDomain(const char* host, char* ip);
int TevWifiSDKCreateThread(void* (*start)(void*), void* arg);
// A worker of the loop: counted, and told to give up by the daemon's stop (TevWorkerStop.h).
int TevWifiSDKCreateWorkerThread(void* (*start)(void*), void* arg);
void TevWifiSDKSpinLock(std::atomic<int>* lock);
void TevWifiSDKSpinUnlock(std::atomic<int>* lock);

// DNS cache (shared by workers and the refresher thread).
void TevWifiSDKStartAutoParserDomainThread(void);
// Output (129 bytes) is empty when the host cannot be resolved.
void TevWifiSDKGetIPByDomainUseCache(const char* host, char* ip);
void TevWifiSDKClearDomainCache(void);
// Milliseconds-resolution sleep through the clock seam (virtual in tests).
void TevWifiSDKSleepMs(long ms);

// Writes the code's name (or "Unknow errorCode %d") into a 64-byte buffer.
void TevWifiSDKTransErrorCodeToErrorStr(int code, char* text);

// A UDP socket with SO_REUSEADDR and SO_BROADCAST (the discovery, soft-AP and multicast-address
// senders); -1 after logging the failed step, the socket step under the name `socketStep`.
int TevWifiSDKCreateBroadcastUDP(const char* socketStep = "socket");
