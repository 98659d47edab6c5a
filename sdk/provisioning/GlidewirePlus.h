#pragma once
// GlidewirePlus, the broadcast-length code of the GLIDEWIRE engine: SSID, password and info
// ride in the lengths of zero-filled UDP broadcasts to port 65523. Built once as a list;
// the engine sends it round and round, waiting each entry's delay first.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tev {

inline constexpr std::uint16_t kGlidewirePlusPort = 65523;

// One {"sendData", "Delay"} entry. The payload is `length` zero bytes; `fixed` marks the
// block-index entries, which nothing changes after they are appended.
struct GlidewirePlusEntry {
    std::uint64_t length;
    float delay;  // seconds, waited before this entry is sent
    bool fixed;
    std::vector<std::uint8_t> sendData() const { return std::vector<std::uint8_t>(length, 0); }
};
using GlidewirePlusList = std::vector<GlidewirePlusEntry>;

// Appends a changeable entry of `length` zero bytes.
void insertGlidewirePlusData(GlidewirePlusList& list, std::uint64_t length, float delay);
// After value q = seqNo: when seqNo mod 4 is 3, bumps the block counter, gives the last entry
// blockDelay and appends the fixed block index 1280 + counter. Otherwise does nothing.
void insertGlidewirePlusBlockIndex(GlidewirePlusList& list, std::uint32_t& blockCounter, std::uint32_t seqNo,
                                   float delay, float blockDelay);

// The engine's GlidewirePlus state: the two delay properties and the built list.
class GlidewirePlusCode {
public:
    float glidewirePlusDelayPerByte() const { return delayPerByte_; }
    void setGlidewirePlusDelayPerByte(float s) { delayPerByte_ = s; }
    float glidewirePlusDelayPerBlock() const { return delayPerBlock_; }
    void setGlidewirePlusDelayPerBlock(float s) { delayPerBlock_ = s; }

    // Replaces the list with the code of these bytes (empty = absent). Every value rides in
    // one byte of its length band, so the count M = S + P + I + 5 must stay at most 255:
    // longer input is refused (ProvisioningInputError) and the old list kept.
    void prepareGlidewirePlus(std::string_view ssid, std::string_view password, std::string_view info);

    const GlidewirePlusList& broadcastList() const { return list_; }
    // Empties the list: its sender then sends nothing.
    void clearGlidewirePlus() { list_.clear(); }

private:
    float delayPerByte_ = 0.005f;
    float delayPerBlock_ = 0.06f;
    GlidewirePlusList list_;
};

}  // namespace tev
