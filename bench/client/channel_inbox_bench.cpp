// What the client pays per status report of a loud purifier when a newer one replaces most
// before the lane takes them: 100 reports of one device read, one delivered. Arg 0 parses
// every report as it is read (the receive thread's cost once); arg 1 puts each in the inbox
// (its head read, the waiting one replaced, a replaced raised fault kept) and parses only the
// one the lane takes. Items are reports read.
// Run by hand: build/bench/bench_channel_inbox_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "communication/TevReportMerge.h"

namespace {

// A VX-1108's report as the daemon writes push 2006, with one raised fault.
std::string report(int n) {
    return "{\"cmd\":2006,\"mac\":\"ACCF23B00001\",\"did\":\"remoteDid0000000000001\",\"attrStatus\":{\"data\":{"
           "\"Switch\":true,\"Switch_Plasma\":false,\"Child_Security_Lock\":false,\"LED_Air_Quality\":true,"
           "\"Week_Repeat\":false,\"CountDown_On_min\":" +
           std::to_string(n % 1440) +
           ",\"CountDown_Off_min\":0,\"Air_Sensitivity\":2,\"Filter_Life\":80,\"Timing_Off\":0,"
           "\"Dust_Air_Quality\":12,\"Peculiar_Air_Quality\":40},\"enumData\":{\"Wind_Velocity\":\"standard\","
           "\"Air_Quality\":\"good\"},\"alerts\":{},\"faults\":{\"Fault_Motor\":{\"value\":" +
           std::string(n % 100 == 7 ? "true" : "false") +
           ",\"displayName\":\"电机故障\"},\"Fault_Sensor\":{\"value\":false,\"displayName\":\"传感器故障\"}}}}";
}

std::size_t noRequests(const tev::Value&) { return 0; }

// Per iteration 100 reports of one device are read; arg 0 parses each as it comes, arg 1
// puts each in the inbox and the lane then takes the one left.
void BM_ReportsReadPerDelivery(benchmark::State& state) {
    const bool parseEach = state.range(0) == 0;
    std::vector<std::string> frames;
    for (int i = 0; i < 100; ++i) frames.push_back(report(i));
    TevChannelInbox inbox;
    for (auto _ : state) {
        if (parseEach) {
            for (const auto& f : frames) {
                tev::Value m = tev::Value::parse(f, nullptr, false);
                benchmark::DoNotOptimize(m);
            }
            continue;
        }
        for (const auto& f : frames) inbox.put(f, noRequests);
        auto taken = inbox.take();
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
    state.SetLabel(parseEach ? "parse each" : "inbox, parse the delivered one");
}
BENCHMARK(BM_ReportsReadPerDelivery)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
