#include "store/NSUserDefaults.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <set>
#include <vector>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tev::store {

namespace fs = std::filesystem;

namespace {

// Far above any real settings file; a larger one is not read into memory.
constexpr std::size_t kMaxDefaultsBytes = 16 * 1024 * 1024;

std::mutex g_dirMu;
// The --data-dir setting, empty when not given; never destroyed (read by SDK threads).
fs::path& g_dataDir = *new fs::path;

}  // namespace

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

fs::path defaultDataDirectory() {
    if (const char* d = std::getenv("TEV_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "tev-purifier";
    fs::path home = homeDirectory();
    if (home.empty()) return {};
    return home / ".local" / "share" / "tev-purifier";
}

namespace {

fs::path configuredDataDirectory() {
    fs::path dir;
    {
        std::lock_guard<std::mutex> lk(g_dirMu);
        dir = g_dataDir.empty() ? defaultDataDirectory() : g_dataDir;
    }
    std::error_code ec;
    if (!dir.empty() && dir.is_relative()) dir = fs::absolute(dir, ec);
    return dir;
}

// One level of a folder the program writes in: a real folder (not a link) of this user.
// Judged and changed through one descriptor opened without following a link, so a link
// swapped in after the check is never what gets changed. `mode` given: the folder gets
// exactly these bits; else only the write bits of group and others are taken away. Wider
// bits are no reason to refuse the level, but bits that could not be narrowed are: a secret
// must not go into a folder others may still read, nor a file into one they may write.
bool checkOwnFolder(const fs::path& dir, std::string* why, unsigned mode = 0) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // A link or a file fails alike (ENOTDIR); looking again only words the reason.
        struct stat ls;
        const bool there = ::lstat(dir.c_str(), &ls) == 0;
        if (why) {
            if (there && S_ISLNK(ls.st_mode)) {
                *why = "folder " + dir.string() + " is a symbolic link";
            } else if (there && !S_ISDIR(ls.st_mode)) {
                *why = "folder " + dir.string() + " is not a folder";
            } else {
                *why = "folder " + dir.string() + " is not usable: " + std::strerror(e);
            }
        }
        errno = e;
        return false;
    }
    struct stat st;
    std::string refused;
    if (::fstat(fd, &st) != 0) {
        refused = "folder " + dir.string() + " is not usable: " + std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        refused = "folder " + dir.string() + " belongs to uid " + std::to_string(st.st_uid) +
                  ", not to this user (uid " + std::to_string(::geteuid()) + ")";
    } else {
        const mode_t want = mode != 0 ? static_cast<mode_t>(mode) : (st.st_mode & 07755);
        if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0) {
            char bits[8];
            std::snprintf(bits, sizeof(bits), "%04o", static_cast<unsigned>(want));
            refused = "folder " + dir.string() + " could not be narrowed to mode " + bits + ": " + std::strerror(errno);
        }
    }
    ::close(fd);
    if (!refused.empty()) {
        if (why) *why = refused;
        return false;
    }
    return true;
}

// A level that is not there: no error where nothing is made (nothing lies below it to
// read), so the reason stays empty.
bool absentLevel(const fs::path& dir, std::string* why) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) return false;
    if (why) why->clear();
    return true;
}

// Creates the folder's missing levels (0700, unless `make` is false) and checks the levels
// from the data folder down to it (or the folder alone when it lies outside the data folder).
bool makeOwnFolders(const fs::path& dir, std::string* why, bool make = true) {
    if (dir.is_relative()) {
        if (why) *why = "folder " + dir.string() + " is not an absolute path";
        return false;
    }
    const fs::path target = dir.lexically_normal();
    const fs::path root = configuredDataDirectory().lexically_normal();
    bool inside = false;
    if (!root.empty()) {
        const fs::path rel = target.lexically_relative(root);
        inside = !rel.empty() && *rel.begin() != "..";
    }
    const fs::path start = inside ? root : target;
    // The levels above the start (home, /) are not ours to judge; they are only made.
    if (make && ::mkdir(start.c_str(), 0700) != 0 && errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(start.parent_path(), ec);
        ::mkdir(start.c_str(), 0700);
    }
    if ((!make && absentLevel(start, why)) || !checkOwnFolder(start, why)) return false;
    if (!inside) return true;
    fs::path walk = start;
    for (const auto& part : target.lexically_relative(root)) {
        if (part == ".") continue;
        walk /= part;
        if (make) ::mkdir(walk.c_str(), 0700);
        if ((!make && absentLevel(walk, why)) || !checkOwnFolder(walk, why)) return false;
    }
    return true;
}

void reportOnce(const std::string& why) {
    static std::mutex mu;
    static auto* told = new std::set<std::string>;
    std::lock_guard<std::mutex> lk(mu);
    if (!told->insert(why).second) return;
    std::fprintf(stderr, "data folder refused: %s\n", why.c_str());
}

}  // namespace

bool checkDataDirectory(std::string* why) {
    const fs::path dir = configuredDataDirectory();
    if (dir.empty()) {
        if (why) {
            *why = "no home folder: HOME is not set and the password database has no entry for uid " +
                   std::to_string(::geteuid());
        }
        return false;
    }
    return makeOwnFolders(dir, why);
}

fs::path dataDirectory() {
    const fs::path dir = configuredDataDirectory();
    std::string why;
    if (!checkDataDirectory(&why)) reportOnce(why);
    return dir;
}

void setDataDirectory(const fs::path& dir) {
    std::lock_guard<std::mutex> lk(g_dirMu);
    g_dataDir = dir;
}

bool makeOwnDirectories(const fs::path& dir, std::string* why) { return makeOwnFolders(dir, why); }

bool checkOwnDirectories(const fs::path& dir, std::string* why) { return makeOwnFolders(dir, why, false); }

bool checkOwnDirectory(const fs::path& dir, std::string* why, unsigned mode) { return checkOwnFolder(dir, why, mode); }

fs::path documentsDirectory() {
    fs::path dir = dataDirectory() / "Documents";
    std::string why;
    if (!makeOwnFolders(dir, &why)) reportOnce(why);
    return dir;
}

bool writeFileAtomically(const fs::path& path, const std::string& bytes, unsigned mode) {
    // The folder must be this user's: in another user's folder the file could be replaced
    // or read, and a link planted at the temporary name would be followed.
    std::string why;
    if (!makeOwnFolders(path.parent_path().empty() ? fs::path(".") : path.parent_path(), &why)) {
        reportOnce(why);
        errno = EACCES;
        return false;
    }
    std::string tmp = path.string() + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());  // a leftover (or a planted link) goes; O_EXCL below then makes a fresh file
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);  // umask may have narrowed or the file existed with other bits
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    // The rename itself must reach the disk too.
    int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

int openOwnFile(const fs::path& path, std::string* why) {
    if (why) why->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (why && errno == ELOOP) *why = path.string() + " is a symbolic link";
        return -1;
    }
    struct stat st;
    std::string refused;
    if (::fstat(fd, &st) != 0) {
        refused = path.string() + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = path.string() + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        // Another user may have planted it while a folder was open to them.
        refused = path.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                  std::to_string(::geteuid()) + ")";
    }
    if (!refused.empty()) {
        ::close(fd);
        if (why) *why = refused;
        errno = EACCES;
        return -1;
    }
    // Open to writers in group or others, the file could be rewritten in place under us: it
    // is narrowed like its folder, on this descriptor, before anything is read, and refused
    // when it cannot be.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, st.st_mode & 07755) != 0) {
        const int e = errno;
        ::close(fd);
        if (why) *why = path.string() + " is writable by group or others and could not be narrowed: " + std::strerror(e);
        errno = EACCES;
        return -1;
    }
    // O_NONBLOCK only kept a planted FIFO from blocking the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool readOwnFile(const fs::path& path, std::size_t maxBytes, std::string* out, std::string* why) {
    int fd = openOwnFile(path, why);
    if (fd < 0) {
        if (why && why->empty() && errno != ENOENT) *why = path.string() + ": " + std::strerror(errno);
        return false;
    }
    out->clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0 || out->size() + static_cast<std::size_t>(n) > maxBytes) {
            int e = n < 0 ? errno : EFBIG;
            ::close(fd);
            if (why) *why = path.string() + (n < 0 ? ": " + std::string(std::strerror(e)) : " is too large");
            errno = e;
            return false;
        }
        out->append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

NSUserDefaults& NSUserDefaults::standardUserDefaults() {
    // One object per data folder, so a test (or --data-dir) that moves the folder gets fresh defaults.
    // Never destroyed: SDK threads may read a setting while the process exits.
    static std::mutex mu;
    static auto* byFile = new std::map<fs::path, std::unique_ptr<NSUserDefaults>>;
    fs::path file = dataDirectory() / "Preferences" / "defaults.json";
    std::lock_guard<std::mutex> lk(mu);
    auto& slot = (*byFile)[file];
    if (!slot) slot = std::make_unique<NSUserDefaults>(file);
    return *slot;
}

NSUserDefaults::NSUserDefaults(fs::path file) : file_(std::move(file)) { load(); }

void NSUserDefaults::load() {
    values_ = nlohmann::json::object();
    // A link, a FIFO or another user's file at the file's place is not read.
    std::string text, why;
    if (!readOwnFile(file_, kMaxDefaultsBytes, &text, &why)) {
        if (!why.empty()) std::fprintf(stderr, "defaults not read: %s\n", why.c_str());
        return;
    }
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Keep the unreadable file aside rather than overwrite it with the next change.
    std::error_code ec;
    fs::rename(file_, file_.string() + ".corrupt", ec);
}

void NSUserDefaults::reload() {
    std::lock_guard<std::mutex> lk(mu_);
    load();
}

bool NSUserDefaults::save() {
    return writeFileAtomically(file_, values_.dump(2) + "\n");
}

std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_number()) {
        std::ostringstream os;
        os << it->get<double>();
        return os.str();
    }
    if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
    return std::nullopt;
}

bool NSUserDefaults::boolForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) {
        const std::string s = it->get<std::string>();
        if (s.empty()) return false;
        char c = s[0];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

long long NSUserDefaults::integerForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
    return 0;
}

double NSUserDefaults::doubleForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_string()) return std::strtod(it->get<std::string>().c_str(), nullptr);
    return 0;
}

nlohmann::json NSUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? nlohmann::json() : *it;
}

void NSUserDefaults::setObject(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (value.is_null())
        values_.erase(key);
    else
        values_[key] = value;
    save();
}

void NSUserDefaults::setString(const std::string& key, const std::string& value) { setObject(key, value); }
void NSUserDefaults::setBool(const std::string& key, bool value) { setObject(key, value); }
void NSUserDefaults::setInteger(const std::string& key, long long value) { setObject(key, value); }
void NSUserDefaults::setDouble(const std::string& key, double value) { setObject(key, value); }
void NSUserDefaults::removeObjectForKey(const std::string& key) { setObject(key, nullptr); }

bool NSUserDefaults::synchronize() {
    std::lock_guard<std::mutex> lk(mu_);
    return save();
}

}  // namespace tev::store
