// Runs the SDK daemon on its own: every argument goes to mainEntry (e.g. -fileCachePath DIR);
// SIGINT or SIGTERM stops it. The phone facts the SDK client would pass are filled in from
// this machine first, so a later word wins.
//
// The channel key comes from the environment (TEV_CHANNEL_KEY) or from the first line of a
// file (-channelKeyFile PATH), never from the command line, which every local user can read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "entry/mainEntry.h"

namespace {
void onSignal(int) { daemonStop(); }

std::string machineId() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? "linux-host" : id;
}
// The first line of the key file. A file that group or others may read or write is refused:
// its key is no secret (or not ours), and running with it would hand the session to them.
bool readKeyFile(const char* file, std::string* key) {
    // O_NONBLOCK: a FIFO in its place is refused below instead of blocking the start here.
    int fd = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "tev-daemon: cannot open the channel key file %s: %s\n", file, std::strerror(errno));
        return false;
    }
    struct stat sb{};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        std::fprintf(stderr, "tev-daemon: the channel key file %s is not a regular file\n", file);
        close(fd);
        return false;
    }
    if ((sb.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        std::fprintf(stderr,
                     "tev-daemon: the channel key file %s is open to group or others (mode %03o); "
                     "refusing it: make it readable by its owner only (chmod 600)\n",
                     file, static_cast<unsigned>(sb.st_mode & 0777));
        close(fd);
        return false;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) {
        std::fprintf(stderr, "tev-daemon: cannot read a channel key from %s\n", file);
        return false;
    }
    key->assign(buf, static_cast<std::size_t>(n));
    key->erase(std::min(key->find('\n'), key->size()));
    if (key->empty()) {
        std::fprintf(stderr, "tev-daemon: cannot read a channel key from %s\n", file);
        return false;
    }
    return true;
}

// The key from -channelKeyFile or TEV_CHANNEL_KEY; false when the file cannot be used.
bool loadChannelKey(const char* file) {
    std::string key;
    if (file != nullptr) {
        if (!readKeyFile(file, &key)) return false;
    } else if (const char* env = std::getenv("TEV_CHANNEL_KEY"); env != nullptr && env[0] != '\0') {
        key = env;
    }
    // Without either the daemon makes its own, which only an in-process client can read.
    if (!key.empty()) TevWifiSDKSetChannelKey(key);
    return true;
}
}  // namespace

int main(int argc, char* argv[]) {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    struct utsname un{};
    uname(&un);
    std::string release(un.release);
    std::vector<std::string> words = {"-phoneOS", "Linux", "-phoneOSVersion", release.substr(0, release.find('-')),
                                      "-phoneModel", un.machine, "-phoneID", machineId()};
    const char* keyFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-channelKey") == 0) {
            std::fprintf(stderr, "tev-daemon: the channel key is not taken from the command line; "
                                 "use TEV_CHANNEL_KEY or -channelKeyFile PATH\n");
            return 2;
        }
        if (std::strcmp(argv[i], "-channelKeyFile") == 0 && i + 1 < argc) {
            keyFile = argv[++i];
            continue;
        }
        words.emplace_back(argv[i]);
    }
    if (!loadChannelKey(keyFile)) return 2;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    int r = mainEntry(static_cast<int>(args.size()), args.data());
    return r == 0 ? 0 : 1;
}
