#pragma once
// Whole files and counts of a text in them: what the log tests read back and count.
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace tev::test {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `what` stands in `text`, overlaps included.
inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace tev::test
