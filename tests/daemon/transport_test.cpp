// The bounded HTTP answer reader over a socket pair, and the TLS stream against the fake cloud.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_cloud.h"
#include "support/steppingClock.h"
#include "tool/TevHttpAnswer.h"
#include "tool/TevTlsTransport.h"

using namespace tev::net;

namespace {
// Feeds the bytes through a socket pair (then end of stream) to the answer reader.
bool readWire(const std::string& wire, HttpAnswer* answer, std::string* why) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    // The bytes are written from a second thread because a wire text larger than the socket buffer
    // would block write() until the reader below drains it.
    std::thread writer([&] {
        ssize_t n = write(sv[1], wire.data(), wire.size());
        (void)n;
        // Ends only the sending direction, so the reader sees end of stream after the last byte.
        // The cases that are cut short depend on this: with the socket left open they would wait
        // for more bytes instead of failing.
        shutdown(sv[1], SHUT_WR);
    });
    PlainStream stream(sv[0]);  // closed after the writer is done, so its writes never hit a closed peer
    bool ok = readHttpAnswer(stream, answer, {}, why);
    writer.join();
    close(sv[1]);
    return ok;
}
}  // namespace

// Each wire text is read to its end or refusal. A refused answer must leave status 0 and an empty
// body even if its status line was fine: "body cut short" carries 200 and three of ten bytes, yet
// expects 0 and "". In the chunked case, sizes are hex and the extension after the semicolon is
// skipped, so "3" gives abc and "a;x=1" gives ten digits, 13 bytes together. The length 1048577 is
// one more than 1024 * 1024, and the 20-digit length does not fit in 64 bits.
TEST(HttpAnswerTest, Table) {
    const struct {
        const char* name;
        std::string wire;
        bool ok;
        int status;
        std::string body;
    } cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, "hello"},
        {"header case", "HTTP/1.1 201 Created\r\ncontent-length:2\r\n\r\nok", true, 201, "ok"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na;x=1\r\n0123456789\r\n0\r\n\r\n",
         true, 200, "abc0123456789"},
        {"no body", "HTTP/1.1 500 Error\r\n\r\n", true, 500, ""},
        {"length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", false, 0, ""},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 0, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, ""},
        {"chunk over the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n", false, 0, ""},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, ""},
        {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", false, 0, ""},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, ""},
        // Deliberately no success with the chunks read so far: a body whose end never came
        // may be any part of the answer.
        {"closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", false, 0,
         ""},
        {"status not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, ""},
        {"head without end", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a'), false, 0, ""},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 0, ""},
    };
    for (const auto& c : cases) {
        HttpAnswer answer;
        std::string why;
        EXPECT_EQ(readWire(c.wire, &answer, &why), c.ok) << c.name << ": " << why;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }
}

// The etag is expected byte for byte as it follows the colon, so a blank after the colon stays in
// the value and the quotes are kept. The failure kinds separate a peer that closed early (3 of 10
// body bytes, half a head, no last chunk) from an answer that is too large or is not HTTP. The
// oversized head here is complete, so its size alone is the reason for refusal.
TEST(HttpAnswerTest, EtagAsSentAndWhyAnAnswerWasRefused) {
    const struct {
        const char* name;
        std::string wire;
        HttpAnswerFailure failure;
        std::string etag;
    } cases[] = {
        {"etag with a blank", "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 1\r\n\r\nx", HttpAnswerFailure::None,
         " \"v1\""},
        {"etag without a blank", "HTTP/1.1 304 Not Modified\r\netag:\"v2\"\r\n\r\n", HttpAnswerFailure::None, "\"v2\""},
        {"closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", HttpAnswerFailure::Closed, ""},
        {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Len", HttpAnswerFailure::Closed, ""},
        {"closed between chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         HttpAnswerFailure::Closed, ""},
        {"length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", HttpAnswerFailure::TooLarge, ""},
        {"head over the bound", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
         HttpAnswerFailure::TooLarge, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", HttpAnswerFailure::Malformed, ""},
    };
    for (const auto& c : cases) {
        HttpAnswer answer;
        std::string why;
        // The result is not checked here because the failure kind already tells success, as None,
        // from each refusal.
        readWire(c.wire, &answer, &why);
        EXPECT_EQ(answer.failure, c.failure) << c.name;
        EXPECT_EQ(answer.etag, c.etag) << c.name;
    }
}

namespace {
// A server that sends its head at once, then one byte of a long body a second (virtual time).
class TricklingStream final : public ByteStream {
public:
    bool writeAll(const void*, std::size_t) override { return true; }
    // The first read hands over the whole 43-byte head, so the caller's buffer must hold at least
    // that much; later reads go straight to the body. They never report end of stream or an error,
    // which leaves the reader's own time limit as the only way out before 100000 bytes have come.
    long read(void* buf, std::size_t len) override {
        ++reads;
        if (reads == 1) {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
            std::memcpy(buf, head.data(), std::min(len, head.size()));
            return static_cast<long>(std::min(len, head.size()));
        }
        tev::clock::sleepFor(std::chrono::seconds(1));
        static_cast<char*>(buf)[0] = 'x';
        return 1;
    }
    // Counts the head's read too, so the test can tell how far the reader got.
    int reads = 0;
};
}  // namespace

// Each read returns in time, yet the answer never completes: the overall bound ends it.
TEST(HttpAnswerTest, TricklingAnswerEndsAtTheOverallDeadline) {
    tevtest::SteppingClock clock;
    // The clock steps only for the thread named here. Without this call the sleeps in read() would
    // leave virtual time where it is, and the 30 s limit would not be reached.
    clock.setWorker(std::this_thread::get_id());
    TricklingStream stream;
    HttpAnswer answer;
    HttpAnswerLimits limits;
    limits.maxMillis = 30000;
    std::string why;
    EXPECT_FALSE(readHttpAnswer(stream, &answer, limits, &why));
    EXPECT_EQ(answer.failure, HttpAnswerFailure::TimedOut) << why;
    EXPECT_EQ(answer.status, 0);
    // One read for the head and 30 of one virtual second each make 31, which leaves room for one
    // more read around the deadline. The full body would take 100000.
    EXPECT_LE(stream.reads, 32);
}

namespace {

// Returns a connected socket for the caller to hand on, or -1 with nothing left open.
int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    // Bounds each later receive and send to 10 s, so a silent peer makes the test fail instead of
    // hang.
    struct timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

}  // namespace

TEST(TlsTransportTest, VerifiesChainAndHostName) {
    tev::test::FakeCloud cloud;
    cloud.setRoutes(R"({"GET /ping": {"status": 200, "body": "pong"}})");
    const struct {
        const char* name;
        std::string host;
        std::string caFile;
        bool ok;
    } cases[] = {
        {"trusted", "openapi.tev.test", tev::test::testPki().caFile, true},
        {"another cloud name of the certificate", "site.tev.test", tev::test::testPki().caFile, true},
        {"untrusted CA", "openapi.tev.test", tev::test::testPki().otherCaFile, false},
        {"wrong host name", "wrong-name.tev.test", tev::test::testPki().caFile, false},
        {"address not in the certificate", "127.0.0.1", tev::test::testPki().caFile, false},
        {"missing CA file", "openapi.tev.test", "/nonexistent/ca.pem", false},
    };
    for (const auto& c : cases) {
        int fd = connectLoopback(cloud.httpsPort());
        ASSERT_GT(fd, 0);
        std::string why;
        auto tls = TlsStream::connect(fd, {c.host, c.caFile}, &why);
        EXPECT_EQ(tls != nullptr, c.ok) << c.name << ": " << why;
        // A refused handshake ends the case here, before any request is written.
        if (!tls) continue;
        const std::string req = "GET /ping HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
        ASSERT_TRUE(tls->writeAll(req.data(), req.size()));
        HttpAnswer answer;
        ASSERT_TRUE(readHttpAnswer(*tls, &answer));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "pong");
    }
    const auto reqs = cloud.requests();
    // Only the two accepted cases got as far as a request; the four refused ones must not show up
    // at the server. The requests come in table order, so the first carries the first case's host.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].head, "GET /ping HTTP/1.1\r\nHost: openapi.tev.test\r\n\r\n");

    // A plain-text peer on the TLS path: the handshake fails, nothing hangs.
    int fd = connectLoopback(cloud.httpPort());
    // Replaces the 10 s receive limit set by connectLoopback, so this handshake gives up after
    // about one second.
    struct timeval tv{1, 0};  // the peer waits for a request head that never comes
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string why;
    EXPECT_EQ(TlsStream::connect(fd, {"openapi.tev.test", tev::test::testPki().caFile}, &why), nullptr);
}
