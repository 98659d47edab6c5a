/*
 * Prints each line to stderr and, while capture is on, keeps a copy under a mutex; switching
 * capture either way empties the kept lines.
 */
#include "model/IoTLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex gMu;
bool gCapture = false;
std::vector<std::string> gLines;
}  // namespace

void IoTLog(const std::string& line) {
    std::fprintf(stderr, "[APP] %s\n", line.c_str());
    std::lock_guard<std::mutex> lk(gMu);
    if (gCapture) gLines.push_back(line);
}

std::string IoTFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    // vsnprintf returns the full length, so a 1500-character result is cut to the 1023 that fit.
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void IoTLogSetCapture(bool on) {
    std::lock_guard<std::mutex> lk(gMu);
    gCapture = on;
    gLines.clear();
}

std::vector<std::string> IoTLogCaptured() {
    std::lock_guard<std::mutex> lk(gMu);
    return gLines;
}
