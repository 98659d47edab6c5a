#pragma once
// CRC-8/MAXIM (poly 0x31 reflected, init 0, no final XOR), the check of every Pulsecast piece.
#include <cstddef>
#include <cstdint>

namespace tev {

class ESP_CRC8 {
public:
    ESP_CRC8() = default;
    void updateWithBuf(const std::uint8_t* buf, std::ptrdiff_t off, std::ptrdiff_t nbytes);
    void updateWithBuf(const std::uint8_t* buf, std::ptrdiff_t nbytes) { updateWithBuf(buf, 0, nbytes); }
    void updateWithValue(int value);  // the low 8 bits
    std::uint8_t getValue() const { return value_; }
    void reset() { value_ = 0; }

private:
    std::uint8_t value_ = 0;
};

}  // namespace tev
