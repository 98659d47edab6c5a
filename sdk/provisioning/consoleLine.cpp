/*
 * Formats a printf-style line into a fixed buffer, cutting longer text, and gives it to the sink
 * if one is set, else to standard error.
 */
#include "consoleLine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tev {
namespace {
std::atomic<void (*)(const char*)> g_sink{nullptr};
}

void setConsoleSink(void (*sink)(const char* line)) { g_sink = sink; }

void consoleLine(const char* fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (auto sink = g_sink.load()) {
        sink(buf);
        return;
    }
    // Read once, at the first line without a sink; later environment changes have no effect.
    static const bool quiet = [] {
        const char* v = std::getenv("TEV_CONSOLE");
        return v && std::strcmp(v, "0") == 0;
    }();
    if (!quiet)
        std::fprintf(stderr, "%s\n", buf);
}

}  // namespace tev
