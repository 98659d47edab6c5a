// The GLIDEWIRE engine in the test's own network namespace: the send steps of each mode
// captured on real sockets with virtual time, the soft-AP mode, stop, the lifecycle
// handlers, the wrapper and the class utilities.
#include "GLIDEWIRE.h"
#include "MXCHIPSkyjoin.h"
#include "consoleLine.h"
#include "support/fakeServiceDiscovery.h"

#include "clock/clock.h"
#include "net/reachability.h"
#include "net/wifi.h"
#include "ui/NSNotificationCenter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tev;
using namespace std::chrono_literals;

namespace {

struct Datagram {
    std::string dest;
    std::size_t length;
    std::chrono::nanoseconds at;  // virtual time since the start
};

// A UDP socket on port 65523 that hears the broadcast of en0 and the given groups, and
// tells each datagram's destination address.
class Capture {
public:
    explicit Capture(const std::vector<std::string>& groups)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        const int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(65523);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        for (const auto& g : groups) {
            ip_mreq mr{};
            ::inet_pton(AF_INET, g.c_str(), &mr.imr_multiaddr);
            ::inet_pton(AF_INET, "192.168.77.2", &mr.imr_interface);
            EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr), 0) << g;
        }
    }
    ~Capture() { ::close(fd_); }
    // The next datagram, waiting generously; none when nothing came.
    std::optional<std::pair<std::string, std::size_t>> next(int waitMs = 20000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return std::nullopt;
        std::uint8_t buf[2048];
        char ctrl[256];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0)
            return std::nullopt;
        std::string dest;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                char t[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, &pi.ipi_addr, t, sizeof t);
                dest = t;
            }
        }
        return std::make_pair(dest, std::size_t(n));
    }
    // A datagram of our own: whatever the engine sent before it has been read once this
    // one comes out.
    void sendSentinel()
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(65523);
        ::inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        const char marker[7] = "marker";
        ::sendto(s, marker, 7, 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::close(s);
    }

private:
    int fd_ = -1;
};

class GlidewireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(std::getenv("TEV_NETNS"), "1") << "run through tests/support/netns-run";
        // The namespace's en0 has no broadcast address of its own; give it one.
        static const int brd = std::system(
            "ip addr del 192.168.77.2/24 dev en0 && ip addr add 192.168.77.2/24 brd + dev en0 && "
            "ip route replace default via 192.168.77.1 dev en0 && ip route replace 224.0.0.0/4 dev en0");
        ASSERT_EQ(brd, 0);
        net::EventLoop::current().drain();  // what an earlier test's sockets left behind
        setConsoleSink([](const char*) {});
        discovery = std::make_shared<test::FakeServiceDiscovery>();
        net::setServiceDiscovery(discovery);
    }
    void TearDown() override
    {
        net::EventLoop::current().drain();
        net::setServiceDiscovery(nullptr);
        setConsoleSink(nullptr);
    }
    // Advances virtual time to the loop's next timer and runs what is due; false when no
    // timer is left.
    bool step(net::EventLoop& loop)
    {
        auto next = loop.nextDeadline();
        if (!next)
            return false;
        if (*next > vc->mono())
            vc->advance(*next - vc->mono());
        loop.drain();
        return true;
    }
    clock::ScopedVirtualClock vc;
    std::shared_ptr<test::FakeServiceDiscovery> discovery;
};

GlidewireSettings abSettings()
{
    GlidewireSettings s;
    s.SSID = "ab";
    s.PASSWORD = "";
    s.DHCP = true;
    return s;
}

constexpr std::uint32_t kId = 0x04030201;  // info block: '#', 01 02 03 04

struct Expected {
    std::string dest;
    std::size_t length;
    double delayMs;  // waited before it (after the previous datagram)
};

// The multicast-address cycle of SSID "ab", no password, info '#' 1 2 3 4, written out.
std::vector<Expected> multicastCycle()
{
    std::vector<Expected> v(5, {"239.118.0.0", 20, 40});
    v.push_back({"239.126.2.0", 20, 40});
    v.push_back({"239.126.97.98", 21, 40});
    v.push_back({"239.126.5.0", 22, 40});
    v.push_back({"239.126.35.1", 23, 40});
    v.push_back({"239.126.2.3", 24, 40});
    v.push_back({"239.126.4.0", 25, 40});
    return v;
}

// The broadcast-length list of the same input: M = 12 values, checksum 254.
std::vector<Expected> broadcastList()
{
    const std::string b = "192.168.77.255";
    std::vector<Expected> v = {{b, 1450, 5}, {b, 1451, 5}, {b, 1452, 5}};
    const int values[12] = {12, 2, 0, 97, 98, 35, 1, 2, 3, 4, 0, 254};
    int block = 0;
    for (int q = 0; q < 12; q++) {
        v.push_back({b, std::size_t(values[q] + 256 * (1 + q % 4)), 5});
        if (q % 4 == 3) {
            v.back().delayMs = 60;
            v.push_back({b, std::size_t(1280 + ++block), 5});
        }
    }
    return v;
}

struct ModeCase {
    int mode;
    std::vector<Expected> cycle;
    std::size_t sends;
};

TEST_F(GlidewireTest, SendStepsOfEachModeOnVirtualTime)
{
    const ModeCase cases[] = {{GLIDEWIRE::ModeMulticast, multicastCycle(), 25},
                              {GLIDEWIRE::ModeBroadcast, broadcastList(), 40}};
    std::vector<std::string> groups = {"239.118.0.0", "239.126.2.0", "239.126.97.98", "239.126.5.0",
                                       "239.126.35.1", "239.126.2.3", "239.126.4.0"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Capture cap(groups);
        auto engine = GLIDEWIRE::init();
        auto& loop = engine->loop();
        engine->prepareGlidewire(abSettings(), {}, std::nullopt, c.mode, kId);
        const auto t0 = vc->mono();
        engine->transmitSettings();
        loop.drain();
        std::vector<Datagram> got;
        for (std::size_t i = 0; i < c.sends; i++) {
            if (i > 0) {
                ASSERT_TRUE(step(loop));
            }
            auto d = cap.next();
            ASSERT_TRUE(d) << "datagram " << i;
            got.push_back({d->first, d->second, vc->mono() - t0});
        }
        for (std::size_t i = 0; i < got.size(); i++) {
            const auto& e = c.cycle[i % c.cycle.size()];
            EXPECT_EQ(got[i].dest, e.dest) << i;
            EXPECT_EQ(got[i].length, e.length) << i;
            if (i == 0) {
                EXPECT_EQ(got[i].at, 0ns);  // the first goes out at once
                continue;
            }
            const double gapMs = std::chrono::duration<double, std::milli>(got[i].at - got[i - 1].at).count();
            EXPECT_NEAR(gapMs, e.delayMs, 0.001) << i;
        }
        // Stop ends the sender: no timer left, nothing more on the wire.
        engine->stopTransmitting();
        EXPECT_FALSE(engine->multicastSending() || engine->broadcastSending());
        vc->advance(10s);
        loop.drain();
        EXPECT_EQ(loop.nextDeadline(), std::nullopt);
        cap.sendSentinel();
        auto d = cap.next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->first, "127.0.0.1");
    }
}

TEST_F(GlidewireTest, SoftApModeSendsNothingAndBrowses)
{
    Capture cap({"239.118.0.0"});
    auto engine = GLIDEWIRE::init();
    engine->prepareGlidewire(abSettings(), {}, std::nullopt, GLIDEWIRE::ModeSoftAP, kId);
    EXPECT_TRUE(engine->multicastList().empty());
    engine->transmitSettings();
    engine->loop().drain();
    EXPECT_TRUE(engine->softAPSending());
    EXPECT_TRUE(engine->isBrowsing());
    EXPECT_EQ(discovery->browsesStarted(), 1);
    EXPECT_EQ(engine->loop().nextDeadline(), std::nullopt);
    cap.sendSentinel();
    EXPECT_EQ(cap.next()->first, "127.0.0.1");
}

TEST_F(GlidewireTest, BackgroundAndForegroundResumeFromTheKeptPositions)
{
    Capture cap({"239.118.0.0", "239.126.2.0", "239.126.97.98", "239.126.5.0", "239.126.35.1", "239.126.2.3",
                 "239.126.4.0"});
    auto engine = GLIDEWIRE::init();
    auto& loop = engine->loop();
    EXPECT_TRUE(engine->isFTCServerStarted());
    engine->prepareGlidewire(abSettings(), {}, std::nullopt, GLIDEWIRE::ModeMulticast, kId);
    engine->transmitSettings();
    loop.drain();
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(cap.next());
        if (i < 5) {
            ASSERT_TRUE(step(loop));
        }
    }
    engine->appEnterInBackground();
    EXPECT_FALSE(engine->isFTCServerStarted());
    vc->advance(5s);
    loop.drain();
    EXPECT_EQ(loop.nextDeadline(), std::nullopt);
    engine->appEnterInforground();
    EXPECT_TRUE(engine->isFTCServerStarted());
    EXPECT_EQ(engine->ftcServerPort(), GLIDEWIRE::kFTCPort);
    EXPECT_EQ(discovery->browsesStarted(), 2);
    loop.drain();
    auto d = cap.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, "239.126.97.98");  // the entry after the last one sent
    EXPECT_EQ(d->second, 21u);
}

TEST_F(GlidewireTest, InfoBlockCarriesIdentifierAndStaticAddresses)
{
    auto engine = GLIDEWIRE::init();
    GlidewireSettings s = abSettings();
    s.DHCP = false;
    s.IP = "192.168.1.10";
    s.NETMASK = "255.255.255.0";
    s.GATEWAY = "not-an-address";
    engine->prepareGlidewire(s, {}, std::nullopt, GLIDEWIRE::ModeBoth, kId);
    // Info: '#' 01 02 03 04, IP 10 1 168 192, NETMASK 0 255 255 255, GATEWAY/DNS1/DNS2 255s.
    const std::uint8_t info[] = {'#', 1, 2, 3, 4, 10, 1, 168, 192, 0, 255, 255, 255, 255, 255, 255,
                                 255, 255, 255, 255, 255, 255, 255, 255, 255};
    const auto& list = engine->multicastList();
    ASSERT_EQ(list.size(), 7u + 1 + 13);
    EXPECT_EQ(list[7].host, "239.126.25.0");
    for (std::size_t j = 0; j < 13; j++) {
        const int a = info[2 * j], b = 2 * j + 1 < sizeof info ? info[2 * j + 1] : 0;
        EXPECT_EQ(list[8 + j].host, "239.126." + std::to_string(a) + "." + std::to_string(b)) << j;
    }
    // The identifier comes from the secure source: two preparations differ (2^-32 chance).
    engine->prepareGlidewire(s, {}, GLIDEWIRE::ModeBoth);
    const auto first = engine->identifier();
    engine->prepareGlidewire(s, {}, GLIDEWIRE::ModeBoth);
    EXPECT_NE(engine->identifier(), first);
}

TEST_F(GlidewireTest, KeyEnciphersTheCodesButNotTheSettings)
{
    auto engine = GLIDEWIRE::init();
    engine->prepareGlidewire(abSettings(), {}, std::nullopt, GLIDEWIRE::ModeBoth, kId);
    const auto plain = engine->multicastList();
    engine->prepareGlidewire(abSettings(), {}, Bytes{'K', 'e', 'y'}, GLIDEWIRE::ModeBoth, kId);
    const auto ciphered = engine->multicastList();
    ASSERT_EQ(plain.size(), ciphered.size());
    EXPECT_NE(plain[6].host, ciphered[6].host);
    EXPECT_EQ(engine->settings().SSID, "ab");
    // RC4 of "Plaintext" under "Key" (the cipher's published test vector).
    Bytes data = {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
    GLIDEWIRE::encrypt(data, Bytes{'K', 'e', 'y'});
    EXPECT_EQ(data, (Bytes{0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}));
    Bytes untouched = {1, 2};
    GLIDEWIRE::encrypt(untouched, {});
    EXPECT_EQ(untouched, (Bytes{1, 2}));
}

TEST_F(GlidewireTest, ClassUtilitiesReadTheNamespaceInterface)
{
    EXPECT_EQ(GLIDEWIRE::getIPAddress(), "192.168.77.2");  // not the link-local IPv6 entry listed after it
    EXPECT_EQ(GLIDEWIRE::getBroadcastAddress(), "192.168.77.255");
    EXPECT_EQ(GLIDEWIRE::getGatewayAddress(), "192.168.77.1");
    EXPECT_EQ(GLIDEWIRE::version(), "3.3.0");
}

TEST_F(GlidewireTest, WrapperStartsOnceAndStopsOnItsTimeOut)
{
    auto sky = MXCHIPSkyjoin::init();
    EXPECT_EQ(sky->version(), "v1.0.0 on Glidewire 3.3.0");
    std::vector<int> codes;
    sky->stop();  // not running: nothing, no callback
    sky->start("HomeNet", "secret-key", 60, [&](int c) { codes.push_back(c); });
    ASSERT_TRUE(sky->isRunning());
    auto* engine = sky->engine();
    sky->start("Other", "x", 5, [&](int c) { codes.push_back(100 + c); });  // running: nothing
    EXPECT_EQ(sky->engine(), engine);
    EXPECT_TRUE(engine->multicastSending() && engine->broadcastSending());
    auto& loop = engine->loop();
    loop.drain();
    vc->advance(59s);
    loop.drain();
    EXPECT_TRUE(sky->isRunning());
    vc->advance(1s);
    loop.drain();
    EXPECT_FALSE(sky->isRunning());
    EXPECT_EQ(codes, std::vector<int>{1});
    // Everything ended: no sender, listener, browse or timer left.
    EXPECT_FALSE(engine->multicastSending() || engine->broadcastSending());
    EXPECT_FALSE(engine->isFTCServerStarted());
    EXPECT_FALSE(engine->isBrowsing());
    EXPECT_EQ(loop.nextDeadline(), std::nullopt);
    sky->stop();
    EXPECT_EQ(codes, std::vector<int>{1});
}

TEST_F(GlidewireTest, WrapperStopCallsBackOnceAndCancelsTheTimedStop)
{
    auto sky = MXCHIPSkyjoin::init();
    int stops = 0;
    sky->start("HomeNet", "secret-key", 60, [&](int c) { stops += c == 1; });
    auto& loop = sky->engine()->loop();
    sky->stop();
    EXPECT_EQ(stops, 1);
    vc->advance(120s);
    loop.drain();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(loop.nextDeadline(), std::nullopt);
    // A new start makes a new engine, which can listen on the same port again.
    sky->start("HomeNet", "secret-key", 60, nullptr);
    EXPECT_TRUE(sky->engine()->isFTCServerStarted());
    sky->stop();
}

// The dispatcher starts engines from pooled workers whose loop never runs: a loop thread of
// its own carries the engine there, and the stop comes from another thread through it.
TEST_F(GlidewireTest, WrapperRunsOnALoopThreadOfItsOwn)
{
    net::EventLoopThread thread("glidewire-test");
    auto sky = MXCHIPSkyjoin::init();
    std::atomic<int> stops{0};
    thread.sync([&] { sky->start("HomeNet", "secret-key", 30, [&](int c) { stops += c == 1; }); });
    bool running = false;
    thread.sync([&] { running = sky->isRunning(); });
    EXPECT_TRUE(running);
    vc->advance(30s);  // the loop thread finds its timed stop due on its next pass
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (stops == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stops.load(), 1);
    thread.sync([&] {
        EXPECT_FALSE(sky->isRunning());
        sky->start("HomeNet", "secret-key", 30, nullptr);
        sky->stop();  // as the dispatcher's stop would, from its own thread through sync
        EXPECT_FALSE(sky->isRunning());
        sky.reset();
        net::EventLoop::current().drain();
    });
    EXPECT_EQ(stops.load(), 1);
}

struct FixedWifi : net::WifiInfoProvider {
    std::string ssid;
    std::vector<std::string> supportedInterfaces() override { return {"en0"}; }
    net::NetworkInfo currentNetworkInfo(const std::string&) override
    {
        return ssid.empty() ? net::NetworkInfo{} : net::NetworkInfo{{"SSID", ssid}, {"BSSID", "02:00:00:00:00:01"}};
    }
};

TEST_F(GlidewireTest, SoftApStageFollowsTheJoinedNetwork)
{
    struct Stages : GlidewireFTCDelegate {
        std::vector<int> seen;
        void onGlidewireSoftApStageChanged(int s) override { seen.push_back(s); }
    };
    auto wifi = std::make_shared<FixedWifi>();
    net::setWifiInfoProvider(wifi);
    auto stages = std::make_shared<Stages>();
    auto engine = GLIDEWIRE::initWithDelegate(stages);
    GlidewireSettings s = abSettings();
    engine->prepareGlidewire(s, {}, std::nullopt, GLIDEWIRE::ModeSoftAP, kId);
    engine->wifiStatusChanged(true);  // soft-AP flag still off: nothing
    EXPECT_TRUE(stages->seen.empty());
    engine->transmitSettings();
    const struct {
        const char* ssid;
        int stage;
    } steps[] = {{"ab", 0}, {"Glidewire_1234", 1}, {"ab", 4}, {"Neighbour", 3}};
    for (const auto& st : steps) {
        wifi->ssid = st.ssid;
        engine->wifiStatusChanged(true);
        EXPECT_EQ(stages->seen.back(), st.stage) << st.ssid;
    }
    engine->wifiStatusChanged(false);  // not reachable: no update
    EXPECT_EQ(stages->seen.size(), 4u);
    net::setWifiInfoProvider(nullptr);
}

TEST_F(GlidewireTest, ShorterListAfterAPreparationStartsAgainAtTheFirstEntry)
{
    Capture cap({"239.118.0.0", "239.126.2.0", "239.126.97.98", "239.126.5.0", "239.126.35.1", "239.126.2.3",
                 "239.126.4.0"});
    auto engine = GLIDEWIRE::init();
    auto& loop = engine->loop();
    GlidewireSettings longer = abSettings();
    longer.PASSWORD = "0123456789abcdef0123456789";
    engine->prepareGlidewire(longer, {}, std::nullopt, GLIDEWIRE::ModeMulticast, kId);
    engine->transmitSettings();
    loop.drain();
    for (int i = 1; i < 15; i++) {
        ASSERT_TRUE(step(loop));
    }
    engine->stopTransmitting();
    engine->prepareGlidewire(abSettings(), {}, std::nullopt, GLIDEWIRE::ModeMulticast, kId);  // 11 entries
    cap.sendSentinel();
    while (auto d = cap.next()) {  // skip what the first run sent
        if (d->first == "127.0.0.1")
            break;
    }
    engine->transmitSettings();
    loop.drain();
    auto d = cap.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, "239.118.0.0");
    EXPECT_EQ(d->second, 20u);
}

// Both senders at once: each keeps its own timeline (the broadcast step every 5 ms, 60 ms
// after each block, the multicast step every 40 ms), both start at once, and the datagrams
// leave in time order, the two kinds interleaved.
TEST_F(GlidewireTest, ModeThreeInterleavesBothSendersOnTheirOwnDelays)
{
    Capture cap({"239.118.0.0", "239.126.2.0", "239.126.97.98", "239.126.5.0", "239.126.35.1", "239.126.2.3",
                 "239.126.4.0"});
    auto engine = GLIDEWIRE::init();
    auto& loop = engine->loop();
    engine->prepareGlidewire(abSettings(), {}, std::nullopt, GLIDEWIRE::ModeBoth, kId);
    const auto t0 = vc->mono();
    engine->transmitSettings();
    loop.drain();
    std::vector<Datagram> got;
    auto collect = [&] {
        cap.sendSentinel();
        while (auto d = cap.next()) {
            if (d->first == "127.0.0.1")
                break;
            got.push_back({d->first, d->second, vc->mono() - t0});
        }
    };
    collect();
    while (vc->mono() - t0 < 200ms) {
        ASSERT_TRUE(step(loop));
        collect();
    }
    engine->stopTransmitting();
    std::vector<Datagram> bcast, mcast;
    for (const auto& d : got)
        (d.dest == "192.168.77.255" ? bcast : mcast).push_back(d);
    const auto checkTimeline = [](const std::vector<Datagram>& sent, const std::vector<Expected>& cycle) {
        std::chrono::nanoseconds at{0};
        for (std::size_t i = 0; i < sent.size(); i++) {
            const auto& e = cycle[i % cycle.size()];
            if (i > 0)
                at += std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double, std::milli>(e.delayMs));
            EXPECT_EQ(sent[i].dest, e.dest) << i;
            EXPECT_EQ(sent[i].length, e.length) << i;
            const double offMs = std::chrono::duration<double, std::milli>(sent[i].at - at).count();
            EXPECT_NEAR(offMs, 0.0, 0.01) << i;
        }
    };
    ASSERT_GE(bcast.size(), 12u);
    ASSERT_GE(mcast.size(), 5u);
    checkTimeline(bcast, broadcastList());
    checkTimeline(mcast, multicastCycle());
    // Time order across both, and within the first 40 ms every kind has sent.
    for (std::size_t i = 1; i < got.size(); i++)
        EXPECT_LE(got[i - 1].at, got[i].at) << i;
    EXPECT_EQ(got[0].at, 0ns);
    EXPECT_EQ(got[1].at, 0ns);
    EXPECT_NE(got[0].dest == "192.168.77.255", got[1].dest == "192.168.77.255") << "both steps run at the start";
    // Neither sender waits for the other: multicast datagrams fall between broadcast ones.
    std::size_t between = 0;
    for (std::size_t i = 1; i + 1 < got.size(); i++)
        between += got[i].dest != "192.168.77.255" && got[i - 1].dest == "192.168.77.255" &&
                   got[i + 1].dest == "192.168.77.255";
    EXPECT_GE(between, 1u);
}

// Input the broadcast-length code cannot carry leaves its list empty, as the multicast
// list is: nothing is sent rather than a cycle of an empty network.
TEST_F(GlidewireTest, InputTheCodesRefuseLeavesBothListsEmpty)
{
    auto engine = GLIDEWIRE::init();
    engine->prepareGlidewire(abSettings(), {}, std::nullopt, GLIDEWIRE::ModeBoth, kId);
    ASSERT_FALSE(engine->broadcastList().empty());
    GlidewireSettings tooLong = abSettings();
    tooLong.SSID = std::string(256, 's');  // beyond both codes
    engine->prepareGlidewire(tooLong, {}, std::nullopt, GLIDEWIRE::ModeBoth, kId);
    EXPECT_TRUE(engine->multicastList().empty());
    EXPECT_TRUE(engine->broadcastList().empty());
    Capture cap({"239.118.0.0"});
    engine->transmitSettings();
    engine->loop().drain();
    cap.sendSentinel();
    auto d = cap.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, "127.0.0.1") << "nothing went out before the test's own datagram";
    engine->stopTransmitting();
}

// The engine observes the application's background and foreground notices and every
// reachability change through the platform's notification centre and reachability
// provider, whichever thread posts them; its handlers run on its own loop. unInit and
// disposal end all of it.
TEST_F(GlidewireTest, LifecycleAndReachabilityNoticesReachTheEngineOnItsLoopUntilUnInit)
{
    struct Stages : GlidewireFTCDelegate {
        std::vector<int> seen;
        void onGlidewireSoftApStageChanged(int s) override { seen.push_back(s); }
    };
    auto reach = std::make_shared<net::ManualReachabilityProvider>(net::kReachabilityReachable);
    net::setReachabilityProvider(reach);
    auto wifi = std::make_shared<FixedWifi>();
    wifi->ssid = "Glidewire_7a2b";
    net::setWifiInfoProvider(wifi);
    auto& center = ui::NSNotificationCenter::defaultCenter();
    const int observersBefore = center.observerCount(ui::UIApplicationWillEnterForegroundNotification) +
                                center.observerCount(ui::UIApplicationDidEnterBackgroundNotification) +
                                center.observerCount(net::kReachabilityChangedNotification);
    auto observers = [&] {
        return center.observerCount(ui::UIApplicationWillEnterForegroundNotification) +
               center.observerCount(ui::UIApplicationDidEnterBackgroundNotification) +
               center.observerCount(net::kReachabilityChangedNotification) - observersBefore;
    };
    // Posted from a thread of their own, as the application's main thread and the
    // reachability provider's thread do.
    auto postFromAnotherThread = [&](const char* name) { std::thread([&] { center.postNotification(name); }).join(); };
    auto changeFromAnotherThread = [&](std::uint32_t flags) { std::thread([&] { reach->setFlags(flags); }).join(); };

    auto stages = std::make_shared<Stages>();
    auto engine = GLIDEWIRE::initWithDelegate(stages);
    auto& loop = engine->loop();
    EXPECT_TRUE(engine->isObserving());
    EXPECT_EQ(observers(), 3);
    EXPECT_TRUE(reach->watching()) << "its reachability notifier watches";
    engine->prepareGlidewire(abSettings(), {}, std::nullopt, GLIDEWIRE::ModeSoftAP, kId);
    engine->transmitSettings();

    postFromAnotherThread(ui::UIApplicationDidEnterBackgroundNotification);
    EXPECT_TRUE(engine->isFTCServerStarted()) << "nothing runs off the engine's loop";
    loop.drain();
    EXPECT_FALSE(engine->isFTCServerStarted());

    postFromAnotherThread(ui::UIApplicationWillEnterForegroundNotification);
    loop.drain();
    EXPECT_TRUE(engine->isFTCServerStarted());
    EXPECT_EQ(engine->ftcServerPort(), GLIDEWIRE::kFTCPort);
    EXPECT_EQ(stages->seen, std::vector<int>{1}) << "on the module's access point after the return";

    wifi->ssid = "Neighbour";
    changeFromAnotherThread(net::kReachabilityReachable);
    loop.drain();
    EXPECT_EQ(stages->seen, (std::vector<int>{1, 3}));
    changeFromAnotherThread(0);  // not reachable: no stage update
    changeFromAnotherThread(net::kReachabilityReachable | net::kReachabilityIsWWAN);
    loop.drain();
    EXPECT_EQ(stages->seen, (std::vector<int>{1, 3}));

    // A notice already handed to the loop when observing ends is not handled either.
    postFromAnotherThread(ui::UIApplicationWillEnterForegroundNotification);
    engine->unInit();
    EXPECT_FALSE(engine->isObserving());
    EXPECT_EQ(observers(), 0);
    EXPECT_FALSE(reach->watching());
    postFromAnotherThread(ui::UIApplicationWillEnterForegroundNotification);
    changeFromAnotherThread(net::kReachabilityReachable);
    loop.drain();
    EXPECT_FALSE(engine->isFTCServerStarted()) << "no listener made after unInit";
    EXPECT_EQ(stages->seen, (std::vector<int>{1, 3}));

    // Disposal without unInit ends the observing as well.
    auto other = GLIDEWIRE::init();
    EXPECT_EQ(observers(), 3);
    other.reset();
    EXPECT_EQ(observers(), 0);
    EXPECT_FALSE(reach->watching());
    engine.reset();
    loop.drain();
    net::setWifiInfoProvider(nullptr);
    net::setReachabilityProvider(nullptr);
}

}  // namespace
