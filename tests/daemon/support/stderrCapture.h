/*
 * Points fd 2 at a file for the object's lifetime, so output through stdio and direct writes both
 * land there. size() and text() read that file by path, and still work after an early restore(),
 * until the destructor removes it.
 */
#pragma once
// Reads the bytes written to fd 2 while it lives: the in-process daemon's console.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tevtest {

class StderrCapture {
public:
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        // Text buffered before the capture goes to the old stderr, not into the file.
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        restore();
        std::remove(path_.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        // Makes the destructor's call do nothing after an early restore().
        saved_ = -1;
    }
    std::uintmax_t size() const {
        std::error_code ec;
        auto n = std::filesystem::file_size(path_, ec);
        return ec ? 0 : n;
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace tevtest
