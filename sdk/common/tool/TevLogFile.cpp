#include "tool/TevLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tev::log {

FILE* openLogFile(const std::string& path, std::uint64_t* size) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if ((st.st_mode & 0777) != 0600) fchmod(fd, 0600);
        if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    } else if (size != nullptr) {
        *size = 0;
    }
    FILE* f = fdopen(fd, "a+");
    if (f == nullptr) ::close(fd);
    return f;
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool readWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

}  // namespace tev::log
