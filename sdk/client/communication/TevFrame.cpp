/*
 * Builds length-prefixed frames and splits a received byte stream back into bodies. feed()
 * collects the 4 header bytes, then the body, and keeps its progress between calls, so a frame may
 * come in pieces and one call may complete several.
 */
#include "communication/TevFrame.h"

#include <algorithm>

std::optional<std::string> tevFrameEncode(std::string_view body) {
    if (body.empty() || body.size() > kTevFrameMaxBody) return std::nullopt;
    std::string out;
    out.reserve(body.size() + 4);
    auto len = static_cast<std::uint32_t>(body.size());
    // Highest byte first: a body of 300 bytes gets the header 00 00 01 2C.
    out.push_back(static_cast<char>((len >> 24) & 0xff));
    out.push_back(static_cast<char>((len >> 16) & 0xff));
    out.push_back(static_cast<char>((len >> 8) & 0xff));
    out.push_back(static_cast<char>(len & 0xff));
    out.append(body);
    return out;
}

void TevFrameReader::reset() {
    have_ = 0;
    bodyLen_ = 0;
    body_.clear();
}

TevFrameReader::Result TevFrameReader::feed(const char* data, std::size_t n, std::vector<std::string>& frames) {
    std::size_t pos = 0;
    while (pos < n) {
        if (have_ < 4) {
            std::size_t take = std::min<std::size_t>(4 - have_, n - pos);
            std::copy(data + pos, data + pos + take, header_ + have_);
            have_ += take;
            pos += take;
            if (have_ < 4) break;
            bodyLen_ = (std::size_t(header_[0]) << 24) | (std::size_t(header_[1]) << 16) |
                       (std::size_t(header_[2]) << 8) | std::size_t(header_[3]);
            // Bodies completed earlier in this call stay in frames; the rest of the input is
            // dropped.
            if (bodyLen_ == 0 || bodyLen_ > kTevFrameMaxBody) {
                reset();
                return Result::BadLength;
            }
            body_.clear();
            body_.reserve(bodyLen_);
        }
        // With 7 of 10 body bytes held and 20 at hand, it takes 3; the other 17 start the next
        // frame.
        std::size_t take = std::min(bodyLen_ - body_.size(), n - pos);
        body_.append(data + pos, take);
        pos += take;
        have_ += take;
        if (body_.size() == bodyLen_) {
            frames.push_back(std::move(body_));
            reset();
        }
    }
    return Result::Ok;
}
