// Service discovery over a real avahi-daemon, started privately on its own bus inside the
// test's network namespace: a browse and resolve with the TXT record, and the GLIDEWIRE
// engine finding a scripted module through it and reading its configuration.
#include "GLIDEWIRE.h"
#include "consoleLine.h"
#include "net/serviceDiscovery.h"
#include "support/fakeModule.h"

#include <gtest/gtest.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace tev;
using namespace std::chrono_literals;

namespace {

// Runs a shell command and returns its standard output. rc receives the raw pclose status, or -1
// when the command could not be started, so callers should only test it against 0.
std::string run(const std::string& cmd, int& rc)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        rc = -1;
        return out;
    }
    std::array<char, 256> buf;
    // fgets delivers at most 255 characters at a time; longer lines arrive in pieces and are
    // joined here.
    while (std::fgets(buf.data(), int(buf.size()), p))
        out += buf.data();
    rc = ::pclose(p);
    // The output is used as a bus address, where a trailing newline would do harm.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Publishes one service through the private daemon, as a module would advertise it.
class Publisher {
public:
    Publisher(const std::string& name, const std::string& type, std::uint16_t port,
              const std::vector<std::string>& txt)
    {
        poll_ = avahi_threaded_poll_new();
        int err = 0;
        // Without a callback, the state has to be polled below. With no flags set, creation fails
        // at once if no daemon answers, and ok_ then stays false.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &err);
        if (!client_)
            return;
        avahi_threaded_poll_start(poll_);
        // Wait for the daemon to finish its own start-up (host-name probing).
        const auto end = std::chrono::steady_clock::now() + 60s;
        // Once the poll thread runs, the client may be used only under its lock. The sleep is
        // outside the lock so that the thread can go on handling the daemon's replies. After 60 s
        // the loop ends whatever the state is.
        for (;;) {
            avahi_threaded_poll_lock(poll_);
            const auto state = avahi_client_get_state(client_);
            avahi_threaded_poll_unlock(poll_);
            if (state == AVAHI_CLIENT_S_RUNNING || std::chrono::steady_clock::now() > end)
                break;
            std::this_thread::sleep_for(20ms);
        }
        avahi_threaded_poll_lock(poll_);
        group_ = avahi_entry_group_new(client_, nullptr, nullptr);
        // A null pointer is an empty list here. Entries are added at the front, so the record
        // holds them in reverse order; the tests look them up by key.
        AvahiStringList* list = nullptr;
        for (const auto& t : txt)
            list = avahi_string_list_add(list, t.c_str());
        // The chain stops at the first failure. True means that the daemon accepted the commit,
        // not that the service is already announced, so tests still have to wait for it to be
        // found.
        ok_ = group_ &&
              avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                   name.c_str(), type.c_str(), nullptr, nullptr, port, list) == 0 &&
              avahi_entry_group_commit(group_) == 0;
        // The list still belongs to this code after the call and is freed whether or not
        // publishing worked.
        avahi_string_list_free(list);
        avahi_threaded_poll_unlock(poll_);
    }
    ~Publisher()
    {
        // The order matters: the thread is stopped first so that it no longer uses the client, the
        // client is freed next together with its entry group, and the poll object it depends on
        // goes last.
        if (poll_)
            avahi_threaded_poll_stop(poll_);
        if (client_)
            avahi_client_free(client_);
        if (poll_)
            avahi_threaded_poll_free(poll_);
    }
    bool ok() const { return ok_; }

private:
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool ok_ = false;
};

class AvahiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(std::getenv("TEV_NETNS"), "1") << "run through tests/support/netns-run";
        // The process id keeps test processes running at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() / ("tev-avahi-" + std::to_string(::getpid()));
        int rc = 0;
        // The script prints the address of the private bus, so empty output counts as a failed
        // start even when the status is 0.
        const std::string bus = run(std::string(TEV_SOURCE_DIR) + "/tests/support/private_avahi.sh start " +
                                        dir_.string(),
                                    rc);
        if (rc != 0 || bus.empty())
            GTEST_SKIP() << "no private avahi-daemon could be started here";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
        // TearDown also runs after a failed or skipped SetUp; this flag makes it stop the daemon
        // only if one was started.
        started_ = true;
        setConsoleSink([](const char*) {});
        net::setServiceDiscovery(net::avahiServiceDiscovery());
    }
    void TearDown() override
    {
        // Both hooks are global to the process and would otherwise carry over into later tests.
        net::setServiceDiscovery(nullptr);
        setConsoleSink(nullptr);
        if (started_) {
            int rc = 0;
            run(std::string(TEV_SOURCE_DIR) + "/tests/support/private_avahi.sh stop " + dir_.string(), rc);
            std::filesystem::remove_all(dir_);
        }
    }
    std::filesystem::path dir_;
    bool started_ = false;
};

struct Found : net::NetServiceBrowserDelegate, net::NetServiceDelegate {
    std::vector<std::shared_ptr<net::NetService>> services;
    int resolved = 0;
    void didFindService(net::NetServiceBrowser&, std::shared_ptr<net::NetService> s, bool) override
    {
        if (s->name() != "tev-module")
            return;
        // The delegate is set before resolving begins, so the result has somewhere to go. Storing
        // the shared pointer keeps the service alive after this callback returns.
        s->setDelegate(this);
        s->resolveWithTimeout(0);
        services.push_back(s);
    }
    void netServiceDidResolveAddress(net::NetService&) override { resolved++; }
};

TEST_F(AvahiTest, BrowseAndResolveCarryAddressPortAndTxt)
{
    const std::string type = "_tev-browse-test._tcp";
    // The entries cover a key containing a space and one with no '=' at all, which must show up as
    // present but empty.
    Publisher pub("tev-module", type, 8123, {"ID=1a2b", "wlan unconfigured=F", "FTC=T", "flag"});
    ASSERT_TRUE(pub.ok());
    auto& loop = net::EventLoop::current();
    auto browser = net::serviceDiscovery()->newBrowser(loop);
    ASSERT_TRUE(browser);
    Found found;
    browser->setDelegate(&found);
    browser->searchForServicesOfType(type, "local");
    // The callbacks are delivered while the loop runs here, so a plain sleep would not see the
    // service.
    ASSERT_TRUE(loop.runUntil([&] { return found.resolved > 0; }, 60s));
    const auto& s = *found.services.front();
    EXPECT_EQ(s.type(), type);
    EXPECT_EQ(s.port(), 8123);
    ASSERT_FALSE(s.addresses().empty());
    EXPECT_EQ(net::sockaddrHost(s.addresses().front()), "192.168.77.2");
    // Returns a marker for a missing key, so that absence and an empty value can be told apart.
    auto text = [&](const char* k) {
        auto it = s.txtRecord().find(k);
        return it == s.txtRecord().end() ? std::string("(absent)") : std::string(it->second.begin(), it->second.end());
    };
    EXPECT_EQ(text("ID"), "1a2b");
    EXPECT_EQ(text("wlan unconfigured"), "F");
    EXPECT_EQ(text("FTC"), "T");
    EXPECT_EQ(text("flag"), "");
    // The delegate is a local destroyed before the browser, so it is detached first. The final
    // drain lets events that are still queued run while the objects they may concern exist.
    browser->setDelegate(nullptr);
    browser->stop();
    for (auto& svc : found.services) {
        svc->setDelegate(nullptr);
        svc->stop();
    }
    found.services.clear();
    loop.drain();
}

TEST_F(AvahiTest, EngineFindsAModuleAndReadsItsConfiguration)
{
    // Handles one connection: records the request, answers with a configuration, then waits for
    // the other side to close.
    test::FakeModule module([](int fd, test::FakeModule& m) {
        if (auto r = test::readHttp(fd))
            m.record(*r);
        const std::string body = R"({"T":"Current Configuration"})";
        test::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        test::waitEof(fd);
    });
    struct Rec : GlidewireFTCDelegate {
        int configs = 0;
        bool takesConfigurations() const override { return true; }
        void onFoundByFTC(long, const nlohmann::ordered_json&) override { configs++; }
    };
    auto rec = std::make_shared<Rec>();
    auto engine = GLIDEWIRE::initWithDelegate(rec);
    GlidewireSettings s;
    s.SSID = "HomeNet";
    s.PASSWORD = "not-in-any-log";
    s.DHCP = true;
    // The last argument, 0x1a2b, corresponds to the ID=1a2b entry published below.
    engine->prepareGlidewire(s, {}, std::nullopt, GLIDEWIRE::ModeSoftAP, 0x1a2b);
    engine->transmitSettings();
    // The engine is already browsing when the module is published, so this covers a module that
    // appears later.
    ASSERT_TRUE(engine->isBrowsing());
    Publisher pub("tev-module", glidewireServiceType(), module.port(), {"ID=1a2b"});
    ASSERT_TRUE(pub.ok());
    ASSERT_TRUE(engine->loop().runUntil([&] { return rec->configs == 1; }, 60s));
    // at(0) throws if no request was recorded, which fails the test instead of reading past the
    // end.
    EXPECT_EQ(module.requests().at(0).startLine, "GET /config-read HTTP/1.1");
    // The engine is shut down and released before the drain, so that whatever it left queued is
    // handled within this test.
    engine->unInit();
    engine.reset();
    net::EventLoop::current().drain();
}

}  // namespace
