#pragma once
// A test peer of the command channel: real TCP to 127.0.0.1:20017 with its own frame code.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wait.h"

namespace tevtest {

using json = nlohmann::ordered_json;

// 4-byte big-endian length, then the bytes.
std::string frameOf(const std::string& body);
std::string frameWithLength(std::uint32_t declared, const std::string& body);

class ChannelClient {
public:
    ChannelClient() = default;
    ~ChannelClient();
    ChannelClient(const ChannelClient&) = delete;
    ChannelClient& operator=(const ChannelClient&) = delete;

    // false when the connection is refused (errno kept in lastErrno()).
    bool connect();
    void close();
    int lastErrno() const { return lastErrno_; }
    bool sendRaw(const std::string& bytes);
    bool sendBody(const std::string& body) { return sendRaw(frameOf(body)); }
    bool send(const json& message) { return sendBody(message.dump()); }
    // Next frame's body within timeoutMs; nullopt on time-out or close.
    std::optional<std::string> readBody(int timeoutMs = tev::test::kPatienceMs);
    std::optional<json> read(int timeoutMs = tev::test::kPatienceMs);
    // Reads frames until one has this "cmd" (others are dropped).
    std::optional<json> readCmd(int cmd, int timeoutMs = tev::test::kPatienceMs);
    // True when the daemon closed the connection (EOF) within timeoutMs.
    bool waitClosed(int timeoutMs = tev::test::kPatienceMs);
    bool closedByPeer() const { return closed_; }

    // The handshake request; fields can be changed or removed by the caller.
    static json handshakeRequest(const std::string& key, int sn = 1);
    // Sends the handshake and reads 1002 (and the 2001 that follows on success).
    json handshake(const std::string& key, int sn = 1);

private:
    bool readExact(std::string& out, std::size_t n, int timeoutMs);
    int fd_ = -1;
    int lastErrno_ = 0;
    bool closed_ = false;
};

}  // namespace tevtest
