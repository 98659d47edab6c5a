/*
 * The constructor opens a listening socket and starts a thread that serves clients until the
 * destructor closes the socket and joins it. Tests point the application at base(), choose the
 * reply with setAnswer() before the request is made, and read back what arrived. The answer and
 * the request list are shared between the two threads, so both are used under one mutex.
 */
#pragma once
// A loopback HTTP service for the application's outdoor-data lookups: it records each
// request line and headers and answers with what the test set (status, content type,
// body). One connection at a time, HTTP/1.1 with "Connection: close".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iot::test {

class FakeHttpService {
public:
    struct Answer {
        int status = 200;
        std::string contentType = "application/json";
        std::string body = "{}";
    };

    FakeHttpService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the system picks a free one; getsockname then reads back which
        // it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeHttpService() {
        // The flag is set before the socket is shut down. On Linux the shutdown makes a blocked
        // accept fail, so run() returns and the join can finish.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setAnswer(Answer a) {
        std::lock_guard<std::mutex> lk(mu_);
        answer_ = std::move(a);
    }
    // The raw requests received (request line and headers).
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lk(mu_);
        return requests_;
    }
    // The request target ("/path?query") of request i.
    std::string target(size_t i) const {
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the six characters from 4 on
        // are returned: "/a?b=1". An index past the end gives an empty string.
        auto r = requests();
        if (i >= r.size()) return {};
        auto sp1 = r[i].find(' ');
        auto sp2 = r[i].find(' ', sp1 + 1);
        return r[i].substr(sp1 + 1, sp2 - sp1 - 1);
    }

private:
    void run() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            // Reading stops at the blank line that ends the headers. If the client closes earlier,
            // what did arrive is still recorded and answered.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            Answer a;
            {
                std::lock_guard<std::mutex> lk(mu_);
                // The request is stored before the reply goes out, so a test that has received the
                // reply will find its request in the list.
                requests_.push_back(req);
                a = answer_;
            }
            std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.contentType +
                              "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              a.body;
            size_t off = 0;
            while (off < out.size()) {
                // One send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a
                // client that has gone away into an error instead of a signal that would end the
                // test program.
                ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    Answer answer_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace iot::test
