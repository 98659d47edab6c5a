#pragma once
// What the benchmarks against the real daemon share: native purifier modules (one thread for
// all of them) and the home they run in (data folder, product file, channel started, the
// purifiers found as online devices).
#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/client/benchDriver.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "interfaces/TevWifiDevice.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevSDKClientLog.h"

namespace tevbench {

using BenchClock = std::chrono::steady_clock;
using TimePoint = BenchClock::time_point;

// Status record of a purifier (13 bytes): switch on, fan speed 2, filter 80 %.
// A Wi-Fi module's TCP send buffer (the system doubles the size asked).
inline constexpr int kModuleSendBuffer = 8 * 1024;

inline const Bytes kPurifierStatus("\x41\x00\x00\x00\x00\x03\x50\x01\x05\x00\x00\x01\x02", 13);

struct PurifierModule {
    std::string ip, mac, did;
};

// A control payload (action 0x01, the u16 attribute flags, then the 7-byte writable area laid
// out as the status record's first 7 bytes) applied as a module does: only the flagged
// attributes change (bits 0-4 single bits and bit 5 the 2-bit wind level of byte 0, then the
// on and off minutes, the sensitivity and the filter life).
inline void applyFlaggedWrite(Bytes& status, const Bytes& p0) {
    if (p0.size() < 10 || p0[0] != 0x01 || status.size() < 7) return;
    const unsigned flags = (static_cast<unsigned char>(p0[1]) << 8) | static_cast<unsigned char>(p0[2]);
    const Bytes area = p0.substr(3, 7);
    static const unsigned char kBits[6] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x60};
    for (int i = 0; i < 6; ++i) {
        if (!(flags & (1u << i))) continue;
        status[0] = static_cast<char>((status[0] & ~kBits[i]) | (area[0] & kBits[i]));
    }
    if (flags & 0x40) status.replace(1, 2, area.substr(1, 2));
    if (flags & 0x80) status.replace(3, 2, area.substr(3, 2));
    if (flags & 0x100) status[5] = area[5];
    if (flags & 0x200) status[6] = area[6];
}

// The CountDown_On_min of a status record: the benchmarks write it to tell their writes apart.
inline int onMinutesOf(const Bytes& status) {
    return (static_cast<unsigned char>(status[1]) << 8) | static_cast<unsigned char>(status[2]);
}

// When a module saw each write and sent its report, by the written CountDown_On_min value.
struct HopTimes {
    std::vector<TimePoint> recv = std::vector<TimePoint>(1441), sent = std::vector<TimePoint>(1441);
};

// Purifier modules in C++: each answers discovery from its own address, takes a session
// with passcode, login and keep-alive, answers the hardware-information question (asked on
// a connection of its own at each login), answers status queries, applies writes and
// answers a write with its answer and the report of the new state in one segment.
class NativePurifiers {
public:
    explicit NativePurifiers(std::vector<PurifierModule> modules, std::string productKey = "pk1",
                             const Bytes& status = kPurifierStatus)
        : modules_(std::move(modules)),
          productKey_(std::move(productKey)),
          status_(modules_.size(), status),
          thread_([this] { run(); }) {}
    ~NativePurifiers() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<long> writes{0};
    // What the modules were asked: logins (0x0008), hardware questions (0x0013), keep-alives.
    std::atomic<long> logins{0}, hardwareQuestions{0}, keepAlives{0};
    std::atomic<long long> cpuNs{0};  // this thread's CPU time so far
    HopTimes hops;
    // While set, every module in session sends status reports on its session as fast as the
    // socket takes them, its answers queued in order among them.
    std::atomic<bool> loud{false};
    std::atomic<std::uint64_t> loudReports{0};
    // Reports a second while loud (0: as fast as the socket takes them).
    std::atomic<double> loudRate{0};
    // The sessions' send buffer (0: the system's, which loopback grows to megabytes). A module
    // holds a few segments: with the system's, a loud module keeps seconds of its own reports
    // queued ahead of whatever it answers or reports next.
    std::atomic<int> sendBuffer{0};
    // While set, the loud reports are transparent data (P0 0x06 with the status bytes).
    std::atomic<bool> transparent{false};

private:
    Bytes loudReport(const Bytes& status) const {
        return packet(0x0091, (transparent.load() ? "\x06" : "\x04") + status);
    }

    struct Session {
        int fd;
        std::size_t module;
        Bytes in;
        Bytes out;  // written as the socket takes it (loud modules only)
    };

    // The fakes' sockets live far above the daemon's, so the daemon's descriptors are what a
    // daemon alone would hold (a full table of sessions and their logins' second connections
    // goes past 1,024 all the same).
    static int aside(int fd) {
        if (fd < 0) return fd;
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 4096);
        if (high < 0) return fd;
        ::close(fd);
        return high;
    }

    void run() {
        int one = 1;
        int disc = aside(::socket(AF_INET, SOCK_DGRAM, 0));
        ::setsockopt(disc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any = addrOf("0.0.0.0", 12414);
        ::bind(disc, reinterpret_cast<sockaddr*>(&any), sizeof any);
        std::vector<int> from, listeners;
        for (const auto& m : modules_) {
            int u = aside(::socket(AF_INET, SOCK_DGRAM, 0));
            sockaddr_in own = addrOf(m.ip.c_str(), 0);
            ::bind(u, reinterpret_cast<sockaddr*>(&own), sizeof own);
            from.push_back(u);
            int l = aside(::socket(AF_INET, SOCK_STREAM, 0));
            ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in tcp = addrOf(m.ip.c_str(), 12416);
            ::bind(l, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
            ::listen(l, 4);
            listeners.push_back(l);
        }
        const std::size_t n = modules_.size();
        std::vector<Session> sessions;
        // Discovery answers still to send: a home's purifiers answer within a moment, not all in
        // the same microsecond (which a receive buffer of a phone's size would not hold).
        std::vector<std::pair<std::size_t, sockaddr_in>> answers;
        std::size_t answered = 0;
        bool wasLoud = false;
        TimePoint pacedFrom;
        std::uint64_t paced = 0;
        while (!stop_) {
            std::vector<pollfd> fds = {{disc, POLLIN, 0}};
            for (int l : listeners) fds.push_back({l, POLLIN, 0});
            const bool loudNow = loud.load();
            const double rate = loudRate.load();
            if (loudNow && !wasLoud) {
                pacedFrom = BenchClock::now();
                paced = 0;
            }
            wasLoud = loudNow;
            // Paced: the reports due by now, added to each session's output.
            if (loudNow && rate > 0) {
                const double due = rate * std::chrono::duration<double>(BenchClock::now() - pacedFrom).count();
                const auto more = static_cast<std::uint64_t>(std::max(0.0, due - static_cast<double>(paced)));
                if (more > 0) {
                    paced += more;
                    for (auto& s : sessions) {
                        const Bytes report = loudReport(status_[s.module]);
                        for (std::uint64_t k = 0; k < more && s.out.size() < (1u << 20); ++k) {
                            s.out += report;
                            ++loudReports;
                        }
                    }
                }
            }
            const bool flat = loudNow && rate <= 0;
            for (auto& s : sessions) {
                fds.push_back({s.fd, static_cast<short>(POLLIN | (flat || !s.out.empty() ? POLLOUT : 0)), 0});
            }
            for (std::size_t sent = 0; answered < answers.size() && sent < 32; ++sent, ++answered) {
                const auto& [k, to] = answers[answered];
                Bytes record = field(modules_[k].did) + field(modules_[k].mac) + field("V2.0") + field(productKey_) +
                               Bytes(7, '\0') + Bytes(1, '\0');
                Bytes p = packet(0x0004, record);
                ::sendto(from[k], p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            if (answered == answers.size()) {
                answers.clear();
                answered = 0;
            }
            int ready = ::poll(fds.data(), fds.size(), answers.empty() && !(loudNow && rate > 0) ? 50 : 1);
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            cpuNs = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char buf[64];
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                ssize_t got = ::recvfrom(disc, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (got == 8 && std::memcmp(buf, "\x00\x00\x00\x03\x03\x00\x00\x03", 8) == 0) {
                    for (std::size_t k = 0; k < n; ++k) answers.emplace_back(k, peer);
                }
            }
            for (std::size_t k = 0; k < n; ++k) {
                if (!(fds[1 + k].revents & POLLIN)) continue;
                int c = aside(::accept(listeners[k], nullptr, nullptr));
                if (c < 0) continue;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (const int b = sendBuffer.load(); b > 0) ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &b, sizeof b);
                sessions.push_back({c, k, {}, {}});
            }
            for (std::size_t i = 1 + n; i < fds.size(); ++i) {
                auto& s = sessions[i - 1 - n];
                if (fds[i].revents & POLLOUT) flush(s, flat);
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
                if (got <= 0) {
                    ::close(s.fd);
                    s.fd = -1;
                    continue;
                }
                s.in.append(buf, static_cast<std::size_t>(got));
                int cmd;
                Bytes payload;
                while (takePacket(s.in, &cmd, &payload)) answer(s, status_[s.module], cmd, payload);
            }
            sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](auto& s) { return s.fd < 0; }),
                           sessions.end());
        }
        for (auto& s : sessions) ::close(s.fd);
        for (int fd : from) ::close(fd);
        for (int fd : listeners) ::close(fd);
        ::close(disc);
    }

    // Applies a control payload; gives the CountDown_On_min it leaves.
    static int applyWrite(Bytes& status, const Bytes& p0) {
        applyFlaggedWrite(status, p0);
        return onMinutesOf(status);
    }
    static void stamp(std::vector<TimePoint>& at, int value) {
        if (value >= 0 && value < static_cast<int>(at.size())) at[static_cast<std::size_t>(value)] = BenchClock::now();
    }

    // What a module sends: at once, or behind what a loud module still has to write.
    void reply(Session& s, const Bytes& bytes) {
        if (s.out.empty() && !loud.load()) return sendAll(s.fd, bytes);
        s.out += bytes;
    }

    // A loud module's reports, a batch at a time, and whatever is queued: without blocking.
    void flush(Session& s, bool loudNow) {
        if (loudNow && s.out.size() < 4096) {
            const Bytes report = loudReport(status_[s.module]);
            for (int k = 0; k < 64; ++k) s.out += report;
            loudReports += 64;
        }
        ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) s.out.erase(0, static_cast<std::size_t>(n));
    }

    void answer(Session& s, Bytes& status, int cmd, const Bytes& p) {
        switch (cmd) {
        case 0x0006: reply(s, packet(0x0007, field("BENCHPASS"))); return;
        case 0x0008:
            ++logins;
            reply(s, packet(0x0009, Bytes(1, '\0')));
            return;
        case 0x0015:
            ++keepAlives;
            reply(s, packet(0x0016, ""));
            return;
        // The hardware information, as the demo's purifier gives it: six 8-byte texts, then
        // the firmware version and the product key the session then uses.
        case 0x0013: {
            ++hardwareQuestions;
            Bytes hw;
            for (const char* t : {"WH1", "WS1", "MH1", "MS1", "BP1", "FID1"}) {
                Bytes text(t);
                hw += text + Bytes(8 - text.size(), '\0');
            }
            reply(s, packet(0x0014, hw + field("V2.0") + field(productKey_)));
            return;
        }
        case 0x0090:
            if (!p.empty() && p[0] == 0x02) {
                reply(s, packet(0x0091, "\x03" + status));
            } else {
                ++writes;
                int v = applyWrite(status, p);
                stamp(hops.recv, v);
                stamp(hops.sent, v);
                reply(s, packet(0x0091, "\x04" + status));
            }
            return;
        case 0x0093: {
            Bytes sn = p.substr(0, 4);
            if (p.size() > 4 && p[4] == 0x02) {
                reply(s, packet(0x0094, sn + "\x03" + status));
            } else {
                ++writes;
                int v = applyWrite(status, p.substr(4));
                stamp(hops.recv, v);
                // The answer to the write and the report of the new state, in one segment.
                Bytes out = packet(0x0094, sn + "\x03" + status) + packet(0x0091, "\x04" + status);
                stamp(hops.sent, v);
                reply(s, out);
            }
            return;
        }
        default: return;
        }
    }

    std::vector<PurifierModule> modules_;
    std::string productKey_;
    std::vector<Bytes> status_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A data folder with the purifiers' product file, the main thread, the channel to the real
// daemon, then the purifiers (they answer only once the channel is up, so the discovery that
// finds them pushes its device list to a client that has completed its handshake).
class BenchHome {
public:
    static constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";

    BenchHome(const char* name, std::vector<PurifierModule> modules, int clientLogLevel) {
        dir = processFolder(name);
        std::filesystem::create_directories(dir);
        ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
        ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        // On the home Wi-Fi, as the tests are: the daemon discovers only on a free Wi-Fi network.
        ::setenv("TEV_WIFI_INFO_FILE", TEV_SOURCE_DIR "/tests/support/wifi-home.json", 1);
        const std::string cache = dir + "/Documents/TevWifiSDK";
        auto site = std::filesystem::path(cache) / "productFile" / "site.tev.test";
        std::filesystem::create_directories(site);
        std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / "pk1.json");
        daemonLog = cache + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
        clientLog = cache + "/TevSDKLog/Client/TevSDKClientLogFile.sys";

        mainLoop = std::make_unique<MainLoop>();
        TevCommonData::sharedInstance()->setAppId(kAppId);
        tevSetDaemonApi(nullptr);
        tevClientLogInit(kAppId, clientLogLevel);
        TevTCP::setDelegate(TevMessageCenter::sharedInstance());
        TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
        for (int i = 0; i < 3000 && !TevTCP::isInited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<PurifierModule> wanted = modules;
        purifiers = std::make_unique<NativePurifiers>(std::move(modules));
        for (int i = 0; i < 3000 && devices.size() < wanted.size(); ++i) {
            devices.clear();
            for (const auto& m : wanted) {
                auto d = TevDeviceCache::getDeviceFromDict({{"mac", m.mac}, {"did", m.did}});
                if (d && d->netStatus() == TevDeviceOnline) devices.push_back(d);
            }
            if (devices.size() < wanted.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~BenchHome() {
        // The device objects live for the process, and a channel's handshake subscribes again
        // what they hold subscribed: left as an application leaves them, the purifiers are
        // online, not controlled already, when the next home of the process looks for them.
        for (const auto& d : devices) d->disconnect();
        TevTCP::willTerminate();
        for (int i = 0; i < 3000 && TevTCP::isDaemonStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        purifiers.reset();
        mainLoop.reset();
        if (std::getenv("TEV_BENCH_KEEP") == nullptr) {
            std::filesystem::remove_all(dir);
        } else {  // its logs, beside the folder the next home starts afresh
            static int kept = 0;
            std::error_code ec;
            std::filesystem::rename(dir, dir + "-" + std::to_string(++kept), ec);
        }
    }

    // The SDK works its cache folder out at its first start in the process: every home of a
    // process is in the folder the first one named.
    static std::string processFolder(const char* name) {
        static const std::string folder = [name] {
            std::string tmpl = std::string("/tmp/tev-bench-") + name + "-XXXXXX";
            return std::string(::mkdtemp(tmpl.data()));
        }();
        return folder;
    }

    std::string dir, daemonLog, clientLog;
    std::unique_ptr<MainLoop> mainLoop;
    std::unique_ptr<NativePurifiers> purifiers;
    std::vector<TevWifiDeviceRef> devices;  // the purifiers as online devices, all found or not
};

}  // namespace tevbench
