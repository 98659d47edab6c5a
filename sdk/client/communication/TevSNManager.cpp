/*
 * Hands out client serial numbers from one process-wide counter under an exclusive lock, so
 * concurrent callers get different numbers until it wraps or is set.
 */
#include "communication/TevSNManager.h"

#include <mutex>
#include <shared_mutex>

namespace {
std::shared_mutex gLock;
std::uint64_t gCounter = 0;
}  // namespace

std::uint64_t TevSNManager::clientSN() {
    std::unique_lock<std::shared_mutex> lk(gLock);
    ++gCounter;
    if (gCounter == 0) gCounter = 1;  // 0 means "no serial number" on the wire
    return gCounter;
}

void TevSNManager::setCounterForTests(std::uint64_t value) {
    std::unique_lock<std::shared_mutex> lk(gLock);
    gCounter = value;
}
