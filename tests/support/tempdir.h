#pragma once
// Where tests make their temporary folders: TMPDIR when set (netns-run gives each run a
// folder of its own and removes it afterwards), else /tmp.
#include <cstdlib>
#include <string>

namespace tev::test {

inline std::string tempBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? std::string(base) : std::string("/tmp");
}

}  // namespace tev::test
