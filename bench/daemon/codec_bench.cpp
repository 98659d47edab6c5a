// Encode and decode of the purifier's data points per second, and the control path's
// cost with the product file read from disk each time versus held in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "coreData/productFile.h"
#include "process/dataPointCodec.h"
#include "tool/TevSDKLog.h"

namespace {

// The source tree is found from this file's own path (CMake compiles it by absolute path).
std::string purifierFile() {
    std::string self = __FILE__;
    std::string root = self.substr(0, self.rfind("/bench/daemon/"));
    std::ifstream in(root + "/app/resources/data.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& product() {
    static const std::string text = purifierFile();
    return text;
}

const char* kControl = R"({"Switch": true, "Wind_Velocity": 1, "CountDown_Off_min": 120, "Filter_Life": 80})";
const unsigned char kReport[] = {0x04, 0x49, 0x00, 0x3C, 0x05, 0xA0, 0x03, 0x50, 0x01, 0x01, 0x01, 0x2C, 0x01, 0x02};

void BM_EncodePurifier(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    for (auto _ : state) {
        int len = 0, err = 0;
        unsigned char* out = nullptr;
        TevWifiSDKEncode(product().c_str(), kControl, nullptr, &len, &out, &err);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePurifier);

void BM_DecodePurifier(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    for (auto _ : state) {
        int type = 0;
        char* json = nullptr;
        TevWifiSDKDecode(product().c_str(), sizeof(kReport), kReport, &type, &json);
        benchmark::DoNotOptimize(json);
        std::free(json);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePurifier);

// The control request's codec share: the product file read from the cache folder (as the
// routing does for every request) and encoded, versus encoded from a text held in memory.
void BM_ControlWithFileRead(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    char dir[] = "/tmp/tev_codec_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    TevWifiSDKSetProductFileSettings(dir, "site.tev.test");
    TevWifiSDKCreateProductFileFolder();
    const char* pk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
    TevWifiSDKInsertProductFileNode(pk);
    TevWifiSDKSaveProductFile(pk, product().c_str(), "\"bench\"", "site.tev.test", 80);
    for (auto _ : state) {
        char* text = TevWifiSDKGetProductJsonStr(pk);
        int len = 0, err = 0;
        unsigned char* out = nullptr;
        TevWifiSDKEncode(text, kControl, nullptr, &len, &out, &err);
        benchmark::DoNotOptimize(out);
        std::free(out);
        std::free(text);
    }
    state.SetItemsProcessed(state.iterations());
    TevWifiSDKFreeAllProductFileNodes();
    std::string cmd = std::string("rm -rf ") + dir;
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_ControlWithFileRead);

void BM_ControlWithCachedText(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    for (auto _ : state) {
        int len = 0, err = 0;
        unsigned char* out = nullptr;
        TevWifiSDKEncode(product().c_str(), kControl, nullptr, &len, &out, &err);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlWithCachedText);

}  // namespace

BENCHMARK_MAIN();
