#pragma once
// The socket component the provisioning engines use: non-blocking TCP and UDP sockets on an
// EventLoop, whose results come back as delegate calls on that loop. Every operation acts
// on the loop of the thread that made the socket; none of it is thread-safe.
//
// Reads are bounded: "read what is available" hands over at most kMaxReadChunk bytes at a
// time and "read exactly n" refuses n above kMaxReadExact, so no peer can make the
// component allocate more than that per read.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/eventLoop.h"

namespace tev::net {

using Bytes = std::vector<std::uint8_t>;

// The component's error codes.
enum class SocketErrorCode : long {
    General = -1,
    Cancelled = 1,
    ConnectTimeout = 2,
    ReadMaxedOut = 3,
    ReadTimeout = 4,
    WriteTimeout = 5,
};

struct SocketError {
    SocketErrorCode code;
    std::string description;
};

class AsyncSocket;

// Sender-named callbacks: `onSocket:didReadData:withTag:` becomes didReadData(sock, ...).
class AsyncSocketDelegate {
public:
    virtual ~AsyncSocketDelegate() = default;
    virtual void didAcceptNewSocket(AsyncSocket& /*listener*/, std::shared_ptr<AsyncSocket> /*sock*/) {}
    virtual void didConnectToHost(AsyncSocket& /*sock*/, const std::string& /*host*/, std::uint16_t /*port*/) {}
    virtual void didReadData(AsyncSocket& /*sock*/, const Bytes& /*data*/, long /*tag*/) {}
    virtual void didWriteDataWithTag(AsyncSocket& /*sock*/, long /*tag*/) {}
    virtual void willDisconnectWithError(AsyncSocket& /*sock*/, const std::optional<SocketError>& /*err*/) {}
    virtual void onSocketDidDisconnect(AsyncSocket& /*sock*/) {}
};

// A time-out below zero means none.
inline constexpr double kNoTimeout = -1;

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
public:
    static constexpr std::size_t kMaxReadChunk = 64 * 1024;
    static constexpr std::size_t kMaxReadExact = 1024 * 1024;

    // The delegate is not owned: its owner clears it (setDelegate(nullptr)) before it goes.
    static std::shared_ptr<AsyncSocket> create(AsyncSocketDelegate* delegate, EventLoop& loop = EventLoop::current());
    ~AsyncSocket();

    AsyncSocketDelegate* delegate() const { return delegate_; }
    void setDelegate(AsyncSocketDelegate* d) { delegate_ = d; }

    // Listens on 0.0.0.0:port (SO_REUSEADDR). Accepted sockets get this socket's delegate.
    bool acceptOnPort(std::uint16_t port, std::string* error = nullptr);
    // Starts a connect to a numeric host (IPv4 or IPv6 text). False when it cannot start.
    bool connectToHost(const std::string& host, std::uint16_t port, double timeoutSeconds,
                       std::string* error = nullptr);
    void readDataWithTimeout(double timeoutSeconds, long tag);
    void readDataToLength(std::size_t length, double timeoutSeconds, long tag);
    void writeData(const Bytes& data, double timeoutSeconds, long tag);
    bool isConnected() const { return state_ == State::Connected; }
    bool isListening() const { return state_ == State::Listening; }
    // Closes at once; the delegate hears onSocketDidDisconnect on the loop's next pass.
    void disconnect();

    const std::string& connectedHost() const { return host_; }
    std::uint16_t connectedPort() const { return port_; }
    std::uint16_t localPort() const;

private:
    enum class State { Idle, Listening, Connecting, Connected, Closed };
    struct Read {
        std::optional<std::size_t> exact;
        double timeout;
        long tag;
    };
    struct Write {
        Bytes data;
        std::size_t done;
        double timeout;
        long tag;
    };
    AsyncSocket(AsyncSocketDelegate* delegate, EventLoop& loop);
    void adoptConnected(int fd);
    void onReady(short revents);
    void onAccept();
    void onConnectDone();
    void pumpReads();
    void pumpWrites();
    void armTimer(EventLoop::TimerId& slot, std::optional<double> timeout, SocketError err);
    void armReadTimer();
    void armWriteTimer();
    void updateWatch();
    void closeWithError(std::optional<SocketError> err);
    void closeFd();
    void closeNow();

    AsyncSocketDelegate* delegate_;
    EventLoop& loop_;
    int fd_ = -1;
    State state_ = State::Idle;
    std::string host_;
    std::uint16_t port_ = 0;
    Bytes inbuf_;
    std::deque<Read> reads_;
    std::deque<Write> writes_;
    EventLoop::TimerId connectTimer_ = 0, readTimer_ = 0, writeTimer_ = 0;
    std::uint64_t generation_ = 0;  // bumps on close, so late callbacks of a closed socket do nothing
};

// UDP: datagrams are queued and sent from the loop; a failed send is dropped silently.
class AsyncUdpSocket {
public:
    explicit AsyncUdpSocket(EventLoop& loop = EventLoop::current());
    ~AsyncUdpSocket();
    AsyncUdpSocket(const AsyncUdpSocket&) = delete;
    AsyncUdpSocket& operator=(const AsyncUdpSocket&) = delete;

    bool enableBroadcast(bool on);
    // An empty or non-numeric host is not sent.
    void sendData(const Bytes& data, const std::string& host, std::uint16_t port, double timeoutSeconds, long tag);
    void close();
    std::size_t queued() const { return queue_.size(); }

private:
    struct Datagram {
        Bytes data;
        std::string host;
        std::uint16_t port;
    };
    bool ensureFd();
    void flush();

    EventLoop& loop_;
    int fd_ = -1;
    std::deque<Datagram> queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tev::net
