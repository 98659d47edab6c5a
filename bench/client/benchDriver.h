#pragma once
// What the client benchmarks share: the application's main thread, a counting signal and
// the loopback sockets of the plain round trips they compare against.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/dispatch.h"

namespace tevbench {

namespace td = tev::dispatch;

// The application's main thread: runs main-queue blocks in order.
class MainLoop {
public:
    MainLoop() : thread_([this] { run(); }) { td::setMainExecutor([this](td::Block b) { post(std::move(b)); }); }
    ~MainLoop() {
        td::setMainExecutor(nullptr);
        post({});
        thread_.join();
    }
    void post(td::Block b) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            q_.push_back(std::move(b));
        }
        cv_.notify_one();
    }

private:
    void run() {
        td::setMainThread();
        for (;;) {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return !q_.empty(); });
            td::Block b = std::move(q_.front());
            q_.pop_front();
            lk.unlock();
            if (!b) return;
            b();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<td::Block> q_;
    std::thread thread_;
};

class Signal {
public:
    void notify() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++count_;
        }
        cv_.notify_one();
    }
    bool wait(int ms = 5000) {
        std::unique_lock<std::mutex> lk(mu_);
        bool ok = cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return count_ > 0; });
        if (ok) --count_;
        return ok;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

inline sockaddr_in addrOf(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A listener on 127.0.0.1 at a port the kernel picks (stored in *port).
inline int listenLoopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = addrOf("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Connected to 127.0.0.1:port without Nagle's delay.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = addrOf("127.0.0.1", port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The purifier's LAN packets, written here by hand (never with the product's encoder).
using Bytes = std::string;

inline Bytes u16(std::size_t n) { return Bytes{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }
inline Bytes field(const std::string& s) { return u16(s.size()) + s; }

// u32 version 3 | varint length | flag 0 | u16 command | payload
inline Bytes packet(int cmd, const Bytes& payload) {
    Bytes out("\x00\x00\x00\x03", 4);
    std::size_t n = payload.size() + 3;
    do {
        unsigned char b = n & 0x7F;
        n >>= 7;
        out += static_cast<char>(n ? (b | 0x80) : b);
    } while (n);
    out += '\0';
    out += u16(static_cast<std::size_t>(cmd));
    return out + payload;
}

// One complete packet from the front of buf: command and payload; false when more is needed.
inline bool takePacket(Bytes& buf, int* cmd, Bytes* payload) {
    if (buf.size() < 5) return false;
    std::size_t i = 4, len = 0;
    int shift = 0;
    for (;;) {
        if (i >= buf.size()) return false;
        unsigned char b = static_cast<unsigned char>(buf[i++]);
        len |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
        shift += 7;
    }
    if (buf.size() < i + len || len < 3) return false;
    *cmd = (static_cast<unsigned char>(buf[i + 1]) << 8) | static_cast<unsigned char>(buf[i + 2]);
    *payload = buf.substr(i + 3, len - 3);
    buf.erase(0, i + len);
    return true;
}

inline void sendAll(int fd, const Bytes& b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

inline bool readFull(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace tevbench
