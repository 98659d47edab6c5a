#pragma once
// Sets a sysctl of the test's own network namespace while it lives (netns-run gives every test
// entry one of its own, so nothing outside the test sees the change).
#include <fstream>
#include <string>

namespace tevtest {

class NamespaceSysctl {
public:
    NamespaceSysctl(const std::string& path, const std::string& value) : path_(path) {
        std::ifstream in(path);
        std::getline(in, old_);
        std::ofstream(path) << value;
    }
    ~NamespaceSysctl() {
        if (!old_.empty()) std::ofstream(path_) << old_;
    }
    NamespaceSysctl(const NamespaceSysctl&) = delete;
    NamespaceSysctl& operator=(const NamespaceSysctl&) = delete;

private:
    std::string path_, old_;
};

// Socket buffers of a phone's size, so the daemon's own output queue is what a client that
// reads slowly fills (loopback buffers would otherwise take megabytes).
struct PhoneSizedSocketBuffers {
    NamespaceSysctl rmem{"/proc/sys/net/ipv4/tcp_rmem", "4096 65536 262144"};
    NamespaceSysctl wmem{"/proc/sys/net/ipv4/tcp_wmem", "4096 65536 262144"};
};

}  // namespace tevtest
