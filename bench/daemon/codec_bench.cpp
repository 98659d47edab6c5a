// Encode and decode of the purifier's data points per second: with the product model the
// daemon builds once per file version (what every request costs now), and through the text
// entry points that build the model from the file text on every call; and the control path's
// cost with the product file read from disk each time versus held in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "coreData/productFile.h"
#include <cjson/cJSON.h>

#include "process/dataPointCodec.h"
#include "tool/TevSDKLog.h"

namespace {

std::string purifierFile() {
    std::ifstream in(TEV_SOURCE_DIR "/app/resources/data.json", std::ios::binary);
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

// The daemon's request path: the "data" object as parsed from the client's frame, the model
// built once.
void BM_EncodeWithModel(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    auto model = TevWifiSDKBuildProductModel(product().c_str());
    cJSON* data = cJSON_Parse(kControl);
    {
        int len = 0, err = 0;
        unsigned char* out = nullptr;
        TevWifiSDKEncodeWithModel(model.get(), data, nullptr, &len, &out, &err);
        std::free(out);
        if (err != 0 || len != 10) state.SkipWithError("the purifier's control did not encode");
    }
    for (auto _ : state) {
        int len = 0, err = 0;
        unsigned char* out = nullptr;
        TevWifiSDKEncodeWithModel(model.get(), data, nullptr, &len, &out, &err);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    cJSON_Delete(data);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeWithModel);

// The daemon's report path: the purifier's report to the status text the push carries.
void BM_DecodeWithModel(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    auto model = TevWifiSDKBuildProductModel(product().c_str());
    {
        decodedP0_t out;
        if (TevWifiSDKDecodeWithModel(model.get(), sizeof(kReport), kReport, &out) != 0 || out.type != 4) {
            state.SkipWithError("the purifier's report did not decode");
        }
    }
    for (auto _ : state) {
        decodedP0_t out;
        TevWifiSDKDecodeWithModel(model.get(), sizeof(kReport), kReport, &out);
        benchmark::DoNotOptimize(out.json.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeWithModel);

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
