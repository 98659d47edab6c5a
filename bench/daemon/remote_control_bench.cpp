// A control write through the cloud against the same write over the local network, in one
// run: the real daemon, a real mosquitto broker and two fake purifiers (one on the LAN with a
// TCP session, one joined to the broker as the device). Each sample is the time from the
// client's 1035 frame to the purifier's report arriving as push 2006. p50 and p99 of each
// path. Run it under tests/support/netns-run (it uses 127.0.0.2/127.0.0.3 and port 1883).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coreData/daemonState.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "bench/daemon/onDaemon.h"
#include "entry/mainEntry.h"
#include "support/channelClient.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"
#include "tool/TevSDKLog.h"

namespace {

using tevtest::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kStatus = "49003C05A003500101012C0102";
constexpr const char* kKey = "bench-channel-key-0123456789abcdef";
// The app id, uid and token have to agree in three places: the broker account, the client's
// handshake and the remote device's record.
const std::string kAppID(32, 'c');
const std::string kUid = "bench-uid";
const std::string kToken = "bench-token-0001";
constexpr const char* kLanMac = "ACCF23CC0001";
constexpr const char* kRemoteMac = "ACCF23CC0002";
constexpr int kWrites = 300;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using tevbench::OnDaemon;

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, cut to a whole number and capped at the last sample: with 300 samples p50 reads index 150
// and p99 index 297. No samples give 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Reads 2003 pushes and drops those for other MACs or states until this purifier is controlled.
// The 20 s limit applies to each read, not to the whole wait.
bool controlled(tevtest::ChannelClient& c, const std::string& mac) {
    for (;;) {
        auto st = c.readCmd(2003, 20000);
        if (!st) return false;
        if (st->value("mac", "") == mac && st->value("netStatus", "") == "controlled") return true;
    }
}

void BM_RemoteVersusLanWrite(benchmark::State& state) {
    TevSDKLogSetPrintLevel(0);
    // The first account's name is built from the app id and uid, "2$ccc...c$bench-uid", with the
    // token as its password. The second is the one the remote purifier logs in with below.
    tevtest::Mosquitto broker(1883, {}, {{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "pw"}});
    if (!broker.ready()) return state.SkipWithError("mosquitto did not start");
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    char tmpl[] = "/tmp/tev_remote_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp failed");
    std::string dir = tmpl;

    OnDaemon onDaemon{std::chrono::seconds(10)};
    std::vector<std::string> words = {"-fileCachePath", dir, "-channelKey", kKey, "-phoneOS", "Linux",
                                      "-phoneOSVersion", "6.1", "-phoneID", "bench", "-phoneModel", "bench",
                                      "-internetReachable", "true", "-netFree", "true"};
    // The strings are copied again inside the thread because mainEntry wants writable char
    // pointers, and the copy must live as long as that call runs.
    std::thread daemon([words] {
        std::vector<std::string> copy = words;
        std::vector<char*> argv;
        for (auto& w : copy) argv.push_back(w.data());
        mainEntry(static_cast<int>(argv.size()), argv.data());
    });
    // Every exit after the thread has started must come through here, since destroying a joinable
    // std::thread ends the process. The folder goes last, once the daemon has finished with it.
    auto stopDaemon = [&] {
        daemonStop();
        daemon.join();
        std::filesystem::remove_all(dir);
    };
    if (!TevWifiSDKWaitListenerReady(10000)) {
        stopDaemon();
        return state.SkipWithError("daemon did not start");
    }
    std::string path;
    // The daemon names the path itself, so the file lands where it will look for it. Both
    // purifiers share kPk, so one file serves both.
    onDaemon.run([&] { path = TevWifiSDKGetProductFilePath(kPk); });
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << readFile(TEV_SOURCE_DIR "/app/resources/data.json");

    tevtest::ChannelClient client;
    client.connect();
    json hs = tevtest::ChannelClient::handshakeRequest(kKey);
    hs["appid"] = kAppID;
    hs["uid"] = kUid;
    hs["token"] = kToken;
    client.send(hs);
    client.readCmd(1002);

    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kLanMac}, {"did", "lanDid"}, {"productKey", kPk},
               {"passcode", "PC1"}, {"status", kStatus}, {"sn", false}});
    fleet.cmd({{"op", "announce"}, {"mac", kLanMac}});
    // With no TCP session, no discovery answer and no announce, this purifier can be reached only
    // through the broker.
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kRemoteMac}, {"did", "remoteDid"}, {"productKey", kPk},
               {"status", kStatus}, {"tcp", false}, {"sn", false}, {"answerDiscovery", false}});
    fleet.cmd({{"op", "cloud"}, {"mac", kRemoteMac}, {"port", 1883}, {"user", "purifier"}, {"password", "pw"}});
    // Nothing announces the remote purifier on the LAN, so its record is put in the table by hand.
    // MAC, did and product key repeat those given to the fleet.
    onDaemon.run([&] {
        deviceInfo_t info{};
        info.status = 1;
        info.snSupport = -1;
        TEV_COPY_FIELD(info.mac, kRemoteMac);
        TEV_COPY_FIELD(info.did, "remoteDid");
        TEV_COPY_FIELD(info.productKey, kPk);
        TevWifiSDKInsertRemoteDevice(&info, 0, kUid.c_str(), kToken.c_str(), kAppID.c_str(), "m2m.tev.test", 1883);
    });
    // One purifier at a time: controlled() throws away pushes for other MACs, so waiting for the
    // first with both requested could swallow the second's only "controlled" push.
    client.send(json{{"cmd", 1029}, {"sn", 1}, {"mac", kLanMac}, {"did", "lanDid"}});
    bool ok = controlled(client, kLanMac);
    client.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", kRemoteMac}, {"did", "remoteDid"}});
    ok = ok && controlled(client, kRemoteMac);
    if (!ok) {
        stopDaemon();
        return state.SkipWithError("a purifier did not become controlled");
    }
    // Let the first status polls and the serial-number probe settle.
    while (client.readCmd(2006, 1000)) {
    }

    std::vector<double> lan, remote;
    // Returns microseconds, or -1 when no 2006 arrives within 10 s. A report is matched by MAC
    // alone, so a push left from before the write would end the sample early; that is why the
    // queue is drained first.
    auto roundTrip = [&](const char* mac, const char* did, int sn) -> double {
        auto t0 = Clock::now();
        client.send(json{{"cmd", 1035}, {"sn", sn}, {"mac", mac}, {"did", did}, {"data", {{"Switch", sn % 2 == 0}}}});
        for (;;) {
            auto push = client.readCmd(2006, 10000);
            if (!push) return -1;
            if (push->value("mac", "") == mac) break;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        // The paths take turns, so a change in machine load touches both alike. Serial numbers
        // interleave too: 1000 and 1001 for the first pair, 1598 and 1599 for the last.
        for (int i = 0; i < kWrites; ++i) {
            double a = roundTrip(kLanMac, "lanDid", 1000 + 2 * i);
            double b = roundTrip(kRemoteMac, "remoteDid", 1001 + 2 * i);
            // A pair is stored only when both writes were answered, which keeps the two sample
            // sets equal in size. The break leaves just the inner loop; SkipWithError ends the
            // outer one, and the shutdown below still runs.
            if (a < 0 || b < 0) {
                state.SkipWithError("a write got no report");
                break;
            }
            lan.push_back(a);
            remote.push_back(b);
        }
    }
    state.counters["lan_p50_us"] = pct(lan, 0.5);
    state.counters["lan_p99_us"] = pct(lan, 0.99);
    state.counters["remote_p50_us"] = pct(remote, 0.5);
    state.counters["remote_p99_us"] = pct(remote, 0.99);
    state.counters["ratio_p50"] = pct(lan, 0.5) > 0 ? pct(remote, 0.5) / pct(lan, 0.5) : 0;
    client.close();
    stopDaemon();
}
// One iteration already holds 300 writes per path, so the library must not pick a count of its
// own. The figures to read are the counters; the reported time covers all the writes together.
BENCHMARK(BM_RemoteVersusLanWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
