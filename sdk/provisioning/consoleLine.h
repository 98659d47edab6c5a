#pragma once
// Plain console lines of the phone-side engines (not the SDK's log files). None of them
// may carry a Wi-Fi key or the provisioning content.
#include <cstdarg>

namespace tev {

void consoleLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Console lines can be silenced (TEV_CONSOLE=0) or captured by tests.
void setConsoleSink(void (*sink)(const char* line));

}  // namespace tev
