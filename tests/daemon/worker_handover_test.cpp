// Worker jobs between their threads and the loop: results applied once, at most five per pass
// (newest first), jobs without output freed, and a job abandoned at stop freed by its worker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "coreData/daemonState.h"
#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "support/fake_cloud.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"

namespace {

class WorkerHandoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tev::test::makeTempDir("handover");
        ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "app", "p", "m", "Linux", "6", "1", dir_.c_str(), 0), 0);
        TevWifiSDKResetDaemonState();
        baseline_ = TevWifiSDKGetThreadShareBufCount();
    }

    // A job that fails its argument check at once: no network, an output record all the same.
    static threadShareBuf_t* quickJob(uint32_t sn) {
        threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeGetUserInfo, sizeof(getUserInfoIn_t));
        static_cast<getUserInfoIn_t*>(buf->inBuf)->daemonSN = sn;
        return buf;
    }

    static std::vector<threadNode_t*> nodes() {
        std::vector<threadNode_t*> out;
        for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) out.push_back(n);
        return out;
    }

    static bool allFinished() {
        for (threadNode_t* n : nodes()) {
            if (n->threadShareBuf->isRunning.load(std::memory_order_acquire) != 0) return false;
        }
        return true;
    }

    std::string dir_;
    int baseline_ = 0;
};

}  // namespace

TEST_F(WorkerHandoverTest, SevenFinishedJobsAreAppliedFiveThenTwoNewestFirst) {
    for (uint32_t sn = 1; sn <= 7; ++sn) ASSERT_EQ(processCreatePthread(quickJob(sn)), 0);
    ASSERT_EQ(nodes().size(), 7u);
    ASSERT_TRUE(tev::test::waitUntil(allFinished));
    std::vector<threadNode_t*> list = nodes();
    // Newest first: the seventh job heads the list.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* out = static_cast<const getUserInfoOut_t*>(list[i]->threadShareBuf->outBuf);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->daemonSN, 7u - i);
        EXPECT_EQ(out->errorCode, 8006);
    }

    TevWifiSDKApplyFinishedWorkers(5);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->isDone, i < 5 ? 1 : 0) << i;
    TevWifiSDKDeleteThreadNodes();
    std::vector<threadNode_t*> left = nodes();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(static_cast<const getUserInfoOut_t*>(left[0]->threadShareBuf->outBuf)->daemonSN, 2u);
    EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), baseline_ + 2);

    TevWifiSDKApplyFinishedWorkers(5);
    TevWifiSDKDeleteThreadNodes();
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), baseline_);
    // A further pass finds nothing to apply a second time.
    TevWifiSDKApplyFinishedWorkers(5);
    TevWifiSDKDeleteThreadNodes();
    EXPECT_TRUE(nodes().empty());
}

TEST_F(WorkerHandoverTest, AJobWithoutOutputIsFreedInThePassThatFindsIt) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(99, 16);  // a type the common body has no work for
    ASSERT_EQ(processCreatePthread(buf), 0);
    ASSERT_TRUE(tev::test::waitUntil(allFinished));
    EXPECT_EQ(nodes().at(0)->threadShareBuf->outBuf, nullptr);
    TevWifiSDKApplyFinishedWorkers(5);
    TevWifiSDKDeleteThreadNodes();
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), baseline_);
}

TEST_F(WorkerHandoverTest, AFinishedBoundListNotTakenOverIsFreedWithItsJob) {
    threadShareBuf_t* buf = quickJob(1);
    auto* out = static_cast<boundDeviceListOut_t*>(std::calloc(1, sizeof(boundDeviceListOut_t)));
    out->deviceList = static_cast<boundDeviceInfo_t*>(std::calloc(1, sizeof(boundDeviceInfo_t)));
    out->deviceList->next = static_cast<boundDeviceInfo_t*>(std::calloc(1, sizeof(boundDeviceInfo_t)));
    buf->threadType = ThreadTypeGetBoundDeviceList;
    buf->outBuf = out;
    TevWifiSDKFreeThreadShareBuf(buf);  // the leak checker of the sanitizer build sees the records go
    EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), baseline_);
}

TEST_F(WorkerHandoverTest, AJobAbandonedAtStopIsFreedByItsWorker) {
    // A peer that accepts and then says nothing: the worker waits in its TLS handshake.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeGetUserInfo, sizeof(getUserInfoIn_t));
    auto* in = static_cast<getUserInfoIn_t*>(buf->inBuf);
    TEV_COPY_FIELD(in->appID, "app");
    TEV_COPY_FIELD(in->token, "tok");
    TEV_COPY_FIELD(buf->cloudServiceInfo.openAPIDomain, "openapi.tev.test");
    buf->cloudServiceInfo.openAPISSLPort = ntohs(a.sin_port);
    ASSERT_EQ(processCreatePthread(buf), 0);

    struct pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // The daemon stops while the job runs: its node goes, its blocks stay with the worker.
    TevWifiSDKDeleteAllThreadNodes();
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), baseline_ + 1);

    close(peer);  // the handshake fails; the worker ends, finds the job abandoned and frees it
    EXPECT_TRUE(tev::test::waitUntil([&] { return TevWifiSDKGetThreadShareBufCount() == baseline_; }));
    close(listener);
}
