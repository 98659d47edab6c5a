/*
 * Byte and text helpers with no state between calls: Base64 both ways, an MD5 digest in
 * hexadecimal, a sleep, a descriptor test and JSON string escaping. The Base64 functions hand over
 * heap buffers and clear their outputs before checking the input, so a failed call leaves nothing
 * to free. The others write into the caller's buffer or string, or just return an answer.
 */
#include "tool/TevWifiSDKHelpers.h"

#include <openssl/evp.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "tool/TevWorkerStop.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned char base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0' + 52);
    if (c == '+') return 62;
    return 63;  // '/' and, by the format's old rule, anything outside the alphabet
}
}  // namespace

int TevWifiSDKBase64Encode(int length, const unsigned char* bytes, char** outText) {
    if (outText == nullptr) return -1;
    *outText = nullptr;
    if (length < 1 || bytes == nullptr) return -1;
    // Roomy enough for every length: 1 byte needs 4 characters and a NUL, which is exactly 1 x 2 +
    // 3 = 5, and longer input leaves spare bytes.
    size_t size = static_cast<size_t>(length) * 2 + 3;
    char* text = static_cast<char*>(std::calloc(size, 1));
    if (text == nullptr) return -1;
    size_t o = 0;
    for (int i = 0; i < length; i += 3) {
        // Three bytes form a 24-bit group that is cut into four 6-bit indexes. For "Ma", v is
        // 0x4D6100, the indexes are 19, 22 and 4, and the missing third byte becomes "=", which
        // gives "TWE=".
        unsigned v = static_cast<unsigned>(bytes[i]) << 16;
        int n = length - i;
        if (n > 1) v |= static_cast<unsigned>(bytes[i + 1]) << 8;
        if (n > 2) v |= bytes[i + 2];
        text[o++] = kAlphabet[(v >> 18) & 63];
        text[o++] = kAlphabet[(v >> 12) & 63];
        text[o++] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        text[o++] = n > 2 ? kAlphabet[v & 63] : '=';
    }
    text[o] = '\0';
    *outText = text;
    return 0;
}

int TevWifiSDKBase64Decode(const char* text, int* outLength, unsigned char** outBytes) {
    if (outLength != nullptr) *outLength = 0;
    if (outBytes != nullptr) *outBytes = nullptr;
    if (text == nullptr || outLength == nullptr || outBytes == nullptr) return -1;
    size_t len = std::strlen(text);
    if (len == 0 || len % 4 != 0) return -1;
    // The extra zeroed byte keeps the decoded data NUL-terminated; it is not counted in the
    // length.
    unsigned char* out = static_cast<unsigned char*>(std::calloc(len / 4 * 3 + 1, 1));
    if (out == nullptr) return -1;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        unsigned v = (static_cast<unsigned>(base64Value(text[i])) << 18) |
                     (static_cast<unsigned>(base64Value(text[i + 1])) << 12);
        bool pad3 = text[i + 2] == '=';
        bool pad4 = text[i + 3] == '=';
        if (!pad3) v |= static_cast<unsigned>(base64Value(text[i + 2])) << 6;
        if (!pad3 && !pad4) v |= base64Value(text[i + 3]);
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (!pad3) out[o++] = static_cast<unsigned char>(v >> 8);
        if (!pad3 && !pad4) out[o++] = static_cast<unsigned char>(v);
        if (pad3 || pad4) break;
    }
    *outLength = static_cast<int>(o);
    *outBytes = out;
    return 0;
}

void TevWifiSDKMD5Hex(const unsigned char* bytes, int length, char* outText) {
    if (outText == nullptr) return;
    outText[0] = '\0';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // Stands in for missing input, so that the digest call gets a valid pointer and hashes zero
    // bytes.
    static const unsigned char kEmpty = 0;
    if (bytes == nullptr || length < 0) {
        bytes = &kEmpty;
        length = 0;
    }
    // On failure the caller sees the empty string set at the top.
    if (EVP_Digest(bytes, static_cast<size_t>(length), digest, &digestLen, EVP_md5(), nullptr) != 1) return;
    // Each step writes two digits and a NUL that the next step overwrites; the 16th starts at
    // offset 30 and ends the text at offset 32.
    for (unsigned int i = 0; i < digestLen; ++i) std::snprintf(outText + 2 * i, 3, "%02x", digest[i]);
}

void TevWifiSDKSleep(long seconds, long microseconds) {
    if (seconds < 0 || microseconds < 0) return;
    tev::worker::sleepFor(std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds));
}

bool TevWifiSDKIsFdInvalid(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    // A zero time-out only asks for the current state. An open descriptor with nothing to read
    // gives 0 and counts as valid, and so does one that merely reports a hang-up.
    int r = poll(&p, 1, 0);
    return r < 0 || (r > 0 && (p.revents & POLLNVAL) != 0);
}

void TevWifiSDKAppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative, pass the test for control
    // characters and get escaped.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 32) {
                char esc[8];
                std::snprintf(esc, sizeof(esc), "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}
