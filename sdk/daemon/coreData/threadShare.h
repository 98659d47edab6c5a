#pragma once
// Worker jobs and the loop's list of them, in the least form the local-device workers need
// (device login, hardware information, production-test exit) plus the onboarding input the
// discovery path marks as successful. The cloud workers and their result dispatcher extend
// this file: add thread types' inputs and results beside these, keep the hand-over rules.
//
// Hand-over: the loop allocates a threadShareBuf_t and its input, sets isRunning and starts
// the thread. The worker writes outBuf, then exchanges isRunning for 0; from then on the job
// belongs to the loop, which applies and frees it. When the loop stops first it exchanges
// isRunning for 0 itself and the worker, seeing 0, frees the job on its own.
#include <sys/time.h>

#include <atomic>
#include <cstdint>

enum ThreadType : int32_t {
    ThreadTypeConfigDevice = 1,
    ThreadTypeGetAPList = 2,
    ThreadTypeGetDeviceHardwareInfo = 7,
    ThreadTypeExitProductTestMode = 8,
    ThreadTypeLoginDevice = 9,
};

struct threadShareBuf_t {
    int32_t threadType;
    void* inBuf;   // malloc'ed by the starter
    void* outBuf;  // malloc'ed by the worker; may stay null
    std::atomic<uint8_t> isRunning;
    struct timeval startTime;
};

struct threadNode_t {
    uint8_t isDone;
    threadShareBuf_t* threadShareBuf;
    threadNode_t* next;
};

// Input of an onboarding job. The loop fills MAC, did, productKey and IP, then sets the
// success mark (release); the running sender polls the mark (acquire).
struct configDeviceIn_t {
    uint32_t daemonSN;
    std::atomic<uint8_t> isSuccess;
    char mac[32 + 1];
    char did[22 + 1];
    char productKey[32 + 1];
    char ip[128 + 1];
    char ssid[128 + 1];
    char key[128 + 1];
    char configMode[128 + 1];
    char nuvantType[64 + 1];
    uint32_t timeout;
};

// A zeroed job of the type with a zeroed input of inSize bytes, isRunning 1, or nullptr.
threadShareBuf_t* TevWifiSDKNewThreadShareBuf(int32_t threadType, size_t inSize);
void TevWifiSDKFreeThreadShareBuf(threadShareBuf_t* buf);
// Worker side, last step: gives the job to the loop, or frees it when the loop abandoned it.
void TevWifiSDKThreadHandBack(threadShareBuf_t* buf);

void TevWifiSDKInsertThreadNode(threadShareBuf_t* buf);
threadNode_t* TevWifiSDKGetThreadNodeList(void);
// Applies at most maxResults finished jobs, newest first (the list keeps newest at the head).
void TevWifiSDKApplyFinishedWorkers(int maxResults);
// Frees every node whose result was applied.
void TevWifiSDKDeleteThreadNodes(void);
// Daemon stop: finished jobs are applied and freed, running ones abandoned to their workers.
void TevWifiSDKDeleteAllThreadNodes(void);
// Result of one finished job; dispatches by thread type to the module that started it.
void TevWifiSDKProcessThreadResult(threadShareBuf_t* buf);
