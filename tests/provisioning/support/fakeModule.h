#pragma once
// A scripted module on loopback for the FTC exchange: it accepts the engine's connections
// on a thread of its own and runs the test's script on each (read a request, answer it,
// answer nonsense, stay silent ...). Its HTTP reader is its own, written from the wire
// format, not the engine's parser.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tev::test {

struct HttpMsg {
    std::string startLine;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Blocking reads on `fd` (with a generous receive time-out): one message, or none on EOF,
// time-out or a malformed header.
std::optional<HttpMsg> readHttp(int fd);
bool sendAll(int fd, const std::string& data);
// True when the peer closed the connection (before the receive time-out).
bool waitEof(int fd);
// A blocking TCP connection with a generous receive time-out, or -1.
int connectTcp(const char* host, std::uint16_t port);

class FakeModule {
public:
    using Script = std::function<void(int fd, FakeModule& module)>;
    explicit FakeModule(Script script);
    ~FakeModule();
    std::uint16_t port() const { return port_; }

    void record(HttpMsg m);
    std::vector<HttpMsg> requests() const;
    int connections() const { return connections_; }
    int finished() const { return finished_; }
    // Lets a script wait until the test says go (e.g. after virtual time moved).
    void release();
    void waitRelease();

private:
    void acceptLoop();
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    Script script_;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0}, finished_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HttpMsg> requests_;
    int released_ = 0;
    std::vector<int> open_;
};

}  // namespace tev::test
