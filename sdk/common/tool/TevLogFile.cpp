#include "tool/TevLogFile.h"

#include "store/NSUserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tev::log {

namespace {

std::string uidText(uid_t uid) { return std::to_string(static_cast<unsigned long>(uid)); }

// Whether an opened file may be used: a regular file of this user.
bool ownedFile(const struct stat& st, const std::string& path, std::string* why) {
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = path + " is not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        if (why) *why = path + " belongs to uid " + uidText(st.st_uid) + ", not to this user (uid " + uidText(geteuid()) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool makeLogFolder(const std::string& cacheFolder, const std::string& subFolder, std::string* folder,
                   std::string* why) {
    std::string f = cacheFolder;
    if (f.empty()) return false;
    if (f.back() != '/') f += '/';
    const std::size_t ownFrom = f.size();
    f += subFolder;
    if (!f.empty() && f.back() != '/') f += '/';
    for (std::size_t pos = 1; pos <= f.size(); ++pos) {
        if (pos != f.size() && f[pos] != '/') continue;
        const std::string level = f.substr(0, pos);
        if (pos < ownFrom - 1) {
            mkdir(level.c_str(), 0775);  // above the cache folder: made, not judged
            continue;
        }
        if (pos == ownFrom - 1) {
            // Shared with the SDK's other files: tightened like the data folders above it.
            mkdir(level.c_str(), 0775);
            if (!tev::store::checkOwnDirectory(level, why)) return false;
            continue;
        }
        mkdir(level.c_str(), 0700);
        if (!tev::store::checkOwnDirectory(level, why, 0700)) return false;
    }
    *folder = f;
    return true;
}

FILE* openLogFile(const std::string& path, std::uint64_t* size, std::string* why) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (why) *why = errno == ELOOP ? path + " is a symbolic link" : std::string();
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !ownedFile(st, path, why)) {
        ::close(fd);
        return nullptr;
    }
    // O_NONBLOCK only kept a planted FIFO from blocking the open.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((st.st_mode & 0777) != 0600) fchmod(fd, 0600);
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    FILE* f = fdopen(fd, "a+");
    if (f == nullptr) ::close(fd);
    return f;
}

long fileSize(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool readWholeFile(const std::string& path, std::string* out) {
    // Log files are bounded by their rotation, not here.
    return tev::store::readOwnFile(path, SIZE_MAX, out, nullptr);
}

}  // namespace tev::log
