#pragma once
// What the daemon has not read yet: a flood test waits for it before the next window.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tev::test {

// Bytes waiting in the daemon's device socket (port 2415), from the namespace's own table.
inline long waitingAt2415() {
    std::ifstream in("/proc/net/udp");
    std::string line;
    long waiting = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, st, queues;
        if (!(f >> slot >> local >> remote >> st >> queues)) continue;
        if (local.size() < 5 || local.substr(local.size() - 4) != "096F") continue;
        waiting += std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    }
    return waiting;
}

}  // namespace tev::test
