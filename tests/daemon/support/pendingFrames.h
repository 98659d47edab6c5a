#pragma once
// The channel frames already waiting on a socket: the peer end of a socket pair that a test
// gave the daemon as a client's connection, read without waiting.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevtest {

inline std::vector<nlohmann::ordered_json> pendingFrames(int fd) {
    std::vector<nlohmann::ordered_json> out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        uint32_t len = 0;
        if (recv(fd, &len, 4, MSG_WAITALL) != 4) break;
        std::string body(ntohl(len), '\0');
        if (recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) break;
        out.push_back(nlohmann::ordered_json::parse(body));
    }
    return out;
}

}  // namespace tevtest
