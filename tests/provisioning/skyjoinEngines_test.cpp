// The dispatcher with its built-in sound-wave and MXCHIP3 engines: a type list naming them
// starts the real engines (the wave reaches the sample sink, the GLIDEWIRE engine listens on
// its configuration port) and one stop ends them all, every MXCHIP3 wrapper included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "GLIDEWIRE.h"
#include "TevSkyjoin.h"
#include "audio/audioQueue.h"
#include "consoleLine.h"
#include "dispatch/dispatch.h"
#include "net/serviceDiscovery.h"
#include "support/fakeServiceDiscovery.h"

namespace {

using namespace tev;

// True when a TCP connection to the loopback port is accepted by the kernel.
bool portListens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return ok;
}

class SkyjoinEnginesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("TEV_NETNS"), "1") << "run through tests/support/netns-run";
        setConsoleSink([](const char*) {});
        net::setServiceDiscovery(std::make_shared<test::FakeServiceDiscovery>());
        sink = std::make_shared<audio::MemorySink>();
        backend = std::make_shared<audio::SinkBackend>(sink, audio::SinkBackend::Mode::Manual);
        audio::setOutputBackend(backend);
        TevSkyjoin::restoreDefaultEngines();
        TevSkyjoin::setChannelSend([this](const Value& body, double, const Value&) { sent.push_back(body); });
    }
    void TearDown() override {
        TevSkyjoin::stop();
        dispatch::drainMain();
        TevSkyjoin::setChannelSend(nullptr);
        audio::setOutputBackend(nullptr);
        net::setServiceDiscovery(nullptr);
    }
    static void stopAndDrain() {
        TevSkyjoin::stop();
        dispatch::drainMain();
    }

    std::shared_ptr<audio::MemorySink> sink;
    std::shared_ptr<audio::SinkBackend> backend;
    std::vector<Value> sent;
};

}  // namespace

TEST_F(SkyjoinEnginesTest, SoundWaveAndMxchip3TypesStartTheirEnginesAndOneStopEndsThem) {
    const Value ci = Value::parse(R"({"nuvant_type":["FSK","MXCHIP3"]})");
    ASSERT_FALSE(portListens(GLIDEWIRE::kFTCPort));
    EXPECT_EQ(TevSkyjoin::startWithTypes(Value::parse("[7, 8]"), "HomeNet", "secret-key", 60, ci), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["cmd"], 1011);

    // The wave is queued for the speaker and plays into the sink.
    EXPECT_FALSE(backend->queuedSizes().empty());
    EXPECT_TRUE(backend->playNext());
    EXPECT_FALSE(sink->bytes().empty());
    // The GLIDEWIRE engine runs on its loop thread and takes configuration connections.
    EXPECT_TRUE(portListens(GLIDEWIRE::kFTCPort));

    // A second MXCHIP3 start makes a second wrapper; the one stop ends both.
    EXPECT_EQ(TevSkyjoin::startWithTypes(Value::parse("[8]"), "HomeNet", "secret-key", 60, ci), 0);
    stopAndDrain();
    EXPECT_TRUE(backend->queuedSizes().empty());
    EXPECT_FALSE(backend->playNext());
    EXPECT_FALSE(portListens(GLIDEWIRE::kFTCPort));

    // Nothing is left held: a new start listens again, and its stop ends it.
    EXPECT_EQ(TevSkyjoin::startWithTypes(Value::parse("[8]"), "HomeNet", "secret-key", 60, ci), 0);
    EXPECT_TRUE(portListens(GLIDEWIRE::kFTCPort));
    stopAndDrain();
    EXPECT_FALSE(portListens(GLIDEWIRE::kFTCPort));
}
