// The FTC exchange against scripted modules on loopback: config-read, config-write-uap,
// auth-setup on the listener, config-write, OTA, the close timers, reconnects after a
// connect time-out on virtual time, nonsense answers, and the 100 message slots.
#include "GLIDEWIRE.h"
#include "consoleLine.h"
#include "support/fakeModule.h"
#include "support/fakeServiceDiscovery.h"

#include "clock/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tev;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeModule;
using test::HttpMsg;

namespace {

// The sink is a free function with no context argument, so what it captures has to live at
// namespace scope. Each access, including the clearing in SetUp, takes this mutex.
std::mutex g_linesMu;
std::vector<std::string> g_lines;

void captureLine(const char* line)
{
    std::lock_guard lock(g_linesMu);
    g_lines.emplace_back(line);
}

// Returns a copy made under the lock, so a caller can walk the result while captureLine appends
// further lines.
std::vector<std::string> lines()
{
    std::lock_guard lock(g_linesMu);
    return g_lines;
}

// Counts matching lines, not occurrences: a line holding the needle twice adds one. Nothing resets
// the captured lines within a test, so counts there are cumulative.
int countLines(const std::string& needle)
{
    int n = 0;
    for (const auto& l : lines())
        n += l.find(needle) != std::string::npos;
    return n;
}

// Keeps each callback's arguments in order of arrival, with the tag first where there is one. The
// vectors have no lock, so tests read them between runs of the loop, on the thread that pumps it.
struct Recorder : GlidewireFTCDelegate {
    std::vector<std::pair<long, Json>> configs;
    std::vector<std::pair<long, std::string>> found;
    std::vector<std::pair<long, bool>> disconnects;
    std::vector<int> stages;
    // Needed for onFoundByFTC to be reached: a delegate that takes no configurations has no body
    // parsed for it.
    bool takesConfigurations() const override { return true; }
    void onFoundByFTC(long tag, const Json& c) override { configs.push_back({tag, c}); }
    void onFound(long tag, const std::string& name, const net::TxtRecord&) override { found.push_back({tag, name}); }
    void onDisconnectFromFTC(long tag, bool error) override { disconnects.push_back({tag, error}); }
    void onGlidewireSoftApStageChanged(int stage) override { stages.push_back(stage); }
};

// The top bit is clear, so the value is the same signed or unsigned: 439041101.
constexpr std::uint32_t kId = 0x1a2b3c4d;
const std::string kPassword = "Sup3r-Secret-Key";

// Lower-case hex without prefix or padding, here "1a2b3c4d". A 32-bit value needs at most eight
// digits and the terminator, so 16 bytes are enough.
std::string hexId()
{
    char b[16];
    std::snprintf(b, sizeof b, "%x", kId);
    return b;
}

// The status holds both code and reason, as in "200 OK". Content-Length is taken from the body, so
// "{}" gives 2 and the reader knows where the message ends.
std::string reply(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kCurrent = R"({"T":"Current Configuration","N":"module","C":[]})";

class FtcTest : public ::testing::Test {
protected:
    // The order matters: leftovers of an earlier test are drained before the line list is cleared,
    // and the fake discovery is installed before the engine is created, so that the engine browses
    // through the fake. A fatal assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_STREQ(std::getenv("TEV_NETNS"), "1") << "run through tests/support/netns-run";
        net::EventLoop::current().drain();
        {
            std::lock_guard lock(g_linesMu);
            g_lines.clear();
        }
        setConsoleSink(captureLine);
        discovery = std::make_shared<test::FakeServiceDiscovery>();
        net::setServiceDiscovery(discovery);
        rec = std::make_shared<Recorder>();
        engine = GLIDEWIRE::initForDebug(true, rec);
        GlidewireSettings s;
        s.SSID = "HomeNet";
        s.PASSWORD = kPassword;
        s.DHCP = true;
        // kId becomes the engine's own identifier, the one that the "ID" keys in the announced TXT
        // records are measured against.
        engine->prepareGlidewire(s, {}, std::nullopt, GLIDEWIRE::ModeSoftAP, kId);
        engine->transmitSettings();  // soft-AP mode: browse only, no datagrams
    }
    // The engine goes first and the loop is drained while the sink is still set, so lines written
    // during shutdown are also searched for the key below.
    void TearDown() override
    {
        engine.reset();
        net::EventLoop::current().drain();
        net::setServiceDiscovery(nullptr);
        setConsoleSink(nullptr);
        // No line ever carries the Wi-Fi key.
        for (const auto& l : lines())
            EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    }
    // Sockets make progress only while this runs the engine's loop. It gives false if the
    // condition is not met in time, which is why callers wrap it in ASSERT_TRUE.
    bool pumpUntil(const std::function<bool()>& done) { return engine->loop().runUntil(done, 30s); }
    void announce(const std::string& name, const std::string& host, std::uint16_t port, net::TxtRecord txt)
    {
        discovery->announce({name, glidewireServiceType(), host, port, std::move(txt)});
    }
    // Moves virtual time, then runs what has become due, so a timer's effect can be checked right
    // after the call. Effects that depend on the other end of a socket still need pumpUntil.
    void advance(std::chrono::nanoseconds d)
    {
        vc->advance(d);
        engine->loop().drain();
    }
    // Declared first, so it is built before the engine and destroyed after it: no engine timer
    // ever sees the clock change underneath it.
    clock::ScopedVirtualClock vc;
    std::shared_ptr<test::FakeServiceDiscovery> discovery;
    std::shared_ptr<Recorder> rec;
    std::shared_ptr<GLIDEWIRE> engine;
};

// Answers the read request: the header first, the body only once the test lets it go,
// so the engine meets a response split over two reads.
void answerConfigRead(int fd, FakeModule& m)
{
    auto req = test::readHttp(fd);
    if (!req)
        return;
    // Recorded before anything is sent, so the test can look at the request while the body is
    // still held back.
    m.record(*req);
    const std::string full = reply("200 OK", kCurrent);
    // The 4 steps over the blank line's "\r\n\r\n", so the first part is exactly the header and
    // the second the 49 bytes of JSON.
    const auto split = full.find("\r\n\r\n") + 4;
    test::sendAll(fd, full.substr(0, split));
    m.waitRelease();
    test::sendAll(fd, full.substr(split));
}

TEST_F(FtcTest, ConfigReadReportsTheModulesConfiguration)
{
    FakeModule module([](int fd, FakeModule& m) {
        answerConfigRead(fd, m);
        // Holds the connection open after the answer, so the close seen later in the test is the
        // engine's doing.
        test::waitEof(fd);
    });
    announce("module-1", "127.0.0.1", module.port(), test::txt({{"ID", hexId().c_str()}}));
    // At this point the module has the request but has not sent the body, so the checks up to
    // release() show that onFound comes before any configuration.
    ASSERT_TRUE(pumpUntil([&] { return module.requests().size() == 1; }));
    const HttpMsg req = module.requests()[0];
    EXPECT_EQ(req.startLine, "GET /config-read HTTP/1.1");
    EXPECT_TRUE(req.body.empty());
    ASSERT_EQ(rec->found.size(), 1u);
    EXPECT_EQ(rec->found[0], (std::pair<long, std::string>{0, "module-1"}));
    module.release();
    ASSERT_TRUE(pumpUntil([&] { return rec->configs.size() == 1; }));
    EXPECT_EQ(rec->configs[0].first, 0);
    EXPECT_EQ(rec->configs[0].second["T"], "Current Configuration");
    EXPECT_EQ(engine->ftcClientCount(), 1u);
    // The module closing without error is reported as such, and its slot is free again.
    engine->closeFTCClient(0);
    ASSERT_TRUE(pumpUntil([&] { return rec->disconnects.size() == 1; }));
    EXPECT_EQ(rec->disconnects[0], (std::pair<long, bool>{0, false}));
    EXPECT_EQ(engine->ftcClientCount(), 0u);
    EXPECT_EQ(engine->busySlots(), 0u);
}

TEST_F(FtcTest, TxtIdentifierDecidesWhichModulesAreTaken)
{
    struct Case {
        const char* id;  // nullptr: no "ID" key
        bool taken;
    };
    const std::string mine = hexId();
    // "11a2b3c4d" is 0x11a2b3c4d, whose low 32 bits equal kId. Parsing that cut the value to 32
    // bits would wrongly take this module.
    const std::string longer = "1" + mine;  // nine digits: some other module's, not "no ID"
    // "01a2b3c4d" differs from hexId() as text but not as a number, so it pins a comparison by
    // value rather than by string or length.
    const std::string padded = "0" + mine;  // nine digits, the same value
    // A missing key, "0" and the unparsable "zz" all count as no identifier, and such a module is
    // taken. Only a readable value that differs from kId turns a module away, even one too large
    // for 32 bits.
    const Case cases[] = {{nullptr, true},         {"0", true},           {mine.c_str(), true},
                          {padded.c_str(), true},  {"deadbeef", false},   {longer.c_str(), false},
                          {"123456789abcdef0", false}, {"zz", true}};
    // Runs alongside the cumulative log count: 1 after "deadbeef", 2 after the longer identifier,
    // 3 after the sixteen-digit one.
    int mismatches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(none)");
        FakeModule module([](int fd, FakeModule& m) {
            if (auto r = test::readHttp(fd))
                m.record(*r);
            test::waitEof(fd);
        });
        net::TxtRecord t = c.id ? test::txt({{"ID", c.id}}) : net::TxtRecord{};
        announce("m", "127.0.0.1", module.port(), t);
        if (c.taken) {
            ASSERT_TRUE(pumpUntil([&] { return module.requests().size() == 1; }));
            // The tag is read from the latest onFound instead of being assumed, since this loop
            // opens several connections in turn. Waiting for a count of 0 lets the next case start
            // with no client.
            const long tag = rec->found.back().first;
            engine->closeFTCClient(tag);
            ASSERT_TRUE(pumpUntil([&] { return engine->ftcClientCount() == 0; }));
        } else {
            mismatches++;
            // A rejected module triggers no callback, so the log line is the sign that the
            // announcement was handled. Without this wait the two zero checks below could pass
            // before anything had happened.
            ASSERT_TRUE(pumpUntil([&] { return countLines("Identifier not match") == mismatches; }));
            EXPECT_EQ(engine->ftcClientCount(), 0u);
            EXPECT_EQ(module.connections(), 0);
        }
    }
}

TEST_F(FtcTest, FtcOtherThanTIsRecordedButNotConnected)
{
    FakeModule module([](int, FakeModule&) {});
    announce("m", "127.0.0.1", module.port(), test::txt({{"FTC", "F"}}));
    ASSERT_TRUE(pumpUntil([&] { return rec->found.size() == 1; }));
    // Runs whatever onFound left queued, so a connect that was merely late would show up in the
    // checks below.
    engine->loop().drain();
    // The module still counts as a client although no socket was opened for it.
    EXPECT_EQ(engine->ftcClientCount(), 1u);
    EXPECT_EQ(module.connections(), 0);
    EXPECT_EQ(countLines("Connect to:"), 0);
}

TEST_F(FtcTest, UnconfiguredModuleGetsTheSettingsAndEndsAtStageTwo)
{
    FakeModule module([](int fd, FakeModule& m) {
        auto req = test::readHttp(fd);
        if (!req)
            return;
        m.record(*req);
        test::sendAll(fd, reply("200 OK", "{}"));
        test::waitEof(fd);
    });
    announce("fresh", "127.0.0.1", module.port(),
             test::txt({{"ID", hexId().c_str()}, {"wlan unconfigured", "T"}}));
    // Compares the whole vector, so a second stage report or a different stage before 2 would fail
    // the test.
    ASSERT_TRUE(pumpUntil([&] { return rec->stages == std::vector<int>{2}; }));
    EXPECT_EQ(engine->softAPStage(), 2);
    const HttpMsg req = module.requests().at(0);
    EXPECT_EQ(req.startLine, "POST /config-write-uap HTTP/1.1");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    EXPECT_EQ(req.headers.at("content-length"), std::to_string(req.body.size()));
    const Json body = Json::parse(req.body);
    EXPECT_EQ(body["SSID"], "HomeNet");
    EXPECT_EQ(body["PASSWORD"], kPassword);
    EXPECT_EQ(body["DHCP"], true);
    // The identifier travels as a signed 32-bit number, so one with the top bit set would appear
    // negative in the JSON. The cast keeps the expectation right if kId is changed to such a
    // value.
    EXPECT_EQ(body["IDENTIFIER"].get<std::int64_t>(), static_cast<std::int32_t>(kId));
    // The engine closed that connection; an unconfigured module is neither reported as found
    // nor as disconnected.
    ASSERT_TRUE(pumpUntil([&] { return module.finished() == 1 && engine->ftcClientCount() == 0; }));
    EXPECT_TRUE(rec->found.empty());
    EXPECT_TRUE(rec->disconnects.empty());
}

TEST_F(FtcTest, EachModuleIsAnsweredByItsOwnTxtRecord)
{
    auto script = [](int fd, FakeModule& m) {
        auto req = test::readHttp(fd);
        if (!req)
            return;
        m.record(*req);
        test::sendAll(fd, reply("200 OK", kCurrent));
        test::waitEof(fd);
    };
    FakeModule fresh(script), configured(script);
    // Both are resolved before either connects: the settings must still go to the fresh one only.
    announce("fresh", "127.0.0.1", fresh.port(), test::txt({{"wlan unconfigured", "1"}}));
    // "no" counts as false, while "1" here and "T" in the previous test count as true. The
    // separate loopback address keeps this module from looking like the first one found again.
    announce("configured", "127.0.0.2", configured.port(), test::txt({{"wlan unconfigured", "no"}}));
    ASSERT_TRUE(pumpUntil([&] { return fresh.requests().size() == 1 && configured.requests().size() == 1; }));
    EXPECT_EQ(fresh.requests()[0].startLine, "POST /config-write-uap HTTP/1.1");
    EXPECT_EQ(configured.requests()[0].startLine, "GET /config-read HTTP/1.1");
    EXPECT_EQ(configured.requests()[0].body.find(kPassword), std::string::npos);
}

TEST_F(FtcTest, AuthSetupOnTheListenerIsAcceptedAndReported)
{
    // Here the test plays the module and connects to the engine's own listener, the reverse of the
    // announced modules.
    const int fd = test::connectTcp("127.0.0.1", GLIDEWIRE::kFTCPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pumpUntil([&] { return engine->ftcClientCount() == 1; }));
    const std::string body = R"({"T":"auth","token":1})";
    test::sendAll(fd, "POST /auth-setup HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Pump before reading: readHttp blocks this thread, and the engine's loop runs on it, so the
    // answer must already be on its way when the read starts.
    ASSERT_TRUE(pumpUntil([&] { return rec->configs.size() == 1; }));
    EXPECT_EQ(rec->configs[0].second["T"], "auth");
    auto ans = test::readHttp(fd);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->startLine, "HTTP/1.1 202 Accepted");
    // Another path gets no answer, but the slot is renewed and reading goes on.
    test::sendAll(fd, "GET /status HTTP/1.1\r\n\r\n");
    // The length of 8 is the seven characters of JSON plus the newline, so trailing white space is
    // accepted. The object has no "T" and is reported all the same.
    test::sendAll(fd, "POST /config-read HTTP/1.1\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n");
    ASSERT_TRUE(pumpUntil([&] { return rec->configs.size() == 2; }));
    ans = test::readHttp(fd);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->startLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(countLines("URL: /status"), 1);
    // A configuration back on the listener's connection is a 200 answer, closed after 5 s.
    const long tag = rec->configs[0].first;
    // The same call on a connection the engine opened itself sends a POST to /config-write, as
    // ConfigWriteAndOtaToAConnectedModule shows. Here the engine is the server, so the settings go
    // out as a response.
    engine->configFTCClient(tag, Json{{"SSID", "x"}});
    auto cfg = test::readHttp(fd);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->startLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(cfg->headers.at("connection"), "close");
    EXPECT_EQ(cfg->headers.at("content-type"), "application/json");
    EXPECT_EQ(Json::parse(cfg->body), (Json{{"SSID", "x"}}));
    // Together with the next step this brackets the timer: still open at 4.9 s, closed at 5.0 s.
    advance(4900ms);
    EXPECT_EQ(engine->ftcClientCount(), 1u);
    advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return rec->disconnects.size() == 1; }));
    EXPECT_EQ(rec->disconnects[0], (std::pair<long, bool>{tag, false}));
    EXPECT_TRUE(test::waitEof(fd));
    ::close(fd);
}

// A delegate that does not take configurations (the wrapper's kind) has no body parsed: a
// "/config-read" without one is still answered 202 and the connection is read on.
TEST_F(FtcTest, RequestsToADelegateThatTakesNoConfigurationAreAnsweredAndReadOn)
{
    // Leaves takesConfigurations() as the base class has it, which is what makes this delegate
    // differ from Recorder.
    struct Quiet : GlidewireFTCDelegate {
        int configs = 0;
        std::vector<std::pair<long, bool>> disconnects;
        void onFoundByFTC(long, const Json&) override { configs++; }  // never asked: it takes none
        void onDisconnectFromFTC(long tag, bool error) override { disconnects.push_back({tag, error}); }
    };
    auto quiet = std::make_shared<Quiet>();
    engine->setDelegate(quiet);
    const int fd = test::connectTcp("127.0.0.1", GLIDEWIRE::kFTCPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pumpUntil([&] { return engine->ftcClientCount() == 1; }));
    // No body, a body that is not JSON, and a valid one. With Recorder as the delegate, a bad body
    // on /auth-setup closes the client; here all three must get the same 202.
    const std::string requests[] = {"GET /config-read HTTP/1.1\r\n\r\n",
                                    "POST /auth-setup HTTP/1.1\r\nContent-Length: 9\r\n\r\nnot json!",
                                    "POST /config-read HTTP/1.1\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n"};
    for (const auto& r : requests) {
        SCOPED_TRACE(r.substr(0, r.find('\r')));
        test::sendAll(fd, r);
        bool answered = false;
        // Polls with a zero time-out so that control returns to the loop between checks. Going
        // straight to a blocking read could stop the very loop that has to send the answer.
        ASSERT_TRUE(pumpUntil([&] {
            pollfd p{fd, POLLIN, 0};
            answered = ::poll(&p, 1, 0) == 1;
            return answered;
        }));
        auto ans = test::readHttp(fd);
        ASSERT_TRUE(ans);
        EXPECT_EQ(ans->startLine, "HTTP/1.1 202 Accepted");
    }
    engine->loop().drain();
    EXPECT_EQ(quiet->configs, 0);
    EXPECT_TRUE(quiet->disconnects.empty()) << "the connection stays open";
    EXPECT_EQ(engine->ftcClientCount(), 1u);
    EXPECT_EQ(countLines("Unpackage JSON data failed"), 0);
    ::close(fd);
    // The disconnect comes only after the test closes its end, which shows the engine was still
    // watching the connection after all three requests.
    ASSERT_TRUE(pumpUntil([&] { return quiet->disconnects.size() == 1; }));
}

TEST_F(FtcTest, ConfigWriteAndOtaToAConnectedModule)
{
    // Multiplying by 31, an odd number, runs through all 256 byte values in every 256 bytes: b[8]
    // is 248 and b[9] is 279 - 256 = 23. Zeros, CR and LF are thus in the image, and text handling
    // of the body would damage it.
    const Bytes firmware = [] {
        Bytes b(3000);
        for (std::size_t i = 0; i < b.size(); i++)
            b[i] = std::uint8_t(i * 31);
        return b;
    }();
    // Answers the initial config-read without recording it, so requests()[0] is the message the
    // test provoked afterwards.
    auto script = [](int fd, FakeModule& m) {
        auto req = test::readHttp(fd);
        if (!req)
            return;
        test::sendAll(fd, reply("200 OK", kCurrent));
        if (auto next = test::readHttp(fd))
            m.record(*next);
        test::waitEof(fd);
    };
    FakeModule cfgModule(script), otaModule(script);
    announce("cfg", "127.0.0.1", cfgModule.port(), {});
    ASSERT_TRUE(pumpUntil([&] { return rec->configs.size() == 1; }));
    const long cfgTag = rec->configs[0].first;
    // With no configuration given, the body is an empty JSON object, not an empty body.
    engine->configFTCClient(cfgTag, std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return cfgModule.requests().size() == 1; }));
    auto req = cfgModule.requests()[0];
    EXPECT_EQ(req.startLine, "POST /config-write HTTP/1.1");
    EXPECT_EQ(req.headers.at("connection"), "close");
    EXPECT_EQ(req.body, "{}");

    announce("ota", "127.0.0.1", otaModule.port(), {});
    ASSERT_TRUE(pumpUntil([&] { return rec->configs.size() == 2; }));
    const long otaTag = rec->configs[1].first;
    EXPECT_NE(otaTag, cfgTag);
    engine->otaFTCClient(otaTag, firmware);
    // Virtual time has not moved since the configuration was sent, so both close timers count from
    // the same instant.
    ASSERT_TRUE(pumpUntil([&] { return otaModule.requests().size() == 1; }));
    req = otaModule.requests()[0];
    EXPECT_EQ(req.startLine, "POST /OTA HTTP/1.1");
    EXPECT_EQ(req.headers.at("content-type"), "application/ota-stream");
    EXPECT_EQ(req.body, std::string(firmware.begin(), firmware.end()));

    // Close timers: 5 s for the configuration, 10 s for the firmware. The later one is the
    // tracked one, the earlier still runs.
    advance(5s);
    ASSERT_TRUE(pumpUntil([&] { return cfgModule.finished() == 1; }));
    // Shows that the first 5 s ended only the configuration's connection; the firmware's needs the
    // full 10 s.
    EXPECT_EQ(otaModule.finished(), 0);
    advance(5s);
    ASSERT_TRUE(pumpUntil([&] { return otaModule.finished() == 1 && engine->ftcClientCount() == 0; }));
}

TEST_F(FtcTest, ConnectTimeOutIsRetriedEveryFiveSecondsUntilStop)
{
    // The namespace's gateway has a fixed neighbour entry and nothing behind it: a SYN to
    // it is never answered, so the connect only ends by its time-out.
    announce("silent", "192.168.77.1", 8123, {});
    // Waits until the connect has begun, so that its time-out is running before virtual time is
    // moved.
    ASSERT_TRUE(pumpUntil([&] { return countLines("Connect to: 192.168.77.1:8123") == 1; }));
    const std::string timedOut = ", 2";
    // Counts failed connects whose line ends in the given suffix, leaving out other connect
    // errors. The find comes first in the && and guarantees a line longer than the suffix, so the
    // subtraction cannot wrap.
    auto timeouts = [&] {
        int n = 0;
        for (const auto& l : lines())
            n += l.find("Socket connect failed:") != std::string::npos &&
                 l.compare(l.size() - timedOut.size(), timedOut.size(), timedOut) == 0;
        return n;
    };
    advance(4900ms);
    EXPECT_EQ(timeouts(), 0);
    // Each round crosses one 5 s mark and stops 100 ms short of the next: failures at 5.0, 10.0
    // and 15.0 s, with the loop ending at 19.9 s.
    for (int i = 1; i <= 3; i++) {
        advance(100ms);
        EXPECT_EQ(timeouts(), i);
        advance(4900ms);
        EXPECT_EQ(timeouts(), i);
    }
    // A failed attempt is not a disconnect to the delegate, and the module remains a client
    // between attempts.
    EXPECT_TRUE(rec->disconnects.empty());
    EXPECT_EQ(engine->ftcClientCount(), 1u);
    // After stop no retry is left running.
    engine->unInit();
    // The next failure would fall at 20.0 s, only 100 ms away, so 30 s would surely reveal a
    // surviving retry.
    advance(30s);
    EXPECT_EQ(timeouts(), 3);
    // Stronger than the count above: no timer of any kind is left in the loop.
    EXPECT_EQ(engine->loop().nextDeadline(), std::nullopt);
}

TEST_F(FtcTest, NonsenseFromAModuleClosesOnlyThatConnection)
{
    // The third answer announces a huge body and sends none of it, so the header alone must end
    // the connection. The last length is 2^64 + 1, which would wrap to a harmless-looking 1 in
    // unchecked 64-bit arithmetic.
    const std::string nonsense[] = {
        "garbage without a status line\r\n\r\n",
        std::string(9000, 'A'),  // a header that never ends
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\n",
    };
    int closed = 0;
    for (const auto& answer : nonsense) {
        SCOPED_TRACE(answer.substr(0, 40));
        FakeModule module([answer](int fd, FakeModule& m) {
            if (auto r = test::readHttp(fd))
                m.record(*r);
            test::sendAll(fd, answer);
            // The second record is a marker rather than a request: it tells the test that the
            // module saw the connection end.
            if (test::waitEof(fd))
                m.record(HttpMsg{"closed by the engine", {}, {}});
        });
        announce("odd", "127.0.0.1", module.port(), {});
        ASSERT_TRUE(pumpUntil([&] { return module.requests().size() == 2; }));
        EXPECT_EQ(module.requests()[1].startLine, "closed by the engine");
        // Disconnects add up over the loop, so each round expects exactly one more than the rounds
        // before it.
        ASSERT_TRUE(pumpUntil([&] { return int(rec->disconnects.size()) == closed + 1; }));
        closed++;
        EXPECT_EQ(engine->ftcClientCount(), 0u);
        EXPECT_EQ(engine->busySlots(), 0u);
    }
    // A JSON answer that is no configuration is not reported; the connection stays.
    FakeModule plain([](int fd, FakeModule& m) {
        if (auto r = test::readHttp(fd))
            m.record(*r);
        test::sendAll(fd, reply("200 OK", "[1,2,3]"));
        test::waitEof(fd);
    });
    announce("plain", "127.0.0.1", plain.port(), {});
    // The body "[1,2,3]" is 7 bytes long, so a line with "7/7" shows it has been read in full.
    // Otherwise the missing configuration could just mean that it had not arrived yet.
    ASSERT_TRUE(pumpUntil([&] { return plain.requests().size() == 1 && countLines("] 7/7") == 1; }));
    engine->loop().drain();
    EXPECT_TRUE(rec->configs.empty());
    EXPECT_EQ(engine->ftcClientCount(), 1u);
    // The listener still serves; a client sending nonsense there is closed too.
    const int fd = test::connectTcp("127.0.0.1", GLIDEWIRE::kFTCPort);
    ASSERT_GE(fd, 0);
    test::sendAll(fd, "\x01\x02 not http\r\n\r\n");
    // The count of 1 is the plain module's connection and already holds before the listener
    // accepts this client, so the extra disconnect is what proves that it came and went.
    ASSERT_TRUE(pumpUntil([&] { return engine->ftcClientCount() == 1 && int(rec->disconnects.size()) == closed + 1; }));
    EXPECT_TRUE(test::waitEof(fd));
    ::close(fd);
    // A body that is not JSON on an auth-setup closes that client.
    const int fd2 = test::connectTcp("127.0.0.1", GLIDEWIRE::kFTCPort);
    // The length matches the three bytes sent, so the message is complete and only the JSON
    // parsing can fail.
    test::sendAll(fd2, "POST /auth-setup HTTP/1.1\r\nContent-Length: 3\r\n\r\n{{{");
    ASSERT_TRUE(pumpUntil([&] { return int(rec->disconnects.size()) == closed + 2; }));
    EXPECT_EQ(countLines("Unpackage JSON data failed:"), 1);
    ::close(fd2);
}

TEST_F(FtcTest, ConnectionsBeyondTheHundredSlotsAreClosed)
{
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
        const int fd = test::connectTcp("127.0.0.1", GLIDEWIRE::kFTCPort);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        // Waits for each connection to be accepted before opening the next, so the listen backlog
        // plays no part and the count rises by exactly one.
        ASSERT_TRUE(pumpUntil([&] { return engine->ftcClientCount() == std::size_t(i + 1); }));
    }
    // None of these clients has sent a byte: a connection takes its slot on being accepted, not
    // with its first message.
    EXPECT_EQ(engine->busySlots(), 100u);
    // The connect itself succeeds, because the kernel completes the handshake before the engine
    // accepts. The refusal shows only as a close afterwards.
    const int extra = test::connectTcp("127.0.0.1", GLIDEWIRE::kFTCPort);
    ASSERT_GE(extra, 0);
    // Never blocks, so it can serve as a pump condition. A recv result of 0 is the peer's orderly
    // close; waiting data or an error does not count.
    auto closedByPeer = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    };
    ASSERT_TRUE(pumpUntil([&] { return closedByPeer(extra); }));
    EXPECT_EQ(engine->ftcClientCount(), 100u);
    ::close(extra);
    // A freed slot is taken again.
    ::close(fds[7]);
    // The engine must notice the close first; a connection made while the table was still full
    // could be turned away like the extra one.
    ASSERT_TRUE(pumpUntil([&] { return engine->ftcClientCount() == 99; }));
    const int again = test::connectTcp("127.0.0.1", GLIDEWIRE::kFTCPort);
    ASSERT_TRUE(pumpUntil([&] { return engine->ftcClientCount() == 100; }));
    // Takes the closed descriptor's place in the list, so the final loop closes each open one
    // once.
    fds[7] = again;
    for (int fd : fds)
        ::close(fd);
}

TEST_F(FtcTest, ModuleFoundAgainAtTheSameAddressReplacesItsConnection)
{
    auto script = [](int fd, FakeModule& m) {
        if (auto r = test::readHttp(fd))
            m.record(*r);
        // Records a marker on close, so a module whose connection was replaced ends up with two
        // entries and the live one with one.
        if (test::waitEof(fd))
            m.record(HttpMsg{"closed by the engine", {}, {}});
    };
    FakeModule first(script), second(script);
    announce("m", "127.0.0.1", first.port(), {});
    ASSERT_TRUE(pumpUntil([&] { return first.requests().size() == 1; }));
    // Same name and address, but another port: the new record must replace the old connection, not
    // run beside it.
    announce("m", "127.0.0.1", second.port(), {});
    ASSERT_TRUE(pumpUntil([&] {
        return first.requests().size() == 2 && second.requests().size() == 1 && rec->disconnects.size() == 1;
    }));
    EXPECT_EQ(first.requests()[1].startLine, "closed by the engine");
    // Being replaced is reported for the old tag as an ordinary close, not as an error.
    EXPECT_EQ(rec->disconnects[0], (std::pair<long, bool>{0, false}));
    EXPECT_EQ(engine->ftcClientCount(), 1u);
    ASSERT_EQ(rec->found.size(), 2u);
    EXPECT_EQ(rec->found[1].first, 1);  // the old slot was still taken when the new record was made
}

}  // namespace
