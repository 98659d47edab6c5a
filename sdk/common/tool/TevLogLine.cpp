/*
 * Turns formats, names and raw bytes into the text of log lines. A line is formatted into a buffer
 * one character longer than the limit, has its control bytes escaped if it goes through
 * formatLogLineV(), and is cut and given its closing bracket by finishLine(). Escaping comes
 * before the cut because it makes text longer. Dumps and module lines have limits of their own and
 * do not pass through finishLine().
 */
#include "tool/TevLogLine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock/clock.h"

namespace tev::log {

// ---- line texts ------------------------------------------------------------------------

std::string timeString() {
    struct timeval tv = tev::clock::nowTimeval();
    // Lines come many to a second: the calendar part is made once per second and thread.
    thread_local time_t cachedSec = -1;
    thread_local char base[32];
    thread_local std::size_t baseLen = 0;
    if (tv.tv_sec != cachedSec) {
        struct tm tmv;
        time_t sec = tv.tv_sec;
        localtime_r(&sec, &tmv);
        baseLen = std::strftime(base, sizeof(base), "%Y-%m-%d %H:%M:%S", &tmv);
        cachedSec = tv.tv_sec;
    }
    // Microseconds are cut, not rounded: 45678 gives 45, written as "045".
    const int ms = static_cast<int>(tv.tv_usec / 1000);
    std::string out(base, baseLen);
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    return out;
}

namespace {

// The closing "]" goes in front of the first newline: the first "]" after it moves there.
void moveBracketBeforeNewline(std::string& line) {
    std::size_t nl = line.find('\n');
    if (nl == std::string::npos) return;
    std::size_t br = line.find(']', nl + 1);
    if (br == std::string::npos) return;
    // Erasing behind the newline leaves nl valid for the insert: "[a\nb]" becomes "[a]\nb".
    line.erase(br, 1);
    line.insert(nl, 1, ']');
}


}  // namespace

std::string printfStringV(const char* fmt, va_list ap) {
    va_list copy;
    // The first pass only measures, and a va_list can be read just once, so it gets a copy. The
    // extra byte below is for the terminating zero and is dropped again afterwards.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

// With max 5, "[abcdefg]" becomes "[abc]": the last kept character gives way to the bracket. The
// cut comes first, so a bracket it sets can still be moved in front of a newline.
std::string finishLine(std::string line, std::size_t max) {
    if (line.size() > max) {
        line.resize(max);
        if (max > 0) line.back() = ']';
    }
    moveBracketBeforeNewline(line);
    return line;
}

std::string formatLineV(const char* fmt, va_list ap) {
    if (fmt == nullptr) return std::string();
    char buf[kLineMax + 2];  // one character more than a line: tells a cut line
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0) return std::string();
    // vsnprintf returns the full length even when the text did not fit, so n is capped to what buf
    // holds.
    return finishLine(std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kLineMax + 1)));
}

namespace {
// Whether any byte is below 0x20 or is 0x7F, eight bytes at a time: nearly every line has
// none, and this runs over every byte of every line.
bool hasControlBytes(const std::string& text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        // Subtracting 0x20 sets the high bit of a byte below it: 0x0A gives 0xEA, 0x41 only 0x21;
        // ~x leaves out bytes from 0x80 up. The XOR turns 0x7F into zero, which the second test
        // finds. A borrow can mark a neighbouring byte falsely, but only next to a real hit, so
        // the answer holds.
        const std::uint64_t del = x ^ (0x7F * kOnes);
        // A byte below 0x20 (with its high bit clear), or a byte equal to 0x7F.
        if (((x - 0x20 * kOnes) & ~x & kHigh) != 0 || ((del - kOnes) & ~del & kHigh) != 0) return true;
    }
    for (; n > 0; ++p, --n) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}
}  // namespace

// Text already escaped has no control bytes left, so a second call changes nothing. Bytes are read
// as unsigned; as signed ones, those of UTF-8 would count as below 0x20.
void escapeControls(std::string& text) {
    if (!hasControlBytes(text)) return;
    std::size_t extra = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) extra += (c == '\n' || c == '\r' || c == '\t') ? 1 : 3;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + extra);
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    text.swap(out);
}

std::string formatLogLineV(const char* fmt, va_list ap) {
    if (fmt == nullptr) return std::string();
    thread_local char buf[kLineMax + 2];  // one character more than a line: tells a cut line
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0) return std::string();
    std::string line(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kLineMax + 1));
    // No newline is left after this, so finishLine() has only the length to settle.
    escapeControls(line);
    return finishLine(std::move(line));
}

std::string formatLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = formatLineV(fmt, ap);
    va_end(ap);
    return line;
}

// Entries are five characters wide, like the header's, so 16 of them match the 80 dashes: 0x41
// shows as "41=A " and 0x0A as " 0A  ". Null data or a length of 0 or less gives the header alone.
std::string appendDump(const std::string& line, const unsigned char* data, int len) {
    static const char kHex[] = "0123456789ABCDEF";
    static const std::string kHeader = [] {
        std::string h;
        for (int i = 0; i < 16; ++i) h += std::string("0x0") + "0123456789abcdef"[i] + " ";
        return h + "\n" + std::string(80, '-') + "\n";
    }();
    std::string out;
    const std::size_t bytes = data != nullptr && len > 0 ? static_cast<std::size_t>(len) : 0;
    // The loop can pass kDataLineMax by 6 characters (a newline and an entry), and two newlines
    // follow: hence the 8.
    out.reserve(std::min(line.size() + 1 + kHeader.size() + bytes * 5 + bytes / 16 + 2, kDataLineMax + 8));
    out = line;
    out += '\n';
    out += kHeader;
    for (std::size_t i = 0; i < bytes && out.size() <= kDataLineMax; ++i) {
        if (i > 0 && i % 16 == 0) out += '\n';
        const unsigned char c = data[i];
        char entry[5];
        if (c >= 0x20 && c <= 0x7E) {
            entry[0] = kHex[c >> 4];
            entry[1] = kHex[c & 15];
            entry[2] = '=';
            entry[3] = static_cast<char>(c);
        } else {
            entry[0] = ' ';
            entry[1] = kHex[c >> 4];
            entry[2] = kHex[c & 15];
            entry[3] = ' ';
        }
        entry[4] = ' ';
        out.append(entry, 5);
    }
    out += "\n\n";
    if (out.size() >= kDataLineMax) {
        out.resize(kDataLineMax);
        out.back() = '\n';
    }
    return out;
}

std::string base64Encode(const unsigned char* data, std::size_t len) {
    if (data == nullptr || len == 0) return std::string();
    // Every 3 bytes begun take 4 characters, and EVP_EncodeBlock adds a terminating zero: 4 bytes
    // need room for 9 and leave 8.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string moduleLine(const char* mac, const char* did, const char* productKey, const unsigned char* bytes,
                       int len) {
    // The module's names come from the network: shown escaped, they cannot start a line.
    std::string names = std::string(mac ? mac : "") + "][" + (did ? did : "") + "][" + (productKey ? productKey : "");
    escapeControls(names);
    // Base64 text holds no control characters, so only the names needed escaping. A null name
    // leaves an empty group.
    std::string line = "[Nuvant][" + timeString() + "][" + names + "][" +
                       base64Encode(bytes, len > 0 ? static_cast<std::size_t>(len) : 0) + "]";
    if (line.size() > kModuleLineMax) line.resize(kModuleLineMax);
    return line;
}

std::string formatLogLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = formatLogLineV(fmt, ap);
    va_end(ap);
    return line;
}

}  // namespace tev::log
