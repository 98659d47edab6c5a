// Product models by productKey. A use costs one stat of the stored file: the file is the
// truth (tests and older daemons write it too), and the stat is what tells a new version.
#include "process/productModelCache.h"

#include <sys/stat.h>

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
    std::shared_ptr<const productModel_t> model;
};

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
    const std::string path = TevWifiSDKGetProductFilePath(productKey);
    modelCache_t& c = cache();
    std::lock_guard<std::mutex> lk(c.mu);
    const std::uint64_t generation = TevWifiSDKProductFileGeneration();
    if (generation != c.generation) {
        c.entries.clear();
        c.generation = generation;
    }
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        if (!path.empty() && errno != ENOENT) {
            TEV_LOG_ERROR("fopen %s failed, errno %d: %s", path.c_str(), errno, strerror(errno));
        }
        c.entries.erase(productKey);
        return nullptr;
    }
    auto it = c.entries.find(productKey);
    if (it != c.entries.end() && sameFile(it->second, path, st)) return it->second.model;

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
    e.model = TevWifiSDKBuildProductModel(text);
    std::free(text);
    auto model = e.model;
    c.entries[productKey] = std::move(e);
    return model;
}

void TevWifiSDKForgetProductModels(void) {
    modelCache_t& c = cache();
    std::lock_guard<std::mutex> lk(c.mu);
    c.entries.clear();
}
