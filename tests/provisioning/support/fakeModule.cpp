/*
 * Runs a TCP server on a port the kernel picks: one thread accepts, and each connection gets a
 * worker thread that runs the script and then closes the socket. Scripts use the free functions
 * here to talk on their descriptor, and record() and waitRelease() to meet the test's thread. One
 * mutex guards the recorded requests, the release count and the list of open sockets. The
 * destructor joins the accept thread before it touches the workers, so neither the worker list nor
 * the socket list can grow while it walks them.
 */
#include "fakeModule.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tev::test {
namespace {

void setRecvTimeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::optional<HttpMsg> readHttp(int fd)
{
    // The head is read one byte at a time so that nothing after the blank line is taken from the
    // socket; the body loop below then starts exactly at the first body byte.
    std::string buf;
    char c;
    while (buf.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1 || buf.size() > 65536)
            return std::nullopt;
        buf.push_back(c);
    }
    HttpMsg m;
    std::size_t pos = buf.find("\r\n");
    m.startLine = buf.substr(0, pos);
    while (true) {
        // `pos` stays on the CRLF that ended the previous line, so a CRLF directly after it is the
        // blank line. For "A\r\nB: c\r\n\r\n", pos is 1 and next is 7, giving "B: c"; then pos is
        // 7 and next is 9, which ends the loop.
        const std::size_t next = buf.find("\r\n", pos + 2);
        if (next == std::string::npos || next == pos + 2)
            break;
        const std::string line = buf.substr(pos + 2, next - pos - 2);
        pos = next;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        std::string name = line.substr(0, colon);
        for (auto& ch : name)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        // Only leading spaces go. A value of nothing but spaces becomes empty, because npos as the
        // count erases it all. A repeated header name keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        m.headers[name] = value;
    }
    std::size_t len = 0;
    if (auto it = m.headers.find("content-length"); it != m.headers.end())
        len = std::stoul(it->second);
    m.body.resize(len);
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::recv(fd, m.body.data() + got, len - got, 0);
        if (n <= 0)
            return std::nullopt;
        got += std::size_t(n);
    }
    return m;
}

bool sendAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would by default end the test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

bool waitEof(int fd)
{
    char c[256];
    for (;;) {
        const ssize_t n = ::recv(fd, c, sizeof c, 0);
        if (n == 0)
            return true;
        // A reset counts as closed too, while a receive time-out comes back as another errno and
        // gives false. Data that arrives before the end is thrown away.
        if (n < 0)
            return errno == ECONNRESET;
    }
}

int connectTcp(const char* host, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &sin.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    setRecvTimeout(fd, 60);
    return fd;
}

FakeModule::FakeModule(Script script) : script_(std::move(script))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);  // any loopback address: two modules, two hosts
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(listenFd_, 16);
    // The bind above left the port at 0, so the real number is known only by asking the socket for
    // it.
    socklen_t len = sizeof sin;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    // Started last, since the loop uses the listening socket at once.
    thread_ = std::thread([this] { acceptLoop(); });
}

FakeModule::~FakeModule()
{
    stopping_ = true;
    release();
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    {
        // Scripts still waiting on their peer give up now.
        std::lock_guard lock(mu_);
        // shutdown() ends a worker's blocked recv() but leaves the descriptor open; closing it
        // stays the worker's job.
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_)
        w.join();
    ::close(listenFd_);
}

void FakeModule::acceptLoop()
{
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit makes the loop look at `stopping_` again even when nobody connects.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        setRecvTimeout(fd, 60);
        connections_++;
        {
            std::lock_guard lock(mu_);
            open_.push_back(fd);
        }
        workers_.emplace_back([this, fd] {
            script_(fd, *this);
            {
                std::lock_guard lock(mu_);
                // Taken off the list before the close: once closed, the number can be reused, and
                // the destructor would then shut down a stranger's descriptor.
                std::erase(open_, fd);
            }
            ::close(fd);
            finished_++;
        });
    }
}

void FakeModule::record(HttpMsg m)
{
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(m));
}

std::vector<HttpMsg> FakeModule::requests() const
{
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeModule::release()
{
    {
        std::lock_guard lock(mu_);
        // Releases are counted, so one given before the script starts to wait is not lost. Each
        // wait that succeeds uses up one.
        released_++;
    }
    cv_.notify_all();
}

void FakeModule::waitRelease()
{
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_ > 0; });
    if (released_ > 0)
        released_--;
}

}  // namespace tev::test
