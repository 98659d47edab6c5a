// The daemon's provisioning workers run directly on a test thread, with a clock that moves
// only when the worker sleeps: access-point provisioning (UDP 12414) and the multicast-address
// sender (groups 239.x, port 65523), both captured inside the test's network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coreData/threadShare.h"
#include "provisioning/provisioningWorkers.h"
#include "support/steppingClock.h"

using tevtest::SteppingClock;
using Bytes = std::vector<unsigned char>;

namespace {

// Runs each provisioning worker to its end and then judges it by three things: the datagrams it
// sent, the sleeps it took and the code in its output buffer. Listeners are opened before the
// worker starts, and what arrives waits in the socket's queue until drain or drainGroups reads it
// afterwards. configJob and multicastJob build the job, runWorker runs it, and the test frees it
// last, since outCode reads from it. Tests that need something to happen midway hook into a
// numbered sleep of the stepping clock.
int udpListener(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The queue must hold a whole run, up to 16000 datagrams, because nothing is read until the
    // worker has ended. The FORCE variant goes past the system's limit and needs CAP_NET_ADMIN.
    int big = 64 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
}

// MSG_DONTWAIT turns an empty queue into -1, which ends the loop instead of blocking. Datagrams
// still on their way would be missed, so call it after the worker has ended.
std::vector<Bytes> drain(int fd) {
    std::vector<Bytes> out;
    unsigned char buf[2048];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) break;
        out.emplace_back(buf, buf + n);
    }
    return out;
}

// The caller owns the job and frees it with TevWifiSDKFreeThreadShareBuf. The timeout is in
// seconds; snprintf cuts texts that are too long for their fields and keeps them terminated.
threadShareBuf_t* configJob(const char* ssid, const char* key, uint32_t timeout) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeConfigDevice, sizeof(configDeviceIn_t));
    auto* in = static_cast<configDeviceIn_t*>(buf->inBuf);
    // An arbitrary number that the tests expect to find again in the output.
    in->daemonSN = 77;
    std::snprintf(in->ssid, sizeof(in->ssid), "%s", ssid);
    std::snprintf(in->key, sizeof(in->key), "%s", key);
    std::snprintf(in->configMode, sizeof(in->configMode), "softap");
    in->timeout = timeout;
    return buf;
}

// Runs fn(job) on a thread whose sleeps step the clock; returns fn's result.
int runWorker(SteppingClock& clock, threadShareBuf_t* job, int (*fn)(threadShareBuf_t*)) {
    // Differs from the 0 and -1 that the workers are expected to return, so a result that was
    // never set stands out.
    int result = -100;
    std::thread t([&] {
        // Has to come before fn, so that the clock knows this thread by its first sleep.
        clock.setWorker(std::this_thread::get_id());
        result = fn(job);
    });
    // After the join the test can read the job's output and the recorded sleeps without racing the
    // worker.
    t.join();
    return result;
}

// Needs a job whose worker has written an output buffer; the pointer is not checked.
int outCode(threadShareBuf_t* job) { return static_cast<configDeviceOut_t*>(job->outBuf)->errorCode; }

// The request for SSID "ab" and an empty key. The 0x09 counts the nine bytes after it: a zero
// byte, the command 00 01, the SSID length 00 02 with "ab", and the key length 00 00.
const Bytes kAbEmpty = {0x00, 0x00, 0x00, 0x03, 0x09, 0x00, 0x00, 0x01, 0x00, 0x02, 0x61, 0x62, 0x00, 0x00};

}  // namespace

TEST(SoftAPConfigPacket, LengthsAndTheTwoByteLenField) {
    EXPECT_EQ(TevWifiSDKBuildSoftAPConfigReq("ab", ""), kAbEmpty);
    std::string ssid(128, 's');
    std::string key(128, 'k');
    Bytes p = TevWifiSDKBuildSoftAPConfigReq(ssid.c_str(), key.c_str());
    // 4 leading bytes, 2 for the length, 3 up to the command's end, then 2 + 128 for the SSID and
    // 2 + 128 for the key.
    ASSERT_EQ(p.size(), 269u);
    // The length is 263, too large for seven bits, so it takes two bytes with the low seven bits
    // first: 0x87 holds 7 plus the continuation bit, 0x02 stands for 2 * 128. Each later field
    // therefore sits one byte further on than in kAbEmpty.
    EXPECT_EQ(p[4], 0x87);
    EXPECT_EQ(p[5], 0x02);
    EXPECT_EQ(p[6], 0x00);
    EXPECT_EQ(p[7], 0x00);
    EXPECT_EQ(p[8], 0x01);
    EXPECT_EQ(p[9], 0x00);
    EXPECT_EQ(p[10], 128);
    EXPECT_EQ(p[11 + 128], 0x00);
    EXPECT_EQ(p[12 + 128], 128);
}

TEST(SoftAPConfigWorker, ResendsEveryHalfSecondForTwentySecondsThenTimesOut) {
    int listener = udpListener(kSoftAPConfigPort);
    SteppingClock clock;
    threadShareBuf_t* job = configJob("ab", "", 30);
    EXPECT_EQ(runWorker(clock, job, TevWifiSDKSetSoftAPConfig), 0);
    // The worker returns 0 even on a timeout; the outcome is carried by the error code alone.
    EXPECT_EQ(outCode(job), 8023);
    EXPECT_EQ(static_cast<configDeviceOut_t*>(job->outBuf)->daemonSN, 77u);
    auto sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 60u) << "listening until 30 s have passed";
    for (auto s : sleeps) EXPECT_EQ(s.count(), 500000);
    // Sends at 0, 0.5 and so on up to 19.5 s make 40, while the 60 sleeps show that the worker
    // goes on listening for the last 10 s without sending.
    auto got = drain(listener);
    // One at once, then one after each half second while fewer than 20 s have passed.
    ASSERT_EQ(got.size(), 40u);
    for (const auto& d : got) EXPECT_EQ(d, kAbEmpty);
    TevWifiSDKFreeThreadShareBuf(job);
    close(listener);
}

TEST(SoftAPConfigWorker, AnAnswerWithCommandTwoEndsItWithZero) {
    int listener = udpListener(kSoftAPConfigPort);
    SteppingClock clock;
    clock.onSleep([&](int n) {
        if (n != 3) return;
        unsigned char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        // Does not block, as requests are already queued by the third sleep. It also yields the
        // worker's own address and port, which the answer must go to.
        ASSERT_GT(recvfrom(listener, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
        // Only the header's command counts: version and length are not checked.
        const unsigned char ack[] = {0x00, 0x00, 0x00, 0x07, 0x03, 0x00, 0x00, 0x02};
        // A fresh socket, so the answer comes from a different port than the one the request was
        // sent to, and the worker still accepts it.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(s, ack, sizeof(ack), 0, reinterpret_cast<sockaddr*>(&from), len);
        close(s);
    });
    threadShareBuf_t* job = configJob("home", "secret-key", 60);
    EXPECT_EQ(runWorker(clock, job, TevWifiSDKSetSoftAPConfig), 0);
    EXPECT_EQ(outCode(job), 0);
    // The answer sent during the third sleep is picked up before a fourth one begins.
    EXPECT_EQ(clock.sleeps().size(), 3u);
    TevWifiSDKFreeThreadShareBuf(job);
    close(listener);
}

TEST(SoftAPConfigWorker, TheSuccessMarkEndsItWithinHalfASecond) {
    SteppingClock clock;
    threadShareBuf_t* job = configJob("home", "", 30);
    auto* in = static_cast<configDeviceIn_t*>(job->inBuf);
    clock.onSleep([&](int n) {
        // Set while the worker is running, hence an atomic; no listener answers in this test, so
        // the mark alone ends the run.
        if (n == 5) in->isSuccess.store(1, std::memory_order_release);
    });
    EXPECT_EQ(runWorker(clock, job, TevWifiSDKSetSoftAPConfig), 0);
    EXPECT_EQ(outCode(job), 0);
    EXPECT_EQ(clock.sleeps().size(), 5u);
    TevWifiSDKFreeThreadShareBuf(job);
}

TEST(SoftAPConfigWorker, WithoutInputNothingIsSent) {
    threadShareBuf_t* job = TevWifiSDKNewThreadShareBuf(ThreadTypeConfigDevice, 0);
    EXPECT_EQ(TevWifiSDKSetSoftAPConfig(job), -1);
    // The refusal leaves no output behind, so outCode must not be used on such a job.
    EXPECT_EQ(job->outBuf, nullptr);
    EXPECT_EQ(TevWifiSDKSetSoftAPConfig(nullptr), -1);
    TevWifiSDKFreeThreadShareBuf(job);
}

// ---------------------------------------------------------------- multicast-address sender

namespace {

// A socket on port 65523 that is a member of the given groups and learns each datagram's
// destination address.
int groupListener(const std::vector<const char*>& groups) {
    int fd = udpListener(65523);
    int on = 1;
    // One socket receives all the groups, and recvmsg can tell them apart only through this extra
    // control data.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    for (const char* g : groups) {
        ip_mreq m{};
        inet_pton(AF_INET, g, &m.imr_multiaddr);
        // Joins on the interface that has this address, so the address must exist in the test's
        // network namespace.
        inet_pton(AF_INET, "192.168.77.2", &m.imr_interface);
        EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0) << g;
    }
    return fd;
}

std::vector<std::pair<std::string, int>> drainGroups(int fd) {
    std::vector<std::pair<std::string, int>> out;
    unsigned char buf[512];
    char control[256];
    for (;;) {
        iovec iov{buf, sizeof(buf)};
        // Built anew for each datagram, because recvmsg overwrites msg_controllen with the length
        // it used.
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) break;
        std::string dst;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out because the control data need not be aligned for the struct.
                std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
                dst = text;
            }
        }
        // The payload must be all zeros: what the sender conveys lies in the addresses and
        // lengths.
        bool zero = true;
        for (ssize_t i = 0; i < n; ++i) zero = zero && buf[i] == 0;
        EXPECT_TRUE(zero);
        out.emplace_back(dst, static_cast<int>(n));
    }
    return out;
}

threadShareBuf_t* multicastJob(const char* ssid, const char* key) {
    threadShareBuf_t* job = configJob(ssid, key, 30);
    auto* in = static_cast<configDeviceIn_t*>(job->inBuf);
    std::snprintf(in->configMode, sizeof(in->configMode), "smartlink");
    std::snprintf(in->nuvantType, sizeof(in->nuvantType), "MXChip");
    return job;
}

}  // namespace

TEST(SkyjoinSender, SendsWholeCyclesWithinSixteenThousandDatagramsHalfAMillisecondApart) {
    // Every group in the cycle below must be joined, or its datagrams would not arrive and the
    // count would fall short. For "ab" the characters appear as 97.98 and the SSID length as the 2
    // in 239.126.2.0.
    int fd = groupListener({"239.118.0.0", "239.126.2.0", "239.126.97.98", "239.126.0.0"});
    SteppingClock clock;
    threadShareBuf_t* job = multicastJob("ab", "");
    EXPECT_EQ(runWorker(clock, job, TevWifiSDKSetSkyjoinMode), 0);
    EXPECT_EQ(outCode(job), 0);
    EXPECT_EQ(static_cast<configDeviceOut_t*>(job->outBuf)->daemonSN, 77u);
    auto sleeps = clock.sleeps();
    // 16000 sleeps of 500 microseconds make 8 s, well inside the job's 30 s, and 2000 full cycles
    // of eight datagrams.
    ASSERT_EQ(sleeps.size(), 16000u);
    for (auto s : sleeps) ASSERT_EQ(s.count(), 500);
    const std::vector<std::pair<std::string, int>> cycle = {
        {"239.118.0.0", 20}, {"239.118.0.0", 20}, {"239.118.0.0", 20},   {"239.118.0.0", 20},
        {"239.118.0.0", 20}, {"239.126.2.0", 20}, {"239.126.97.98", 21}, {"239.126.0.0", 22}};
    auto got = drainGroups(fd);
    ASSERT_EQ(got.size(), 16000u);
    // Checks order as well as content, since datagram i must equal entry i modulo 8.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], cycle[i % cycle.size()]) << i;
    TevWifiSDKFreeThreadShareBuf(job);
    close(fd);
}

TEST(SkyjoinSender, StopsAfterFourFailedSends) {
    // A prohibiting route for the multicast range: every send fails.
    ASSERT_EQ(std::system("ip route del 224.0.0.0/4 dev en0 && ip route add prohibit 224.0.0.0/4"), 0);
    SteppingClock clock;
    threadShareBuf_t* job = multicastJob("abc", "key");
    EXPECT_EQ(runWorker(clock, job, TevWifiSDKSetSkyjoinMode), 0);
    // Failed sends are not reported as an error; only the early stop shows them.
    EXPECT_EQ(outCode(job), 0);
    // Each failed send is still followed by its sleep, so four sleeps mean four attempts instead
    // of 16000.
    EXPECT_EQ(clock.sleeps().size(), 4u);
    TevWifiSDKFreeThreadShareBuf(job);
    // Puts the multicast route back, as it is shared by the whole namespace and other senders
    // depend on it.
    EXPECT_EQ(std::system("ip route del prohibit 224.0.0.0/4 && ip route add 224.0.0.0/4 dev en0 scope link"), 0);
}
