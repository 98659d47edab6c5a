// What a LAN flood costs the log: a real daemon with one genuine purifier logged in, then a
// minute (by default) of each flood from one source address and from 1,000: 4 KiB junk
// datagrams, module logs each naming a made-up MAC, and a mix of junk, module logs, bad
// records, online notices and discovery answers of made-up modules. For each: the console
// (the process's stderr, captured to a file) and ".sys" (followed across its rotations)
// in bytes a minute over the quiet daemon, the lines the genuine purifier causes (its keep-
// alives, its online notices and module logs sent once a second from its address: all must
// be written), the write round trip to it, and the CPU of the process but the flood's and the
// fake purifier's threads. The row flood:3 floods from inside: the genuine purifier sends
// status reports on its session as fast as it can, every one its own (the daemon pushes them
// to the client, whose log charges them to that device) while the client keeps writing to it.
// Run it under tests/support/netns-run:
//   tests/support/netns-run build-release/bench/bench_log_flood_bench [--benchmark_filter=...]
// (TEV_FLOOD_SECONDS sets each flood's length, TEV_FLOOD_RATE its datagrams a second: as
// fast as one thread sends them when unset. Past what the daemon reads, the kernel drops
// datagrams at its socket, the genuine purifier's among them.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/client/benchPurifiers.h"
#include "bench/client/logFollower.h"
#include "tool/TevSDKLog.h"

namespace {

using namespace tevbench;
using Clock = std::chrono::steady_clock;

constexpr const char* kGenuineIp = "127.0.0.2";
constexpr const char* kGenuineMac = "ACCF23F10001";
constexpr const char* kGenuineDid = "floodBenchDid";

class Waiter : public TevWifiDeviceDelegate {
public:
    void didLogin(const TevWifiDeviceRef&, int r) override {
        result = r;
        login.notify();
    }
    void didReceiveData(const TevWifiDeviceRef&, const TevError&, const tev::Value& data, std::int64_t sn) override {
        if (sn != 0) return;
        auto d = data.find("data");
        if (d == data.end() || !d->is_object()) return;
        auto v = d->find("CountDown_On_min");
        if (v != d->end() && v->is_number() && v->get<int>() == expected.load()) report.notify();
    }
    Signal login, report;
    int result = -99;
    std::atomic<int> expected{-1};
};

long long processCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

long long threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}


int udpFrom(const std::string& ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = addrOf(ip.c_str(), 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int buf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    return fd;
}

std::string madeUpMac(std::uint64_t n) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "%012llX", static_cast<unsigned long long>(0x5E0000000000ULL + n));
    return mac;
}

Bytes record(const std::string& did, const std::string& mac) {
    return field(did) + field(mac) + field("V2.0") + field("pk1") + Bytes(7, '\0') + Bytes(1, '\0');
}

Bytes moduleLog(const std::string& mac, const std::string& text) {
    return packet(0x001A, field("d" + mac.substr(6)) + field(mac) + field("pk1") + text);
}

// The n-th datagram of a flood kind.
Bytes floodDatagram(int kind, std::uint64_t n, std::mt19937& rng) {
    const int pick = kind == 2 ? static_cast<int>(n % 5) : kind;
    switch (pick) {
        case 0: {  // junk of 4 KiB
            Bytes junk(4096, '\0');
            for (auto& c : junk) c = static_cast<char>(rng());
            return junk;
        }
        case 1: return moduleLog(madeUpMac(n), std::string(200, 'L'));
        case 3: return packet(0x0004, u16(99) + Bytes(99, 'x'));  // a did of 99 bytes: a bad record
        case 4: return packet(n % 2 ? 0x0005 : 0x0004, record("f" + std::to_string(n % 100000), madeUpMac(n)));
        default: return moduleLog(madeUpMac(n), std::string(200, 'M'));
    }
}

struct Flood {
    std::atomic<bool> stop{false};
    std::atomic<long long> cpuNs{0};
    std::atomic<std::uint64_t> sent{0};
    std::thread thread;
    Flood(int kind, int sources) {
        thread = std::thread([this, kind, sources] {
            std::vector<int> fds;
            for (int k = 0; k < sources; ++k) fds.push_back(udpFrom("127.1." + std::to_string(k / 250) + "." + std::to_string(1 + k % 250)));
            const sockaddr_in to = addrOf("127.0.0.1", 2415);
            std::mt19937 rng(7);
            std::vector<Bytes> junk;
            for (int i = 0; i < 64; ++i) junk.push_back(floodDatagram(0, 0, rng));
            std::uint64_t n = 0;
            const char* rateText = std::getenv("TEV_FLOOD_RATE");
            const double rate = rateText ? std::atof(rateText) : 0;
            const auto begun = Clock::now();
            while (!stop) {
                if (rate > 0 && n % 64 == 0) {
                    const auto due = begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate));
                    std::this_thread::sleep_until(due);
                }
                const int pick = kind == 2 ? static_cast<int>(n % 5) : kind;
                const Bytes d = pick == 0 ? junk[n % junk.size()] : floodDatagram(kind, n, rng);
                ::sendto(fds[n % fds.size()], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                ++n;
                if (n % 256 == 0) {
                    cpuNs = threadCpuNs();
                    sent = n;
                }
            }
            cpuNs = threadCpuNs();
            sent = n;
            for (int fd : fds) ::close(fd);
        });
    }
    ~Flood() {
        stop = true;
        thread.join();
    }
};

// The genuine purifier's own datagrams: an online notice and a module log each second from
// its session's address. Counted as sent.
struct Genuine {
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread thread;
    Genuine() {
        thread = std::thread([this] {
            int fd = udpFrom(kGenuineIp);
            const sockaddr_in to = addrOf("127.0.0.1", 2415);
            while (!stop) {
                const int n = sent.load() + 1;
                Bytes online = packet(0x0005, record(kGenuineDid, kGenuineMac));
                Bytes log = moduleLog(kGenuineMac, "genuine module line " + std::to_string(n));
                ::sendto(fd, online.data(), online.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                ::sendto(fd, log.data(), log.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                sent = n;
                for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(fd);
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~Genuine() { finish(); }
};

// Arguments: flood kind (-1 quiet, 0 junk, 1 module logs, 2 mix, 3 the genuine purifier's own
// reports on its session), source addresses.
void BM_LanFlood(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int sources = static_cast<int>(state.range(1));
    const char* env = std::getenv("TEV_FLOOD_SECONDS");
    const int seconds = env ? std::max(10, std::atoi(env)) : 60;

    // The console: this process's stderr, to a file of its own.
    const std::string consolePath = "/tmp/tev-flood-console-" + std::to_string(::getpid()) + ".txt";
    int saved = ::dup(STDERR_FILENO);
    int cfd = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(cfd, STDERR_FILENO);
    ::close(cfd);

    BenchHome home("flood", {{kGenuineIp, kGenuineMac, kGenuineDid}}, 3);
    TevSDKLogSetPrintLevel(3);
    TevWifiDeviceRef device = home.devices.empty() ? nullptr : home.devices.front();
    auto waiter = std::make_shared<Waiter>();
    if (device) {
        device->setDelegate(waiter);
        device->login("uid", "token");
    }
    if (!device || !waiter->login.wait(20000) || waiter->result != 0) {
        ::dup2(saved, STDERR_FILENO);
        state.SkipWithError("the purifier did not log in");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string genuine = std::string("MAC:") + kGenuineMac;
    const std::string online = std::string("device<MAC:") + kGenuineMac + ", productKey:pk1, did:" + kGenuineDid +
                               ", IP:" + kGenuineIp + ", type:0> online";
    LogFollower sys(home.daemonLog, {"keepalive with device<" + genuine, online, "IP:127.0.0.2, port"});
    // Module lines show their bytes in base64: the genuine one's are told by its names.
    const std::string moduleMark = std::string("][") + kGenuineMac + "][d" + std::string(kGenuineMac).substr(6) + "][pk1][";
    LogFollower console(consolePath, {moduleMark});
    // The client's lines share the console in this process: its file tells them apart.
    LogFollower client(home.clientLog, {});
    for (auto _ : state) {
        sys.take();
        console.take();
        client.take();
        Genuine own;
        std::unique_ptr<Flood> flood;
        if (kind >= 0 && kind <= 2) flood = std::make_unique<Flood>(kind, sources);
        const std::uint64_t loud0 = home.purifiers->loudReports.load();
        home.purifiers->loud = kind == 3;
        const long long cpu0 = processCpuNs() - home.purifiers->cpuNs.load();
        const auto t0 = Clock::now();
        std::vector<double> writes;
        int value = 100;
        while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
            waiter->expected = ++value;
            const auto w0 = Clock::now();
            device->write(tev::Value{{"CountDown_On_min", value}}, 1);
            if (waiter->report.wait(10000)) writes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const long long floodCpu = flood ? flood->cpuNs.load() : 0;
        const std::uint64_t floodSent = flood ? flood->sent.load() : 0;
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        const long long cpu1 = processCpuNs() - home.purifiers->cpuNs.load();
        flood.reset();
        home.purifiers->loud = false;
        const std::uint64_t loudSent = home.purifiers->loudReports.load() - loud0;
        own.finish();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        LogFollower::Counts s = sys.take();
        LogFollower::Counts c = console.take();
        const LogFollower::Counts k = client.take();
        const double perMinute = 60.0 / elapsed;
        state.counters["sys_MB_per_min"] = static_cast<double>(s.bytes) * perMinute / 1e6;
        state.counters["console_MB_per_min"] = static_cast<double>(c.bytes) * perMinute / 1e6;
        state.counters["client_sys_MB_per_min"] = static_cast<double>(k.bytes) * perMinute / 1e6;
        state.counters["sys_records"] = static_cast<double>(s.records);
        state.counters["suppressed_lines"] = static_cast<double>(s.suppressed);
        state.counters["summaries"] = static_cast<double>(s.summaries);
        for (const auto& [who, n] : s.suppressedBy) {
            std::string key = "suppressed_of_" + who;
            std::replace(key.begin(), key.end(), ' ', '_');
            state.counters[key] = static_cast<double>(n);
        }
        state.counters["cpu_percent"] = static_cast<double>(cpu1 - cpu0 - floodCpu) / 1e9 / elapsed * 100;
        state.counters["datagrams_sent"] = static_cast<double>(floodSent);
        state.counters["loud_reports_sent"] = static_cast<double>(loudSent);
        state.counters["genuine_sent"] = own.sent.load();
        state.counters["genuine_module_lines"] = static_cast<double>(c.watched[moduleMark]);
        state.counters["genuine_online_lines"] = static_cast<double>(s.watched[online]);
        state.counters["genuine_keepalives"] = static_cast<double>(s.watched["keepalive with device<" + genuine]);
        state.counters["genuine_datagram_dumps"] = static_cast<double>(s.watched["IP:127.0.0.2, port"]);
        std::sort(writes.begin(), writes.end());
        state.counters["writes"] = static_cast<double>(writes.size());
        state.counters["write_p50_ms"] = writes.empty() ? 0 : writes[writes.size() / 2];
        state.counters["write_max_ms"] = writes.empty() ? 0 : writes.back();
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::remove(consolePath.c_str());
}
BENCHMARK(BM_LanFlood)
    ->ArgNames({"flood", "sources"})
    ->Args({-1, 1})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 1000})
    ->Args({3, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
