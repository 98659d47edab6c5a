// The daemon's stop and its workers: a stop while a worker is inside a blocking call (a name
// lookup that hangs, a connect to a peer that never accepts, a TLS handshake the server never
// answers) tells it to give up and returns with every job freed and no worker left, the
// lookup's helper alone left to end when its resolver does; and a worker handing its job back
// wakes the loop rather than waiting for the loop's time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "process/processLocalDevice.h"
#include "support/daemonRunner.h"
#include "support/wait.h"
#include "tool/TevDomainCache.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/TevWorkerStop.h"
#include "tool/localPacket.h"

namespace {

using namespace std::chrono_literals;

int listenOn(int port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Sockets of this namespace in SYN_SENT towards 127.0.0.1:port (the kernel's own table).
int connectsInFlightTo(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char want[32];
    std::snprintf(want, sizeof(want), "0100007F:%04X", port);
    int count = 0;
    while (std::getline(tcp, line)) {
        char local[64], remote[64];
        unsigned state = 0;
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) == 3 && state == 0x02 &&
            std::strcmp(remote, want) == 0) {
            ++count;
        }
    }
    return count;
}

cloudServiceInfo_t cloudAt(const char* host, int sslPort) {
    cloudServiceInfo_t c{};
    std::snprintf(c.openAPIDomain, sizeof(c.openAPIDomain), "%s", host);
    std::snprintf(c.siteDomain, sizeof(c.siteDomain), "%s", host);
    std::snprintf(c.pushDomain, sizeof(c.pushDomain), "%s", host);
    c.openAPISSLPort = static_cast<uint32_t>(sslPort);
    c.openAPIPort = static_cast<uint32_t>(sslPort);
    c.sitePort = static_cast<uint32_t>(sslPort);
    c.pushPort = static_cast<uint32_t>(sslPort);
    return c;
}

// The bound-device list of a signed-in user, fetched as the daemon's own refresh does.
void startBoundListFetch(const cloudServiceInfo_t& cloud) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeGetBoundDeviceList, sizeof(boundDeviceListIn_t));
    ASSERT_NE(buf, nullptr);
    auto* in = static_cast<boundDeviceListIn_t*>(buf->inBuf);
    std::snprintf(in->appID, sizeof(in->appID), "%s", "0123456789abcdef0123456789abcdef");
    std::snprintf(in->token, sizeof(in->token), "%s", "token-of-the-user");
    std::snprintf(in->uid, sizeof(in->uid), "%s", "uid-of-the-user");
    in->isDaemon = 1;
    buf->cloudServiceInfo = cloud;
    ASSERT_EQ(processCreatePthread(buf), 0);
}

// A login of the module at ip, as the upkeep starts it.
void startLogin(const char* ip) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeLoginDevice, sizeof(threadLoginDeviceIn_t));
    ASSERT_NE(buf, nullptr);
    auto* in = static_cast<threadLoginDeviceIn_t*>(buf->inBuf);
    std::snprintf(in->ip, sizeof(in->ip), "%s", ip);
    std::snprintf(in->mac, sizeof(in->mac), "%s", "accf23d11052");
    std::snprintf(in->did, sizeof(in->did), "%s", "did-of-the-purifier");
    std::snprintf(in->productKey, sizeof(in->productKey), "%s", "product-key-of-the-purifier");
    ASSERT_EQ(TevWifiSDKCreateWorkerThread(threadProcessLoginLocalDevice, buf), 0);
    TevWifiSDKInsertThreadNode(buf);
}

// Each case: its peer (set up before), the job the daemon starts, and how the test sees that
// the worker is inside its blocking call.
struct BlockedWorker {
    const char* name;
    std::function<void()> start;          // on the daemon thread
    std::function<bool()> insideTheCall;  // on the test's thread
};

class WorkerStopTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = TevWifiSDKGetThreadShareBufCount(); }
    void TearDown() override {
        if (daemon_.running()) daemon_.stop();
    }

    // Starts the daemon and the case's job, waits until its worker blocks, stops the daemon.
    void stopWhileBlocked(const BlockedWorker& c) {
        SCOPED_TRACE(c.name);
        daemon_.start();
        daemon_.onDaemon([&](TevDaemonState&) { c.start(); });
        ASSERT_TRUE(tev::test::eventually(c.insideTheCall)) << "the worker never reached its blocking call";
        ASSERT_EQ(tev::worker::inFlight(), 1);
        ASSERT_EQ(daemon_.stop(), 0);
        // Back from the stop: the worker gave up and ended, and its job is freed; nothing of
        // it is left for the process's exit.
        EXPECT_EQ(tev::worker::inFlight(), 0);
        EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), baseline_);
    }

    tevtest::DaemonRunner daemon_;
    int baseline_ = 0;
};

TEST_F(WorkerStopTest, AStopWhileAFetchResolvesItsHostEndsTheWorkerAndFreesItsJob) {
    // A resolver that hangs until the test lets it go, as one whose server never answers.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    TevWifiSDKDomainCache().setResolver([released, entered, returned](const char*, char*) {
        entered->store(true);
        released.wait();
        returned->store(true);
    });
    stopWhileBlocked({"lookup", [] { startBoundListFetch(cloudAt("hang.tev.test", 443)); },
                      [entered] { return entered->load(); }});
    // The helper holds only its own record: letting the resolver go ends it, and the name,
    // unresolved, is not cached.
    release.set_value();
    EXPECT_TRUE(tev::test::eventually([returned] { return returned->load(); }));
    TevWifiSDKDomainCache().setResolver(TevWifiSDKGetIPByDomain);
    EXPECT_FALSE(TevWifiSDKDomainCache().cachedIP("hang.tev.test").has_value());
}

TEST_F(WorkerStopTest, AStopWhileALoginConnectsOrAHandshakeWaitsEndsTheWorkerAndFreesItsJob) {
    // A module whose accept queue is full: a new connect stays in SYN_SENT.
    int module = listenOn(DeviceTCPPort, 0);
    ASSERT_GE(module, 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DeviceTCPPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_TRUE(tev::test::eventually([] {
        // The queue is full once a probe connect hangs as well; the probe is closed again.
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(DeviceTCPPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        std::this_thread::sleep_for(50ms);
        bool hangs = connectsInFlightTo(DeviceTCPPort) > 0;
        close(probe);
        return hangs;
    }));

    // A cloud that takes the connection and never says a word of the handshake.
    int cloud = listenOn(0, 8);
    ASSERT_GE(cloud, 0);
    const int cloudPort = portOf(cloud);
    auto accepted = std::make_shared<std::atomic<int>>(-1);
    std::thread acceptor([cloud, accepted] { accepted->store(accept(cloud, nullptr, nullptr)); });

    const BlockedWorker cases[] = {
        {"login connect", [] { startLogin("127.0.0.1"); }, [] { return connectsInFlightTo(DeviceTCPPort) == 1; }},
        {"TLS handshake", [cloudPort] { startBoundListFetch(cloudAt("127.0.0.1", cloudPort)); },
         [accepted] {
             // The ClientHello has arrived: the worker waits for the server's answer.
             int fd = accepted->load();
             char b;
             return fd >= 0 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
         }},
    };
    for (const BlockedWorker& c : cases) stopWhileBlocked(c);

    acceptor.join();
    if (accepted->load() >= 0) close(accepted->load());
    close(cloud);
    close(filler);
    close(module);
}

TEST_F(WorkerStopTest, AHandedBackJobIsAppliedWithoutWaitingForTheLoopsTimeOut) {
    // Forty jobs one after the other, each started in the pass after the last one's result was
    // applied. An idle loop waits 0.5 s a pass, so forty results that each waited for the
    // time-out would take 20 s at least; woken by each hand-back, they take a moment.
    constexpr int kJobs = 40;
    daemon_.start();
    auto started = std::make_shared<std::atomic<int>>(0);
    std::future<void> done = daemon_.whenTrue([started](TevDaemonState&) {
        if (TevWifiSDKGetThreadNodeList() != nullptr) return false;
        if (*started == kJobs) return true;
        // A job that fails its argument check at once: no network, an output all the same.
        threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeGetUserInfo, sizeof(getUserInfoIn_t));
        if (buf != nullptr && processCreatePthread(buf) == 0) started->fetch_add(1);
        return false;
    });
    EXPECT_EQ(done.wait_for(12s), std::future_status::ready) << started->load() << " job(s) started";
    EXPECT_EQ(daemon_.stop(), 0);
    EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), baseline_);
}

}  // namespace
