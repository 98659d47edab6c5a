// Time to build each provisioning code for the largest input (32-byte SSID, 64-byte key),
// and our PBKDF2-HMAC-SHA1 against OpenSSL's in the same run.
#include "BriskletCodes.h"
#include "ESP_NetUtil.h"
#include "FSKWav.h"
#include "GlidewirePlus.h"
#include "PulsecastGenerator.h"
#include "pbkdf2Sha1.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

namespace {

const std::string kSsid(32, 'S');
const std::string kKey(64, 'k');

// Must keep the same key, salt, 4096 rounds and 32 output bytes as the OpenSSL benchmark below, or
// the two times no longer compare.
void BM_Pbkdf2Sha1_Ours(benchmark::State& state)
{
    unsigned char out[32];
    for (auto _ : state) {
        tev::pbkdf2Sha1(kKey.c_str(), reinterpret_cast<const unsigned char*>(kSsid.data()), kSsid.size(), 4096, out,
                        32);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Pbkdf2Sha1_Ours)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Sha1_OpenSSL(benchmark::State& state)
{
    unsigned char out[32];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC_SHA1(kKey.data(), int(kKey.size()), reinterpret_cast<const unsigned char*>(kSsid.data()),
                               int(kSsid.size()), 4096, 32, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Pbkdf2Sha1_OpenSSL)->Unit(benchmark::kMillisecond);

void BM_BriskletContent(benchmark::State& state)  // includes the PBKDF2
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tev::briskletContent(kSsid, kKey));
}
BENCHMARK(BM_BriskletContent)->Unit(benchmark::kMillisecond);

// The content is built once outside the loop, which keeps the far slower PBKDF2 out of this time.
void BM_BriskletPass(benchmark::State& state)
{
    const auto cont = tev::briskletContent(kSsid, kKey);
    for (auto _ : state)
        benchmark::DoNotOptimize(tev::briskletPass(cont, kKey, 0));
}
BENCHMARK(BM_BriskletPass)->Unit(benchmark::kMicrosecond);

// One iteration builds every slot of a full cycle, so the time is per cycle, not per slot. The
// cycle's length is worked out from the key's length, 64 here.
void BM_SmtlkV30Cycle(benchmark::State& state)
{
    const std::size_t cycle = tev::smtlkV30CycleLength(kKey.size());
    for (auto _ : state)
        for (std::size_t c = 0; c < cycle; c++)
            benchmark::DoNotOptimize(tev::smtlkV30Slot(kKey, c));
}
BENCHMARK(BM_SmtlkV30Cycle)->Unit(benchmark::kMicrosecond);

// The same object is prepared again each time, so its construction is not counted.
void BM_GlidewirePlus(benchmark::State& state)
{
    tev::GlidewirePlusCode code;
    for (auto _ : state) {
        code.prepareGlidewirePlus(kSsid, kKey, "");
        benchmark::DoNotOptimize(code.broadcastList().data());
    }
}
BENCHMARK(BM_GlidewirePlus)->Unit(benchmark::kMicrosecond);

// Here a new generator is constructed in each iteration, so construction is part of the time;
// parsing the address is not.
void BM_PulsecastGenerator(benchmark::State& state)
{
    const auto addr = tev::ESP_NetUtil::getLocalInetAddress4ByAddr("192.168.1.2");
    for (auto _ : state) {
        tev::PulsecastGenerator gen(kSsid, "00:11:22:33:44:55", kKey, addr, true);
        benchmark::DoNotOptimize(gen.getDCBytes2().data());
    }
}
BENCHMARK(BM_PulsecastGenerator)->Unit(benchmark::kMicrosecond);

// Times the whole path from SSID and key to the finished result, with nothing prepared beforehand.
void BM_FSKWav(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tev::FSKWav::generateWithSSID(kSsid, std::string_view(kKey)));
}
BENCHMARK(BM_FSKWav)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
