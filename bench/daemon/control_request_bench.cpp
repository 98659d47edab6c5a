// The daemon's cost per control request, from the client's 1035 frame to the 0x0090 packet
// read off the purifier's socket (and the 1036 off the client's), on the daemon's own tables:
// with the product file read from disk for every request (what the routing does) and with
// the product text held in memory (what a cache would leave). Sockets are socketpairs, so
// the numbers are the daemon's work plus two local writes and reads.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "process/dataPointCodec.h"
#include "process/processClientData.h"
#include "process/processDeviceRouting.h"
#include "tool/TevSDKLog.h"

namespace {

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kMac = "ACCF23BE0001";
constexpr const char* kDid = "bench-did";
constexpr const char* kData = R"({"Switch":true})";

std::string purifierFile() {
    std::ifstream in(TEV_SOURCE_DIR "/app/resources/data.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One client (handshaken, subscribed) and one controlled purifier without serial numbers,
// each on a socketpair whose far end the bench reads.
class Setup {
public:
    explicit Setup(benchmark::State& state) {
        TevSDKLogSetPrintLevel(0);
        char tmpl[] = "/tmp/tev_control_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        dir_ = tmpl;
        TevWifiSDKResetDaemonState();
        TevWifiSDKResetLocalDeviceLinks();
        TevWifiSDKSetProductFileSettings(dir_.c_str(), "site.tev.test");
        TevWifiSDKCreateProductFileFolder();
        TevWifiSDKInsertProductFileNode(kPk);
        TevWifiSDKSaveProductFile(kPk, text_.c_str(), "\"bench\"", "site.tev.test", 80);

        if (socketpair(AF_UNIX, SOCK_STREAM, 0, client_) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, device_) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        TevWifiSDKInsertClientNodeByFd(client_[0]);
        clientNode_t* c = TevWifiSDKGetClientNodeByFd(client_[0]);
        c->isHandShake = 1;
        c->keyVerified = 1;
        deviceInfo_t d{};
        d.status = DeviceStatusOnline;
        std::snprintf(d.mac, sizeof(d.mac), "%s", kMac);
        std::snprintf(d.did, sizeof(d.did), "%s", kDid);
        std::snprintf(d.productKey, sizeof(d.productKey), "%s", kPk);
        TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
        TevWifiSDKSubscribeDevice(client_[0], kMac, kDid);
        node_ = TevWifiSDKGetLocalDeviceByMAC(kMac);
        node_->fd = device_[0];
        node_->deviceInfo.status = DeviceStatusControlled;
        node_->deviceInfo.snSupport = 0;
        ok_ = true;
    }
    ~Setup() {
        if (node_ != nullptr) node_->fd = 0;  // the bench closes its own sockets
        deleteAllClientNode();
        for (int fd : {client_[0], client_[1], device_[0], device_[1]}) {
            if (fd >= 0) close(fd);
        }
        if (!dir_.empty()) {
            std::string cmd = "rm -rf " + dir_;
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cleanup of %s failed\n", dir_.c_str());
        }
    }
    bool ok() const { return ok_; }
    // Reads what the request put on both wires; false when the 0x0090 did not arrive.
    bool drain() {
        char buf[4096];
        ssize_t dev = read(device_[1], buf, sizeof(buf));
        // version 3, one length byte, flag, then the command 0x0090
        bool sawBusiness = dev >= 8 && buf[6] == 0x00 && static_cast<unsigned char>(buf[7]) == 0x90;
        (void)!read(client_[1], buf, sizeof(buf));
        return sawBusiness;
    }
    const std::string& text() const { return text_; }
    clientNode_t* client() { return TevWifiSDKGetClientNodeByFd(client_[0]); }
    int clientFd() const { return client_[0]; }

private:
    std::string dir_;
    std::string text_ = purifierFile();
    int client_[2] = {-1, -1};
    int device_[2] = {-1, -1};
    localDeviceNode_t* node_ = nullptr;
    bool ok_ = false;
};

// The whole request as the loop hands it over: frame parse, key checks, routing, file read,
// encode, 0x0090 write, 1036 write.
void BM_ControlFrameToWire_FileRead(benchmark::State& state) {
    Setup s(state);
    if (!s.ok()) return;
    std::string body = std::string(R"({"cmd":1035,"sn":7,"mac":")") + kMac + R"(","did":")" + kDid +
                       R"(","data":)" + kData + "}";
    std::string frame(4, '\0');
    frame += body;
    frame.push_back('\0');
    const uint32_t len = static_cast<uint32_t>(body.size());
    frame[0] = static_cast<char>(len >> 24);
    frame[1] = static_cast<char>(len >> 16);
    frame[2] = static_cast<char>(len >> 8);
    frame[3] = static_cast<char>(len);
    for (auto _ : state) {
        TevWifiSDKProcessClientData(s.client(), reinterpret_cast<const unsigned char*>(frame.data()));
        if (!s.drain()) {
            state.SkipWithError("no 0x0090 on the wire");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlFrameToWire_FileRead);

// The routing alone with the file read for every request.
void BM_ControlRoutingToWire_FileRead(benchmark::State& state) {
    Setup s(state);
    if (!s.ok()) return;
    for (auto _ : state) {
        int rc = TevWifiSDKProcessTransBusinessReqToDev(s.clientFd(), 7, kMac, kDid, nullptr, kData);
        if (rc != 0 || !s.drain()) {
            state.SkipWithError("control request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlRoutingToWire_FileRead);

// The same routing with the product text already in memory: encode, then the routing's
// send path with the prebuilt payload.
void BM_ControlRoutingToWire_Cached(benchmark::State& state) {
    Setup s(state);
    if (!s.ok()) return;
    for (auto _ : state) {
        int len = 0, err = 0;
        unsigned char* p0 = nullptr;
        TevWifiSDKEncode(s.text().c_str(), kData, nullptr, &len, &p0, &err);
        int rc = TevWifiSDKProcessTransBusinessReqToDevCore(s.clientFd(), 7, CmdControlDeviceReq, kMac, kDid, nullptr,
                                                            nullptr, p0, len);
        std::free(p0);
        if (rc != 0 || !s.drain()) {
            state.SkipWithError("control request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlRoutingToWire_Cached);

}  // namespace

BENCHMARK_MAIN();
