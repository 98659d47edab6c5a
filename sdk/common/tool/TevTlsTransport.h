#pragma once
// Byte streams over a connected TCP socket: plain, or a verified TLS 1.2 client session.
// The HTTP clients of the daemon (log upload, OpenAPI) write a request and read the answer
// through a ByteStream, so the answer reader is written once for both.
//
// TLS: TLS_client_method pinned to TLS 1.2, the peer's chain verified against the CA file
// (or the system trust store when none is given), the host name checked (SSL_set1_host, or
// the IP address for an address literal) and sent as SNI.
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tev::net {

// Initialises OpenSSL without its exit-time clean-up. Threads that live for the process
// (the log uploaders, daemon workers, the Internet probe) may be inside OpenSSL when the
// process exits; the clean-up would free its tables under them. Takes effect only as the
// first OpenSSL call of the process, so every entry point calls it before using OpenSSL.
void initOpenSSL();

// Frees OpenSSL's state of the calling thread (its random generators, its error queue). A
// detached thread calls it as its last step: left to the thread's exit destructors, that
// state is in flight while a process that is exiting meanwhile checks or frees its memory.
void releaseThreadState();

// connect() bounded by `timeoutSec` (<= 0: unbounded); 0, or -1 with errno (ETIMEDOUT when
// the time ran out). The socket's blocking mode is restored before returning.
int connectWithTimeout(int fd, const struct sockaddr* addr, socklen_t addrLen, int timeoutSec);

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Writes everything; a write interrupted by a signal is retried. False on any failure.
    virtual bool writeAll(const void* data, std::size_t len) = 0;
    // > 0 bytes read, 0 the peer closed, -1 an error or the socket's receive time-out.
    virtual long read(void* buf, std::size_t len) = 0;
};

// Owns the socket and closes it.
class PlainStream final : public ByteStream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    ~PlainStream() override;
    PlainStream(const PlainStream&) = delete;
    PlainStream& operator=(const PlainStream&) = delete;
    bool writeAll(const void* data, std::size_t len) override;
    long read(void* buf, std::size_t len) override;

private:
    int fd_;
};

struct TlsClientOptions {
    std::string host;    // the name the certificate must carry; also the SNI
    std::string caFile;  // PEM trust anchors; empty: the system's default verify paths
};

class TlsStream final : public ByteStream {
public:
    // Runs the client handshake on a connected, blocking socket (its socket time-outs bound
    // the handshake). On success the stream owns the socket; on failure the socket is closed,
    // nullptr returned and *error (when given) says why.
    static std::unique_ptr<TlsStream> connect(int fd, const TlsClientOptions& options, std::string* error);
    ~TlsStream() override;  // close_notify, free, close the socket
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    bool writeAll(const void* data, std::size_t len) override;
    long read(void* buf, std::size_t len) override;
    // For a socket made non-blocking after the handshake: > 0 bytes read, 0 the peer closed,
    // -2 nothing to read yet, -1 an error.
    long readNonblock(void* buf, std::size_t len);
    // Decrypted bytes already held (select cannot see them).
    std::size_t pending() const;
    // Sends close_notify now (best effort).
    void shutdown();
    // The socket belongs to someone else from now on: the stream neither writes to it nor
    // closes it when destroyed.
    void releaseSocket();

private:
    struct Impl;
    explicit TlsStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tev::net
