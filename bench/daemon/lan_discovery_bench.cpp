// Discovery at scale. The real daemon (mainEntry) against N fake purifiers that answer every
// broadcast at once, side by side with a bare socket that only counts the senders of one
// broadcast (the floor set by the fakes and the kernel). Each run reports:
//   bare_ms      first broadcast of the bare socket until N distinct senders were heard
//   table_ms     the daemon's broadcast until all N are in its table (ratio = table / bare)
//   passes       loop passes in between
//   complete_after_rebroadcasts  1 when the table still holds all N after three more
//                broadcasts (the daemon's own, one second apart)
//   drops        datagrams the kernel dropped at the daemon's discovery socket
//   req_max_ms   with a client: the slowest answer to a small request sent every 5 ms
//                throughout (a request waits for the pass under way, then is served)
//   max_pass_ms  the longest loop pass from the broadcast until the table was full
// The receive buffers are capped as a system with the default net.core.rmem_max (212992)
// would cap them (TEV_BENCH_RMEM_MAX changes it; the namespace shares the host's limit).
// Run inside the test namespace with a release build:
//   tests/support/netns-run build-release/bench/bench_lan_discovery_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coreData/daemonState.h"
#include "coreData/lanIdentity.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "daemon/support/lan_harness.h"
#include "entry/mainEntry.h"
#include "process/processClientSettings.h"
#include "process/processLocalDevice.h"
#include "process/processMergerDeviceList.h"
#include "support/channelClient.h"
#include "support/fake_purifier_client.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"

namespace {

using tev::test::FakePurifierFleet;
using tev::test::LanHarness;
using tevtest::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kKey = "bench-channel-key-0123456789abcdef";

int rmemMax() {
    const char* v = std::getenv("TEV_BENCH_RMEM_MAX");
    return v != nullptr ? std::atoi(v) : 212992;
}

// What SO_RCVBUF gives on a system whose maximum is rmemMax(): the asked size capped.
void capReceiveBuffer(int fd) {
    int asked = 0;
    socklen_t len = sizeof(asked);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, &len);
    int cap = rmemMax();
    if (asked / 2 > cap) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cap, sizeof(cap));
}

// Datagrams the kernel dropped at this socket (the last column of /proc/net/udp).
long socketDrops(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return -1;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string field;
        std::vector<std::string> cols;
        while (f >> field) cols.push_back(field);
        if (cols.size() >= 13 && std::to_string(st.st_ino) == cols[9]) return std::atol(cols.back().c_str());
    }
    return -1;
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::vector<unsigned char> discoverReq() { return {0x00, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x03}; }

// One broadcast from a plain socket; milliseconds until n distinct senders answered.
double bareBaseline(int n) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    capReceiveBuffer(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(12414);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    auto pkt = discoverReq();
    std::set<uint32_t> senders;
    auto t0 = Clock::now();
    sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    unsigned char buf[4097];
    while (static_cast<int>(senders.size()) < n && msSince(t0) < 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) < 1) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        if (recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0) {
            senders.insert(from.sin_addr.s_addr);
        }
    }
    double ms = static_cast<int>(senders.size()) >= n ? msSince(t0) : -1;
    close(fd);
    return ms;
}

// Runs functions on the daemon thread between passes and counts the passes.
class DaemonHook {
public:
    DaemonHook() {
        TevWifiSDKSetLoopPassHook([this] {
            passes.fetch_add(1);
            Clock::time_point now = Clock::now();
            if (measuring.load() && lastPassEnd != Clock::time_point{}) {
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - lastPassEnd).count();
                if (us > maxPassUs.load()) maxPassUs = us;
            }
            lastPassEnd = now;
            std::vector<std::function<void()>> run;
            {
                std::lock_guard<std::mutex> lk(mu_);
                run = everyPass_;
                for (auto& t : once_) run.push_back(t);
                once_.clear();
            }
            for (auto& t : run) t();
            cv_.notify_all();
        });
    }
    ~DaemonHook() { TevWifiSDKSetLoopPassHook(nullptr); }
    void run(const std::function<void()>& fn) {
        std::unique_lock<std::mutex> lk(mu_);
        bool done = false;
        once_.push_back([&] {
            fn();
            std::lock_guard<std::mutex> g(doneMu_);
            done = true;
        });
        cv_.wait_for(lk, std::chrono::seconds(20), [&] {
            std::lock_guard<std::mutex> g(doneMu_);
            return done;
        });
    }
    void everyPass(std::function<void()> fn) {
        std::lock_guard<std::mutex> lk(mu_);
        everyPass_.push_back(std::move(fn));
    }
    std::atomic<uint64_t> passes{0};
    // Longest time between two pass ends since the last reset (microseconds).
    std::atomic<int64_t> maxPassUs{0};
    std::atomic<bool> measuring{false};
    Clock::time_point lastPassEnd{};

private:
    std::mutex mu_, doneMu_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> everyPass_, once_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Arguments: purifiers, with a handshaken client (0/1).
void BM_DaemonDiscovery(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    const bool withClient = state.range(1) != 0;
    FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "addMany"}, {"count", n}, {"firstIp", "127.0.1.1"}, {"tcp", false}, {"productKey", kPk}});
    TevDaemonSettingsSetLocalDeviceMax(20000);

    for (auto _ : state) {
        const double bare = bareBaseline(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        char tmpl[] = "/tmp/tev_lan_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp failed");
        std::string dir = tmpl;
        auto hook = std::make_unique<DaemonHook>();
        // No broadcast until the bench says so: the phone is not on a free network yet.
        // The phone facts too: without them the daemon's log is not started and writes no file.
        std::vector<std::string> words = {"-fileCachePath", dir,     "-channelKey", kKey,        "-netFree",
                                          "false",          "-internetReachable", "false", "-phoneOS", "Linux",
                                          "-phoneOSVersion", "6.1", "-phoneID", "bench", "-phoneModel", "bench"};
        std::thread daemon([words] {
            std::vector<std::string> copy = words;
            std::vector<char*> argv;
            for (auto& w : copy) argv.push_back(w.data());
            mainEntry(static_cast<int>(argv.size()), argv.data());
        });
        // The loop keeps the hook it started with: the hook goes only after the loop ended.
        auto stopDaemon = [&] {
            daemonStop();
            daemon.join();
            hook.reset();
            std::filesystem::remove_all(dir);
        };
        if (!TevWifiSDKWaitListenerReady(10000)) {
            stopDaemon();
            return state.SkipWithError("daemon did not start");
        }
        // The product is known, so the clients' lists hold every purifier.
        std::string path;
        hook->run([&] { path = TevWifiSDKGetProductFilePath(kPk); });
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << readFile(TEV_SOURCE_DIR "/app/resources/data.json");

        tevtest::ChannelClient client;
        std::atomic<bool> requesting{false};
        std::atomic<double> reqMaxMs{0};
        std::atomic<uint64_t> pushes{0}, requests{0};
        std::thread requester;
        if (withClient) {
            client.connect();
            client.send(tevtest::ChannelClient::handshakeRequest(kKey));
            client.readCmd(1002);
            requesting = true;
            requester = std::thread([&] {
                int sn = 100;
                while (requesting.load()) {
                    auto t0 = Clock::now();
                    client.send(json{{"cmd", 1031}, {"sn", ++sn}, {"mac", "FFFFFFFFFFFF"}, {"did", "none"}});
                    for (;;) {
                        auto body = client.read(20000);
                        if (!body) return;
                        if (body->value("cmd", 0) == 2001) ++pushes;
                        if (body->value("cmd", 0) == 1032 && body->value("sn", 0) == sn) break;
                    }
                    double ms = msSince(t0);
                    if (ms > reqMaxMs.load()) reqMaxMs = ms;
                    ++requests;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }

        long dropsBefore = 0;
        hook->run([&] {
            // The file log keeps every line; the console (level 3 from the start) is left out,
            // as an application sets it.
            TevSDKLogSetPrintLevel(0);
            TevDaemonState& s = TevWifiSDKGetDaemonState();
            capReceiveBuffer(s.discoverFd);
            if (s.deviceUDPListenFd > 0) capReceiveBuffer(s.deviceUDPListenFd);
            dropsBefore = socketDrops(s.discoverFd);
        });
        std::mutex mu;
        std::condition_variable cv;
        Clock::time_point filled{};
        uint64_t fillPasses = 0;
        uint32_t lastSendCount = 0;
        int broadcastsAfterFill = 0;
        bool complete = true;
        Clock::time_point t0 = Clock::now();
        uint64_t p0 = 0;
        hook->run([&] {
            p0 = hook->passes.load();
            hook->maxPassUs = 0;
            hook->measuring = true;
            t0 = Clock::now();
            TevWifiSDKSetNetworkState(1, -1, -1, -1);  // on a free network: discovery starts at once
            lastSendCount = TevWifiSDKGetDaemonState().discoverSendCount;
        });
        hook->everyPass([&] {
            TevDaemonState& s = TevWifiSDKGetDaemonState();
            std::lock_guard<std::mutex> lk(mu);
            bool full = TevWifiSDKCountLocalDevices() >= static_cast<size_t>(n);
            if (filled == Clock::time_point{} && full) {
                filled = Clock::now();
                fillPasses = hook->passes.load() - p0;
                hook->measuring = false;
                lastSendCount = s.discoverSendCount;
            }
            if (filled != Clock::time_point{} && s.discoverSendCount != lastSendCount) {
                lastSendCount = s.discoverSendCount;
                ++broadcastsAfterFill;
            }
            if (filled != Clock::time_point{} && !full) complete = false;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait_for(lk, std::chrono::seconds(20), [&] { return filled != Clock::time_point{}; });
            // Three more broadcasts, and a second for the last one's answers.
            if (filled != Clock::time_point{}) {
                cv.wait_for(lk, std::chrono::seconds(40), [&] { return broadcastsAfterFill >= 3; });
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        size_t count = 0;
        long dropsAfter = 0;
        hook->run([&] {
            count = TevWifiSDKCountLocalDevices();
            dropsAfter = socketDrops(TevWifiSDKGetDaemonState().discoverFd);
        });
        requesting = false;
        if (requester.joinable()) requester.join();
        client.close();
        double tableMs = filled == Clock::time_point{} ? -1 : std::chrono::duration<double, std::milli>(filled - t0).count();
        state.counters["bare_ms"] = bare;
        state.counters["table_ms"] = tableMs;
        state.counters["ratio"] = (bare > 0 && tableMs > 0) ? tableMs / bare : -1;
        state.counters["passes"] = static_cast<double>(fillPasses);
        state.counters["in_table"] = static_cast<double>(count);
        state.counters["complete_after_rebroadcasts"] = (complete && count >= static_cast<size_t>(n) && broadcastsAfterFill >= 3) ? 1 : 0;
        state.counters["drops"] = static_cast<double>(dropsAfter - dropsBefore);
        state.counters["max_pass_ms"] = static_cast<double>(hook->maxPassUs.load()) / 1000.0;
        // What the daemon's log file got in this run.
        state.counters["log_bytes"] = static_cast<double>(readFile(dir + "/TevSDKLog/Daemon/TevSDKLogFile.sys").size());
        if (withClient) {
            state.counters["req_max_ms"] = reqMaxMs.load();
            state.counters["requests"] = static_cast<double>(requests.load());
            state.counters["list_pushes"] = static_cast<double>(pushes.load());
        }
        stopDaemon();
    }
}
BENCHMARK(BM_DaemonDiscovery)
    ->ArgNames({"purifiers", "client"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The loop's local-network work alone (no log file, no client, no other jobs), from the
// broadcast until all N are in the table, against the bare socket in the same run; then
// whether the table stays complete over three more broadcasts one second apart.
void BM_LanWorkDiscovery(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "addMany"}, {"count", n}, {"firstIp", "127.0.1.1"}, {"tcp", false}});
    TevDaemonSettingsSetLocalDeviceMax(20000);
    for (auto _ : state) {
        const double bare = bareBaseline(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto h = std::make_unique<LanHarness>();
        capReceiveBuffer(h->discoverFd);
        auto t0 = Clock::now();
        TevWifiSDKAutoDiscoverDevice(&h->discoverFd, 1);
        while (TevWifiSDKCountLocalDevices() < static_cast<size_t>(n) && msSince(t0) < 20000) h->pass(500);
        double tableMs = TevWifiSDKCountLocalDevices() >= static_cast<size_t>(n) ? msSince(t0) : -1;
        int passes = h->passes;
        uint32_t sends = TevWifiSDKGetDaemonState().discoverSendCount;
        bool complete = tableMs > 0;
        auto t1 = Clock::now();
        while (complete && TevWifiSDKGetDaemonState().discoverSendCount < sends + 3 && msSince(t1) < 10000) {
            h->pass(50);
            complete = TevWifiSDKCountLocalDevices() >= static_cast<size_t>(n);
        }
        auto t2 = Clock::now();
        while (complete && msSince(t2) < 1000) {
            h->pass(50);
            complete = TevWifiSDKCountLocalDevices() >= static_cast<size_t>(n);
        }
        state.counters["bare_ms"] = bare;
        state.counters["table_ms"] = tableMs;
        state.counters["ratio"] = (bare > 0 && tableMs > 0) ? tableMs / bare : -1;
        state.counters["passes"] = passes;
        state.counters["complete_after_rebroadcasts"] = complete ? 1 : 0;
        h.reset();
    }
}
BENCHMARK(BM_LanWorkDiscovery)->Arg(1000)->Arg(2048)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the loop's local-network work in one pass with N online devices in the table
// and no datagram waiting (the wait itself excluded).
void BM_LoopPassWithDevices(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    LanHarness h;
    for (int i = 0; i < n; ++i) {
        deviceInfo_t d{};
        d.status = 1;
        std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", i);
        std::snprintf(d.did, sizeof(d.did), "did%d", i);
        std::snprintf(d.productKey, sizeof(d.productKey), "pk");
        char ip[32];
        std::snprintf(ip, sizeof(ip), "127.0.%d.%d", 1 + i / 250, 1 + i % 250);
        TevWifiSDKInsertLocalDevice(&d, ip);
    }
    TevFdReadiness none;
    for (auto _ : state) {
        TevWifiSDKProcessLocalDevice(&none);
        TevWifiSDKAutoDiscoverDevice(&h.discoverFd, 0);
        TevWifiSDKAutoLoginLocalDevice();
        TevWifiSDKApplyFinishedWorkers(5);
        TevWifiSDKDeleteThreadNodes();
    }
    state.counters["devices"] = static_cast<double>(TevWifiSDKCountLocalDevices());
}
BENCHMARK(BM_LoopPassWithDevices)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The loop's cost per discovery answer: N answers of new devices waiting in the discovery
// socket (sent from one local socket), drained as the loop drains them.
void BM_DrainAnswers(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    TevDaemonSettingsSetLocalDeviceMax(20000);
    double us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<LanHarness>();
        int big = 64 << 20;
        setsockopt(h->discoverFd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        sockaddr_in self{};
        socklen_t sl = sizeof(self);
        getsockname(h->discoverFd, reinterpret_cast<sockaddr*>(&self), &sl);
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        for (int i = 0; i < n; ++i) {
            // did "d<i>", MAC text, firmware, productKey, attributes
            std::vector<unsigned char> body;
            auto field = [&](const std::string& t) {
                body.push_back(static_cast<unsigned char>(t.size() >> 8));
                body.push_back(static_cast<unsigned char>(t.size()));
                body.insert(body.end(), t.begin(), t.end());
            };
            char mac[16];
            std::snprintf(mac, sizeof(mac), "ACCF23%06X", i & 0xFFFFFF);
            field("d" + std::to_string(i));
            field(mac);
            field("04020013");
            field(kPk);
            body.insert(body.end(), 8, 0);
            std::vector<unsigned char> pkt = {0, 0, 0, 3};
            size_t len = body.size() + 3;
            pkt.push_back(static_cast<unsigned char>(len | 0x80));
            pkt.push_back(static_cast<unsigned char>(len >> 7));
            pkt.insert(pkt.end(), {0x00, 0x00, 0x04});
            pkt.insert(pkt.end(), body.begin(), body.end());
            sendto(tx, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&self), sizeof(self));
        }
        close(tx);
        state.ResumeTiming();
        auto t0 = Clock::now();
        while (TevWifiSDKCountLocalDevices() < static_cast<size_t>(n)) {
            if (TevWifiSDKDrainDeviceUDPFd(&h->discoverFd, kLocalUDPDatagramsPerPass) == 0) break;
        }
        us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
        state.PauseTiming();
        state.counters["in_table"] = static_cast<double>(TevWifiSDKCountLocalDevices());
        h.reset();
        state.ResumeTiming();
    }
    state.counters["us_per_answer"] = benchmark::Counter(us, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DrainAnswers)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

// N new devices entering an empty table (a discovery's first answers): microseconds each.
void BM_InsertNewDevices(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    TevDaemonSettingsSetLocalDeviceMax(20000);
    double us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<LanHarness>();
        state.ResumeTiming();
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            deviceInfo_t d{};
            d.status = 1;
            std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", i);
            std::snprintf(d.did, sizeof(d.did), "did%d", i);
            TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
        }
        us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
        state.PauseTiming();
        h.reset();
        state.ResumeTiming();
    }
    state.counters["us_per_device"] = benchmark::Counter(us, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InsertNewDevices)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

// One known device's datagram handled against a table of N.
void BM_UpdateKnownDevice(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    LanHarness h;
    deviceInfo_t d{};
    d.status = 1;
    for (int i = 0; i < n; ++i) {
        std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", i);
        std::snprintf(d.did, sizeof(d.did), "did%d", i);
        TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
    }
    std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", 0);  // the oldest: at the list's tail
    std::snprintf(d.did, sizeof(d.did), "did%d", 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(TevWifiSDKInsertLocalDevice(&d, "127.0.0.2"));
        benchmark::DoNotOptimize(TevWifiSDKGetLocalDeviceByDid("did0"));
        TevWifiSDKChangeLocalSubscriberCount(d.mac, d.did, 1);
        TevWifiSDKChangeLocalSubscriberCount(d.mac, d.did, -1);
    }
}
BENCHMARK(BM_UpdateKnownDevice)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The 2001 text of a client's list with N local devices (past a few hundred the list no longer
// fits one frame and is cut to what fits): microseconds per list and the bytes sent.
void BM_DeviceListText(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    TevDaemonSettingsSetLocalDeviceMax(20000);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tev-bench-list-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "productFile" / "site.tev.test");
    std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json",
                               dir / "productFile" / "site.tev.test" / (std::string(kPk) + ".json"),
                               std::filesystem::copy_options::overwrite_existing);
    TevWifiSDKSetProductFileSettings(dir.c_str(), "site.tev.test");
    {
        LanHarness h;
        TevWifiSDKInsertProductFileNode(kPk);
        deviceInfo_t d{};
        d.status = 1;
        std::snprintf(d.productKey, sizeof(d.productKey), "%s", kPk);
        for (int i = 0; i < n; ++i) {
            std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", i);
            std::snprintf(d.did, sizeof(d.did), "did%d", i);
            TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
        }
        std::size_t bytes = 0;
        for (auto _ : state) {
            mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice("site.tev.test", nullptr);
            char* text = TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(list);
            bytes = text != nullptr ? std::strlen(text) : 0;
            cJSON_free(text);
            TevWifiSDKFreeMergerDeviceList(list);
        }
        state.counters["bytes"] = static_cast<double>(bytes);
    }
    TevWifiSDKFreeAllProductFileNodes();
    TevWifiSDKSetProductFileSettings(nullptr, nullptr);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DeviceListText)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

// A new MAC announced to a full table of 2,048: with records heard once it takes the oldest
// one's place (arg 0); with every record heard again the whole table is walked and the
// newcomer dropped (arg 1, the worst case).
void BM_NewcomerAtAFullTable(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    TevDaemonSettingsSetLocalDeviceMax(2048);
    const bool heardAgain = state.range(0) != 0;
    LanHarness h;
    deviceInfo_t d{};
    d.status = 1;
    for (int i = 0; i < 2048; ++i) {
        std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", i);
        std::snprintf(d.did, sizeof(d.did), "did%d", i);
        TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
        if (heardAgain) TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
    }
    int next = 2048;
    for (auto _ : state) {
        std::snprintf(d.mac, sizeof(d.mac), "FE%010d", next);
        std::snprintf(d.did, sizeof(d.did), "new%d", next++);
        benchmark::DoNotOptimize(TevWifiSDKInsertLocalDevice(&d, "127.0.0.2"));
        state.PauseTiming();
        TevWifiSDKReleaseDeletedLocalDevices();
        state.ResumeTiming();
    }
    TevDaemonSettingsReload();
}
BENCHMARK(BM_NewcomerAtAFullTable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The identity book growing from empty to N MACs, one answer each, as a first discovery fills
// it: the slowest single answer (a growth step of the book) and the mean, in microseconds. A
// step that stalls for milliseconds overflows the discovery socket in a burst of answers.
void BM_IdentityBookGrowth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> macs;
    for (int i = 0; i < n; ++i) {
        char mac[16];
        std::snprintf(mac, sizeof(mac), "ACCF23%06X", i);
        macs.emplace_back(mac);
    }
    const lanIdentity_t id = TevLanMakeIdentity("did", kPk, 0);
    double worstUs = 0, meanUs = 0;
    for (auto _ : state) {
        LanIdentityBook book;
        book.setCapacity(20000);
        book.tick(1, true);
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            auto a = Clock::now();
            const uint32_t addr = 0x0100007Fu + static_cast<uint32_t>(i);
            benchmark::DoNotOptimize(book.heard(macs[static_cast<std::size_t>(i)].c_str(), addr, id, true, 0));
            worstUs = std::max(worstUs, std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        }
        meanUs += std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    }
    state.counters["worst_us"] = worstUs;
    state.counters["mean_us"] = benchmark::Counter(meanUs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdentityBookGrowth)->Arg(2048)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
