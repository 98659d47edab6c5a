/*
 * Runs a one-connection TCP server on whichever thread calls the table's mainEntry, while test
 * threads steer it through atomic flags and read what it recorded under mu_. Received bytes pass
 * to handleBytes, which cuts them into frames, stores each request, wakes the waiters and sends
 * the responder's answer through sendRaw. Where both mutexes are held, writeMu_ is taken before
 * mu_, and a connection is closed only under both, so no sender loses its descriptor halfway. Each
 * poll lasts at most 10 ms, which is how soon an idle loop notices a stop, end or drop flag.
 */
#include "FakeDaemon.h"

#include "support/channelClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

FakeDaemon::FakeDaemon() : responder_(defaultAnswer) {}

FakeDaemon::~FakeDaemon() {
    stop_ = true;
    // The loop uses this object's members, so destruction waits up to about 5 s (500 × 10 ms) for
    // it to leave.
    for (int i = 0; i < 500 && inLoop_.load(); ++i) std::this_thread::sleep_for(10ms);
}

std::string FakeDaemon::frame(const std::string& body) { return tevtest::frameOf(body); }

// The entry, stop, background and ready callbacks capture this, so the table must not be called
// once the object is gone.
TevDaemonApi FakeDaemon::api() {
    TevDaemonApi a;
    a.mainEntry = [this](int argc, char* argv[]) { return mainEntry(argc, argv); };
    a.daemonStop = [this] {
        // Stays set for good, whereas stop_ is cleared when the next run starts.
        stopCalled_ = true;
        stop_ = true;
    };
    a.updateBackground = [this](int bg) {
        if (bg == 0) ++foregroundMarks_;
    };
    a.daemonVersion = [] { return std::string(kVersion); };
    a.channelKey = [] { return std::string(kKey); };
    a.waitListenerReady = [this](int ms) { return waitBound(ms); };
    return a;
}

std::optional<tev::Value> FakeDaemon::defaultAnswer(const tev::Value& req) {
    long cmd = req.value("cmd", 0L);
    // The sn is echoed as the JSON value it came as; a request without one is answered with 0.
    tev::Value sn = req.value("sn", tev::Value(0));
    if (cmd == 1001) {
        if (req.value("channelKey", std::string()) != kKey) return tev::Value{{"cmd", 1002}, {"sn", sn}, {"errorCode", 8002}};
        return tev::Value{{"cmd", 1002}, {"sn", sn}, {"errorCode", 0}, {"daemonVersion", kVersion},
                          {"productFilePath", "/tmp/tev-fake/productFile/"}};
    }
    // The answer's number is the request's plus one: 1003 gets 1004, 1005 gets 1006.
    if (cmd == 1003 || cmd == 1005) return tev::Value{{"cmd", cmd + 1}, {"sn", sn}, {"errorCode", 0}};
    return std::nullopt;
}

void FakeDaemon::setResponder(std::function<std::optional<tev::Value>(const tev::Value&)> responder) {
    std::lock_guard<std::mutex> lk(mu_);
    responder_ = std::move(responder);
}

std::vector<tev::Value> FakeDaemon::requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
}

std::size_t FakeDaemon::countOf(long cmd) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::size_t n = 0;
    for (auto& r : requests_) n += r.value("cmd", 0L) == cmd;
    return n;
}

// Rescans the whole record at each wake-up, so a request that came before the call is found too.
// Gives nullopt when the time runs out.
std::optional<tev::Value> FakeDaemon::waitRequest(long cmd, std::size_t index, int timeoutMs) const {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<tev::Value> found;
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t seen = 0;
        for (auto& r : requests_) {
            // seen advances only on a matching cmd: for index 1 the first match is passed over and
            // the second returned.
            if (r.value("cmd", 0L) == cmd && seen++ == index) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool FakeDaemon::waitConnections(int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lk(mu_);
    // connections_ is a running total, not the number open now: a client that reconnected once
    // counts as 2.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return connections_.load() >= n; });
}

std::vector<std::string> FakeDaemon::lastArgs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return args_;
}

bool FakeDaemon::waitBound(int timeoutMs) {
    for (int i = 0; i < timeoutMs && !bound_.load(); ++i) {
        // The entry gets about 100 ms to start; after that, a loop that is not running ends the
        // wait early.
        if (!inLoop_.load() && i > 100) return false;
        std::this_thread::sleep_for(1ms);
    }
    return bound_.load();
}

void FakeDaemon::sendRaw(const std::string& bytes) {
    // Held for the whole write, so an answer from the loop and a message from the test cannot mix
    // their bytes. mu_ is held just to read conn_, leaving the record readable during a slow send.
    std::lock_guard<std::mutex> wl(writeMu_);
    int fd;
    {
        std::lock_guard<std::mutex> lk(mu_);
        fd = conn_;
    }
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // With MSG_NOSIGNAL a peer that has gone gives an error instead of a SIGPIPE that would
        // end the test process. A short send goes on from off.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

void FakeDaemon::sendMessage(const tev::Value& message) { sendRaw(frame(message.dump())); }

void FakeDaemon::closeConnection() {
    // Only asks: the loop thread closes the socket and then clears the flag, which this waits for,
    // up to about 500 ms.
    dropConn_ = true;
    for (int i = 0; i < 500 && dropConn_.load(); ++i) std::this_thread::sleep_for(1ms);
}

void FakeDaemon::endRun() {
    // Leaves stop_ and stopCalled_ alone, so a test can tell this end from a requested stop.
    endRun_ = true;
    for (int i = 0; i < 500 && inLoop_.load(); ++i) std::this_thread::sleep_for(1ms);
}

// A frame is a 4-byte big-endian length and that many body bytes. TCP may split or join frames, so
// the rest waits in inbuf_: of 10 bytes whose length says 4, 8 are consumed and 2 stay.
void FakeDaemon::handleBytes(const char* data, std::size_t n) {
    inbuf_.append(data, n);
    while (inbuf_.size() >= 4) {
        uint32_t len;
        std::memcpy(&len, inbuf_.data(), 4);
        len = ntohl(len);
        if (inbuf_.size() < 4 + len) return;
        std::string body = inbuf_.substr(4, len);
        inbuf_.erase(0, 4 + len);
        tev::Value req = tev::Value::parse(body, nullptr, false);
        std::function<std::optional<tev::Value>(const tev::Value&)> responder;
        {
            std::lock_guard<std::mutex> lk(mu_);
            requests_.push_back(req);
            // Copied here and called after the lock is released, since a responder may itself call
            // requests() or setResponder(), and sendMessage takes mu_ too.
            responder = responder_;
        }
        cv_.notify_all();
        if (auto answer = responder(req)) sendMessage(*answer);
    }
}

int FakeDaemon::mainEntry(int argc, char* argv[]) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Drops argv[0]: an argc of 3 records two arguments.
        args_.assign(argv + 1, argv + argc);
    }
    ++runs_;
    // Clears what ended the previous run, or the new loop would stop at once.
    stop_ = false;
    endRun_ = false;
    inLoop_ = true;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(20017);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Retries for about 2 s (200 × 10 ms) while the port is still taken.
    for (int i = 0; i < 200 && ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ::listen(lfd, 8);
    bound_ = true;
    char buf[4096];
    while (!stop_.load() && !endRun_.load()) {
        int c;
        {
            std::lock_guard<std::mutex> lk(mu_);
            c = conn_;
        }
        if (dropConn_.load()) {
            std::lock_guard<std::mutex> wl(writeMu_);
            std::lock_guard<std::mutex> lk(mu_);
            if (conn_ >= 0) ::close(conn_);
            conn_ = -1;
            // Half a frame from the old connection would otherwise be read as the start of the
            // next one's first frame.
            inbuf_.clear();
            dropConn_ = false;
            continue;
        }
        pollfd p[2] = {{lfd, POLLIN, 0}, {c, POLLIN, 0}};
        int n = ::poll(p, c >= 0 ? 2 : 1, 10);
        if (n <= 0) continue;
        if (p[0].revents & POLLIN) {
            int nc = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (nc >= 0) {
                std::lock_guard<std::mutex> wl(writeMu_);
                std::lock_guard<std::mutex> lk(mu_);
                if (conn_ >= 0) ::close(conn_);
                conn_ = nc;
                inbuf_.clear();
                ++connections_;
                cv_.notify_all();
            }
            // c may be the descriptor just closed, so p[1] is stale; the next round reads conn_
            // again.
            continue;
        }
        if (c >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::recv(c, buf, sizeof buf, 0);
            if (got <= 0) {
                std::lock_guard<std::mutex> wl(writeMu_);
                std::lock_guard<std::mutex> lk(mu_);
                if (conn_ == c) {
                    ::close(conn_);
                    conn_ = -1;
                }
                continue;
            }
            handleBytes(buf, static_cast<std::size_t>(got));
        }
    }
    {
        std::lock_guard<std::mutex> wl(writeMu_);
        std::lock_guard<std::mutex> lk(mu_);
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }
    bound_ = false;
    ::close(lfd);
    // Set last, because the destructor waits for it and no member is touched afterwards.
    inLoop_ = false;
    return 0;
}
