#pragma once
// Log line texts: time stamps, formatting and cutting, escapes, packet dumps and module
// lines. Pure functions, shared by every log of daemon and client.
#include <cstdarg>
#include <cstddef>
#include <string>

namespace tev::log {

constexpr std::size_t kLineMax = 10239;      // characters of a DEBUG/ERROR/DATA line
constexpr std::size_t kDataLineMax = 10240;  // characters of a DATA line with its dump
constexpr std::size_t kModuleLineMax = 30719;

// "%Y-%m-%d %H:%M:%S.mmm", local time from the clock seam.
std::string timeString();
// Formats a line: cut to 10239 characters (a cut line ends in "]"), and the closing "]"
// moved in front of the first newline.
std::string formatLineV(const char* fmt, va_list ap);
// The same rules for a line built otherwise: cut to `max` characters (a cut line ends in
// "]"), the closing "]" moved in front of the first newline.
std::string finishLine(std::string line, std::size_t max = kLineMax);
// printf into a string of any length.
std::string printfStringV(const char* fmt, va_list ap);
std::string formatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Control characters shown as escapes ("\n", "\r", "\t", "\xHH"): a text from outside (a
// device's name, a peer's answer) can neither start a line of its own nor hide one.
void escapeControls(std::string& text);
// A log line as the writers make it: formatted, its control characters escaped, then cut
// (kLineMax, a cut line ends in "]").
std::string formatLogLineV(const char* fmt, va_list ap);
// The line, then the hex dump of `data`; the whole cut to 10240 characters.
std::string appendDump(const std::string& line, const unsigned char* data, int len);
std::string base64Encode(const unsigned char* data, std::size_t len);
// "[Nuvant][time][mac][did][productKey][base64]", cut to 30719 characters.
std::string moduleLine(const char* mac, const char* did, const char* productKey, const unsigned char* bytes,
                       int len);

// printf-like formatLogLineV.
std::string formatLogLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tev::log
