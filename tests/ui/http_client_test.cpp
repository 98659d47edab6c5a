// The application's HTTP GET against a peer that never finishes: every answer has a size
// cap that holds with several lookups in flight, and an overall deadline that a trickle
// cannot outlast.
#include "support/UITestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "net/qt/HTTPClient.h"

extern char** environ;

namespace tev::ui::test {
namespace {

using namespace std::chrono_literals;

// tests/support/hostile_http.py as a child process; its lines are read as they come.
class HostilePeer {
public:
    HostilePeer() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = TEV_SOURCE_DIR "/tests/support/hostile_http.py";
        std::string python = "/usr/bin/python3";
        char* argv[] = {python.data(), script.data(), nullptr};
        if (posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        fd_ = out[0];
        auto ready = waitLine("READY ", 30s);
        if (ready) port_ = std::stoi(ready->substr(6));
    }
    ~HostilePeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The lines read so far, after reading whatever is there now.
    const std::vector<std::string>& lines() {
        pump(0);
        return lines_;
    }
    std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds patience) {
        auto end = std::chrono::steady_clock::now() + patience;
        for (;;) {
            for (const auto& l : lines_)
                if (l.rfind(prefix, 0) == 0) return l;
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            pump(50);
        }
    }

private:
    void pump(int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, waitMs) <= 0) return;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        partial_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
};

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class HTTPClientTest : public UITest {};

// Two lookups overlap, both answered without end: each gives up at its cap, its connection
// is closed (the peer sees it end after little more than the cap plus the sockets' buffers),
// and the process does not grow with what the peer sends.
TEST_F(HTTPClientTest, TwoEndlessAnswersEndAtTheCapAndTheirConnectionsClose) {
    HostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    const long before = residentKiB();
    long peak = before;
    std::vector<std::string> failures;
    int successes = 0;
    for (int i = 0; i < 2; ++i) {
        net::HTTPClient::GETRaw(
            peer.url("/endless"), {}, [&](int, const std::string&, const std::string&) { ++successes; },
            [&](const std::string& e) { failures.push_back(e); });
    }
    int closed = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        settle();
        peak = std::max(peak, residentKiB());
        closed = 0;
        for (const auto& l : peer.lines())
            if (l.rfind("CLOSED /endless ", 0) == 0) ++closed;
        if (failures.size() == 2 && closed == 2) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(successes, 0);
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& f : failures) EXPECT_NE(f.find("larger than 262144 bytes"), std::string::npos) << f;
    ASSERT_EQ(closed, 2) << "the peer still sends on a connection given up";
    // What the peer got rid of bounds what the process can have buffered: the cap, Qt's
    // read buffer and the two sockets' buffers.
    constexpr long kBoundBytes = 32L << 20;
    for (const auto& l : peer.lines()) {
        if (l.rfind("CLOSED /endless ", 0) != 0) continue;
        EXPECT_LT(std::stol(l.substr(16)), kBoundBytes) << l;
    }
    // The process's growth over the exchange (bound generous for the sanitizers' own use).
    RecordProperty("resident_growth_kib", std::to_string(peak - before));
    std::printf("two endless answers: resident set grew by %ld KiB\n", peak - before);
    for (const auto& l : peer.lines()) std::printf("peer: %s\n", l.c_str());
    EXPECT_LT(peak - before, 256L << 10) << "resident set grew by " << (peak - before) << " KiB";
}

// A trickle (one byte every 0.2 s, never inactive long) ends at the overall deadline, and its
// connection is closed.
TEST_F(HTTPClientTest, ATrickleEndsAtTheDeadline) {
    HostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    net::HTTPRequestOptions options;
    options.deadlineMs = 800;
    std::vector<std::string> failures;
    int successes = 0;
    net::HTTPClient::GETRaw(
        peer.url("/trickle"), options, [&](int, const std::string&, const std::string&) { ++successes; },
        [&](const std::string& e) { failures.push_back(e); });
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !(failures.size() == 1 && closed)) {
        settle();
        for (const auto& l : peer.lines()) closed = closed || l.rfind("CLOSED /trickle ", 0) == 0;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(successes, 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("no complete answer within 800 ms"), std::string::npos) << failures[0];
    EXPECT_TRUE(closed);
}

// The JSON form goes the same way: an endless JSON answer is a failure, never parsed.
TEST_F(HTTPClientTest, AnEndlessJsonAnswerIsAFailure) {
    HostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    std::optional<std::string> failure;
    net::HTTPRequestOptions options;
    options.maxBytes = 4096;
    net::HTTPClient::GET(
        peer.url("/endless"), options, [&](const nlohmann::ordered_json&) { failure = "parsed"; },
        [&](const std::string& e) { failure = e; });
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!failure && std::chrono::steady_clock::now() < end) {
        settle();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("larger than 4096 bytes"), std::string::npos) << *failure;
}

}  // namespace
}  // namespace tev::ui::test
