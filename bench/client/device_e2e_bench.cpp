// The local main road end to end: TevWifiDevice::write through the real channel and the real
// daemon to a native fake purifier on 127.0.0.2, and back as the purifier's report to the
// device delegate. p50 and p99 over 1000 writes; in the same run the p50 of a plain loopback
// TCP round trip through the same number of hops (client → daemon → purifier and back, each
// hop a socket and a thread). Run it under tests/support/netns-run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/client/benchDriver.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"

namespace td = tev::dispatch;
using Clock = std::chrono::steady_clock;
using Bytes = std::string;

namespace {

using namespace tevbench;

constexpr int kWrites = 1000;
constexpr const char* kIp = "127.0.0.2";
constexpr const char* kMac = "ACCF23B00001";
constexpr const char* kPasscode = "BENCHPASS";
// Status record of the purifier (13 bytes): switch on, fan speed 2, filter 80 %.
const Bytes kStatus("\x41\x00\x00\x00\x00\x03\x50\x01\x05\x00\x00\x01\x02", 13);

Bytes u16(std::size_t n) { return Bytes{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }
Bytes field(const std::string& s) { return u16(s.size()) + s; }

// u32 version 3 | varint length | flag 0 | u16 command | payload
Bytes packet(int cmd, const Bytes& payload) {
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
bool takePacket(Bytes& buf, int* cmd, Bytes* payload) {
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

void sendAll(int fd, const Bytes& b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

// A purifier module in C++: answers discovery, logs in, keeps alive, takes writes and reports.
class NativePurifier {
public:
    NativePurifier() : thread_([this] { run(); }) {}
    ~NativePurifier() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<long> writes{0};

private:
    void run() {
        int one = 1;
        int disc = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::setsockopt(disc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any = addrOf("0.0.0.0", 12414);
        ::bind(disc, reinterpret_cast<sockaddr*>(&any), sizeof any);
        int from = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own = addrOf(kIp, 0);
        ::bind(from, reinterpret_cast<sockaddr*>(&own), sizeof own);
        int lst = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in tcp = addrOf(kIp, 12416);
        ::bind(lst, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
        ::listen(lst, 4);
        std::vector<std::pair<int, Bytes>> sessions;
        const Bytes record = field("benchDid") + field(kMac) + field("V2.0") + field("pk1") + Bytes(7, '\0') + Bytes(1, '\0');
        while (!stop_) {
            std::vector<pollfd> fds = {{disc, POLLIN, 0}, {lst, POLLIN, 0}};
            for (auto& s : sessions) fds.push_back({s.first, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char buf[64];
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                ssize_t n = ::recvfrom(disc, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n == 8 && std::memcmp(buf, "\x00\x00\x00\x03\x03\x00\x00\x03", 8) == 0) {
                    Bytes p = packet(0x0004, record);
                    ::sendto(from, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
                }
            }
            if (fds[1].revents & POLLIN) {
                int c = ::accept(lst, nullptr, nullptr);
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                sessions.push_back({c, {}});
            }
            for (std::size_t k = 2; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
                auto& s = sessions[k - 2];
                char buf[4096];
                ssize_t n = ::recv(s.first, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(s.first);
                    s.first = -1;
                    continue;
                }
                s.second.append(buf, static_cast<std::size_t>(n));
                int cmd;
                Bytes payload;
                while (takePacket(s.second, &cmd, &payload)) answer(s.first, cmd, payload);
            }
            sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](auto& s) { return s.first < 0; }),
                           sessions.end());
        }
        for (auto& s : sessions) ::close(s.first);
        ::close(disc);
        ::close(from);
        ::close(lst);
    }

    void answer(int fd, int cmd, const Bytes& p) {
        switch (cmd) {
        case 0x0006: sendAll(fd, packet(0x0007, field(kPasscode))); return;
        case 0x0008: sendAll(fd, packet(0x0009, Bytes(1, '\0'))); return;
        case 0x0015: sendAll(fd, packet(0x0016, "")); return;
        case 0x0090:
            if (!p.empty() && p[0] == 0x02) {
                sendAll(fd, packet(0x0091, "\x03" + kStatus));
            } else {
                ++writes;
                sendAll(fd, packet(0x0091, "\x04" + kStatus));
            }
            return;
        case 0x0093: {
            Bytes sn = p.substr(0, 4);
            if (p.size() > 4 && p[4] == 0x02) {
                sendAll(fd, packet(0x0094, sn + "\x03" + kStatus));
            } else {
                ++writes;
                // The answer to the write and the report of the new state, in one segment.
                sendAll(fd, packet(0x0094, sn + "\x03" + kStatus) + packet(0x0091, "\x04" + kStatus));
            }
            return;
        }
        default: return;
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ReportWaiter : public TevWifiDeviceDelegate {
public:
    void didLogin(const TevWifiDeviceRef&, int r) override {
        loginResult = r;
        login.notify();
    }
    void didReceiveData(const TevWifiDeviceRef&, const TevError&, const tev::Value&, std::int64_t sn) override {
        if (sn == 0) report.notify();  // the write's own answer carries its SN
    }
    Signal login, report;
    int loginResult = -99;
};

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * q))];
}

// Echo relay: client → relay thread → echo thread and back, each hop a loopback TCP socket.
std::vector<double> plainRoundTrips(int count, std::size_t size) {
    int echoPort = 0, relayPort = 0;
    int echoL = listenLoopback(&echoPort), relayL = listenLoopback(&relayPort);
    std::thread echo([&] {
        int c = ::accept(echoL, nullptr, nullptr);
        std::string b(size, '\0');
        while (readFull(c, b.data(), size)) (void)!::write(c, b.data(), size);
        ::close(c);
    });
    std::thread relay([&] {
        int c = ::accept(relayL, nullptr, nullptr);
        int up = connectLoopback(echoPort);
        std::string b(size, '\0');
        while (readFull(c, b.data(), size)) {
            (void)!::write(up, b.data(), size);
            if (!readFull(up, b.data(), size)) break;
            (void)!::write(c, b.data(), size);
        }
        ::close(up);
        ::close(c);
    });
    int fd = connectLoopback(relayPort);
    std::string msg(size, 'x'), back(size, '\0');
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        (void)!::write(fd, msg.data(), size);
        if (!readFull(fd, back.data(), size)) break;
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    echo.join();
    relay.join();
    ::close(echoL);
    ::close(relayL);
    return out;
}

void BM_WriteThroughDaemonToPurifierReport(benchmark::State& state) {
    char tmpl[] = "/tmp/tev-bench-e2e-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
    ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
    auto site = std::filesystem::path(dir) / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test";
    std::filesystem::create_directories(site);
    std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / "pk1.json");

    NativePurifier purifier;
    MainLoop mainLoop;
    TevCommonData::sharedInstance()->setAppId("0123456789abcdef0123456789abcdef");
    tevSetDaemonApi(nullptr);
    TevTCP::setDelegate(TevMessageCenter::sharedInstance());
    TevTCP::initWithNetStatus(2, "0123456789abcdef0123456789abcdef", [](bool) {});
    TevWifiDeviceRef device;
    for (int i = 0; i < 3000 && !device; ++i) {
        device = TevDeviceCache::getDeviceFromDict({{"mac", kMac}, {"did", "benchDid"}});
        if (device && device->netStatus() != TevDeviceOnline) device = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto waiter = std::make_shared<ReportWaiter>();
    if (device) {
        device->setDelegate(waiter);
        device->login("uid", "token");
    }
    if (!device || !waiter->login.wait(15000) || waiter->loginResult != 0) {
        state.SkipWithError("the purifier did not become controlled");
    } else {
        std::vector<double> writes, plain;
        for (auto _ : state) {
            for (int i = 0; i < kWrites; ++i) {
                auto t0 = Clock::now();
                // SN 1 tells the write's own answer from the report (SN 0).
                device->write(tev::Value{{"Switch", i % 2}}, 1);
                if (!waiter->report.wait()) {
                    state.SkipWithError("report did not arrive");
                    break;
                }
                writes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            plain = plainRoundTrips(kWrites, 96);
        }
        double p50 = pct(plain, 0.5);
        state.counters["write_p50_us"] = pct(writes, 0.5);
        state.counters["write_p99_us"] = pct(writes, 0.99);
        state.counters["plain_p50_us"] = p50;
        state.counters["ratio_p50"] = p50 > 0 ? pct(writes, 0.5) / p50 : 0;
        state.counters["purifier_writes"] = static_cast<double>(purifier.writes.load());
    }
    TevTCP::willTerminate();
    for (int i = 0; i < 3000 && TevTCP::isDaemonStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteThroughDaemonToPurifierReport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
