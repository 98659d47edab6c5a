// The module's access-point list (1013/1014) against a fake module on 10.10.100.254:12416
// inside the test's network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
using Bytes = std::vector<unsigned char>;

namespace {

// One accepted connection: records the request, then writes each piece (pausing between
// pieces), then closes unless told to stay silent.
class FakeModule {
public:
    // Binding and listening finish before the thread starts, so a client may connect as soon as
    // the constructor returns: the kernel queues the connection even if serve() has not reached
    // accept yet.
    FakeModule(std::vector<Bytes> pieces, bool silent = false) : pieces_(std::move(pieces)), silent_(silent) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // Each test case binds the same port again shortly after the last one closed. Without this
        // option, a connection lingering in TIME_WAIT could make the bind fail.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(12416);
        inet_pton(AF_INET, "10.10.100.254", &a.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    // Order matters: stop_ ends the silent loop, and shutdown wakes a thread still blocked in
    // accept, which happens when no client ever connected. Without both, the join could hang.
    ~FakeModule() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    Bytes request() const { return request_; }

private:
    void serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        unsigned char buf[8];
        std::size_t got = 0;
        // TCP may deliver the eight request bytes in several parts, so reading goes on until all
        // are in or the peer closes. A shorter request is recorded at its real length.
        while (got < sizeof(buf)) {
            ssize_t n = recv(c, buf + got, sizeof(buf) - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Stored before the first piece is sent, so a test that has seen the result of the reply
        // can compare the request.
        request_.assign(buf, buf + got);
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // MSG_NOSIGNAL turns a write to a peer that has hung up into an error instead of a
            // SIGPIPE that would end the test process.
            send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
        }
        while (silent_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(c);
    }
    std::vector<Bytes> pieces_;
    bool silent_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    Bytes request_;
    std::thread thread_;
};

// A reply packet written out by hand: version 3, one-byte len, flag, cmd, payload.
Bytes packet(unsigned cmd, const Bytes& payload, int declared = -1) {
    // The length counts the flag, two command bytes and the payload, hence the 3. A non-negative
    // `declared` replaces it, to build packets whose length does not match their content.
    unsigned len = declared >= 0 ? static_cast<unsigned>(declared) : static_cast<unsigned>(payload.size() + 3);
    Bytes p = {0, 0, 0, 3};
    if (len < 128) {
        p.push_back(static_cast<unsigned char>(len));
    } else {
        // From 128 up the length takes two bytes, low seven bits first, with the top bit marking
        // that another follows: 5000 becomes 0x88 0x27, as 39 * 128 + 8.
        p.push_back(static_cast<unsigned char>((len & 0x7F) | 0x80));
        p.push_back(static_cast<unsigned char>(len >> 7));
    }
    p.push_back(0);
    p.push_back(static_cast<unsigned char>(cmd >> 8));
    p.push_back(static_cast<unsigned char>(cmd & 0xFF));
    for (unsigned char ch : payload) p.push_back(ch);
    return p;
}

// Two length bytes, high byte first, then the name and one rssi byte: entry("A", 40) is 00 01 41
// 28.
Bytes entry(const std::string& ssid, unsigned char rssi) {
    Bytes e;
    e.push_back(static_cast<unsigned char>(ssid.size() >> 8));
    e.push_back(static_cast<unsigned char>(ssid.size() & 0xFF));
    for (char ch : ssid) e.push_back(static_cast<unsigned char>(ch));
    e.push_back(rssi);
    return e;
}

Bytes cat(Bytes a, const Bytes& b) {
    for (unsigned char ch : b) a.push_back(ch);
    return a;
}

class APListTest : public tevtest::HandshakenClientTest {
protected:
    json askList(int timeoutMs = 3000) {
        client_.send({{"cmd", 1013}, {"sn", 21}});
        // If no reply arrives in time, the default json() matches none of the expected replies, so
        // the test fails.
        return client_.readCmd(1014, timeoutMs).value_or(json());
    }
    // `replace` also succeeds when the address is already there, for instance left by a test that
    // stopped early.
    static void addAddress() { ASSERT_EQ(std::system("ip addr replace 10.10.100.254/32 dev lo"), 0); }
    static void removeAddress() { std::system("ip addr del 10.10.100.254/32 dev lo 2>/dev/null"); }
};

}  // namespace

TEST_F(APListTest, TheReplyBecomesSsidlistInReverseOrder) {
    addAddress();
    const Bytes reply = packet(0x000D, cat(entry("A", 40), entry("B", 60)));
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        const char* expected;
    };
    // The 16-byte reply is cut after byte 9, between the two length bytes of the first entry. The
    // 33-byte name must be stepped over whole for "C" to be found.
    const std::vector<Case> cases = {
        {"two entries", {reply}, R"([{"rssi":60,"ssid":"B"},{"rssi":40,"ssid":"A"}])"},
        {"no entries", {packet(0x000D, {})}, "[]"},
        {"split with a pause", {Bytes(reply.begin(), reply.begin() + 9), Bytes(reply.begin() + 9, reply.end())},
         R"([{"rssi":60,"ssid":"B"},{"rssi":40,"ssid":"A"}])"},
        {"an SSID over 32 bytes is skipped", {packet(0x000D, cat(entry(std::string(33, 'x'), 9), entry("C", 7)))},
         R"([{"rssi":7,"ssid":"C"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.pieces);
        json r = askList();
        EXPECT_EQ(r.value("errorCode", -1), 0) << r.dump();
        EXPECT_EQ(r.value("sn", -1), 21);
        EXPECT_EQ(r["ssidlist"].dump(), c.expected);
        EXPECT_EQ(module.request(), (Bytes{0x00, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x0C}));
    }
    removeAddress();
}

TEST_F(APListTest, UnusableRepliesGive8030) {
    addAddress();
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
    };
    // The short packet declares 20 but carries 7 bytes after its length, and the overrunning entry
    // claims 9 name bytes with 2 present.
    const std::vector<Case> cases = {
        {"wrong command", {packet(0x000E, entry("A", 1))}},
        {"short: declared more than sent", {packet(0x000D, entry("A", 1), 20)}},
        {"entry runs past the payload", {packet(0x000D, Bytes{0x00, 0x09, 'A', 'B'})}},
        {"length below 3", {Bytes{0, 0, 0, 3, 2, 0, 0}}},
        {"oversize", {packet(0x000D, Bytes(20, 0), 5000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.pieces);
        json r = askList();
        EXPECT_EQ(r.dump(), json({{"cmd", 1014}, {"sn", 21}, {"errorCode", 8030}}).dump());
    }
    removeAddress();
}

TEST_F(APListTest, ConnectionFailuresHaveTheirCodes) {
    addAddress();
    {
        SCOPED_TRACE("refused");
        // The address exists but nothing listens on the port, so the kernel refuses at once.
        json r = askList();
        EXPECT_EQ(r.dump(), json({{"cmd", 1014}, {"sn", 21}, {"errorCode", 8045}}).dump());
    }
    {
        SCOPED_TRACE("accepted, never answered");
        FakeModule module({}, true);
        // The module keeps the connection open without sending, so the reply comes only once the
        // daemon gives up waiting; the longer timeout leaves room for that.
        json r = askList(9000);
        EXPECT_EQ(r.dump(), json({{"cmd", 1014}, {"sn", 21}, {"errorCode", 8030}}).dump());
    }
    // The last case needs the address gone, otherwise the connect would be refused instead of
    // timing out.
    removeAddress();
    {
        SCOPED_TRACE("no module at the address: the connect times out");
        json r = askList(9000);
        EXPECT_EQ(r.dump(), json({{"cmd", 1014}, {"sn", 21}, {"errorCode", 8044}}).dump());
    }
}
