// One send pass of each one-step engine through its real send loop and real sockets, with
// pauses counted instead of slept: datagrams per second of provisioning (the engine's paced
// rate) and CPU seconds per second of provisioning. Every datagram is redirected to a
// loopback sink, so nothing leaves the machine; run it under tests/support/netns-run, where
// en0 exists and the engines take their IPv4 paths.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "sdk/provisioning/Brisklet.h"
#include "sdk/provisioning/BriskletCodes.h"
#include "sdk/provisioning/Driftset.h"
#include "sdk/provisioning/PulsecastTask.h"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Pauses advance a private time line; sends go to a loopback sink of the same family.
class SinkNetwork final : public tev::ProvisioningNetwork {
public:
    SinkNetwork() {
        sink4_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink4_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(sink4_, reinterpret_cast<sockaddr*>(&a), &len);
        to4_ = a;
        sink6_ = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        bind(sink6_, reinterpret_cast<sockaddr*>(&b), sizeof(b));
        len = sizeof(b);
        getsockname(sink6_, reinterpret_cast<sockaddr*>(&b), &len);
        to6_ = b;
    }
    ~SinkNetwork() override {
        close(sink4_);
        close(sink6_);
    }
    ssize_t sendTo(int fd, const void* buf, std::size_t len, const sockaddr* to, socklen_t) override {
        datagrams_.fetch_add(1);
        if (to->sa_family == AF_INET)
            return tev::ProvisioningNetwork::sendTo(fd, buf, len, reinterpret_cast<const sockaddr*>(&to4_), sizeof(to4_));
        return tev::ProvisioningNetwork::sendTo(fd, buf, len, reinterpret_cast<const sockaddr*>(&to6_), sizeof(to6_));
    }
    tev::clock::MonoTime now() override { return base_ + std::chrono::nanoseconds(paused_.load()); }
    void pause(std::chrono::nanoseconds d) override {
        paused_.fetch_add(d.count());
        drain();
    }
    double pausedSeconds() const { return static_cast<double>(paused_.load()) / 1e9; }
    long datagrams() const { return datagrams_.load(); }
    void reset() {
        paused_ = 0;
        datagrams_ = 0;
    }

private:
    void drain() {
        char buf[2048];
        while (recv(sink4_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
        while (recv(sink6_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }
    int sink4_, sink6_;
    sockaddr_in to4_{};
    sockaddr_in6 to6_{};
    tev::clock::MonoTime base_ = tev::clock::MonoTime(std::chrono::hours(1));
    std::atomic<long long> paused_{0};
    std::atomic<long> datagrams_{0};
};

void report(benchmark::State& state, SinkNetwork& net, double cpu, double passes) {
    const double provisioning = net.pausedSeconds();
    state.counters["datagrams_per_pass"] = static_cast<double>(net.datagrams()) / passes;
    state.counters["datagrams_per_s"] = static_cast<double>(net.datagrams()) / provisioning;
    state.counters["cpu_s_per_s"] = cpu / provisioning;
    state.counters["pass_s"] = provisioning / passes;
}

// 32-byte SSID and a 64-character key: the longest each code carries.
const std::string kSsid(32, 's');
const std::string kKey(64, 'k');

void BM_BriskletSendPass(benchmark::State& state) {
    auto net = std::make_shared<SinkNetwork>();
    tev::setProvisioningNetwork(net);
    tev::Udpproxy udp(net);
    udp.CreateBindSocket();
    auto cont = tev::briskletContent(kSsid, kKey);
    std::uint64_t c = 0;
    double cpu = 0, passes = 0;
    for (auto _ : state) {
        double t0 = cpuSeconds();
        c = tev::briskletSendPass(udp, *net, cont, kKey, true, c, [] { return true; });
        cpu += cpuSeconds() - t0;
        ++passes;
    }
    report(state, *net, cpu, passes);
    tev::setProvisioningNetwork(nullptr);
}
BENCHMARK(BM_BriskletSendPass);

void BM_DriftsetSecondOfPasses(benchmark::State& state) {
    auto net = std::make_shared<SinkNetwork>();
    double cpu = 0, passes = 0;
    for (auto _ : state) {
        tev::DriftsetRunInput in{};
        std::snprintf(in.ssid, sizeof(in.ssid), "%s", kSsid.c_str());
        std::snprintf(in.key, sizeof(in.key), "%.32s", kKey.c_str());
        std::snprintf(in.gateway, sizeof(in.gateway), "192.168.77.1");
        tev::DriftsetRunResult result;
        std::atomic<int> status{tev::kDriftsetRunning};
        const double before = net->pausedSeconds();
        double t0 = cpuSeconds();
        // A run of one second: as many whole passes as fit.
        tev::driftsetRunConfig(in, result, 1, status, *net);
        cpu += cpuSeconds() - t0;
        const double pass = 1.2e-3 * (4 + 176);
        passes += (net->pausedSeconds() - before) / pass;
    }
    report(state, *net, cpu, passes);
}
BENCHMARK(BM_DriftsetSecondOfPasses)->Unit(benchmark::kMillisecond);

void BM_PulsecastSendPass(benchmark::State& state) {
    auto net = std::make_shared<SinkNetwork>();
    tev::setProvisioningNetwork(net);
    double cpu = 0, passes = 0, sendSeconds = 0;
    long datagrams = 0;
    for (auto _ : state) {
        // 21 s: a 6 s send pass (one guide phase and the data codes), then the reply wait.
        auto task = tev::PulsecastTask::create(kSsid, "00:11:22:33:44:55", kKey, true, 21000);
        net->reset();
        double t0 = cpuSeconds();
        task->executeForResults(0);
        cpu += cpuSeconds() - t0;
        sendSeconds += 6.0;
        datagrams += net->datagrams();
        ++passes;
    }
    state.counters["datagrams_per_pass"] = static_cast<double>(datagrams) / passes;
    state.counters["datagrams_per_s"] = static_cast<double>(datagrams) / sendSeconds;
    state.counters["cpu_s_per_s"] = cpu / (passes * 21.0);
    state.counters["pass_s"] = 6.0;
    tev::setProvisioningNetwork(nullptr);
}
BENCHMARK(BM_PulsecastSendPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
