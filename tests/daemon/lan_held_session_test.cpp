// A purifier whose session is held back for its client (the client stopped reading, so its
// transparent data waits in the daemon beyond its bound) on the real daemon: the module goes on
// sending as fast as its session takes it, out of a small send buffer of its own with small
// frames, as modules do; it is then blocked on a full window, which is no silence of its own.
// The daemon runs on virtual time; the module and the client on real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/lanIdentity.h"
#include "process/processLocalDevice.h"
#include "support/channelClient.h"
#include "support/controlledPurifier.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"
#include "support/namespaceSysctl.h"
#include "support/wait.h"
#include "tool/TevSDKLog.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

constexpr const char* kMac = "ACCF23EE0007";
constexpr const char* kDid = "heldDid000000000000007";

struct SessionView {
    int fd = 0;
    int status = 0;
    bool held = false;
};

class LanHeldSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        TevSDKLogSetPrintLevel(1);  // thousands of frames: their lines go to the file only
        tevtest::startOnlineDaemon(daemon_);
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
        fleet_.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", kDid}, {"productKey", tevtest::kPurifierPk},
                    {"passcode", "HELD7"}, {"status", tevtest::kPurifierStatus}, {"sn", false}});
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
        client_.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", kMac}, {"did", kDid}});
        clock_->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            return n != nullptr && n->fd > 0 && n->deviceInfo.status == 2;
        }));
        while (client_.read(300)) {
        }
    }
    void TearDown() override {
        fleet_.cmd({{"op", "stream"}, {"mac", kMac}, {"on", false}});
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }
    SessionView view() {
        SessionView v;
        daemon_.onDaemon([&](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            if (n == nullptr) return;
            v.fd = n->fd;
            v.status = n->deviceInfo.status;
            v.held = TevWifiSDKIsDeviceDataHeld(kMac);
        });
        return v;
    }

    tevtest::PhoneSizedSocketBuffers buffers_;  // before any socket is made
    tev::clock::ScopedVirtualClock clock_;
    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
};

// The client stops reading for 60 s while the module streams small transparent frames: the
// session is held for the client and kept the whole pause; afterwards the client reads on and
// the same session carries the data.
TEST_F(LanHeldSessionTest, AModuleBlockedOnAFullWindowKeepsItsSessionWhileTheClientPauses) {
    const SessionView before = view();
    ASSERT_GT(before.fd, 0);
    // Transparent data of 16 bytes: its channel frame is small, so the client's bound takes
    // thousands of them, each its own small segment.
    tevtest::Bytes p0 = {0x06};
    p0.resize(16, 0x5A);
    const std::string frame = tevtest::toHex(tevtest::lanPacket(0x0091, p0));
    ASSERT_EQ(fleet_.cmd({{"op", "stream"}, {"mac", kMac}, {"hex", frame}}).value("sessions", 0), 1);
    // The client reads nothing from now on: the daemon's output to it reaches its bound and the
    // session is held back.
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKIsDeviceDataHeld(kMac); }, 120000))
        << "the client's bound was never reached";
    // The module fills the session's window and waits.
    bool waited = false;
    for (int tries = 0; tries < 200 && !waited; ++tries) {
        const int streamed = fleet_.count(kMac, "streamed");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        waited = fleet_.count(kMac, "streamed") == streamed;
    }
    ASSERT_TRUE(waited) << "the module never waited";
    for (int second = 2; second <= 60; second += 2) {
        clock_->advance(std::chrono::seconds(2));
        daemon_.waitPasses(2);
        const SessionView v = view();
        ASSERT_EQ(v.fd, before.fd) << "the session held for its client was ended at second " << second;
        ASSERT_EQ(v.status, 2) << "second " << second;
        ASSERT_TRUE(v.held) << "the client still holds it at second " << second;
    }
    // The client reads again: the held data arrives on the same session, and more follows. How
    // much was held depends on how the kernel packed the small segments, so the module streams
    // on until more than a thousand have come; 10 s of quiet ends the wait (on loaded cores the
    // daemon may fall silent for seconds in between).
    int reports = 0;
    while (reports <= 1000) {
        auto f = client_.read(10000);
        if (!f) break;
        if (f->value("cmd", 0) == 2006) ++reports;
    }
    fleet_.cmd({{"op", "stream"}, {"mac", kMac}, {"on", false}});
    while (client_.read(2000)) {
    }
    EXPECT_GT(reports, 1000);
    EXPECT_FALSE(client_.closedByPeer()) << "the channel stays open";
    EXPECT_EQ(view().fd, before.fd);
}

// A session socket as the daemon makes it (64 KB receive buffer set after the connect) and its
// peer, on loopback.
struct SocketPair {
    int daemonEnd = -1, moduleEnd = -1;
    SocketPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        daemonEnd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(daemonEnd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int buffer = 64 * 1024;
        ::setsockopt(daemonEnd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        moduleEnd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ::fcntl(moduleEnd, F_SETFL, O_NONBLOCK);
    }
    ~SocketPair() {
        ::close(daemonEnd);
        ::close(moduleEnd);
    }
};

// The module's side: frames of `frame` bytes, each its own segment, out of a send buffer of
// `sendBuffer`: `count` of them, or (count 0) as fast as the socket takes them for two seconds,
// by which time it takes no more.
void sendFrames(int fd, int frame, int sendBuffer, int count) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    std::string bytes(static_cast<std::size_t>(frame), 'Z');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int sent = 0; count == 0 ? std::chrono::steady_clock::now() < until : sent < count;) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            ++sent;
        } else if (count > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Whether a module waits on the session's full window: the kernel's count of the memory that
// what waits there takes, not the bytes alone. Small frames from a small send buffer fill the
// window while their bytes are a tenth of the buffer.
TEST(LanReceiveBufferTest, AFullWindowIsToldByTheKernelsCountNotTheBytesWaiting) {
    const struct {
        const char* name;
        int frame, sendBuffer, count;
        bool full;
    } cases[] = {
        {"small frames from a small buffer until blocked", 20, 2048, 0, true},
        {"large frames until blocked", 1400, 16384, 0, true},
        {"twenty reports, then nothing", 40, 0, 20, false},
        {"a few hundred small frames, then nothing", 20, 2048, 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        sendFrames(pair.moduleEnd, c.frame, c.sendBuffer, c.count);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what is in flight lands
        EXPECT_EQ(TevWifiSDKReceiveBufferFull(pair.daemonEnd), c.full);
    }
}

}  // namespace
