#pragma once
// Follows a log file across its rotations (renamed to ".old", a new file opened at its path):
// a thread reads every byte appended, from a descriptor that stays on the renamed file until
// it has been read to its end, so no record is missed however often the file rotates.
// Records are counted by their "[SYS]" or "[Nuvant]" heads; summaries by their count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevbench {

class LogFollower {
public:
    struct Counts {
        std::uint64_t bytes = 0, records = 0, summaries = 0, suppressed = 0;
        std::map<std::string, std::uint64_t> watched;       // records holding each watched text
        std::map<std::string, std::uint64_t> suppressedBy;  // by whose lines they were
    };

    // From the file's current end (fromStart: from its beginning).
    LogFollower(std::string path, std::vector<std::string> watch, bool fromStart = false)
        : path_(std::move(path)), watch_(std::move(watch)) {
        open(fromStart);
        thread_ = std::thread([this] {
            while (!stop_) {
                pass();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pass();
        });
    }
    ~LogFollower() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // What was counted since the last take (or the start).
    Counts take() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last appends
        std::lock_guard<std::mutex> lk(mu_);
        Counts out = counts_;
        counts_ = Counts{};
        for (const auto& w : watch_) counts_.watched[w] = 0;
        return out;
    }
    std::uint64_t rotations() const { return rotations_.load(); }

private:
    void open(bool fromStart) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0 && !fromStart) ::lseek(fd_, 0, SEEK_END);
    }
    void pass() {
        if (fd_ < 0) {
            open(true);
            if (fd_ < 0) return;
        }
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                feed(buf, static_cast<std::size_t>(n));
                continue;
            }
            // At the end: a file renamed away is done once read to here.
            struct stat now {}, mine {};
            if (::stat(path_.c_str(), &now) != 0 || ::fstat(fd_, &mine) != 0) return;
            if (now.st_ino == mine.st_ino) return;
            ::close(fd_);
            open(true);
            ++rotations_;
            if (fd_ < 0) return;
        }
    }
    void feed(const char* p, std::size_t n) {
        std::lock_guard<std::mutex> lk(mu_);
        counts_.bytes += n;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] != '\n') {
                if (line_.size() < 256) line_ += p[i];
                continue;
            }
            endLine();
        }
    }
    void endLine() {
        const bool head = line_.rfind("[SYS][", 0) == 0 || line_.rfind("[Nuvant]", 0) == 0;
        if (head) {
            ++counts_.records;
            const std::size_t at = line_.find("][suppressed ");
            if (at != std::string::npos) {
                ++counts_.summaries;
                const std::uint64_t n = std::strtoull(line_.c_str() + at + 13, nullptr, 10);
                counts_.suppressed += n;
                const std::size_t of = line_.find(" line(s) of ", at), within = line_.find(" within ", at);
                if (of != std::string::npos && within != std::string::npos && within > of) {
                    counts_.suppressedBy[line_.substr(of + 12, within - of - 12)] += n;
                }
            }
            for (const auto& w : watch_) {
                if (line_.find(w) != std::string::npos) ++counts_.watched[w];
            }
        }
        line_.clear();
    }

    std::string path_;
    std::vector<std::string> watch_;
    int fd_ = -1;
    std::mutex mu_;
    Counts counts_;
    std::string line_;
    std::atomic<std::uint64_t> rotations_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tevbench
