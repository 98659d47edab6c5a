#include "store/NSUserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tev::store {

namespace fs = std::filesystem;

namespace {

std::mutex g_dirMu;
// The --data-dir setting, empty when not given; never destroyed (read by SDK threads).
fs::path& g_dataDir = *new fs::path;

fs::path defaultDataDirectory() {
    if (const char* d = std::getenv("TEV_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "tev-purifier";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "tev-purifier";
}

void makeDirs(const fs::path& dir, fs::perms perms) {
    std::error_code ec;
    if (fs::create_directories(dir, ec)) fs::permissions(dir, perms, ec);
}

}  // namespace

fs::path dataDirectory() {
    fs::path dir;
    {
        std::lock_guard<std::mutex> lk(g_dirMu);
        dir = g_dataDir.empty() ? defaultDataDirectory() : g_dataDir;
    }
    makeDirs(dir, fs::perms::owner_all);
    return dir;
}

void setDataDirectory(const fs::path& dir) {
    std::lock_guard<std::mutex> lk(g_dirMu);
    g_dataDir = dir;
}

fs::path documentsDirectory() {
    fs::path dir = dataDirectory() / "Documents";
    makeDirs(dir, fs::perms::owner_all);
    return dir;
}

bool writeFileAtomically(const fs::path& path, const std::string& bytes, unsigned mode) {
    std::string tmp = path.string() + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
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
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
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
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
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
