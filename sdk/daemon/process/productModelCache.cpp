// Product models by productKey. The stored file is the truth (tests and older daemons write it
// too), and a stat of it is what tells a new version: on the loop once a pass (a loud device's
// reports would otherwise pay a stat each, a fifth of their cost), elsewhere at every use.
#include "process/productModelCache.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "coreData/productFile.h"
#include "tool/TevSDKLog.h"

namespace {

struct modelEntry_t {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    std::uint64_t checkedPass = 0;  // the loop pass whose stat found the file unchanged
    std::shared_ptr<const productModel_t> model;
};

std::atomic<std::uint64_t> gPass{0};  // 0: no loop runs passes, every use checks

struct modelCache_t {
    std::mutex mu;
    std::uint64_t generation = 0;  // of the product-file table when the entries were built
    std::unordered_map<std::string, modelEntry_t> entries;
};

modelCache_t& cache() {
    static modelCache_t c;
    return c;
}

bool sameFile(const modelEntry_t& e, const std::string& path, const struct stat& st) {
    return e.path == path && e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

}  // namespace

std::shared_ptr<const productModel_t> TevWifiSDKGetProductModel(const char* productKey) {
    if (!TevWifiSDKIsPlainProductKey(productKey)) {
        TEV_LOG_ERROR("Invalid parameter, productKey %s", productKey ? productKey : "(null)");
        return nullptr;
    }
    modelCache_t& c = cache();
    std::lock_guard<std::mutex> lk(c.mu);
    const std::uint64_t generation = TevWifiSDKProductFileGeneration();
    if (generation != c.generation) {
        c.entries.clear();
        c.generation = generation;
    }
    const std::uint64_t pass = gPass.load(std::memory_order_relaxed);
    auto known = c.entries.find(productKey);
    if (pass != 0 && known != c.entries.end() && known->second.checkedPass == pass) return known->second.model;
    const std::string path = TevWifiSDKGetProductFilePath(productKey);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        if (!path.empty() && errno != ENOENT) {
            TEV_LOG_ERROR("fopen %s failed, errno %d: %s", path.c_str(), errno, strerror(errno));
        }
        c.entries.erase(productKey);
        return nullptr;
    }
    auto it = c.entries.find(productKey);
    if (it != c.entries.end() && sameFile(it->second, path, st)) {
        it->second.checkedPass = pass;
        return it->second.model;
    }

    char* text = TevWifiSDKGetProductJsonStr(productKey);
    if (text == nullptr) {
        c.entries.erase(productKey);
        return nullptr;
    }
    modelEntry_t e;
    e.path = path;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.mtime = st.st_mtim;
    e.checkedPass = pass;
    e.model = TevWifiSDKBuildProductModel(text);
    std::free(text);
    auto model = e.model;
    c.entries[productKey] = std::move(e);
    return model;
}

void TevWifiSDKProductModelsNewPass(void) { gPass.fetch_add(1, std::memory_order_relaxed); }

void TevWifiSDKEndProductModelPasses(void) { gPass.store(0, std::memory_order_relaxed); }

void TevWifiSDKForgetProductModels(void) {
    modelCache_t& c = cache();
    std::lock_guard<std::mutex> lk(c.mu);
    c.entries.clear();
}
