// Control characters in a log line are written escaped (\n, \r, \t, \xHH), wherever they sit
// in the line: the scan reads eight bytes at a time, so every position and every byte value is
// checked against a byte-by-byte rendering.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tool/TevLogCore.h"

namespace {

std::string byteByByte(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string escaped(std::string text) {
    tev::log::escapeControls(text);
    return text;
}

TEST(LogEscapeTest, EveryByteValueAtEveryPositionOfShortAndLongLines) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int value = 0; value < 256; ++value) {
                std::string line(length, 'a');
                line[at] = static_cast<char>(value);
                ASSERT_EQ(escaped(line), byteByByte(line)) << "length " << length << " at " << at << " byte " << value;
            }
        }
    }
}

TEST(LogEscapeTest, LinesWithoutControlsAreLeftAsTheyAre) {
    const std::string cases[] = {"", "plain text line", std::string(300, '~'), "\x20\x7E\x80\xFF\xE4\xB8\xAD",
                                 std::string("\x1F\x7F") + std::string(64, 'x') + "\x01"};
    for (const std::string& line : cases) EXPECT_EQ(escaped(line), byteByByte(line));
}

}  // namespace
