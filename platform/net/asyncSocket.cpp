/*
 * Runs TCP connections as a state machine on an event loop, and sends UDP datagrams from such a
 * loop. Callers queue reads and writes; updateWatch asks for the readiness that the state and
 * queues need, onReady receives bytes into inbuf_, and the pump methods match them to queued
 * operations and call the delegate. A delegate call may close, reopen or release the socket, so
 * the pump loops hold a strong reference and compare generation_ before going on. Timers cover the
 * front operation of each queue.
 */
#include "net/asyncSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tev::net {
namespace {

std::chrono::nanoseconds seconds(double s)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Numeric hosts only: the engines hand over resolved addresses, never names.
bool numericAddress(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& len)
{
    addrinfo hints{};
    // With these flags getaddrinfo only parses text, so the loop's thread does not wait on DNS.
    // The family is left open, which lets one call take both IPv4 and IPv6 text.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res)
        return false;
    std::memcpy(&out, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
    return true;
}

std::string peerHost(const sockaddr_storage& ss)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
    return buf;
}

std::uint16_t peerPort(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return 0;
}

}  // namespace

std::shared_ptr<AsyncSocket> AsyncSocket::create(AsyncSocketDelegate* delegate, EventLoop& loop)
{
    return std::shared_ptr<AsyncSocket>(new AsyncSocket(delegate, loop));
}

AsyncSocket::AsyncSocket(AsyncSocketDelegate* delegate, EventLoop& loop) : delegate_(delegate), loop_(loop) {}

AsyncSocket::~AsyncSocket()
{
    // The timer and watch callbacks capture a bare this, so none may outlive the object. The
    // delegate is not told.
    loop_.cancel(connectTimer_);
    loop_.cancel(readTimer_);
    loop_.cancel(writeTimer_);
    closeFd();
}

std::uint16_t AsyncSocket::localPort() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    return peerPort(ss);
}

bool AsyncSocket::acceptOnPort(std::uint16_t port, std::string* error)
{
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        closeFd();
        return false;
    };
    if (state_ != State::Idle && state_ != State::Closed)
        return fail("socket in use");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail("socket");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
        return fail("bind");
    if (::listen(fd_, 16) != 0)
        return fail("listen");
    if (!setNonBlocking(fd_))
        return fail("fcntl");
    state_ = State::Listening;
    updateWatch();
    return true;
}

bool AsyncSocket::connectToHost(const std::string& host, std::uint16_t port, double timeoutSeconds,
                                std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what;
        closeFd();
        state_ = State::Closed;
        return false;
    };
    if (state_ != State::Idle && state_ != State::Closed)
        return fail("Attempting to connect while connected or accepting connections");
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!numericAddress(host, port, ss, len))
        return fail("not a numeric address: " + host);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || !setNonBlocking(fd_))
        return fail(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally reports EINPROGRESS; the result comes later, when the
    // descriptor turns writable and onConnectDone runs.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
        return fail(std::string("connect: ") + std::strerror(errno));
    host_ = host;
    port_ = port;
    state_ = State::Connecting;
    inbuf_.clear();
    if (timeoutSeconds >= 0) {
        const auto gen = generation_;
        connectTimer_ = loop_.schedule(seconds(timeoutSeconds), [this, gen] {
            connectTimer_ = 0;
            if (gen == generation_ && state_ == State::Connecting)
                closeWithError(SocketError{SocketErrorCode::ConnectTimeout, "Attempt to connect to host timed out"});
        });
    }
    updateWatch();
    return true;
}

// Gives a fresh object a descriptor that is already connected, skipping Connecting. Its queues are
// empty at this point, so nothing is watched until a read or write is queued.
void AsyncSocket::adoptConnected(int fd)
{
    fd_ = fd;
    setNonBlocking(fd_);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        host_ = peerHost(ss);
        port_ = peerPort(ss);
    }
    state_ = State::Connected;
    updateWatch();
}

void AsyncSocket::readDataWithTimeout(double timeoutSeconds, long tag)
{
    reads_.push_back(Read{std::nullopt, timeoutSeconds, tag});
    // Only the front read is timed; later ones start their clock when they reach the front. Two
    // reads of 5 seconds queued together can therefore take up to 10 seconds. The clock also runs
    // while still connecting.
    if (reads_.size() == 1)
        armReadTimer();
    if (state_ == State::Connected)
        pumpReads();
}

void AsyncSocket::readDataToLength(std::size_t length, double timeoutSeconds, long tag)
{
    if (length == 0)
        return;
    // 1,048,576 bytes is still accepted; one more ends an open or opening connection, and in other
    // states the request is dropped.
    if (length > kMaxReadExact) {
        if (state_ == State::Connected || state_ == State::Connecting)
            closeWithError(SocketError{SocketErrorCode::ReadMaxedOut, "Read operation reached set maximum length"});
        return;
    }
    reads_.push_back(Read{length, timeoutSeconds, tag});
    if (reads_.size() == 1)
        armReadTimer();
    if (state_ == State::Connected)
        pumpReads();
}

void AsyncSocket::writeData(const Bytes& data, double timeoutSeconds, long tag)
{
    writes_.push_back(Write{data, 0, timeoutSeconds, tag});
    if (writes_.size() == 1)
        armWriteTimer();
    if (state_ == State::Connected)
        pumpWrites();
}

// The time-out of the operation now at the front; when it passes, the socket closes with `err`.
void AsyncSocket::armTimer(EventLoop::TimerId& slot, std::optional<double> timeout, SocketError err)
{
    loop_.cancel(slot);
    slot = 0;
    if (!timeout || *timeout < 0)
        return;
    const auto gen = generation_;
    // slot refers to the member readTimer_ or writeTimer_, so it lives as long as the socket, and
    // the destructor cancels the timer before the members go. It is zeroed first because this
    // timer has already fired when closeNow cancels the rest.
    slot = loop_.schedule(seconds(*timeout), [this, gen, &slot, err] {
        slot = 0;
        if (gen == generation_)
            closeWithError(err);
    });
}

void AsyncSocket::armReadTimer()
{
    armTimer(readTimer_, reads_.empty() ? std::nullopt : std::optional(reads_.front().timeout),
             SocketError{SocketErrorCode::ReadTimeout, "Read operation timed out"});
}

void AsyncSocket::armWriteTimer()
{
    armTimer(writeTimer_, writes_.empty() ? std::nullopt : std::optional(writes_.front().timeout),
             SocketError{SocketErrorCode::WriteTimeout, "Write operation timed out"});
}

void AsyncSocket::updateWatch()
{
    if (fd_ < 0)
        return;
    short events = 0;
    if (state_ == State::Listening)
        events = POLLIN;
    else if (state_ == State::Connecting)
        events = POLLOUT;
    else if (state_ == State::Connected) {
        // With no read queued, bytes stay in the kernel's buffer and TCP flow control slows the
        // peer.
        if (!reads_.empty())
            events |= POLLIN;
        // Asked for only while something is queued: an idle socket is nearly always writable, and
        // the loop would keep waking for nothing.
        if (!writes_.empty())
            events |= POLLOUT;
    }
    if (events == 0) {
        loop_.unwatch(fd_);
        return;
    }
    loop_.watch(fd_, events, [this](short revents) { onReady(revents); });
}

void AsyncSocket::onReady(short revents)
{
    auto self = shared_from_this();
    const auto gen = generation_;
    if (state_ == State::Listening) {
        onAccept();
        return;
    }
    if (state_ == State::Connecting) {
        onConnectDone();
        return;
    }
    if (state_ != State::Connected)
        return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        std::uint8_t buf[16 * 1024];
        const std::size_t want = reads_.empty() ? 0 : sizeof buf;
        if (want > 0) {
            const ssize_t n = ::recv(fd_, buf, want, 0);
            // Zero is the peer's orderly end of stream, passed on as a close without an error.
            // Bytes still waiting in inbuf_ for an exact read are discarded.
            if (n == 0) {
                closeWithError(std::nullopt);
                return;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closeWithError(SocketError{SocketErrorCode::General, std::strerror(errno)});
                return;
            }
            if (n > 0)
                inbuf_.insert(inbuf_.end(), buf, buf + n);
            pumpReads();
        }
    }
    // A read handler may have closed this connection, or closed it and started another, so the
    // generation is checked as well as the state.
    if (gen == generation_ && state_ == State::Connected && (revents & POLLOUT))
        pumpWrites();
    if (gen == generation_)
        updateWatch();
}

void AsyncSocket::onAccept()
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The new socket lives on only if the delegate keeps the pointer; otherwise it is destroyed on
    // return and its connection closes.
    auto sock = create(delegate_, loop_);
    sock->adoptConnected(fd);
    if (delegate_)
        delegate_->didAcceptNewSocket(*this, sock);
}

void AsyncSocket::onConnectDone()
{
    // Writable only means the attempt has ended; SO_ERROR tells how, for example 0 or
    // ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        closeWithError(SocketError{SocketErrorCode::General, std::strerror(err)});
        return;
    }
    loop_.cancel(connectTimer_);
    connectTimer_ = 0;
    state_ = State::Connected;
    updateWatch();
    const auto gen = generation_;
    if (delegate_)
        delegate_->didConnectToHost(*this, host_, port_);
    // Reads and writes queued while connecting start here, unless the handler closed the socket.
    if (gen == generation_ && state_ == State::Connected) {
        pumpWrites();
        pumpReads();
    }
}

// Serves queued reads from inbuf_ in order. With 100 bytes buffered, an exact read of 40 followed
// by an open read yields 40 and then 60; an exact read of 200 at the front holds up the queue
// until enough has arrived.
void AsyncSocket::pumpReads()
{
    auto self = shared_from_this();
    const auto gen = generation_;
    while (gen == generation_ && !reads_.empty() && !inbuf_.empty()) {
        const Read r = reads_.front();
        std::size_t take;
        if (r.exact) {
            if (inbuf_.size() < *r.exact)
                break;
            take = *r.exact;
        } else {
            take = std::min(inbuf_.size(), kMaxReadChunk);
        }
        Bytes out(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(take));
        inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(take));
        // Popped and re-armed before the callback, because a handler that queues another read
        // enters pumpReads again and must not be served this one twice.
        reads_.pop_front();
        armReadTimer();
        if (delegate_)
            delegate_->didReadData(*this, out, r.tag);
    }
    if (gen == generation_)
        updateWatch();
}

void AsyncSocket::pumpWrites()
{
    auto self = shared_from_this();
    const auto gen = generation_;
    while (gen == generation_ && state_ == State::Connected && !writes_.empty()) {
        // Progress is kept in the queue entry, so a partial send resumes: of 10,000 bytes with
        // 4,000 accepted, the next pass sends from offset 4,000. The time-out covers the whole
        // write and is not extended by progress.
        Write& w = writes_.front();
        while (w.done < w.data.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE, which by default ends the process.
            const ssize_t n = ::send(fd_, w.data.data() + w.done, w.data.size() - w.done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    updateWatch();
                    return;
                }
                closeWithError(SocketError{SocketErrorCode::General, std::strerror(errno)});
                return;
            }
            w.done += static_cast<std::size_t>(n);
        }
        // The pop destroys the entry w refers to, so the tag is copied first.
        const long tag = w.tag;
        writes_.pop_front();
        armWriteTimer();
        if (delegate_)
            delegate_->didWriteDataWithTag(*this, tag);
    }
    if (gen == generation_)
        updateWatch();
}

void AsyncSocket::closeFd()
{
    if (fd_ >= 0) {
        // Unwatched before closing: once closed, the kernel may give the same number to another
        // socket, and the old watch would then apply to that one.
        loop_.unwatch(fd_);
        ::close(fd_);
        fd_ = -1;
    }
}

// Ends the connection at once: pending reads, writes and timers go, and late callbacks of
// this connection are recognised by the bumped generation.
void AsyncSocket::closeNow()
{
    // Tells the delegate nothing; the callers do that. host_ and port_ are left in place, so a
    // disconnect handler can still ask who the peer was.
    generation_++;
    loop_.cancel(connectTimer_);
    loop_.cancel(readTimer_);
    loop_.cancel(writeTimer_);
    connectTimer_ = readTimer_ = writeTimer_ = 0;
    reads_.clear();
    writes_.clear();
    inbuf_.clear();
    closeFd();
    state_ = State::Closed;
}

void AsyncSocket::closeWithError(std::optional<SocketError> err)
{
    auto self = shared_from_this();
    // Closing comes first, so the handlers see a closed socket. The delegate is tested before each
    // call because the first handler may clear it.
    closeNow();
    if (delegate_)
        delegate_->willDisconnectWithError(*this, err);
    if (delegate_)
        delegate_->onSocketDidDisconnect(*this);
}

void AsyncSocket::disconnect()
{
    const bool wasOpen = state_ == State::Connected || state_ == State::Connecting || state_ == State::Listening;
    closeNow();
    if (!wasOpen)
        return;
    // Told on the next pass, never from inside the caller's own handler.
    std::weak_ptr<AsyncSocket> weak = weak_from_this();
    const auto gen = generation_;
    // The weak reference lets the socket be destroyed before the notice runs.
    // willDisconnectWithError is not sent on this path.
    loop_.schedule(std::chrono::nanoseconds::zero(), [weak, gen] {
        auto self = weak.lock();
        if (self && self->generation_ == gen && self->delegate_)
            self->delegate_->onSocketDidDisconnect(*self);
    });
}

// --- UDP ---------------------------------------------------------------------------------

AsyncUdpSocket::AsyncUdpSocket(EventLoop& loop) : loop_(loop) {}

AsyncUdpSocket::~AsyncUdpSocket()
{
    *alive_ = false;
    close();
}

bool AsyncUdpSocket::ensureFd()
{
    if (fd_ >= 0)
        return true;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd_ >= 0;
}

bool AsyncUdpSocket::enableBroadcast(bool on)
{
    if (!ensureFd())
        return false;
    const int v = on ? 1 : 0;
    return ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

void AsyncUdpSocket::sendData(const Bytes& data, const std::string& host, std::uint16_t port, double, long)
{
    queue_.push_back(Datagram{data, host, port});
    std::weak_ptr<bool> alive = alive_;
    // The block captures a bare this, and alive_ tells it whether the object still exists. Each
    // send schedules a flush, but the first one empties the queue and the rest find nothing.
    loop_.schedule(std::chrono::nanoseconds::zero(), [this, alive] {
        if (auto a = alive.lock(); a && *a)
            flush();
    });
}

void AsyncUdpSocket::flush()
{
    while (!queue_.empty()) {
        Datagram d = std::move(queue_.front());
        // Off the queue before the checks, so a datagram with an unusable host, IPv6 text
        // included, is dropped and not retried.
        queue_.pop_front();
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(d.port);
        if (d.host.empty() || ::inet_pton(AF_INET, d.host.c_str(), &sin.sin_addr) != 1 || !ensureFd())
            continue;
        [[maybe_unused]] auto n = ::sendto(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&sin),
                                           sizeof sin);
    }
}

void AsyncUdpSocket::close()
{
    // A later send opens a fresh descriptor, on which enableBroadcast has to be called again if
    // broadcast is needed.
    queue_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tev::net
