/*
 * Carries worker jobs between the daemon loop and the threads that run them. A job is allocated
 * with its input, linked into a list that the loop thread alone uses, and its result is later
 * applied, unlinked and freed. Ownership turns on the atomic isRunning: both sides exchange it for
 * 0, and whoever finds 0 already there is the last holder and frees the job. An eventfd wakes the
 * loop after a hand-back. Applying comes before deleting, since deletion takes only nodes marked
 * done.
 */
#include "coreData/threadShare.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "coreData/daemonState.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKTool.h"

namespace {
// Counted by loop and workers alike; relaxed order is enough because the number guards no other
// data.
std::atomic<int> gLiveJobs{0};
// Loop thread only. A plain list: a handful of jobs run at a time.
threadNode_t*& threadList() { return TevWifiSDKGetDaemonState().threadList; }
}  // namespace

namespace {
// The input record's own name per thread type, for the allocation failure line.
const char* inRecordName(int32_t threadType) {
    // Indexed directly by thread type, so the order must follow the ThreadType values; the empty
    // entry 0 is there because types start at 1.
    static const char* const kNames[] = {
        "",
        "configDeviceIn_t",
        "threadGetAPListIn_t",
        "boundDeviceListIn_t",
        "updateDeviceConfigFileIn_t",
        "bindDeviceIn_t",
        "unBindDeviceIn_t",
        "threadGetDeviceHardwareInfoIn_t",
        "threadExitProductTestModeIn_t",
        "threadLoginDeviceIn_t",
        "realNameUserLoginIn_t",
        "anonymousUserLoginIn_t",
        "thirdAccountUserLoginIn_t",
        "emailUserRegisterIn_t",
        "normalUserRegisterIn_t",
        "phoneUserRegisterIn_t",
        "phonePasswordResetIn_t",
        "emailPasswordResetIn_t",
        "changeUserPasswordIn_t",
        "changeUserPhoneInfoIn_t",
        "changeUserEmailInfoIn_t",
        "anonymousUsersTransToUserNameIn_t",
        "anonymousUsersTransToPhoneIn_t",
        "anonymousUsersTransToEmailIn_t",
        "threadConnectRemoteIn_t",
        "getImageVerifyCodeIn_t",
        "getPhoneVerifyCodeInfoIn_t",
        "verifySMSCodeIn_t",
        "getUserInfoIn_t",
        "updateUserAdditionalInfoIn_t",
        "getPhoneCodeByAppSecretIn_t",
        "remoteBindDeviceIn_t",
        "bindDeviceByQRContentIn_t",
        "clientAppBindChannelldIn_t",
        "clientAppUnBindChannelldIn_t",
        "updateDeviceInfoIn_t",
    };
    if (threadType < 1 || threadType >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "input record";
    return kNames[threadType];
}

std::function<bool(const char*)>& failAllocation() {
    static std::function<bool(const char*)> f;
    return f;
}

bool allocationFails(const char* what) {
    // With no hook set nothing fails; a forced failure sets errno so that the caller's log line
    // reads like a real shortage of memory.
    if (!failAllocation() || !failAllocation()(what)) return false;
    errno = ENOMEM;
    return true;
}
}  // namespace

void TevWifiSDKSetJobAllocationFailure(std::function<bool(const char* what)> fail) {
    failAllocation() = std::move(fail);
}

threadShareBuf_t* TevWifiSDKNewThreadShareBuf(int32_t threadType, size_t inSize) {
    // The braces zero the record, so outBuf stays null until a worker sets it, and the free path
    // can run on a job that never produced output.
    threadShareBuf_t* buf = allocationFails("threadShareBuf_t") ? nullptr : new (std::nothrow) threadShareBuf_t{};
    if (buf == nullptr) {
        TEV_LOG_ERROR("malloc threadShareBuf_t failed errno %d: %s", errno, strerror(errno));
        return nullptr;
    }
    buf->threadType = threadType;
    // A job nobody asked for (the loop's own upkeep) is the daemon's own work.
    buf->logPayer = tev::log::currentPayer().kind != tev::log::Payer::kNone ? tev::log::currentPayer() : tev::log::ownPayer();
    if (inSize > 0) {
        const char* name = inRecordName(threadType);
        buf->inBuf = allocationFails(name) ? nullptr : std::calloc(1, inSize);
        if (buf->inBuf == nullptr) {
            TEV_LOG_ERROR("malloc %s failed errno %d: %s", name, errno, strerror(errno));
            // Plain delete, not TevWifiSDKFreeThreadShareBuf: the job has not been counted yet,
            // and that function would take gLiveJobs one too low.
            delete buf;
            return nullptr;
        }
    }
    buf->isRunning.store(1, std::memory_order_release);
    TevWifiSDKGetTimeOfDay(&buf->startTime);
    gLiveJobs.fetch_add(1, std::memory_order_relaxed);
    return buf;
}

void TevWifiSDKFreeBoundDeviceList(boundDeviceInfo_t* list) {
    while (list != nullptr) {
        boundDeviceInfo_t* next = list->next;
        std::free(list);
        list = next;
    }
}

namespace {
// What an output record links besides itself; a result handler that took a block over has
// set its pointer to nullptr.
void freeLinkedOutput(threadShareBuf_t* buf) {
    if (buf->outBuf == nullptr) return;
    // The thread type alone tells which record outBuf points to. A new output record that links
    // further heap blocks needs its own case here, or those blocks leak with the job.
    switch (buf->threadType) {
        case ThreadTypeGetBoundDeviceList: {
            auto* out = static_cast<boundDeviceListOut_t*>(buf->outBuf);
            TevWifiSDKFreeBoundDeviceList(out->deviceList);
            out->deviceList = nullptr;
            break;
        }
        case ThreadTypeBindDeviceByMAC: {
            auto* out = static_cast<remoteBindDeviceOut_t*>(buf->outBuf);
            TevWifiSDKFreeBoundDeviceList(out->device);
            out->device = nullptr;
            break;
        }
        case ThreadTypeUpdateConfigFile: {
            auto* out = static_cast<updateDeviceConfigFileOut_t*>(buf->outBuf);
            std::free(out->jsonStr);
            out->jsonStr = nullptr;
            break;
        }
        default:
            break;
    }
}
}  // namespace

void TevWifiSDKFreeThreadShareBuf(threadShareBuf_t* buf) {
    if (buf == nullptr) return;
    freeLinkedOutput(buf);
    std::free(buf->inBuf);
    std::free(buf->outBuf);
    delete buf;
    gLiveJobs.fetch_sub(1, std::memory_order_relaxed);
}

int TevWifiSDKGetThreadShareBufCount(void) { return gLiveJobs.load(std::memory_order_relaxed); }

int TevWifiSDKWorkerWakeFd(void) {
    // Made once, on the first call from whichever thread; C++ makes the initialisation of a local
    // static thread-safe.
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void TevWifiSDKDrainWorkerWake(void) {
    const int fd = TevWifiSDKWorkerWakeFd();
    if (fd < 0) return;
    eventfd_t count;
    // A successful read resets the counter to 0, so the next one fails with EAGAIN and ends the
    // loop; without EFD_NONBLOCK it would block here.
    while (eventfd_read(fd, &count) == 0) {
    }
}

bool TevWifiSDKThreadGiveBack(threadShareBuf_t* buf) {
    // The release half publishes what the worker wrote to outBuf to the loop's acquire. An old
    // value of 0 means the loop has already let go of the job.
    if (buf->isRunning.exchange(0, std::memory_order_acq_rel) == 0) return false;
    // The job is the loop's from here on: only the process's own descriptor is touched.
    const int fd = TevWifiSDKWorkerWakeFd();
    // Wakes add up in the counter: three hand-backs before a drain give one wake, which suffices
    // because the loop scans its whole list for finished jobs.
    if (fd >= 0) eventfd_write(fd, 1);
    return true;
}

void TevWifiSDKThreadHandBack(threadShareBuf_t* buf) {
    if (buf == nullptr) return;
    if (!TevWifiSDKThreadGiveBack(buf)) TevWifiSDKFreeThreadShareBuf(buf);
}

void TevWifiSDKInsertThreadNode(threadShareBuf_t* buf) {
    if (buf == nullptr) return;
    threadNode_t* node = static_cast<threadNode_t*>(std::calloc(1, sizeof(threadNode_t)));
    if (node == nullptr) {
        TEV_LOG_ERROR("malloc threadNode_t failed errno %d: %s", errno, strerror(errno));
        return;
    }
    node->threadShareBuf = buf;
    node->next = threadList();
    threadList() = node;
}

threadNode_t* TevWifiSDKGetThreadNodeList(void) { return threadList(); }

void TevWifiSDKApplyFinishedWorkers(int maxResults) {
    int applied = 0;
    // Unapplied jobs stay listed for a later call: with maxResults 5 and 7 finished, the 5 nearest
    // the head are applied now and 2 remain.
    for (threadNode_t* n = threadList(); n != nullptr && applied < maxResults; n = n->next) {
        if (n->isDone || n->threadShareBuf == nullptr) continue;
        if (n->threadShareBuf->isRunning.load(std::memory_order_acquire) != 0) continue;
        tev::log::ChargeTo charge(n->threadShareBuf->logPayer);
        TevWifiSDKProcessThreadResult(n->threadShareBuf);
        // Only marked here, not unlinked, so n->next stays valid for the walk; the mark also keeps
        // the result from being applied twice.
        n->isDone = 1;
        ++applied;
    }
}

void TevWifiSDKDeleteThreadNodes(void) {
    // Points at the link that leads to the current node, so removing the head needs no special
    // case.
    threadNode_t** link = &threadList();
    while (*link != nullptr) {
        threadNode_t* n = *link;
        if (!n->isDone) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        TevWifiSDKFreeThreadShareBuf(n->threadShareBuf);
        std::free(n);
    }
}

void TevWifiSDKDeleteAllThreadNodes(void) {
    while (threadList() != nullptr) {
        threadNode_t* n = threadList();
        // Unlinked before its result is applied, and the head is read afresh each round, so a node
        // added by a result handler would be drained too.
        threadList() = n->next;
        threadShareBuf_t* buf = n->threadShareBuf;
        if (buf != nullptr && !n->isDone) {
            // Exactly one side frees: a worker still running finds 0 and frees the job itself.
            if (buf->isRunning.exchange(0, std::memory_order_acq_rel) == 0) {
                tev::log::ChargeTo charge(buf->logPayer);
                TevWifiSDKProcessThreadResult(buf);
                TevWifiSDKFreeThreadShareBuf(buf);
            }
        } else {
            // The result was applied earlier, so only the memory is left to free; a null job is
            // accepted.
            TevWifiSDKFreeThreadShareBuf(buf);
        }
        std::free(n);
    }
}

