#pragma once
// Channel frames: a 4-byte big-endian body length, then that many bytes of JSON text.
// The reader is resumable: header and body accumulate across reads of any size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t kTevFrameMaxBody = 65534;  // the daemon's 64 KiB buffer keeps a NUL after it

// The frame for `body`, or nothing when the body is empty or too long to be read back.
std::optional<std::string> tevFrameEncode(std::string_view body);

class TevFrameReader {
public:
    enum class Result { Ok, BadLength };
    // Appends `n` bytes; every body completed by them is added to `frames`. A length of 0
    // or above kTevFrameMaxBody leaves the stream unusable: BadLength, and the caller
    // drops the connection.
    Result feed(const char* data, std::size_t n, std::vector<std::string>& frames);
    void reset();
    bool midFrame() const { return have_ > 0; }

private:
    unsigned char header_[4] = {0, 0, 0, 0};
    std::size_t have_ = 0;  // bytes of the current frame received, header included
    std::size_t bodyLen_ = 0;
    std::string body_;
};
