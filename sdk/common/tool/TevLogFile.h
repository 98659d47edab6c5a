#pragma once
// The log's file handling: opening a log file for appending, its size, reading it whole.
#include <cstdint>
#include <cstdio>
#include <string>

namespace tev::log {

// A log file for appending, readable by its owner alone (a file an older build left wider
// is narrowed); *size gets its current size.
FILE* openLogFile(const std::string& path, std::uint64_t* size);
// The file's size, -1 when it is not there.
long fileSize(const std::string& path);
bool readWholeFile(const std::string& path, std::string* out);

}  // namespace tev::log
