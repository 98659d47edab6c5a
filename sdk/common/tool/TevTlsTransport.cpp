/*
 * Opens client connections with a time limit and carries bytes over them, plain or under TLS 1.2
 * with the peer's certificate and name verified. A caller connects a socket with
 * connectWithTimeout, then hands it to TlsStream::connect, which owns it from then on and closes
 * it on failure or when the stream ends. OpenSSL is initialised once, before its first use here.
 * Reads and writes turn OpenSSL's results into counts, 0 for a closed peer and negative values for
 * errors.
 */
#include "tool/TevTlsTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tool/TevWorkerStop.h"

namespace tev::net {

// Returns 0 when connected, or -1 with the reason in errno. The socket stays open either way and
// gets its former flags back, so a blocking socket is blocking again for the TLS calls that
// follow.
int connectWithTimeout(int fd, const struct sockaddr* addr, socklen_t addrLen, int timeoutSec) {
    if (fd < 1 || addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // On Linux a blocking connect bounded by SO_SNDTIMEO fails with EINPROGRESS when the
    // time-out passes; callers (probe start, log upload) need ETIMEDOUT, which poll gives us.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int result = 0;
    int err = 0;
    if (connect(fd, addr, addrLen) != 0) {
        // EINTR does not cancel a connect: it goes on in the background like EINPROGRESS, and
        // calling connect again would be wrong, so both wait in poll.
        if (errno != EINPROGRESS && errno != EINTR) {
            err = errno;
            result = -1;
        } else {
            struct pollfd p{fd, POLLOUT, 0};
            // A limit of 5 gives 5000 ms; 0 or less gives -1, which waits without limit.
            int waitMs = timeoutSec > 0 ? timeoutSec * 1000 : -1;
            int r;
            do {
                r = poll(&p, 1, waitMs);
            } while (r < 0 && errno == EINTR);
            if (r == 0) {
                err = ETIMEDOUT;
                result = -1;
            } else if (r < 0) {
                err = errno;
                result = -1;
            } else {
                socklen_t len = sizeof(err);
                // POLLOUT is also raised when the connect failed, for instance when it was
                // refused; only SO_ERROR tells success (0) from failure, and it holds the reason.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                if (err != 0) result = -1;
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    // Set last, since the fcntl above may change errno.
    errno = err;
    return result;
}

namespace {

bool isAddressLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Empties this thread's OpenSSL error queue into one text, oldest first and joined by "; ". A
// second call therefore returns an empty text.
std::string opensslErrors() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace

PlainStream::~PlainStream() {
    if (fd_ < 0) return;
    // Done before the close: once closed, the number can be given at once to another thread's new
    // socket.
    tev::worker::forgetSocket(fd_);
    ::close(fd_);
}

bool PlainStream::writeAll(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // send may take only part: of 1000 bytes it may accept 600, and the loop then sends the
        // remaining 400. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns the bytes read, at most `len`; 0 when the peer closed, -1 on an error or an expired
// time-out.
long PlainStream::read(void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

// Owns the TLS objects and the socket, so a connect that stops halfway releases just what it had
// made. `established` is true only between a finished handshake and shutdown or releaseSocket.
struct TlsStream::Impl {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool established = false;
    ~Impl() {
        if (ssl != nullptr) {
            // close_notify needs the connection and the socket, so it comes before both are
            // released. SSL_free does not close a socket given by SSL_set_fd, hence the close
            // below.
            if (established) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (ctx != nullptr) SSL_CTX_free(ctx);
        if (fd >= 0) {
            tev::worker::forgetSocket(fd);
            ::close(fd);
        }
    }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

// The static makes this run once, even when threads call it together. The crypto part comes first,
// because OPENSSL_INIT_NO_ATEXIT counts only in the first initialisation.
void initOpenSSL() {
    static const bool done = [] {
        return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 && OPENSSL_init_ssl(0, nullptr) == 1;
    }();
    (void)done;
}

namespace {
// At load, before main: the first call into OpenSSL decides whether it frees its tables at
// exit, and a digest made before the SDK starts (a log's or a key store's) would otherwise be
// that call, leaving the clean-up to run under threads still inside OpenSSL.
[[maybe_unused]] const bool gInitialisedAtLoad = (initOpenSSL(), true);
}  // namespace

// Frees what OpenSSL keeps for the calling thread only, so each thread must call it for itself,
// after its last OpenSSL call.
void releaseThreadState() { OPENSSL_thread_stop(); }

std::unique_ptr<TlsStream> TlsStream::connect(int fd, const TlsClientOptions& options, std::string* error) {
    initOpenSSL();
    auto fail = [&](const std::string& why) -> std::unique_ptr<TlsStream> {
        if (error != nullptr) *error = why;
        return nullptr;
    };
    auto impl = std::make_unique<Impl>();
    // Taken over before any check, so every failure below closes the socket through Impl.
    impl->fd = fd;
    if (fd < 0) return fail("no socket");
    if (options.host.empty()) return fail("no host name to verify");
    ERR_clear_error();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (impl->ctx == nullptr) return fail("SSL_CTX_new: " + opensslErrors());
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(impl->ctx, TLS1_2_VERSION);
    // Answers are framed by Content-Length or chunks, so a peer that closes without
    // close_notify is read as "closed", and a short body is still caught by the framing.
    SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // With SSL_VERIFY_PEER and no callback, a certificate that does not chain to a loaded trust
    // anchor makes SSL_connect fail.
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    int loaded = options.caFile.empty()
                     ? SSL_CTX_set_default_verify_paths(impl->ctx)
                     : SSL_CTX_load_verify_locations(impl->ctx, options.caFile.c_str(), nullptr);
    if (loaded != 1) return fail("cannot load trust anchors " + options.caFile + ": " + opensslErrors());
    impl->ssl = SSL_new(impl->ctx);
    if (impl->ssl == nullptr || SSL_set_fd(impl->ssl, fd) != 1) return fail("SSL_new: " + opensslErrors());
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // allows host names only. A name is sent as SNI, so the server can pick its certificate, and
    // is then matched against it.
    if (isAddressLiteral(options.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), options.host.c_str());
    } else {
        SSL_set_tlsext_host_name(impl->ssl, options.host.c_str());
        if (SSL_set1_host(impl->ssl, options.host.c_str()) != 1) return fail("SSL_set1_host failed");
    }
    int r = SSL_connect(impl->ssl);
    if (r != 1) {
        long verify = SSL_get_verify_result(impl->ssl);
        std::string why = "SSL_connect failed";
        if (verify != X509_V_OK) why += std::string(": ") + X509_verify_cert_error_string(verify);
        std::string more = opensslErrors();
        if (!more.empty()) why += " (" + more + ")";
        return fail(why);
    }
    impl->established = true;
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

bool TlsStream::writeAll(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        std::size_t written = 0;
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could make this result look like a failure.
        ERR_clear_error();
        int r = SSL_write_ex(impl_->ssl, p, len, &written);
        if (r != 1) {
            int e = SSL_get_error(impl_->ssl, r);
            // On a blocking socket WANT_READ/WANT_WRITE only means its time-out expired.
            if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            return false;
        }
        p += written;
        len -= written;
    }
    return true;
}

long TlsStream::read(void* buf, std::size_t len) {
    // On a blocking socket WANT_READ is its time-out expiring: an error like any other.
    long n = readNonblock(buf, len);
    // readNonblock's "nothing yet" (-2) becomes a plain error here.
    return n == -2 ? -1 : n;
}

// Returns the bytes read, 0 when the peer closed, -2 when no data is ready yet, -1 on error. It
// does not change the socket's mode: on a blocking socket it waits like read.
long TlsStream::readNonblock(void* buf, std::size_t len) {
    for (;;) {
        std::size_t got = 0;
        ERR_clear_error();
        int r = SSL_read_ex(impl_->ssl, buf, len, &got);
        if (r == 1) return static_cast<long>(got);
        int e = SSL_get_error(impl_->ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -2;
        if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        return -1;
    }
}

// Bytes already decrypted and held by OpenSSL. poll on the socket does not show them, so a caller
// that waits with poll must look here first.
std::size_t TlsStream::pending() const {
    int n = SSL_pending(impl_->ssl);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void TlsStream::shutdown() {
    if (impl_->established) SSL_shutdown(impl_->ssl);
    // Cleared so that the destructor does not send close_notify a second time.
    impl_->established = false;
}

// Gives the socket back to the caller, who must close it: the destructor then neither sends
// close_notify nor closes it. The stream must not be used for data afterwards.
void TlsStream::releaseSocket() {
    impl_->established = false;
    impl_->fd = -1;
}

}  // namespace tev::net
