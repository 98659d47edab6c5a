#pragma once
// Bare readers beside the daemon, for its intake rate: what a reader that does nothing with
// the data takes of the same flood in the same run, on the same cores.
//  - BareSubscriber: an MQTT client of the same broker subscribed to the loud purifier's topic,
//    reading as a plain client does (what the socket has, packets cut from the buffer).
//  - BareDrain: a loud module of its own on a loopback session (the module's send buffer, the
//    same reports), read with the daemon's own read pattern: one readiness wait, then per frame
//    a peek for the version field, the 8 head bytes, the rest; a batch of frames per readiness.
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bench/client/benchPurifiers.h"

namespace tevbench {

inline long long threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class BareSubscriber {
public:
    BareSubscriber(int port, const std::string& topic) : thread_([this, port, topic] { run(port, topic); }) {}
    ~BareSubscriber() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<std::uint64_t> publishes{0};
    std::atomic<bool> subscribed{false};
    std::atomic<long long> cpuNs{0};  // the reader's CPU time so far

private:
    static Bytes mqtt(unsigned char first, const Bytes& body) {
        Bytes len;
        std::size_t n = body.size();
        do {
            unsigned char b = n & 0x7F;
            n >>= 7;
            len += static_cast<char>(n ? (b | 0x80) : b);
        } while (n);
        return Bytes(1, static_cast<char>(first)) + len + body;
    }

    void run(int port, const std::string& topic) {
        int fd = -1;
        while (!stop_ && fd < 0) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = addrOf("127.0.0.1", port);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (fd < 0) return;
        sendAll(fd, mqtt(0x10, field("MQTT") + "\x04\x02" + Bytes(2, '\0') + field("bench-bare-subscriber")) +
                        mqtt(0x82, Bytes("\x00\x01", 2) + field(topic) + Bytes(1, '\0')));
        std::string buf;
        std::size_t at = 0;
        char chunk[65536];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0) break;
            if (got < 0) continue;
            buf.append(chunk, static_cast<std::size_t>(got));
            cpuNs = threadCpuNs();
            for (;;) {
                if (buf.size() - at < 2) break;
                std::size_t len = 0, i = at + 1;
                int shift = 0;
                bool whole = false;
                while (i < buf.size() && i < at + 5) {
                    const auto b = static_cast<unsigned char>(buf[i++]);
                    len |= static_cast<std::size_t>(b & 0x7F) << shift;
                    shift += 7;
                    if (!(b & 0x80)) {
                        whole = true;
                        break;
                    }
                }
                if (!whole || buf.size() < i + len) break;
                const auto type = static_cast<unsigned char>(buf[at]) & 0xF0;
                if (type == 0x30) ++publishes;
                if (type == 0x90) subscribed = true;
                at = i + len;
            }
            if (at > 0) {
                buf.erase(0, at);
                at = 0;
            }
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class BareDrain {
public:
    // `report`: the module's loud frame (a whole local-network packet).
    explicit BareDrain(Bytes report) : report_(std::move(report)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addrOf("127.0.0.1", 0);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { write(); });
    }
    ~BareDrain() {
        stop_ = true;
        writer_.join();
        reader_.join();
        ::close(listen_);
    }
    std::atomic<bool> loud{false};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<long long> cpuNs{0};  // the reader's CPU time so far

private:
    // The module: reports as fast as its socket takes them, 64 at a time, as NativePurifiers.
    void write() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kModuleSendBuffer, sizeof kModuleSendBuffer);
        sockaddr_in a = addrOf("127.0.0.1", port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Bytes out;
        while (!stop_) {
            const bool loudNow = loud.load();
            if (loudNow && out.size() < 4096) {
                for (int k = 0; k < 64; ++k) out += report_;
            }
            pollfd p{fd, static_cast<short>(out.empty() ? 0 : POLLOUT), 0};
            ::poll(&p, 1, loudNow ? 1 : 20);
            if (!(p.revents & POLLOUT)) continue;
            ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) out.erase(0, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    // The daemon's pattern (its session reader and the loop's batch of frames a readiness).
    void read() {
        pollfd lp{listen_, POLLIN, 0};
        while (!stop_ && ::poll(&lp, 1, 50) <= 0) {
        }
        if (stop_) return;
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        unsigned char buf[4096 + 8];
        unsigned char peek[4096 + 8];
        while (!stop_) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv{0, 20000};
            if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            for (int k = 0; k < 64; ++k) {
                // The version field is looked for before each frame.
                if (::recv(fd, peek, 4096, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
                ssize_t n = ::recv(fd, buf, 8, MSG_DONTWAIT);
                if (n < 8) break;
                std::size_t len = 0, i = 4;
                int shift = 0;
                while (i < 8) {
                    const unsigned char b = buf[i++];
                    len |= static_cast<std::size_t>(b & 0x7F) << shift;
                    shift += 7;
                    if (!(b & 0x80)) break;
                }
                const std::size_t total = i + len;
                std::size_t have = 8;
                bool whole = true;
                while (have < total && total <= sizeof buf) {
                    ssize_t m = ::recv(fd, buf + have, total - have, MSG_DONTWAIT);
                    if (m <= 0) {
                        pollfd p{fd, POLLIN, 0};
                        ::poll(&p, 1, 5);
                        if (stop_) {
                            whole = false;
                            break;
                        }
                        continue;
                    }
                    have += static_cast<std::size_t>(m);
                }
                if (whole) ++frames;
            }
            cpuNs = threadCpuNs();
        }
        ::close(fd);
    }

    Bytes report_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_, writer_;
};

}  // namespace tevbench
