/*
 * Speaks the length-prefixed JSON protocol over one blocking socket. Outgoing messages are framed
 * and pushed through sendRaw(); incoming ones go through readExact() twice, first for the four
 * length bytes and then for the body, before they are parsed. `closed_` records that the peer has
 * gone, whether a read or waitClosed() noticed it, and connect() clears it for the next
 * connection.
 */
#include "support/channelClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tevtest {

// `declared` need not match the body, so a test can send a frame that lies about its length. A
// declared 258 goes out as the bytes 00 00 01 02.
std::string frameWithLength(std::uint32_t declared, const std::string& body) {
    std::string out;
    out.push_back(static_cast<char>((declared >> 24) & 0xff));
    out.push_back(static_cast<char>((declared >> 16) & 0xff));
    out.push_back(static_cast<char>((declared >> 8) & 0xff));
    out.push_back(static_cast<char>(declared & 0xff));
    return out + body;
}

std::string frameOf(const std::string& body) { return frameWithLength(static_cast<std::uint32_t>(body.size()), body); }

ChannelClient::~ChannelClient() { close(); }

bool ChannelClient::connect() {
    // Drops any earlier connection first, so one client can connect again and again without
    // leaking descriptors.
    close();
    closed_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(20017);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved before the close below, which may change errno.
        lastErrno_ = errno;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

void ChannelClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ChannelClient::sendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ChannelClient::readExact(std::string& out, std::size_t n, int timeoutMs) {
    // The deadline is fixed once for the whole read, so a peer that trickles bytes cannot extend
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    out.clear();
    while (out.size() < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) continue;
        char buf[65536];
        // Never asks for more than is still missing: bytes of the next frame stay in the socket
        // for the next read.
        std::size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
        ssize_t got = ::recv(fd_, buf, want, 0);
        if (got == 0) {
            closed_ = true;
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            // An error other than an interrupted call counts as a closed connection, just like
            // EOF.
            closed_ = true;
            return false;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<std::string> ChannelClient::readBody(int timeoutMs) {
    if (fd_ < 0) return std::nullopt;
    std::string head;
    if (!readExact(head, 4, timeoutMs)) return std::nullopt;
    // The casts to unsigned char matter where char is signed: a byte such as 0x80 would otherwise
    // widen to a negative number and spoil the higher bits.
    std::uint32_t len = (std::uint32_t(static_cast<unsigned char>(head[0])) << 24) |
                        (std::uint32_t(static_cast<unsigned char>(head[1])) << 16) |
                        (std::uint32_t(static_cast<unsigned char>(head[2])) << 8) |
                        std::uint32_t(static_cast<unsigned char>(head[3]));
    std::string body;
    // A length of 0 needs no further read and gives an empty string, which callers can tell from
    // nullopt.
    if (!readExact(body, len, timeoutMs)) return std::nullopt;
    return body;
}

std::optional<json> ChannelClient::read(int timeoutMs) {
    auto body = readBody(timeoutMs);
    if (!body) return std::nullopt;
    // With exceptions off, text that is not JSON gives a discarded value rather than nullopt, so a
    // caller can tell a bad frame from no frame.
    return json::parse(*body, nullptr, false);
}

std::optional<json> ChannelClient::readCmd(int cmd, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return std::nullopt;
        auto m = read(left);
        if (!m) return std::nullopt;
        // The object check comes first because value() throws on other JSON types; arrays, plain
        // values and discarded frames are skipped here.
        if (m->is_object() && m->value("cmd", -1) == cmd) return m;
    }
}

bool ChannelClient::waitClosed(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        // Waits in slices of at most 50 ms so that the deadline is looked at regularly. Data that
        // is still arriving is read and dropped, since EOF shows only after it.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
        if (got == 0 || (got < 0 && errno != EINTR)) closed_ = true;
    }
    return closed_;
}

json ChannelClient::handshakeRequest(const std::string& key, int sn) {
    json req;
    req["cmd"] = 1001;
    req["sn"] = sn;
    req["clientVersion"] = "02.16080311";
    req["daemonVersion"] = "02.16080311";
    req["appid"] = std::string(32, 'a');
    req["channelKey"] = key;
    return req;
}

json ChannelClient::handshake(const std::string& key, int sn) {
    send(handshakeRequest(key, sn));
    auto reply = readCmd(1002);
    // No reply in time gives a null JSON value. A refusal is returned as it came, so the caller
    // can look at its errorCode.
    if (!reply) return json();
    // Takes the 2001 off the stream, so that the test's next read starts behind it. Its content,
    // or its absence, is not reported.
    if (reply->value("errorCode", -1) == 0) readCmd(2001);
    return *reply;
}

}  // namespace tevtest
