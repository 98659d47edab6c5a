#pragma once
// A folder check racing a link swapped in under it: one thread keeps exchanging a real
// folder and a link to a victim folder at one name while the check runs on that name. A
// check that looks by path and then changes the mode by path now and then changes the
// victim; one that works on a single descriptor never does. The swap cannot be timed, so
// the race runs many rounds; it ends early once the victim has changed.
#include <sys/stat.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace tev::test {

inline unsigned folderMode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// `at` (missing) becomes a folder open to everyone; `victim` (missing) a folder open to
// everyone that `check` must never change. Returns the victim's mode afterwards (0777 when
// no check followed the link); `at` is left a folder or a link, whichever the swap left.
inline unsigned victimModeAfterSwapRace(const std::filesystem::path& at, const std::filesystem::path& victim,
                                        const std::function<void()>& check, int rounds = 20000) {
    namespace fs = std::filesystem;
    const fs::path other = at.string() + ".swap";
    fs::create_directories(at);
    fs::create_directories(victim);
    ::chmod(victim.c_str(), 0777);
    fs::create_directory_symlink(victim, other);
    // The real folder is loosened again before every round, through a descriptor of its own.
    const int real = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            ::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        }
    });
    for (int i = 0; i < rounds && folderMode(victim) == 0777; ++i) {
        ::fchmod(real, 0777);
        check();
    }
    stop = true;
    swapper.join();
    ::close(real);
    return folderMode(victim);
}

}  // namespace tev::test
