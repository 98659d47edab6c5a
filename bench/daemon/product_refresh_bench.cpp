// The product-file refresh's cost per loop pass against a LAN table full of strangers, each
// naming a made-up product key of its own, beside one purifier the user holds (subscribed):
//   BM_RefreshPass/N     one pass of the refresh with N strangers' records in the table;
//   BM_NoticeAndPass/N   one stranger's notice of a new MAC and key (the oldest stranger
//                        makes room once the table is full) followed by a pass, as the loop
//                        runs them.
// The daemon's tables and hooks are set up in this process, without the loop; no client site
// is known, so no download starts. Run it inside the test namespace with a release build:
//   tests/support/netns-run build-release/bench/bench_product_refresh_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "process/productFileLinks.h"
#include "support/fake_cloud.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"

namespace {

constexpr const char* kHeldKey = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kHeldMac = "ACCF23000401";

std::string strangerMac(long n) {
    char mac[16];
    std::snprintf(mac, sizeof mac, "5E%010lX", n & 0xFFFFFFFFFFL);
    return mac;
}

std::string strangerKey(long n) {
    char pk[40];
    std::snprintf(pk, sizeof pk, "s%031ld", n);
    return pk;
}

void addLocal(const std::string& mac, const std::string& productKey) {
    deviceInfo_t d{};
    d.status = DeviceStatusOnline;
    std::snprintf(d.mac, sizeof(d.mac), "%s", mac.c_str());
    std::snprintf(d.did, sizeof(d.did), "d%s", mac.c_str());
    std::snprintf(d.productKey, sizeof(d.productKey), "%s", productKey.c_str());
    TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
}

// A daemon's tables as the loop would hold them: one client in front, the held purifier
// subscribed with its product's file stored, and `strangers` made-up modules.
class Home {
public:
    explicit Home(long strangers) : dir_(tev::test::makeTempDir("product-refresh")) {
        TevSDKLogSetPrintLevel(0);
        TevWifiSDKResetDaemonState();
        TevWifiSDKResetLocalDeviceLinks();
        TevDaemonSettingsSetLocalDeviceMax(2048 + 1);
        TevWifiSDKSetProductFileSettings(dir_.c_str(), "site.tev.test");
        TevWifiSDKInstallProductFileHooks();
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
        TevWifiSDKInsertClientNodeByFd(fds_[0]);
        // No known site: a due record starts no download.
        TevWifiSDKGetClientNodeByFd(fds_[0])->cloudServiceInfo.siteDomain[0] = '\0';
        systemInfo_t* info = TevWifiSDKGetSystemInfo();
        info->netDisable = 0;
        info->internetReachable = 1;
        info->netFree = 1;
        const std::string folder = dir_ + "/productFile/site.tev.test/";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", folder + kHeldKey + ".json");
        addLocal(kHeldMac, kHeldKey);
        TevWifiSDKChangeLocalSubscriberCount(kHeldMac, (std::string("d") + kHeldMac).c_str(), 1);
        for (long n = 0; n < strangers; ++n) addLocal(strangerMac(n), strangerKey(n));
        next_ = strangers;
        TevWifiSDKAutoUpdateProductFile();
    }
    ~Home() {
        deleteAllLocalDeviceNode();
        TevWifiSDKDeleteAllSubDevices();
        TevWifiSDKDeleteAllRemoteDeviceLists();
        deleteAllClientNode();
        TevWifiSDKFreeAllProductFileNodes();
        TevWifiSDKSetProductFileSettings(nullptr, nullptr);
        close(fds_[0]);
        close(fds_[1]);
        std::filesystem::remove_all(dir_);
    }
    void notice() {
        addLocal(strangerMac(next_), strangerKey(next_));
        ++next_;
    }

private:
    std::string dir_;
    int fds_[2] = {-1, -1};
    long next_ = 0;
};

void BM_RefreshPass(benchmark::State& state) {
    Home home(state.range(0));
    for (auto _ : state) TevWifiSDKAutoUpdateProductFile();
    state.counters["records"] = static_cast<double>(state.range(0) + 1);
}
BENCHMARK(BM_RefreshPass)->Arg(0)->Arg(600)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_NoticeAndPass(benchmark::State& state) {
    Home home(state.range(0));
    for (auto _ : state) {
        home.notice();
        TevWifiSDKAutoUpdateProductFile();
        TevWifiSDKReleaseDeletedLocalDevices();
    }
    state.counters["records"] = static_cast<double>(state.range(0) + 1);
}
BENCHMARK(BM_NoticeAndPass)->Arg(0)->Arg(600)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
