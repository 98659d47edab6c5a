#pragma once
// A stand-in for the daemon loop around the local-network module: its two UDP sockets, one
// pass in the loop's order, and links that record what the module sends to clients,
// events and routes. Header-only so the benchmark can use it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.h"

#include "coreData/localDevice.h"
#include "coreData/threadShare.h"
#include "process/processLocalDevice.h"

namespace tev::test {

class LanHarness {
public:
    struct Sent {
        std::string to;  // "subscribers", "client:<fd>"
        nlohmann::json body;
    };

    LanHarness() {
        TevWifiSDKGetDaemonState().lanIdentity.clear();
        discoverFd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(discoverFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        // As the loop makes its UDP sockets; the benchmark may compare other sizes.
        int size = kLocalDiscoverRecvBuffer;
        if (const char* rcv = getenv("TEV_BENCH_RCVBUF")) size = atoi(rcv);
        setsockopt(discoverFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        bind(discoverFd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
        deviceUDPFd = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(deviceUDPFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in port{};
        port.sin_family = AF_INET;
        port.sin_port = htons(2415);
        bind(deviceUDPFd, reinterpret_cast<sockaddr*>(&port), sizeof(port));
        install();
    }
    ~LanHarness() {
        TevWifiSDKDeleteAllThreadNodes();
        deleteAllLocalDeviceNode();
        // A harness is a daemon run: the next one starts knowing no MAC.
        TevWifiSDKGetDaemonState().lanIdentity.clear();
        TevWifiSDKResetLocalDeviceLinks();
        if (discoverFd > 0) close(discoverFd);
        if (deviceUDPFd > 0) close(deviceUDPFd);
    }

    // One pass of the loop's local-network work; waits at most timeoutMs as the loop does.
    void pass(int timeoutMs = 20) {
        TevFdReadiness rs;
        rs.watch(deviceUDPFd);
        rs.watch(discoverFd);
        TevWifiSDKAddLocalDeviceFdsToSet(&rs);
        int n = rs.wait(timeoutMs);
        TevWifiSDKTickLanIdentity();
        if (n > 0) {
            if (deviceUDPFd > 0 && rs.readable(deviceUDPFd)) TevWifiSDKDrainDeviceUDPFd(&deviceUDPFd, kLocalUDPDatagramsPerPass);
            if (discoverFd > 0 && rs.readable(discoverFd)) TevWifiSDKDrainDeviceUDPFd(&discoverFd, kLocalUDPDatagramsPerPass);
            TevWifiSDKProcessLocalDevice(&rs);
        }
        TevWifiSDKAutoDiscoverDevice(&discoverFd, 0);
        TevWifiSDKAutoLoginLocalDevice();
        TevWifiSDKApplyFinishedWorkers(5);
        TevWifiSDKDeleteThreadNodes();
        ++passes;
    }
    // Passes until pred holds (true) or maxPasses ran (false).
    bool passUntil(const std::function<bool()>& pred, int maxPasses = 500, int timeoutMs = 20) {
        for (int i = 0; i < maxPasses; ++i) {
            if (pred()) return true;
            pass(timeoutMs);
        }
        return pred();
    }

    // Lets every running worker end (advancing a virtual clock for their pauses) before a test's
    // clock goes away: a worker must never be left sleeping on a clock that no longer exists.
    void finishWorkers(tev::clock::VirtualClock* clock) {
        for (int i = 0; i < 1000; ++i) {
            bool running = false;
            for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) {
                if (!n->isDone && n->threadShareBuf && n->threadShareBuf->isRunning.load()) running = true;
            }
            if (!running) return;
            if (clock != nullptr && clock->sleepers() > 0) clock->advance(std::chrono::seconds(1));
            pass(10);
        }
    }

    std::vector<nlohmann::json> sentWithCmd(int cmd) {
        std::vector<nlohmann::json> out;
        for (auto& s : sent) {
            if (s.body.value("cmd", 0) == cmd) out.push_back(s.body);
        }
        return out;
    }

    // Client side state the links read.
    bool foreground = true, netFree = true, lanDisabled = false, netDisabled = false;
    std::map<std::string, uint32_t> subscribers;  // mac -> count
    std::map<std::string, std::string> cloudPasscodes;  // did -> passcode
    bool dataPointsDefined = true;
    int configClientFd = 0;  // running onboarding's client, 0 none
    // What the module did.
    std::vector<Sent> sent;
    int deviceListPushes = 0;
    std::vector<std::pair<int, std::string>> events;
    std::vector<std::string> droppedEventSources;
    std::vector<std::vector<unsigned char>> business, businessReqs, businessResps;
    std::map<uint32_t, std::pair<int, int>> routes;
    uint32_t nextSN = 100;
    int passes = 0;
    int discoverFd = -1;
    int deviceUDPFd = -1;

private:
    void install() {
        localDeviceLinks_t& l = TevWifiSDKLocalDeviceLinks();
        l = localDeviceLinks_t{};
        l.isAnyClientForeground = [this] { return foreground; };
        l.isLanDisabled = [this] { return lanDisabled; };
        l.isNetDisabled = [this] { return netDisabled; };
        l.isNetFree = [this] { return netFree; };
        l.countSubscribers = [this](const char* mac, const char*) {
            auto it = subscribers.find(mac);
            return it == subscribers.end() ? 0u : it->second;
        };
        l.sendToSubscribers = [this](const char* mac, const char*, const char*, const char* json) {
            if (subscribers.count(mac) && subscribers[mac] > 0) sent.push_back({"subscribers", nlohmann::json::parse(json)});
        };
        l.pushDeviceList = [this](const char*) { ++deviceListPushes; };
        l.sendToClient = [this](int fd, const char* json) {
            sent.push_back({"client:" + std::to_string(fd), nlohmann::json::parse(json)});
            return 0;
        };
        l.discoverFdHolder = [this] { return &discoverFd; };
        l.getConfigDeviceClient = [this](int* fd) {
            *fd = configClientFd;
            return configClientFd > 0;
        };
        l.clearConfigDeviceClient = [this] { configClientFd = 0; };
        l.recordDeviceEvent = [this](int code, const char* source) { events.emplace_back(code, source); };
        l.dropDeviceEvents = [this](const char* source) { droppedEventSources.emplace_back(source); };
        l.definedDataPoint = [this](const char*) { return dataPointsDefined; };
        l.getRemoteDevicePasscode = [this](const char*, const char* did, char out[33]) {
            auto it = cloudPasscodes.find(did);
            if (it == cloudPasscodes.end()) return false;
            std::snprintf(out, 33, "%s", it->second.c_str());
            return true;
        };
        l.nextDaemonSN = [this] { return nextSN++; };
        l.insertSNNode = [this](int fd, int sn, int) {
            routes[nextSN] = {fd, sn};
            return nextSN++;
        };
        l.getSNRoute = [this](uint32_t dsn, int* fd, int* sn) {
            auto it = routes.find(dsn);
            if (it == routes.end()) return false;
            *fd = it->second.first;
            *sn = it->second.second;
            return true;
        };
        l.deleteSNNode = [this](uint32_t dsn) { routes.erase(dsn); };
        l.recvBusiness = [this](localDeviceNode_t*, const unsigned char* p, uint32_t n) { business.emplace_back(p, p + n); };
        l.transBusinessReq = [this](localDeviceNode_t*, const unsigned char* p, uint32_t n) {
            businessReqs.emplace_back(p, p + n);
        };
        l.transBusinessResp = [this](localDeviceNode_t*, const unsigned char* p, uint32_t n) {
            businessResps.emplace_back(p, p + n);
        };
    }
};

}  // namespace tev::test
