#pragma once
// A scriptable stand-in for the daemon: run as the daemon thread's entry, it listens on
// 127.0.0.1:20017 (inside the test's network namespace), frames with its own code, records
// every request and answers as the test says.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TevValue.h"
#include "communication/TevDaemonApi.h"
#include "support/wait.h"

class FakeDaemon {
public:
    static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kVersion = "02.16080311";

    FakeDaemon();
    ~FakeDaemon();
    // The daemon table for the channel (entry, stop, key, listener state).
    TevDaemonApi api();

    // What to answer to a request (nothing: no answer). Default: 1001 is answered 1002 with
    // 0 when it carries the key (else 8002 and the connection is closed), 1003/1005 with 0,
    // the rest not at all.
    void setResponder(std::function<std::optional<tev::Value>(const tev::Value& request)> responder);
    static std::optional<tev::Value> defaultAnswer(const tev::Value& request);

    std::vector<tev::Value> requests() const;
    // Waits (real time, bounded) for the n-th request (0-based) of `cmd`.
    std::optional<tev::Value> waitRequest(long cmd, std::size_t index = 0, int timeoutMs = tev::test::kPatienceMs) const;
    std::size_t countOf(long cmd) const;
    int connections() const { return connections_.load(); }
    int runs() const { return runs_.load(); }
    bool waitConnections(int n, int timeoutMs = 5000) const;
    std::vector<std::string> lastArgs() const;
    int foregroundMarks() const { return foregroundMarks_.load(); }
    bool stopCalled() const { return stopCalled_.load(); }

    // Writes to the current connection.
    void sendMessage(const tev::Value& message);
    void sendRaw(const std::string& bytes);
    void closeConnection();
    // Ends the current run: the entry returns as a daemon whose loop failed.
    void endRun();
    bool running() const { return inLoop_.load(); }

    static std::string frame(const std::string& body);

private:
    int mainEntry(int argc, char* argv[]);
    bool waitBound(int timeoutMs);
    void handleBytes(const char* data, std::size_t n);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::function<std::optional<tev::Value>(const tev::Value&)> responder_;
    std::vector<tev::Value> requests_;
    std::vector<std::string> args_;
    std::string inbuf_;
    int conn_ = -1;
    std::mutex writeMu_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> endRun_{false};
    std::atomic<bool> bound_{false};
    std::atomic<bool> inLoop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> runs_{0};
    std::atomic<int> foregroundMarks_{0};
    std::atomic<bool> stopCalled_{false};
    std::atomic<bool> dropConn_{false};
};
