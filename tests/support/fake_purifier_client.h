#pragma once
// Drives tests/support/fake_purifier.py from C++: starts it, sends one JSON command a line and
// reads its answer. Header-only so tests and benchmarks can both use it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace tev::test {

class FakePurifierFleet {
public:
    // sourceDir: the project's source folder (TEV_SOURCE_DIR). netns: a named network namespace
    // (made by the test, `ip netns add`) the fleet runs in, "" the caller's own.
    explicit FakePurifierFleet(const std::string& sourceDir, const std::string& netns = "") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        // Made before the fork: the child of a threaded process must not allocate (another
        // thread may have held the allocator's lock at the fork).
        const std::string script = sourceDir + "/tests/support/fake_purifier.py";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (!netns.empty()) {
                execlp("ip", "ip", "netns", "exec", netns.c_str(), "python3", script.c_str(), static_cast<char*>(nullptr));
            } else {
                execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        auto ready = readLine(kProcessPatienceMs);
        if (ready.find("ready") == std::string::npos) throw std::runtime_error("fake purifier did not start: " + ready);
    }
    ~FakePurifierFleet() {
        if (pid_ > 0) {
            std::string quit = "{\"op\":\"quit\"}\n";
            (void)!write(toChild_, quit.data(), quit.size());
            close(toChild_);
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            close(fromChild_);
        }
    }
    FakePurifierFleet(const FakePurifierFleet&) = delete;
    FakePurifierFleet& operator=(const FakePurifierFleet&) = delete;

    // Sends a command; throws when the fake refuses it.
    nlohmann::json cmd(const nlohmann::json& c) {
        std::string line = c.dump() + "\n";
        if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("write to fake purifier failed");
        }
        auto reply = nlohmann::json::parse(readLine(kProcessPatienceMs));
        if (!reply.value("ok", false)) throw std::runtime_error("fake purifier: " + reply.dump());
        return reply;
    }
    nlohmann::json stats(const std::string& mac) { return cmd({{"op", "stats"}, {"mac", mac}})["stats"]; }
    int count(const std::string& mac, const std::string& key) { return stats(mac).value(key, 0); }

private:
    std::string readLine(int timeoutMs) {
        std::string line;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) throw std::runtime_error("fake purifier did not answer");
            char chunk[65536];
            ssize_t n = read(fromChild_, chunk, sizeof(chunk));
            if (n <= 0) throw std::runtime_error("fake purifier ended");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

}  // namespace tev::test
