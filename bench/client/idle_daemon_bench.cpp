// An idle daemon with 100 logged-in purifiers: what a minute of keeping them costs in CPU
// (the whole process but the fake purifiers' thread: daemon, channel, client) and in log
// bytes (daemon and client files), at the print levels the system starts with. The purifiers
// are native fakes on 127.0.0.2 and up, one thread for all of them.
// Run it under tests/support/netns-run with stderr sent away:
//   tests/support/netns-run build/bench/bench_idle_daemon_bench 2>/dev/null
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/client/benchDriver.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevSDKClientLog.h"
#include "tool/TevSDKLog.h"

namespace {

using namespace tevbench;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 100;
const Bytes kStatus("\x41\x00\x00\x00\x00\x03\x50\x01\x05\x00\x00\x01\x02", 13);

std::string ipOf(int k) { return "127.0.0." + std::to_string(2 + k); }
std::string macOf(int k) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "ACCF23C0%04X", k);
    return mac;
}
std::string didOf(int k) { return "idleDid" + std::to_string(k); }

// kDevices purifier modules in one thread: discovery answers from each module's own address,
// sessions with passcode, login, keep-alive and status.
class Purifiers {
public:
    Purifiers() : thread_([this] { run(); }) {}
    ~Purifiers() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<long long> cpuNs{0};  // this thread's CPU time so far

private:
    void run() {
        int one = 1;
        int disc = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::setsockopt(disc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any = addrOf("0.0.0.0", 12414);
        ::bind(disc, reinterpret_cast<sockaddr*>(&any), sizeof any);
        std::vector<int> from, listeners;
        for (int k = 0; k < kDevices; ++k) {
            int u = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in own = addrOf(ipOf(k).c_str(), 0);
            ::bind(u, reinterpret_cast<sockaddr*>(&own), sizeof own);
            from.push_back(u);
            int l = ::socket(AF_INET, SOCK_STREAM, 0);
            ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in tcp = addrOf(ipOf(k).c_str(), 12416);
            ::bind(l, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
            ::listen(l, 4);
            listeners.push_back(l);
        }
        std::vector<std::pair<int, Bytes>> sessions;
        while (!stop_) {
            std::vector<pollfd> fds = {{disc, POLLIN, 0}};
            for (int l : listeners) fds.push_back({l, POLLIN, 0});
            for (auto& s : sessions) fds.push_back({s.first, POLLIN, 0});
            int ready = ::poll(fds.data(), fds.size(), 100);
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            cpuNs = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char buf[64];
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                ssize_t n = ::recvfrom(disc, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n == 8 && std::memcmp(buf, "\x00\x00\x00\x03\x03\x00\x00\x03", 8) == 0) {
                    for (int k = 0; k < kDevices; ++k) {
                        Bytes record = field(didOf(k)) + field(macOf(k)) + field("V2.0") + field("pk1") +
                                       Bytes(7, '\0') + Bytes(1, '\0');
                        Bytes p = packet(0x0004, record);
                        ::sendto(from[static_cast<std::size_t>(k)], p.data(), p.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), len);
                    }
                }
            }
            for (int k = 0; k < kDevices; ++k) {
                if (!(fds[static_cast<std::size_t>(1 + k)].revents & POLLIN)) continue;
                int c = ::accept(listeners[static_cast<std::size_t>(k)], nullptr, nullptr);
                if (c >= 0) sessions.push_back({c, {}});
            }
            for (std::size_t i = 1 + kDevices; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                auto& s = sessions[i - 1 - kDevices];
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
        for (int fd : from) ::close(fd);
        for (int fd : listeners) ::close(fd);
        ::close(disc);
    }

    void answer(int fd, int cmd, const Bytes& p) {
        switch (cmd) {
        case 0x0006: sendAll(fd, packet(0x0007, field("IDLEPASS"))); return;
        case 0x0008: sendAll(fd, packet(0x0009, Bytes(1, '\0'))); return;
        case 0x0015: sendAll(fd, packet(0x0016, "")); return;
        case 0x0090: sendAll(fd, packet(0x0091, "\x03" + kStatus)); return;
        case 0x0093: sendAll(fd, packet(0x0094, p.substr(0, 4) + "\x03" + kStatus)); return;
        default: return;
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LoginCounter : public TevWifiDeviceDelegate {
public:
    void didLogin(const TevWifiDeviceRef&, int r) override {
        if (r == 0) ++ok;
    }
    std::atomic<int> ok{0};
};

long long processCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

std::uintmax_t sizeOr0(const std::string& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

void BM_IdleDaemonWith100Purifiers(benchmark::State& state) {
    char tmpl[] = "/tmp/tev-bench-idle-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
    ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
    // On the home Wi-Fi, as the tests are: the daemon discovers only on a free Wi-Fi network.
    ::setenv("TEV_WIFI_INFO_FILE", TEV_SOURCE_DIR "/tests/support/wifi-home.json", 1);
    const std::string cache = dir + "/Documents/TevWifiSDK";
    auto site = std::filesystem::path(cache) / "productFile" / "site.tev.test";
    std::filesystem::create_directories(site);
    std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / "pk1.json");
    const std::string daemonLog = cache + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    const std::string clientLog = cache + "/TevSDKLog/Client/TevSDKClientLogFile.sys";
    const std::string appId = "0123456789abcdef0123456789abcdef";
    const int seconds = static_cast<int>(state.range(0));

    MainLoop mainLoop;
    TevCommonData::sharedInstance()->setAppId(appId);
    tevSetDaemonApi(nullptr);
    tevClientLogInit(appId, static_cast<int>(TevCommonData::sharedInstance()->logLevel()));
    TevTCP::setDelegate(TevMessageCenter::sharedInstance());
    TevTCP::initWithNetStatus(2, appId, [](bool) {});
    // The purifiers answer only once the channel is up, so the daemon's discovery that finds
    // them pushes its device list to a client that has completed its handshake.
    for (int i = 0; i < 3000 && !TevTCP::isInited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto purifiersOwner = std::make_unique<Purifiers>();
    Purifiers& purifiers = *purifiersOwner;
    auto counter = std::make_shared<LoginCounter>();
    std::vector<TevWifiDeviceRef> devices;
    for (int i = 0; i < 3000 && static_cast<int>(devices.size()) < kDevices; ++i) {
        devices.clear();
        for (int k = 0; k < kDevices; ++k) {
            auto d = TevDeviceCache::getDeviceFromDict({{"mac", macOf(k)}, {"did", didOf(k)}});
            if (d && d->netStatus() == TevDeviceOnline) devices.push_back(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& d : devices) {
        d->setDelegate(counter);
        d->login("uid", "token");
    }
    for (int i = 0; i < 600 && counter->ok.load() < kDevices; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (counter->ok.load() < kDevices) {
        state.SkipWithError(("only " + std::to_string(counter->ok.load()) + " purifiers logged in").c_str());
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the logins' own traffic settles
        for (auto _ : state) {
            const long long cpu0 = processCpuNs() - purifiers.cpuNs.load();
            const auto d0 = sizeOr0(daemonLog), c0 = sizeOr0(clientLog);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const long long cpu1 = processCpuNs() - purifiers.cpuNs.load();
            const double perMinute = 60.0 / seconds;
            state.counters["cpu_ms_per_min"] = static_cast<double>(cpu1 - cpu0) / 1e6 * perMinute;
            state.counters["cpu_percent"] = static_cast<double>(cpu1 - cpu0) / 1e9 / seconds * 100;
            // A rotation in between would undercount; 10 MiB a file is far above an idle minute.
            state.counters["daemon_log_bytes_per_min"] = static_cast<double>(sizeOr0(daemonLog) - d0) * perMinute;
            state.counters["client_log_bytes_per_min"] = static_cast<double>(sizeOr0(clientLog) - c0) * perMinute;
        }
        state.counters["daemon_print_level"] = TevSDKLogGetPrintLevel();
        state.counters["client_print_level"] = TevSDKClientLogGetPrintLevel();
        state.counters["logged_in"] = counter->ok.load();
    }
    TevTCP::willTerminate();
    for (int i = 0; i < 3000 && TevTCP::isDaemonStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (std::getenv("TEV_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);  // kept: its logs
}
BENCHMARK(BM_IdleDaemonWith100Purifiers)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
