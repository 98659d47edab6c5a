#pragma once
// The application's console lines. Nothing secret is ever passed here (passwords, tokens,
// product and SMS secrets stay out of every line). Tests can read the recent lines.
#include <string>
#include <vector>

void IoTLog(const std::string& line);
std::string IoTFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The lines written since the last clear (kept only while capture is on).
void IoTLogSetCapture(bool on);
std::vector<std::string> IoTLogCaptured();
