// Product description file records and their files. The list holds one record per product
// key in use, strangers' made-up ones included (thousands), so records are found by an index,
// the refresh finds the due ones in the order of their last update, and a record is asked
// whether it is still in use or held only when its key's use changed, or in its turn a few a
// pass: a pass costs the same whatever the table holds. The ETags of a site folder are read
// once and kept: a new key costs a lookup, not a parse of every key the folder ever held.
#include "coreData/productFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "store/NSUserDefaults.h"
#include "coreData/daemonState.h"
#include "tool/TevDetachedThread.h"
#include "tool/TevLogSite.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKHelpers.h"

namespace {

// No product file comes near this; a larger one is refused rather than read into memory.
// The folder's ETags file is read whatever its size: it is our own, and a flood of keys an
// earlier run met can make it larger.
constexpr std::size_t kMaxProductFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kAnySize = static_cast<std::size_t>(-1) - 1;
// An ETags file of up to this many entries is written with every change (a few hundred
// kilobytes); a larger one, left by keys of an earlier run, at most once per interval and by
// a worker, so that saving one product's ETag does not cost the loop a rewrite and sync of
// megabytes (a sync waits for the disk, for a second and more while it is busy).
constexpr std::size_t kETagsWriteThrough = 4096;
constexpr std::int64_t kETagsWriteIntervalMs = 2000;
// Keys an earlier run left in an ETags file are looked at once the refresh has run this long
// (the devices and cloud records of this run have announced their keys by then), up to so
// many a second and for so long: each costs a file read and maybe a removal, which wait for
// a busy disk, and the loop owes its clients their answers first.
constexpr time_t kLeftoverGraceSeconds = 60;
constexpr std::size_t kLeftoversPerSecond = 1024;
constexpr auto kLeftoverTimePerSecond = std::chrono::milliseconds(20);

// The worker writing a folder's ETags file off the loop, one per folder for the life of the
// process: the loop hands it the newest text and never waits for it, and it writes what it
// is handed in order, so an older text never lands last. It outlives the table's resets: a
// text handed over at a reset may still be on its way when the folder is read again.
struct etagsWriter_t {
    std::mutex m;
    std::condition_variable idle;
    bool busy = false;                           // a thread writes, or is about to
    std::shared_ptr<const std::string> pending;  // the next text to write
    tev::log::Payer pendingPayer;
    // What the file is about to hold: the newest text handed over until written, and after a
    // failed write that text still, so a folder read again meanwhile keeps its changes.
    std::shared_ptr<const std::string> latest;
    bool failed = false;
    tev::log::Payer failedPayer;
    std::shared_ptr<const std::string> failedText;
};

// The ETags file of one site folder as kept in memory: its entries in file order (a replaced
// entry moves to the end, as the file has always been written) and an index by productKey.
struct etagsFile_t {
    std::list<std::pair<std::string, std::string>> entries;
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index;
    // Keys an earlier run left: those of the folder's files the ETags file does not hold
    // (saved just before a kill, while their ETags waited), then those it holds.
    std::vector<std::string> leftovers;
    std::size_t leftoverAt = 0;
    bool dirty = false;
    // Who caused the changes not written yet: the write's lines are theirs, and the pool's
    // only when nobody else's change is in it.
    bool owedByPool = false;
    std::optional<tev::log::Payer> owedByOther;
    std::int64_t lastWriteMs = 0;
    bool written = false;
    std::shared_ptr<etagsWriter_t> writer;
};

struct etagsWriteJob_t {
    std::string path;
    std::shared_ptr<etagsWriter_t> writer;
};

struct productFileState_t {
    productFileNode_t* head = nullptr;
    std::unordered_map<std::string, productFileNode_t*> byKey;
    // Every record by (last update time, insertion order): the due ones come first.
    std::map<std::pair<time_t, std::uint64_t>, productFileNode_t*> byUpdate;
    std::uint64_t seq = 0;
    // Keys whose use changed since the last refresh pass (each record once).
    std::vector<std::string> useChanged;
    // Where the records' turn to be looked at goes on.
    productFileNode_t* turnAt = nullptr;
    // Held products without a file, waiting for their first fetch, by insertion order.
    std::map<std::uint64_t, productFileNode_t*> firstFetches;
    bool configured = false;  // settings given explicitly (tests); else the daemon's own
    std::string cachePath;
    std::string defaultSiteHost;
    int defaultSitePort = 80;
    productFileHooks_t hooks;
    std::string folder;  // "<cache>/productFile/"
    std::map<std::string, etagsFile_t> etags;  // by site folder
    time_t refreshingSince = 0;                // first pass of this run that could refresh
    time_t leftoversSweptAt = 0;
};

void flushETags(productFileState_t& s, bool force);

// Moves on with every save, settings change and reset: product models built before are stale.
std::atomic<std::uint64_t> gGeneration{1};

void applySettings(productFileState_t& s, const char* fileCachePath, const char* defaultSiteHost,
                   int defaultSitePort) {
    ++gGeneration;
    // The kept ETags belong to the old folders: what waits goes there first (a large file to
    // its folder's writer, not waited for).
    flushETags(s, true);
    s.etags.clear();
    s.refreshingSince = 0;
    s.leftoversSweptAt = 0;
    s.cachePath = fileCachePath ? fileCachePath : "";
    while (s.cachePath.size() > 1 && s.cachePath.back() == '/') s.cachePath.pop_back();
    s.folder = s.cachePath + "/productFile/";
    // Files of products whose site is unknown need a folder even without a valid setting.
    s.defaultSiteHost = (defaultSiteHost && defaultSiteHost[0]) ? defaultSiteHost : "default";
    s.defaultSitePort = defaultSitePort > 0 ? defaultSitePort : 80;
}

productFileState_t& state() {
    static productFileState_t s;
    if (!s.configured) {
        // Follow the running daemon: its -fileCachePath and its product-site setting.
        const char* cache = TevWifiSDKGetSystemInfo()->fileCachePath;
        if (s.cachePath != cache) {
            cloudServiceInfo_t site = TevWifiSDKDefaultCloudServiceInfo();
            applySettings(s, cache, TevWifiSDKIsPlainSiteHost(site.siteDomain) ? site.siteDomain : "",
                          static_cast<int>(site.sitePort));
        }
    }
    return s;
}

void copyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src ? src : "");
}

std::string siteFolderOf(const char* siteDomain) {
    auto& s = state();
    const char* site = (siteDomain && siteDomain[0]) ? siteDomain : s.defaultSiteHost.c_str();
    return s.cachePath + "/productFile/" + site + "/";
}

// The levels of `dir` (a folder in the cache folder, "/"-terminated) from the cache folder
// down: made when missing (0775, with `make`; the levels above the cache folder too), and each
// must be a real folder of this user, which loses the write bits of group and others: whoever
// may write in one could plant the files read from it. 0 or -1; a missing level without
// `make` gives -1 without a line (nothing below it to read).
int ownFoldersUnder(const std::string& cache, const std::string& dir, bool make) {
    for (size_t pos = 1; pos < dir.size(); ++pos) {
        if (dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (make && mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) {
            TEV_LOG_ERROR("mkdir %s failed, errno %d: %s", part.c_str(), errno, strerror(errno));
            return -1;
        }
        if (part.size() < cache.size()) continue;  // above the cache folder: not ours to judge
        struct stat st {};
        if (!make && lstat(part.c_str(), &st) != 0 && errno == ENOENT) return -1;
        std::string why;
        if (!tev::store::checkOwnDirectory(part, &why)) {
            TEV_LOG_ERROR("%s; its files are not used", why.c_str());
            return -1;
        }
    }
    return 0;
}

int ownFolders(const std::string& dir, bool make) { return ownFoldersUnder(state().cachePath, dir, make); }

// Reads a whole file of up to `maxBytes`; a missing file gives nullptr without a line. Only a
// regular file of this user in folders of this user is read: the name of a product another
// user planted would reach the clients.
char* readWholeFile(const std::string& path, int* outLen, std::size_t maxBytes = kMaxProductFileBytes) {
    if (ownFolders(path.substr(0, path.rfind('/') + 1), false) != 0) return nullptr;
    std::string why;
    int fd = tev::store::openOwnFile(path, &why);
    if (fd < 0) {
        if (!why.empty()) {
            TEV_LOG_ERROR("%s, not read", why.c_str());
        } else if (errno != ENOENT) {
            TEV_LOG_ERROR("fopen %s failed, errno %d: %s", path.c_str(), errno, strerror(errno));
        }
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        TEV_LOG_ERROR("fopen %s failed, errno %d: %s", path.c_str(), errno, strerror(errno));
        close(fd);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
        TEV_LOG_ERROR("product file %s of %lld bytes refused", path.c_str(), static_cast<long long>(st.st_size));
        std::fclose(f);
        return nullptr;
    }
    const auto expect = static_cast<std::size_t>(st.st_size);
    char* buf = static_cast<char*>(std::malloc(expect + 1));
    if (buf == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes spaces failed errno %d: %s", static_cast<int>(expect + 1), errno, strerror(errno));
        std::fclose(f);
        return nullptr;
    }
    size_t got = std::fread(buf, 1, expect, f);
    if (got != expect) {
        TEV_LOG_ERROR("fread from product file %s fialed, expect %d, return %d, errno %d: %s", path.c_str(),
                      static_cast<int>(expect), static_cast<int>(got), errno, strerror(errno));
        std::fclose(f);
        std::free(buf);
        return nullptr;
    }
    std::fclose(f);
    buf[expect] = '\0';
    if (outLen) *outLen = static_cast<int>(expect);
    return buf;
}

// Writes to a temporary file in the same folder and renames it over the target, so a
// crash leaves either the old file or the new one, never a truncated one.
int writeFileAtomic(const std::string& path, const char* data, size_t len) {
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        TEV_LOG_ERROR("fopen(%s) errno %d: %s", path.c_str(), errno, strerror(errno));
        return -1;
    }
    size_t off = 0;
    while (off < len) {
        ssize_t n = write(fd, data + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            TEV_LOG_ERROR("write %s failed, errno %d: %s", tmp.c_str(), errno, strerror(errno));
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) {
        TEV_LOG_ERROR("fsync %s failed, errno %d: %s", tmp.c_str(), errno, strerror(errno));
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        TEV_LOG_ERROR("rename %s to %s failed, errno %d: %s", tmp.c_str(), path.c_str(), errno, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}


// The writer of each folder this process has written ETags to, by folder. Daemon thread only;
// the writers themselves are shared with their threads.
std::map<std::string, std::shared_ptr<etagsWriter_t>>& etagsWriters() {
    static std::map<std::string, std::shared_ptr<etagsWriter_t>> writers;
    return writers;
}

std::shared_ptr<etagsWriter_t> etagsWriterOf(const std::string& folder) {
    auto& slot = etagsWriters()[folder];
    if (!slot) slot = std::make_shared<etagsWriter_t>();
    return slot;
}

// Tests: called by the writer before each write it makes.
std::atomic<void (*)(const char*)> gETagsWriteProbe{nullptr};

// Takes the entries of an ETags object's text into `f`; false when it is not an object.
bool parseETags(const char* text, std::size_t len, etagsFile_t& f) {
    cJSON* obj = cJSON_ParseWithLength(text, len);
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return false;
    }
    for (const cJSON* e = obj->child; e != nullptr; e = e->next) {
        if (e->string == nullptr || !cJSON_IsString(e) || e->valuestring == nullptr) continue;
        if (f.index.count(e->string) != 0) continue;  // the first of two equal keys, as a lookup finds it
        f.entries.emplace_back(e->string, e->valuestring);
        f.index.emplace(e->string, std::prev(f.entries.end()));
        f.leftovers.emplace_back(e->string);
    }
    cJSON_Delete(obj);
    return true;
}

// The temporary file of an atomic write ("<name>.json.tmpXXXXXX") of an ETags or product file.
bool isTemporaryName(const std::string& name) {
    const std::size_t at = name.rfind(".json.tmp");
    if (at == std::string::npos || at == 0 || name.size() != at + 9 + 6) return false;
    const std::string base = name.substr(0, at);
    return base == "ETags" || TevWifiSDKIsPlainProductKey(base.c_str());
}

// Folders whose temporaries this process has looked at. Only the first reading of a folder
// removes them: later, a writer of this process may be using one.
std::set<std::string>& foldersCleaned() {
    static std::set<std::string> folders;
    return folders;
}

// The folder's own files, once it is read: a temporary file a kill cut short is removed (the
// first time in this process), and a product's file without an ETag (saved just before a kill,
// while its ETag waited to be written) joins the keys the sweep looks at, first: what lies on
// disk goes before entries without a file.
void scanFolder(const std::string& folder, etagsFile_t& f) {
    const bool removeTemporaries = foldersCleaned().insert(folder).second;
    if (ownFolders(folder, false) != 0) return;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        if (errno != ENOENT) TEV_LOG_ERROR("opendir %s failed, errno %d: %s", folder.c_str(), errno, strerror(errno));
        return;
    }
    std::vector<std::string> unlisted;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (isTemporaryName(name)) {
            if (!removeTemporaries) continue;
            if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
                TEV_LOG_DEBUG("remove %s%s, left by a write cut short", folder.c_str(), e->d_name);
            } else {
                TEV_LOG_ERROR("unlink %s%s failed, errno %d: %s", folder.c_str(), e->d_name, errno, strerror(errno));
            }
            continue;
        }
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        std::string key = name.substr(0, name.size() - 5);
        if (key == "ETags" || !TevWifiSDKIsPlainProductKey(key.c_str()) || f.index.count(key) != 0) continue;
        unlisted.push_back(std::move(key));
    }
    closedir(d);
    f.leftovers.insert(f.leftovers.begin(), std::make_move_iterator(unlisted.begin()),
                       std::make_move_iterator(unlisted.end()));
}

// Reads "<folder>ETags.json" into `f`: nothing when it is missing, unreadable or not an
// object (an unreadable file only costs unconditional downloads; the next write replaces it).
// A text handed to the folder's writer and not yet written is what the file is about to hold.
void loadETags(const std::string& folder, etagsFile_t& f) {
    f.writer = etagsWriterOf(folder);
    std::shared_ptr<const std::string> handed;
    {
        std::lock_guard<std::mutex> lock(f.writer->m);
        handed = f.writer->latest;
    }
    std::string path = folder + "ETags.json";
    if (handed) {
        parseETags(handed->data(), handed->size(), f);
    } else {
        // Looked at, not opened: opening a FIFO planted here would block the loop.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) TEV_LOG_ERROR("fopen errno %d: %s", errno, strerror(errno));
        } else if (int len = 0; char* text = readWholeFile(path, &len, kAnySize)) {
            if (!parseETags(text, std::strlen(text), f)) TEV_LOG_ERROR("ETags file %s is not a JSON object", path.c_str());
            std::free(text);
        }
    }
    scanFolder(folder, f);
}

// The kept ETags of a site folder, read on first use.
etagsFile_t& etagsOf(const std::string& folder) {
    auto [it, fresh] = state().etags.try_emplace(folder);
    if (fresh) loadETags(folder, it->second);
    return it->second;
}

std::string etagsText(const etagsFile_t& f) {
    std::string text = "{";
    for (const auto& [key, tag] : f.entries) {
        if (text.size() > 1) text += ',';
        TevWifiSDKAppendJsonString(text, key);
        text += ':';
        TevWifiSDKAppendJsonString(text, tag);
    }
    text += '}';
    return text;
}

// Writes what the folder's writer is handed, in order, until nothing waits; each write's
// lines are charged to whoever caused its changes.
void* etagsWriterThread(void* arg) {
    std::unique_ptr<etagsWriteJob_t> job(static_cast<etagsWriteJob_t*>(arg));
    etagsWriter_t& w = *job->writer;
    for (;;) {
        std::shared_ptr<const std::string> text;
        tev::log::Payer payer;
        {
            std::lock_guard<std::mutex> lock(w.m);
            if (!w.pending) {
                w.busy = false;
                w.latest = w.failedText;
                w.idle.notify_all();
                return nullptr;
            }
            text = std::move(w.pending);
            w.pending.reset();
            payer = w.pendingPayer;
        }
        tev::log::ChargeTo charge(payer);
        if (auto probe = gETagsWriteProbe.load()) probe(job->path.c_str());
        const bool ok = writeFileAtomic(job->path, text->data(), text->size()) == 0;
        std::lock_guard<std::mutex> lock(w.m);
        if (!ok) {
            w.failed = true;
            w.failedPayer = payer;
            w.failedText = text;
        } else {
            // Each text holds every change before it: once one lands, an earlier failure is made good.
            w.failed = false;
            w.failedText.reset();
        }
    }
}

bool writerBusy(etagsWriter_t& w) {
    std::lock_guard<std::mutex> lock(w.m);
    return w.busy;
}

// A change to the kept ETags, charged to whoever makes it.
void markChanged(etagsFile_t& f, tev::log::Payer payer) {
    f.dirty = true;
    if (payer.kind == tev::log::Payer::kPool) {
        f.owedByPool = true;
    } else {
        f.owedByOther = payer;
    }
}

// A failed write of the folder's writer is written again, still charged to its causer.
void takeWriterFailure(etagsFile_t& f) {
    std::lock_guard<std::mutex> lock(f.writer->m);
    if (!f.writer->failed) return;
    f.writer->failed = false;
    markChanged(f, f.writer->failedPayer);
}

// Hands the text to the folder's writer, starting it when idle; a text waiting for it is
// replaced (the newer one holds its changes too, and keeps their causer when it was not the
// pool). 0, or -1 when no writer could be started.
int handOver(const std::string& path, etagsWriter_t& w, const std::shared_ptr<etagsWriter_t>& shared,
             std::shared_ptr<const std::string> text, tev::log::Payer payer) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(w.m);
        if (w.pending && payer.kind == tev::log::Payer::kPool) payer = w.pendingPayer;
        w.latest = text;
        w.pending = std::move(text);
        w.pendingPayer = payer;
        if (!w.busy) start = w.busy = true;
    }
    if (!start) return 0;
    auto* job = new etagsWriteJob_t{path, shared};
    if (tevStartDetachedThread(etagsWriterThread, job) == 0) return 0;
    TEV_LOG_ERROR("create ETags writer thread failed, errno %d: %s", errno, strerror(errno));
    delete job;
    std::lock_guard<std::mutex> lock(w.m);
    w.busy = false;
    w.pending.reset();
    w.latest.reset();
    w.idle.notify_all();
    return -1;
}

// Writes the folder's ETags file whole, as the folder's own, atomically and synced: a small
// one here, a large one (or any while the writer still works, so the newest lands last) by the
// folder's writer; the loop never waits for it. A large one waits for a later pass while the
// writer is still at the last one, unless `force`d: a slow disk is not handed a rewrite every
// interval. The lines are charged to whoever caused the changes. 0, or -1 when a write failed.
int writeETags(const std::string& cache, const std::string& folder, etagsFile_t& f, bool force) {
    takeWriterFailure(f);
    if (!f.dirty) return 0;
    const bool small = f.entries.size() <= kETagsWriteThrough;
    if (!small && !force && writerBusy(*f.writer)) return 0;
    const tev::log::Payer payer = f.owedByOther ? *f.owedByOther
                                  : f.owedByPool ? tev::log::poolPayer()
                                                 : tev::log::currentPayer();
    tev::log::ChargeTo charge(payer);
    if (ownFoldersUnder(cache, folder, true) != 0) return -1;
    f.lastWriteMs = tev::clock::monoMillis();
    f.written = true;
    f.dirty = false;
    f.owedByPool = false;
    f.owedByOther.reset();
    const std::string path = folder + "ETags.json";
    int rc = 0;
    if (small && !writerBusy(*f.writer)) {
        const std::string text = etagsText(f);
        rc = writeFileAtomic(path, text.data(), text.size());
        std::lock_guard<std::mutex> lock(f.writer->m);
        if (rc == 0 && !f.writer->busy) {
            // The file now holds every change, a failed text's too.
            f.writer->failedText.reset();
            f.writer->latest.reset();
        }
    } else {
        rc = handOver(path, *f.writer, f.writer, std::make_shared<const std::string>(etagsText(f)), payer);
    }
    if (rc != 0) markChanged(f, payer);
    return rc;
}

// A changed ETags file is written at once while small, else when its interval has passed
// (`force`: now). 0 also when the write waits.
int writeETagsWhenDue(const std::string& cache, const std::string& folder, etagsFile_t& f, bool force) {
    if (!f.dirty) {
        std::lock_guard<std::mutex> lock(f.writer->m);
        if (!f.writer->failed) return 0;
    }
    bool small = f.entries.size() <= kETagsWriteThrough;
    bool due = force || small || !f.written || tev::clock::monoMillis() - f.lastWriteMs >= kETagsWriteIntervalMs;
    return due ? writeETags(cache, folder, f, force) : 0;
}

void flushETags(productFileState_t& s, bool force) {
    for (auto& [folder, f] : s.etags) writeETagsWhenDue(s.cachePath, folder, f, force);
}

// Waits at most `atMost` for the writers of every folder this process wrote to (those of
// folders an earlier settings change left too) to finish.
void waitForETagsWriters(std::chrono::milliseconds atMost) {
    const auto until = std::chrono::steady_clock::now() + atMost;
    for (auto& entry : etagsWriters()) {
        auto& writer = *entry.second;
        std::unique_lock<std::mutex> lock(writer.m);
        writer.idle.wait_until(lock, until, [&writer] { return !writer.busy; });
    }
}

int setETag(const std::string& folder, const char* productKey, const char* eTag) {
    etagsFile_t& f = etagsOf(folder);
    auto at = f.index.find(productKey);
    if (at != f.index.end()) {
        f.entries.erase(at->second);
        f.index.erase(at);
    }
    f.entries.emplace_back(productKey, eTag ? eTag : "");
    f.index.emplace(productKey, std::prev(f.entries.end()));
    markChanged(f, tev::log::currentPayer());
    return writeETagsWhenDue(state().cachePath, folder, f, false);
}

void eraseETag(etagsFile_t& f, const std::string& productKey) {
    auto at = f.index.find(productKey);
    if (at == f.index.end()) return;
    f.entries.erase(at->second);
    f.index.erase(at);
    markChanged(f, tev::log::currentPayer());
}

// The site's answer for a product it does not know, stored as the product's file: it tells
// the codec and request 1017 so while a device uses the key, and nothing after.
bool isErrorDocument(const char* text) {
    return std::strstr(text, "error_code") != nullptr && !TevWifiSDKIsProductJsonDefined(text);
}

// What a productKey no record uses leaves in `folder`: a stored error document is removed with
// its ETag, and so is the ETag of a file that is gone; a real product's file and ETag stay
// for the next time the product is met.
void dropUnusedKey(const std::string& folder, etagsFile_t& f, const std::string& productKey) {
    std::string path = folder + productKey + ".json";
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) eraseETag(f, productKey);
        return;
    }
    char* text = readWholeFile(path, nullptr);
    if (text == nullptr) return;  // not this user's, or unreadable: left as it is
    bool error = isErrorDocument(text);
    std::free(text);
    if (!error) return;
    if (unlink(path.c_str()) != 0) {
        TEV_LOG_ERROR("unlink %s failed, errno %d: %s", path.c_str(), errno, strerror(errno));
        return;
    }
    TEV_LOG_DEBUG("remove product file %s, no device uses productKey %s", path.c_str(), productKey.c_str());
    eraseETag(f, productKey);
}

std::string productPath(const productFileNode_t* node, const char* productKey) {
    return siteFolderOf(node ? node->siteDomain : nullptr) + productKey + ".json";
}

int randomSeconds0to9() {
    static std::minstd_rand gen{std::random_device{}()};
    return static_cast<int>(gen() % 10);
}

void setLastUpdate(productFileState_t& s, productFileNode_t* n, time_t at) {
    s.byUpdate.erase({n->lastUpdateTime, n->seq});
    n->lastUpdateTime = at;
    s.byUpdate.emplace(std::make_pair(at, n->seq), n);
}

void linkRecord(productFileState_t& s, productFileNode_t* n) {
    n->seq = ++s.seq;
    n->prev = nullptr;
    n->next = s.head;
    if (s.head != nullptr) s.head->prev = n;
    s.head = n;
    s.byKey.emplace(n->productKey, n);
    s.byUpdate.emplace(std::make_pair(n->lastUpdateTime, n->seq), n);
}

void endFirstFetch(productFileState_t& s, productFileNode_t* n) {
    if (!n->firstFetchWanted) return;
    n->firstFetchWanted = 0;
    s.firstFetches.erase(n->seq);
}

void unlinkRecord(productFileState_t& s, productFileNode_t* n) {
    if (s.turnAt == n) s.turnAt = n->next;
    if (n->prev != nullptr) {
        n->prev->next = n->next;
    } else {
        s.head = n->next;
    }
    if (n->next != nullptr) n->next->prev = n->prev;
    s.byKey.erase(n->productKey);
    s.byUpdate.erase({n->lastUpdateTime, n->seq});
    endFirstFetch(s, n);
}

bool plainName(const char* s, size_t maxLen, const char* extra) {
    if (s == nullptr || s[0] == '\0' || s[0] == '.') return false;
    size_t n = std::strlen(s);
    if (n > maxLen) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr(extra, c) != nullptr;
        if (!ok) return false;
        if (c == '.' && i + 1 < n && s[i + 1] == '.') return false;
    }
    return true;
}

}  // namespace

bool TevWifiSDKIsPlainProductKey(const char* productKey) { return plainName(productKey, 32, "_-"); }
bool TevWifiSDKIsPlainSiteHost(const char* host) { return plainName(host, 128, ".-_"); }

void TevWifiSDKSetProductFileSettings(const char* fileCachePath, const char* defaultSiteHost, int defaultSitePort) {
    auto& s = state();
    if (fileCachePath == nullptr) {
        flushETags(s, true);
        s.etags.clear();
        s.configured = false;
        s.cachePath.clear();
        return;
    }
    if (defaultSiteHost && defaultSiteHost[0] && !TevWifiSDKIsPlainSiteHost(defaultSiteHost)) {
        TEV_LOG_ERROR("Invalid default site host %s", defaultSiteHost);
        defaultSiteHost = "";
    }
    s.configured = true;
    applySettings(s, fileCachePath, defaultSiteHost, defaultSitePort);
}

void TevWifiSDKSetProductFileHooks(const productFileHooks_t& hooks) { state().hooks = hooks; }

std::uint64_t TevWifiSDKProductFileGeneration(void) { return gGeneration.load(); }

void TevWifiSDKSetETagsWriteProbe(void (*probe)(const char* path)) { gETagsWriteProbe = probe; }

void TevWifiSDKFreeAllProductFileNodes(void) {
    ++gGeneration;
    auto& s = state();
    // The next run reads the files again (a test may have changed them meanwhile). What is
    // handed over gets a moment to land before the process may end (this is the daemon's
    // stop); the loop has nothing left to answer, and the wait stays within its answer time.
    flushETags(s, true);
    waitForETagsWriters(std::chrono::milliseconds(1000));
    s.etags.clear();
    s.refreshingSince = 0;
    s.leftoversSweptAt = 0;
    while (s.head) {
        productFileNode_t* next = s.head->next;
        std::free(s.head);
        s.head = next;
    }
    s.byKey.clear();
    s.byUpdate.clear();
    s.useChanged.clear();
    s.turnAt = nullptr;
    s.firstFetches.clear();
    s.hooks = productFileHooks_t{};
}

void TevWifiSDKDeleteAllProductFiles(void) { TevWifiSDKFreeAllProductFileNodes(); }

int TevWifiSDKCreateProductFileFolder(void) {
    auto& s = state();
    if (s.cachePath.empty()) {
        TEV_LOG_ERROR("Invalid parameter, fileCachePath is empty");
        return -1;
    }
    return ownFolders(s.folder, true);
}

const char* TevWifiSDKGetProductFileFolder(void) { return state().folder.c_str(); }

productFileNode_t* TevWifiSDKGetProductFileList(void) { return state().head; }

productFileNode_t* TevWifiSDKGetProductFileNode(const char* productKey) {
    if (productKey == nullptr) return nullptr;
    auto& index = state().byKey;
    auto it = index.find(productKey);
    return it != index.end() ? it->second : nullptr;
}

void TevWifiSDKProductKeyUseChanged(const char* productKey) {
    productFileNode_t* n = TevWifiSDKGetProductFileNode(productKey);
    if (n == nullptr || n->useQueued) return;
    n->useQueued = 1;
    state().useChanged.emplace_back(n->productKey);
}

std::string TevWifiSDKGetProductFilePath(const char* productKey) {
    if (!TevWifiSDKIsPlainProductKey(productKey) || state().cachePath.empty()) return std::string();
    return productPath(TevWifiSDKGetProductFileNode(productKey), productKey);
}

char* TevWifiSDKGetProductJsonStr(const char* productKey) {
    if (!TevWifiSDKIsPlainProductKey(productKey)) {
        TEV_LOG_ERROR("Invalid parameter, productKey %s", productKey ? productKey : "(null)");
        return nullptr;
    }
    return readWholeFile(TevWifiSDKGetProductFilePath(productKey), nullptr);
}

bool TevWifiSDKIsProductFileExist(const char* productKey) {
    if (!TevWifiSDKIsPlainProductKey(productKey)) return false;
    return access(TevWifiSDKGetProductFilePath(productKey).c_str(), F_OK) == 0;
}

void TevWifiSDKGetProductName(const char* productKey, char* productName) {
    if (productKey == nullptr || productName == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, productKey %s, productName %s", productKey ? productKey : "(null)",
                      productName ? productName : "(null)");
        return;
    }
    if (productFileNode_t* n = TevWifiSDKGetProductFileNode(productKey)) copyText(productName, 128 + 1, n->productName);
}

bool TevWifiSDKDefinedDataPoint(const char* productKey) {
    productFileNode_t* n = TevWifiSDKGetProductFileNode(productKey);
    return n != nullptr && n->definedDataPoint != 0;
}

void TevWifiSDKInsertProductFileNode(const char* productKey) {
    if (productKey == nullptr || productKey[0] == '\0') return;
    if (TevWifiSDKGetProductFileNode(productKey) != nullptr) {
        TevWifiSDKProductKeyUseChanged(productKey);
        return;
    }
    if (!TevWifiSDKIsPlainProductKey(productKey)) {
        TEV_LOG_ERROR("Invalid parameter, productKey %s", productKey);
        return;
    }
    auto* node = static_cast<productFileNode_t*>(std::calloc(1, sizeof(productFileNode_t)));
    if (node == nullptr) {
        TEV_LOG_ERROR("malloc productFileNode_t failed errno %d: %s", errno, strerror(errno));
        return;
    }
    auto& s = state();
    copyText(node->productKey, sizeof(node->productKey), productKey);
    node->lastUpdateTime = tev::clock::nowSeconds();
    int len = 0;
    if (char* text = s.cachePath.empty() ? nullptr : readWholeFile(productPath(nullptr, productKey), &len)) {
        TevWifiSDKGetProductNameFromJson(text, node->productName, sizeof(node->productName));
        node->definedDataPoint = TevWifiSDKIsProductJsonDefined(text) ? 1 : 0;
        if (node->definedDataPoint || TevWifiSDKIsNotSiteError10003(text)) {
            // The stored file lies in the default site's folder: it came from that site, whose
            // port is the default cloud-service setting's, not always 80.
            node->sitePort = static_cast<uint32_t>(s.defaultSitePort);
            copyText(node->siteDomain, sizeof(node->siteDomain), s.defaultSiteHost.c_str());
        }
        node->fileLen = len;
        std::free(text);
    }
    if (!s.cachePath.empty()) {
        const etagsFile_t& etags = etagsOf(siteFolderOf(node->siteDomain));
        auto e = etags.index.find(productKey);
        if (e != etags.index.end()) copyText(node->ETag, sizeof(node->ETag), e->second->second.c_str());
    }
    linkRecord(s, node);
    TevWifiSDKProductKeyUseChanged(node->productKey);
}

cJSON* getJsonETagFromFile(const char* siteDomain) {
    if (state().cachePath.empty()) return cJSON_CreateObject();
    std::string path = siteFolderOf(siteDomain) + "ETags.json";
    // Looked at, not opened: opening a FIFO planted here would block the loop.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return cJSON_CreateObject();
        TEV_LOG_ERROR("fopen errno %d: %s", errno, strerror(errno));
        return nullptr;
    }
    char* text = readWholeFile(path, nullptr);
    if (text == nullptr) return nullptr;
    cJSON* obj = cJSON_Parse(text);
    std::free(text);
    if (!cJSON_IsObject(obj)) {
        TEV_LOG_ERROR("ETags file %s is not a JSON object", path.c_str());
        cJSON_Delete(obj);
        return nullptr;
    }
    return obj;
}

int saveJsonETagToFile(const char* siteDomain, const char* productKey, const char* eTag) {
    if (state().cachePath.empty() || !TevWifiSDKIsPlainProductKey(productKey)) return -1;
    std::string folder = siteFolderOf(siteDomain);
    if (ownFolders(folder, true) != 0) return -1;
    return setETag(folder, productKey, eTag);
}

int TevWifiSDKSaveProductFile(const char* productKey, const char* productFileContent, const char* httpETag,
                              const char* siteDomain, int sitePort) {
    if (productKey == nullptr || productFileContent == nullptr || httpETag == nullptr || siteDomain == nullptr ||
        sitePort < 1) {
        TEV_LOG_ERROR("Invalid parameter, productKey %s, productFileContent %s, httpETag %s, siteDomain %s, sitePort %d",
                      productKey ? productKey : "(null)", productFileContent ? "(given)" : "(null)",
                      httpETag ? httpETag : "(null)", siteDomain ? siteDomain : "(null)", sitePort);
        return -1;
    }
    if (!TevWifiSDKIsPlainProductKey(productKey) || !TevWifiSDKIsPlainSiteHost(siteDomain) ||
        state().cachePath.empty()) {
        TEV_LOG_ERROR("Invalid parameter, productKey %s, siteDomain %s", productKey, siteDomain);
        return -1;
    }
    // One record per key: it takes the text when its site is not known yet or is this one.
    productFileNode_t* node = TevWifiSDKGetProductFileNode(productKey);
    if (node != nullptr && node->siteDomain[0] != '\0' && std::strcmp(node->siteDomain, siteDomain) != 0) {
        node = nullptr;
    }
    if (node == nullptr) {
        TEV_LOG_ERROR("no product file record of productKey %s for site %s, dropped", productKey, siteDomain);
        return -1;
    }
    char newName[128 + 1] = {};
    TevWifiSDKGetProductNameFromJson(productFileContent, newName, sizeof(newName));
    bool defined = TevWifiSDKIsProductJsonDefined(productFileContent);
    bool takeSite = defined || TevWifiSDKIsNotSiteError10003(productFileContent);

    // The file is written before the record changes, so a failed write leaves both as they were.
    const char* folderSite = takeSite ? siteDomain : node->siteDomain;
    std::string folder = siteFolderOf(folderSite);
    std::string path = folder + productKey + ".json";
    size_t len = std::strlen(productFileContent);
    if (ownFolders(folder, true) != 0 || writeFileAtomic(path, productFileContent, len) != 0) return -1;
    ++gGeneration;

    bool nameChanged = std::strcmp(node->productName, newName) != 0;
    copyText(node->productName, sizeof(node->productName), newName);
    node->definedDataPoint = defined ? 1 : 0;
    if (takeSite) {
        copyText(node->siteDomain, sizeof(node->siteDomain), siteDomain);
        node->sitePort = static_cast<uint32_t>(sitePort);
    }
    setLastUpdate(state(), node, tev::clock::nowSeconds() + randomSeconds0to9());
    endFirstFetch(state(), node);
    node->fileLen = static_cast<int>(len);
    copyText(node->ETag, sizeof(node->ETag), httpETag);
    TEV_LOG_DEBUG("Save product file %s success", path.c_str());
    saveJsonETagToFile(folderSite, productKey, node->ETag);

    auto& hooks = state().hooks;
    if (nameChanged && hooks.notifyProductNameChanged) hooks.notifyProductNameChanged(productKey);
    if (hooks.notifyDeviceDatapointChanged) hooks.notifyDeviceDatapointChanged(productKey, path.c_str());
    return 0;
}

namespace {

// Records looked at in their turn each pass, besides those whose key's use changed: a use
// nobody told of is noticed all the same, in a number of passes the table's size decides.
constexpr std::size_t kRecordsInTurnPerPass = 16;
// The first retry of a held product's first fetch; each next one waits twice as long, up to
// the refresh's cadence.
constexpr int kFirstFetchBackoffSeconds = 2;
// More product-file workers than this hold further downloads back.
constexpr int kMaxProductFileWorkers = 5;

bool tooManyWorkers(const productFileHooks_t& hooks) {
    return hooks.productFileWorkerCount && hooks.productFileWorkerCount() > kMaxProductFileWorkers;
}

// Frees a record nothing uses any more, with what it leaves on disk.
void freeRecord(productFileState_t& s, productFileNode_t* n) {
    unlinkRecord(s, n);
    if (!s.cachePath.empty()) {
        std::string folder = siteFolderOf(n->siteDomain);
        dropUnusedKey(folder, etagsOf(folder), n->productKey);
    }
    std::free(n);
}

// Whether the record's key is still in use (else it is freed) and whether it is a held
// product without a file (its first fetch is then wanted). A few lookups, and a look at the
// disk only for a held key.
void lookAt(productFileState_t& s, productFileNode_t* n) {
    const auto& hooks = s.hooks;
    if (hooks.isProductKeyInUse && !hooks.isProductKeyInUse(n->productKey)) {
        freeRecord(s, n);
        return;
    }
    // Strangers' keys are never held, so a host naming made-up products cannot make the
    // daemon fetch on its word alone: they keep the cadence.
    if (n->firstFetchWanted || !hooks.isProductKeyHeld || !hooks.isProductKeyHeld(n->productKey) ||
        TevWifiSDKIsProductFileExist(n->productKey)) {
        return;
    }
    n->firstFetchWanted = 1;
    s.firstFetches.emplace(n->seq, n);
}

void lookAtChangedUses(productFileState_t& s) {
    std::vector<std::string> keys;
    keys.swap(s.useChanged);
    for (const std::string& key : keys) {
        productFileNode_t* n = TevWifiSDKGetProductFileNode(key.c_str());
        if (n == nullptr) continue;
        n->useQueued = 0;
        lookAt(s, n);
    }
}

void lookAtRecordsInTurn(productFileState_t& s) {
    const std::size_t count = std::min(kRecordsInTurnPerPass, s.byKey.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (s.turnAt == nullptr) s.turnAt = s.head;
        productFileNode_t* n = s.turnAt;
        if (n == nullptr) return;
        s.turnAt = n->next;
        lookAt(s, n);
    }
}

// Keys an earlier run left in the kept ETags files, a few each second: those no record uses
// go as the keys of freed records do.
void sweepLeftovers(productFileState_t& s, time_t now) {
    if (s.refreshingSince == 0) s.refreshingSince = now;
    if (difftime(now, s.refreshingSince) < kLeftoverGraceSeconds || now == s.leftoversSweptAt) return;
    s.leftoversSweptAt = now;
    // The default site's folder holds the keys of products whose site is unknown: looked at
    // also when no record of this run has read it.
    if (!s.cachePath.empty()) etagsOf(siteFolderOf(nullptr));
    std::size_t budget = kLeftoversPerSecond;
    const auto until = tev::clock::monoNow() + kLeftoverTimePerSecond;
    for (auto& [folder, f] : s.etags) {
        while (budget > 0 && f.leftoverAt < f.leftovers.size() && tev::clock::monoNow() < until) {
            const std::string& key = f.leftovers[f.leftoverAt++];
            --budget;
            if (TevWifiSDKGetProductFileNode(key.c_str()) == nullptr) {
                dropUnusedKey(folder, f, key);
            }
        }
        if (f.leftoverAt >= f.leftovers.size() && !f.leftovers.empty()) {
            f.leftovers = std::vector<std::string>();
            f.leftoverAt = 0;
        }
    }
}

// Starts the record's downloads: from its site, or from every client's site while it has
// none; the record's last update time becomes now. True when one started.
bool startDownloads(productFileState_t& s, productFileNode_t* n, time_t now) {
    const auto& hooks = s.hooks;
    // The download of a key only strangers' records hold, its worker and its save are the
    // pool's (a worker starts in its starter's scope, and its result is applied in it).
    std::optional<tev::log::ChargeTo> charge;
    if (hooks.isProductKeyOfStrangers && hooks.isProductKeyOfStrangers(n->productKey)) {
        charge.emplace(tev::log::poolPayer());
    }
    if (!TevWifiSDKIsProductFileExist(n->productKey) || !n->definedDataPoint) n->ETag[0] = '\0';
    bool started = false;
    if (n->siteDomain[0] != '\0') {
        TEV_LOG_DEBUG("try to update product file from %s:%d, productKey %s", n->siteDomain,
                      static_cast<int>(n->sitePort), n->productKey);
        if (hooks.startDownload) {
            started = hooks.startDownload(n->siteDomain, static_cast<int>(n->sitePort), n->productKey, n->ETag);
        }
    } else if (hooks.cloudSiteList) {
        for (const auto& site : hooks.cloudSiteList()) {
            TEV_LOG_DEBUG("try to update product file from %s:%d, productKey %s", site.domain.c_str(), site.port,
                          n->productKey);
            if (hooks.startDownload && hooks.startDownload(site.domain.c_str(), site.port, n->productKey, n->ETag)) {
                started = true;
            }
        }
    }
    setLastUpdate(s, n, now);
    if (started) n->downloadStarted = 1;
    return started;
}

// Without its description nothing of a held device decodes: its first fetch does not wait for
// the cadence, and one that failed (or could not start) is tried again after 2 s, 4 s, 8 s...
// up to the cadence, until a file is stored. A try still running is waited for. The back-off
// follows the monotonic clock: a change of the phone's clock neither hurries nor stalls it.
void firstFetchPass(productFileState_t& s, time_t now, int cadence) {
    const auto& hooks = s.hooks;
    const time_t mono = static_cast<time_t>(tev::clock::monoSeconds());
    for (auto it = s.firstFetches.begin(); it != s.firstFetches.end();) {
        productFileNode_t* n = it->second;
        ++it;
        if (n->firstFetchBackoff != 0 && mono < n->firstFetchAt) continue;
        if (!hooks.isProductKeyHeld || !hooks.isProductKeyHeld(n->productKey) ||
            TevWifiSDKIsProductFileExist(n->productKey)) {
            endFirstFetch(s, n);
            continue;
        }
        if (hooks.isDownloadRunning && hooks.isDownloadRunning(n->productKey)) continue;
        if (tooManyWorkers(hooks)) return;
        startDownloads(s, n, now);
        n->firstFetchBackoff =
            n->firstFetchBackoff == 0 ? kFirstFetchBackoffSeconds : std::min(n->firstFetchBackoff * 2, cadence);
        n->firstFetchAt = mono + n->firstFetchBackoff;
    }
}

// The records due at the cadence, the longest waiting first. A started record moves to the
// end, so each pass looks at the due ones and one more. A first fetch keeps its own times.
void cadencePass(productFileState_t& s, time_t now, bool freeWifi) {
    while (!s.byUpdate.empty()) {
        productFileNode_t* n = s.byUpdate.begin()->second;
        const double age = difftime(now, n->lastUpdateTime);
        if (!(freeWifi ? age > 59 : age >= 600)) return;
        if (n->firstFetchWanted) {
            setLastUpdate(s, n, now);
            continue;
        }
        if (tooManyWorkers(s.hooks)) return;
        startDownloads(s, n, now);
    }
}

}  // namespace

void TevWifiSDKAutoUpdateProductFile(void) {
    auto& s = state();
    auto& hooks = s.hooks;
    flushETags(s, false);
    if (!hooks.canRefresh || !hooks.canRefresh()) return;

    {
        // Nobody holds these keys any more: what their removal writes is nobody's.
        tev::log::ChargeTo charge(tev::log::poolPayer());
        lookAtChangedUses(s);
        lookAtRecordsInTurn(s);
        sweepLeftovers(s, tev::clock::nowSeconds());
        flushETags(s, false);
    }
    const bool freeWifi = hooks.isFreeWifi && hooks.isFreeWifi();
    const time_t now = tev::clock::nowSeconds();
    firstFetchPass(s, now, freeWifi ? 59 : 600);
    cadencePass(s, now, freeWifi);
}

bool TevWifiSDKGetProductNameFromJson(const char* jsonStr, char* productName, size_t size) {
    if (productName == nullptr || size == 0) return false;
    productName[0] = '\0';
    cJSON* root = jsonStr ? cJSON_Parse(jsonStr) : nullptr;
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(root, "name");
    bool ok = cJSON_IsString(name) && name->valuestring;
    if (ok) copyText(productName, size, name->valuestring);
    cJSON_Delete(root);
    return ok;
}

bool TevWifiSDKIsProductJsonDefined(const char* jsonStr) {
    cJSON* root = jsonStr ? cJSON_Parse(jsonStr) : nullptr;
    const cJSON* entities = cJSON_GetObjectItemCaseSensitive(root, "entities");
    bool defined = cJSON_IsArray(entities) && cJSON_GetArraySize(entities) > 0;
    cJSON_Delete(root);
    return defined;
}

bool TevWifiSDKIsNotSiteError10003(const char* jsonStr) {
    cJSON* root = jsonStr ? cJSON_Parse(jsonStr) : nullptr;
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "error_code");
    bool is10003 = (cJSON_IsNumber(code) && code->valuedouble == 10003) ||
                   (cJSON_IsString(code) && code->valuestring && std::strcmp(code->valuestring, "10003") == 0);
    cJSON_Delete(root);
    return !is10003;
}

char* TevWifiSDKGetProductUI(const char* jsonStr) {
    cJSON* root = jsonStr ? cJSON_Parse(jsonStr) : nullptr;
    const cJSON* ui = cJSON_GetObjectItemCaseSensitive(root, "ui");
    char* out = nullptr;
    if (ui != nullptr) {
        if (char* text = cJSON_PrintUnformatted(ui)) {
            out = strdup(text);
            cJSON_free(text);
        }
    }
    cJSON_Delete(root);
    return out;
}
