#pragma once
// Worker jobs and the loop's list of them: the thread types, the input record of every type
// the loop starts and the output records of the cloud workers. The local-device and
// provisioning workers keep their output records beside their own code.
//
// Hand-over: the loop allocates a threadShareBuf_t and its input, sets isRunning and starts
// the thread. The worker writes outBuf, then exchanges isRunning for 0; from then on the job
// belongs to the loop, which applies and frees it. When the loop stops first it exchanges
// isRunning for 0 itself and the worker, seeing 0, frees the job on its own.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "coreData/daemonState.h"
#include "tool/TevLogSite.h"

enum ThreadType : int32_t {
    ThreadTypeConfigDevice = 1,
    ThreadTypeGetAPList = 2,
    ThreadTypeGetBoundDeviceList = 3,
    ThreadTypeUpdateConfigFile = 4,
    ThreadTypeBindDevice = 5,
    ThreadTypeUnBindDevice = 6,
    ThreadTypeGetDeviceHardwareInfo = 7,
    ThreadTypeExitProductTestMode = 8,
    ThreadTypeLoginDevice = 9,
    ThreadTypeLoginRealNameUser = 10,
    ThreadTypeLoginAnonymousUser = 11,
    ThreadTypeLoginThirdAccountUser = 12,
    ThreadTypeRegisterEmailUser = 13,
    ThreadTypeRegisterUserName = 14,
    ThreadTypeRegisterPhoneUser = 15,
    ThreadTypeResetPhonePassword = 16,
    ThreadTypeResetEmailPassword = 17,
    ThreadTypeChangeUserPassword = 18,
    ThreadTypeChangeUserPhone = 19,
    ThreadTypeChangeUserEmail = 20,
    ThreadTypeTransAnonymousUserToUserName = 21,
    ThreadTypeTransAnonymousUserToPhone = 22,
    ThreadTypeTransAnonymousUserToEmail = 23,
    ThreadTypeConnetM2M = 24,
    ThreadTypeRequestImgaeVerifyCode = 25,
    ThreadTypeRequestSMSCode = 26,
    ThreadTypeVerifySMSCode = 27,
    ThreadTypeGetUserInfo = 28,
    ThreadTypeUpdateUserAdditionalInfo = 29,
    ThreadTypeRequestSMSCodeByAPPSecret = 30,
    ThreadTypeBindDeviceByMAC = 31,
    ThreadTypeBindDeviceByQR = 32,
    ThreadTypeAPPNotificationBind = 33,
    ThreadTypeAPPNotificationUnbind = 34,
    ThreadTypeUpdateDeviceInfo = 35,
};

struct threadShareBuf_t {
    int32_t threadType;
    void* inBuf;   // malloc'ed by the starter
    void* outBuf;  // malloc'ed by the worker; may stay null
    std::atomic<uint8_t> isRunning;
    // The client's cloud endpoints when the job was made: a later 1101 never moves a running job.
    cloudServiceInfo_t cloudServiceInfo;
    struct timeval startTime;
    // Who the job's lines are charged to: whoever started it (a device's login, a client's
    // request), or the daemon itself when nobody did.
    tev::log::Payer logPayer;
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

// ---------------------------------------------------------------- worker inputs
// Each begins with the daemon sn of the request's route (0 for the daemon's own jobs).
// Texts hold the stated number of characters and a terminating zero.

constexpr int TEV_ERROR_MESSAGE_MAX = 255;

struct boundDeviceListIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char uid[32 + 1];
    int32_t isDaemon;  // 1: the daemon's own refresh, no route and no reply
};
struct updateDeviceConfigFileIn_t {
    uint32_t daemonSN;  // always 0: the refresh answers no client
    char ETag[128 + 1];
    char productKey[32 + 1];
};
struct bindDeviceIn_t {
    uint32_t daemonSN;
    int32_t isAuto;    // 1: automatic binding, no route and no reply
    int32_t isRemark;
    int32_t isAlias;
    int32_t isUpdate;  // 1: answered as 1042 instead of 1026
    char appID[32 + 1];
    char token[32 + 1];
    char uid[32 + 1];
    char mac[32 + 1];  // with ip: the local device to ask for its passcode
    char ip[128 + 1];
    char did[22 + 1];
    char passcode[32 + 1];
    char remark[128 + 1];
    char alias[128 + 1];
};
struct unBindDeviceIn_t {
    uint32_t daemonSN;
    int32_t isDaemon;
    char appID[32 + 1];
    char token[32 + 1];
    char uid[32 + 1];
    char did[22 + 1];
};
struct realNameUserLoginIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char username[128 + 1];
    char password[128 + 1];
    char lang[16 + 1];
};
struct anonymousUserLoginIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char phoneID[128 + 1];
    char lang[16 + 1];
};
struct thirdAccountUserLoginIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char thirdAccountType[32 + 1];
    char thirdAccountUid[32 + 1];
    char thirdAccountToken[256 + 1];
    char lang[16 + 1];
};
// E-mail registration keeps the address in username.
struct normalUserRegisterIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char username[128 + 1];
    char password[128 + 1];
    char lang[16 + 1];
};
using emailUserRegisterIn_t = normalUserRegisterIn_t;
struct phoneUserRegisterIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char phone[16 + 1];
    char password[128 + 1];
    char code[16 + 1];
    char lang[16 + 1];
};
struct phonePasswordResetIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char phone[16 + 1];
    char code[16 + 1];
    char newPassword[128 + 1];
};
struct emailPasswordResetIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char email[128 + 1];
};
struct changeUserPasswordIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char oldPassword[128 + 1];
    char newPassword[128 + 1];
};
struct changeUserPhoneInfoIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char userType[32 + 1];
    char phone[16 + 1];
    char code[16 + 1];
    uint8_t isAdditionalInfo;
    char additionalInfo[512 + 1];  // compact JSON text of the request's "additionalInfo"
};
// One layout for the e-mail change and the additional information alone (type 29: userType
// and email empty).
struct changeUserEmailInfoIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char userType[32 + 1];
    char email[128 + 1];
    uint8_t isAdditionalInfo;
    char additionalInfo[512 + 1];
};
using updateUserAdditionalInfoIn_t = changeUserEmailInfoIn_t;
// One layout for the user-name and the e-mail transfer (username holds the address).
struct anonymousUsersTransToUserNameIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char userType[32 + 1];
    char username[128 + 1];
    char password[128 + 1];
};
using anonymousUsersTransToEmailIn_t = anonymousUsersTransToUserNameIn_t;
struct anonymousUsersTransToPhoneIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char userType[32 + 1];
    char phone[16 + 1];
    char password[128 + 1];
    char code[16 + 1];
};
struct getImageVerifyCodeIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char appSecret[32 + 1];
};
struct getPhoneVerifyCodeInfoIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];  // the application token of request_token
    char captchaId[128 + 1];
    char captchaCode[128 + 1];
    char phone[16 + 1];
    char lang[16 + 1];  // carried, not sent
};
struct verifySMSCodeIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char phone[16 + 1];
    char code[16 + 1];
};
struct getUserInfoIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
};
struct getPhoneCodeByAppSecretIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char appSecret[32 + 1];
    char phone[16 + 1];
};
struct remoteBindDeviceIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char uid[32 + 1];
    char mac[32 + 1];
    char productKey[32 + 1];
    char productSecret[32 + 1];
};
struct bindDeviceByQRContentIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char uid[32 + 1];
    char token[32 + 1];
    char QRContent[512 + 1];
};
struct clientAppBindChannelldIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char channelID[128 + 1];
    char alias[128 + 1];
    char pushType[128 + 1];  // the request's "pushType" followed by "-ios"
};
struct clientAppUnBindChannelldIn_t {
    uint32_t daemonSN;
    char appID[32 + 1];
    char token[32 + 1];
    char channelID[128 + 1];
};
struct updateDeviceInfoIn_t {
    uint32_t daemonSN;
    int32_t isRemark;
    int32_t isAlias;
    char appID[32 + 1];
    char token[32 + 1];
    char did[22 + 1];
    char remark[128 + 1];
    char alias[128 + 1];
};

// ---------------------------------------------------------------- worker outputs
// Allocated zeroed by the worker; errorCode is a daemon or cloud error code, errorMessage
// the cloud's "error_message".

// One bound device as the cloud lists it; each field only when its key was present.
struct boundDeviceInfo_t {
    int32_t port;  // the MQTT server's port
    uint8_t is_online;
    uint8_t is_disabled;
    char product_key[32 + 1];
    char did[22 + 1];
    char mac[32 + 1];
    char passcode[32 + 1];  // login secret: never logged
    char host[128 + 1];     // the MQTT server's host name
    char wifi_soft_version[8 + 1];
    char dev_alias[128 + 1];
    char remark[128 + 1];
    int32_t type;  // 0 "normal", 1 "center_control"
    boundDeviceInfo_t* next;
};

struct userRegisterAndLoginOut_t {  // types 10-15
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char appID[32 + 1];
    char uid[32 + 1];
    char token[32 + 1];
    int32_t expire_at;
};
struct anonymousUsersTransOut_t {  // types 21-23
    uint32_t daemonSN;
    char userType[32 + 1];
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char updatedAt[128 + 1];
};
struct openAPIResultOut_t {  // types 16, 17, 26, 27, 32, 33, 34
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
};
struct changeUserPasswordOut_t {  // type 18
    uint32_t daemonSN;
    char updatedAt[128 + 1];
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
};
struct changeUserInfoOut_t {  // types 19, 20, 29
    uint32_t daemonSN;
    uint8_t isAdditionalInfo;
    char userType[32 + 1];
    char updatedAt[128 + 1];
    int32_t errorCode;  // the phone or e-mail change
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    int32_t additionalInfoErrorCode;  // the additional information
    char additionalInfoErrorMessage[TEV_ERROR_MESSAGE_MAX + 1];
};
struct getImageVerifyCodeOut_t {  // type 25
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char token[32 + 1];  // the application token
    char captchaId[128 + 1];
    char captchaUrl[128 + 1];
};
struct getUserInfoOut_t {  // type 28
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char uid[32 + 1];
    char username[128 + 1];
    char email[128 + 1];
    char phone[16 + 1];
    int32_t is_anonymous;
    char name[128 + 1];
    char gender[16 + 1];
    char birthday[16 + 1];
    char address[256 + 1];
    char lang[16 + 1];
    char remark[128 + 1];
};
struct getPhoneCodeByAppSecretOut_t {  // type 30
    uint32_t daemonSN;
    char token[32 + 1];  // the application token
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
};
struct bindDeviceOut_t {  // type 5
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char did[22 + 1];
};
using unBindDeviceOut_t = bindDeviceOut_t;  // type 6
// Type 3. The list runs in reverse answer order. A result handler that keeps the records
// takes the list over and sets deviceList to nullptr; whatever is still linked is freed with
// the job.
struct boundDeviceListOut_t {
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    uint32_t deviceCount;
    int32_t isDaemon;
    boundDeviceInfo_t* deviceList;
};
// Type 31. device is absent on failure; taken over like the list of type 3.
struct remoteBindDeviceOut_t {
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char appID[32 + 1];
    char token[32 + 1];
    char uid[32 + 1];
    boundDeviceInfo_t* device;
};
struct updateDeviceInfoOut_t {  // type 35
    uint32_t daemonSN;
    int32_t errorCode;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char token[32 + 1];
    char did[22 + 1];
    char remark[128 + 1];
    char alias[128 + 1];
};
// Type 4. result: 200 a new file, 304 unchanged, otherwise an error code. jsonStr (malloc'ed)
// is taken over like the list of type 3.
struct updateDeviceConfigFileOut_t {
    uint32_t daemonSN;
    int32_t result;
    char errorMessage[TEV_ERROR_MESSAGE_MAX + 1];
    char ETag[128 + 1];
    char productKey[32 + 1];
    char* jsonStr;
};

void TevWifiSDKFreeBoundDeviceList(boundDeviceInfo_t* list);

// A zeroed job of the type with a zeroed input of inSize bytes, isRunning 1, or nullptr
// after an ERROR line naming the block that could not be had (the buffer, or the type's
// input record by its name).
threadShareBuf_t* TevWifiSDKNewThreadShareBuf(int32_t threadType, size_t inSize);
// Tests: makes the allocations of TevWifiSDKNewThreadShareBuf fail while fail(name of the
// block) returns true ("threadShareBuf_t", or the input record's name); empty: none fail.
void TevWifiSDKSetJobAllocationFailure(std::function<bool(const char* what)> fail);
// Frees the input, the output (with what it still links: device records, product text) and
// the record itself.
void TevWifiSDKFreeThreadShareBuf(threadShareBuf_t* buf);
// Jobs allocated and not yet freed, by loop and workers together (an abandoned job counts
// until its worker has freed it).
int TevWifiSDKGetThreadShareBufCount(void);
// Worker side, last step: gives the job to the loop, or frees it when the loop abandoned it.
void TevWifiSDKThreadHandBack(threadShareBuf_t* buf);
// The same for a worker with more of its own to free: true when the loop has the job (and is
// woken for it), false when the loop abandoned it and the caller frees it.
bool TevWifiSDKThreadGiveBack(threadShareBuf_t* buf);
// Readable once a worker has handed a job back since the last drain: the loop watches it, so
// a result waits for no time-out. One descriptor for the process, never closed, so a worker
// that ends after a stop never writes to a number that is someone else's by then; -1 when
// it could not be made (results then wait for the loop's next pass).
int TevWifiSDKWorkerWakeFd(void);
void TevWifiSDKDrainWorkerWake(void);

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
