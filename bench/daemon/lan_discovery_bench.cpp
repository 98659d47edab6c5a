// Discovery at scale: N fake purifiers answering the broadcast, and the cost of one loop pass
// over a table of N devices. Run inside the test namespace:
//   tests/support/netns-run build/bench/bench_lan_discovery
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "coreData/localDevice.h"
#include "daemon/support/lan_harness.h"
#include "support/fake_purifier_client.h"
#include "tool/TevSDKLog.h"

namespace {

using tev::test::FakePurifierFleet;
using tev::test::LanHarness;

// From the first broadcast until all N answering devices are in the table. The loop reads one
// datagram per socket per pass, so the pass count shows how the burst is drained. Second
// argument: the spread of the answers in milliseconds (0: all at once, the worst case).
void BM_DiscoveryUntilAllInTable(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    const double jitter = static_cast<double>(state.range(1)) / 1000.0;
    FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "addMany"}, {"count", n}, {"firstIp", "127.0.1.1"}, {"tcp", false}, {"answerJitter", jitter}});
    double passes = 0, broadcasts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<LanHarness>();
        fleet.cmd({{"op", "resetStats"}});
        state.ResumeTiming();
        TevWifiSDKAutoDiscoverDevice(&h->discoverFd, 1);
        while (TevWifiSDKCountLocalDevices() < static_cast<size_t>(n)) h->pass(500);
        state.PauseTiming();
        passes += h->passes;
        broadcasts += fleet.cmd({{"op", "stats"}})["stats"].value("discoverReqs", 0);
        h.reset();
        state.ResumeTiming();
    }
    state.counters["passes"] = benchmark::Counter(passes, benchmark::Counter::kAvgIterations);
    state.counters["broadcasts"] = benchmark::Counter(broadcasts, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DiscoveryUntilAllInTable)->Args({1, 0})->Args({100, 0})->Args({1000, 0})->Args({1000, 200})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the loop's local-network work in one pass with N online devices in the table
// and no datagram waiting (select itself excluded).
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
    for (auto _ : state) {
        TevWifiSDKProcessLocalDevice();
        TevWifiSDKAutoDiscoverDevice(&h.discoverFd, 0);
        TevWifiSDKAutoLoginLocalDevice();
        TevWifiSDKApplyFinishedWorkers(5);
        TevWifiSDKDeleteThreadNodes();
    }
    state.counters["devices"] = static_cast<double>(TevWifiSDKCountLocalDevices());
}
BENCHMARK(BM_LoopPassWithDevices)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One known device's datagram handled against a table of N (the lookup walks the list).
void BM_UpdateKnownDevice(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    const int n = static_cast<int>(state.range(0));
    LanHarness h;
    deviceInfo_t d{};
    d.status = 1;
    for (int i = 0; i < n; ++i) {
        std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", i);
        TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
    }
    std::snprintf(d.mac, sizeof(d.mac), "ACCF23%06X", 0);  // the oldest: at the list's tail
    for (auto _ : state) benchmark::DoNotOptimize(TevWifiSDKInsertLocalDevice(&d, "127.0.0.2"));
}
BENCHMARK(BM_UpdateKnownDevice)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
