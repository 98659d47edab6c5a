/*
 * Runs single HTTP or HTTPS GETs that stop at the first body bytes. Starting a connection files an
 * entry under a fresh id, arms a timer and starts a detached thread, which resolves, connects,
 * adds TLS where the URL asks for it, sends the request and reads the answer. Timer and transfer
 * both end in finish() on the main queue, where the first to arrive removes the entry and takes
 * its completion. The entry list and the replaceable transfer function each have their own mutex.
 */
#include "plugins/TevConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dispatch/dispatch.h"
#include "plugins/TevSDKClientLog.h"
#include "tool/TevTlsTransport.h"

namespace {

std::mutex gFetchMutex;
TevConnect::Fetch gFetch;

struct Url {
    bool tls = false;
    std::string host, port, path;
};

bool parseUrl(const std::string& url, Url* out, std::string* error) {
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        out->tls = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else {
        *error = "unsupported URL";
        return false;
    }
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out->path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::size_t colon = authority.rfind(':');
    out->host = authority.substr(0, colon);
    out->port = colon == std::string::npos ? (out->tls ? "443" : "80") : authority.substr(colon + 1);
    // Header values never carry line breaks or spaces.
    bool clean = !out->host.empty() && out->path.find_first_of("\r\n ") == std::string::npos &&
                 out->host.find_first_of("\r\n /@") == std::string::npos;
    if (!clean) *error = "malformed URL";
    return clean;
}

// A connected, blocking socket whose reads and writes time out after `seconds`; -1 on failure.
int connectTo(const Url& url, double seconds, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &res); rc != 0) {
        *error = std::string("cannot resolve ") + url.host + ": " + gai_strerror(rc);
        return -1;
    }
    // Limits the wait to 1 to 600000 ms. The lower bound matters: poll would wait forever on a
    // negative value, and a zero socket time-out set further down would mean no time-out at all.
    const int waitMs = static_cast<int>(std::clamp(seconds, 0.001, 600.0) * 1000);
    int fd = -1;
    // Tries the addresses in the resolver's order until one connects. Each gets the whole wait, so
    // two silent addresses can take twice the time-out; the caller is still answered by the timer
    // on the main queue.
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            pollfd p{fd, POLLOUT, 0};
            int soerr = 0;
            socklen_t len = sizeof(soerr);
            rc = (poll(&p, 1, waitMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
                     ? 0
                     : -1;
        }
        if (rc != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        *error = "cannot connect to " + url.host + ":" + url.port;
        return -1;
    }
    // Non-blocking mode served only to bound the connect. From here on reads and writes block,
    // each limited by the socket time-outs: 2.5 s becomes 2500 ms, then 2 s and 500000 µs.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>((waitMs % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

std::string caFileSetting() {
    // The probe's own setting wins over the general one, and a variable set to an empty text
    // counts as unset.
    for (const char* name : {"TEV_PROBE_CA_FILE", "TEV_CA_FILE"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return {};
}

std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The first body bytes of an answer whose head is `head` and whose bytes after the head
// are in `rest`; reads more while none have come. Nothing: the answer carries no body.
std::optional<std::string> firstBodyBytes(tev::net::ByteStream& stream, const std::string& head, std::string rest,
                                          std::string* error) {
    // Header names are case-insensitive, so the search uses a lower-case copy. The leading line
    // break in each pattern keeps it from matching in the middle of a line, and 17 is the length
    // of the content-length pattern, so the number is parsed right behind the colon.
    std::string h = lowerCase(head);
    bool chunked = h.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    std::size_t cl = h.find("\r\ncontent-length:");
    if (!chunked && cl != std::string::npos && std::strtol(h.c_str() + cl + 17, nullptr, 10) == 0) {
        *error = "answer without data";
        return std::nullopt;
    }
    char buf[4096];
    for (;;) {
        // A chunk starts with its size in hex on a line of its own. "5\r\nhello" yields "hello",
        // while a first size of 0 means an empty body. If the size line is incomplete, or nothing
        // follows it yet, the loop reads on.
        if (chunked) {
            std::size_t eol = rest.find("\r\n");
            if (eol != std::string::npos) {
                if (std::strtol(rest.c_str(), nullptr, 16) == 0) {
                    *error = "answer without data";
                    return std::nullopt;
                }
                if (rest.size() > eol + 2) return rest.substr(eol + 2);
            }
        } else if (!rest.empty()) {
            return rest;
        }
        long n = stream.read(buf, sizeof(buf));
        if (n <= 0) {
            *error = n == 0 ? "answer without data" : "read failed";
            return std::nullopt;
        }
        rest.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> tevConnectFetch(const std::string& address, double timeoutSeconds, std::string* error) {
    Url url;
    if (!parseUrl(address, &url, error)) return std::nullopt;
    int fd = connectTo(url, timeoutSeconds, error);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<tev::net::ByteStream> stream;
    if (url.tls) {
        stream = tev::net::TlsStream::connect(fd, tev::net::TlsClientOptions{url.host, caFileSetting()}, error);
        if (!stream) return std::nullopt;
    } else {
        stream = std::make_unique<tev::net::PlainStream>(fd);
    }
    std::string hostHeader = url.host;
    // The Host header names the port only when it differs from the scheme's default, as in
    // "example.com:8443".
    if (url.port != (url.tls ? "443" : "80")) hostHeader += ":" + url.port;
    std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + hostHeader +
                          "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!stream->writeAll(request.data(), request.size())) {
        *error = "write failed";
        return std::nullopt;
    }
    std::string got;
    char buf[4096];
    constexpr std::size_t kMaxHead = 64 * 1024;
    for (;;) {
        // Searches everything received so far, so an end mark split over two reads is still found.
        // The head keeps the line break of its last header, and the four bytes of the mark are
        // left out of the body.
        std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) return firstBodyBytes(*stream, got.substr(0, end + 2), got.substr(end + 4), error);
        // Bounds the memory an endless head can take; the check precedes each read, so the buffer
        // may pass the limit by one read at most.
        if (got.size() > kMaxHead) {
            *error = "answer head too long";
            return std::nullopt;
        }
        long n = stream->read(buf, sizeof(buf));
        if (n <= 0) {
            *error = n == 0 ? "connection closed before the answer" : "read failed";
            return std::nullopt;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
}

TevConnect& TevConnect::sharedInstance() {
    static auto* instance = new TevConnect();  // never destroyed: transfers may outlive exit
    return *instance;
}

void TevConnect::setFetchForTests(Fetch fetch) {
    std::lock_guard<std::mutex> lk(gFetchMutex);
    gFetch = std::move(fetch);
}

std::size_t TevConnect::pendingCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return values_.size();
}

void TevConnect::connectWithURL(const std::string& url, double timeoutSeconds, Completion completion) {
    TevConnect& self = sharedInstance();
    std::uint64_t id;
    {
        // The entry is filed before the timer and the thread start, so that either outcome finds
        // it.
        std::lock_guard<std::mutex> lk(self.mu_);
        id = self.nextId_++;
        self.values_.push_back(Entry{id, std::move(completion)});
    }
    auto main = tev::dispatch::mainQueue();
    tev::dispatch::after(std::chrono::duration_cast<tev::dispatch::Duration>(std::chrono::duration<double>(timeoutSeconds)),
                         main, [id] {
                             // An answered probe has left the list: its timer says nothing.
                             if (!sharedInstance().isPending(id)) return;
                             TEV_CLIENT_LOG_DEBUG("connection failed: %s", "The request timed out.");
                             sharedInstance().finish(id, std::nullopt);
                         });
    Fetch fetch;
    {
        // Copied under the lock and called without it, so replacing the function affects later
        // connections only.
        std::lock_guard<std::mutex> lk(gFetchMutex);
        fetch = gFetch ? gFetch : Fetch(tevConnectFetch);
    }
    // A thread of its own: a slow network must not hold a pool thread for the whole time-out.
    std::thread([fetch, url, timeoutSeconds, id, main] {
        std::string error;
        std::optional<std::string> data = fetch(url, timeoutSeconds, &error);
        // The result is handed to the main queue, so the completion never runs on the transfer
        // thread and cannot overlap the timer's check and finish.
        main->async([id, data, error] {
            if (!data) TEV_CLIENT_LOG_DEBUG("connection failed: %s", error.c_str());
            sharedInstance().finish(id, data);
        });
        tev::net::releaseThreadState();
    }).detach();
}

bool TevConnect::isPending(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::any_of(values_.begin(), values_.end(), [id](const Entry& e) { return e.id == id; });
}

void TevConnect::finish(std::uint64_t id, const std::optional<std::string>& data) {
    // The completion is moved out and called after the lock is released, so it may itself start a
    // connection or ask for the pending count without a deadlock.
    Completion handler;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = std::find_if(values_.begin(), values_.end(), [id](const Entry& e) { return e.id == id; });
        if (it == values_.end()) return;
        handler = std::move(it->handler);
        values_.erase(it);
    }
    if (handler) handler(data);
}
