#pragma once
// The two codes the Brisklet engine interleaves for HF modules: SmtlkV70 (the content two
// bytes at a time in multicast group addresses) and SmtlkV30 (the key in broadcast lengths),
// and the slots of one send pass. Pure: the engine sends and paces them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tev {

inline constexpr std::size_t kBriskletContentCapacity = 200;  // the engine's `cont`
inline constexpr std::size_t kSmtlkV70PayloadCapacity = 100;  // the growing V70 payload
inline constexpr std::uint16_t kBriskletPort = 49999;
inline constexpr std::uint8_t kSmtlkV70PayloadByte = 0x61;  // "a"
inline constexpr std::uint8_t kSmtlkV30PayloadByte = 0x05;
inline constexpr int kBriskletSlotMs = 10;

// The content (`cont`, its size is `cont_len`): S, K, PSK length, 0, SSID, key, PSK (only
// when K > 0), padded to even length. Refuses an SSID above 32 or a key above 64 bytes
// (ProvisioningInputError): that is what the content and payload buffers hold.
std::vector<std::uint8_t> briskletContent(std::string_view ssid, std::string_view key);

struct SmtlkV70Datagram {
    std::array<std::uint8_t, 4> group;  // IPv4 multicast group, network order
    std::size_t payloadLength;          // that many "a" bytes, to port 49999
    std::string groupText() const;      // "239.46.%d.%d" form
};

SmtlkV70Datagram smtlkV70LeadIn();
// Pair p of the content: to 239.46.cont[2p].cont[2p+1], 30 + p bytes.
SmtlkV70Datagram smtlkV70Data(const std::vector<std::uint8_t>& cont, std::size_t pair);

// Cycle length 245 + 5K of the key code.
std::size_t smtlkV30CycleLength(std::size_t keyLength);
// The datagram length (of 0x05 bytes, to the interface broadcast address) for slot counter
// c, or nothing for a silent slot. withV3x off: always nothing, the slot still counts.
std::optional<std::uint16_t> smtlkV30Slot(std::string_view key, std::uint64_t c, bool withV3x = true);

// One 10 ms slot of a pass: an optional V70 datagram, the 10 ms wait, then V30 slot `counter`.
struct BriskletSlot {
    enum class Kind { LeadIn, Pair, Tail };
    Kind kind;
    std::optional<SmtlkV70Datagram> v70;  // absent in tail slots
    std::optional<std::size_t> pair;      // pair index of a Pair slot
    std::uint64_t counter;                // V30 slot counter used after the wait
    std::optional<std::uint16_t> v30;     // V30 datagram length, or nothing
};

// The 10 + cont_len/2 slots of one pass starting at counter c. The engine checks its run
// flag before each Pair slot (skipping the rest of the pairs) and always sends LeadIn and
// Tail slots; the next pass starts at c + (slots sent).
std::vector<BriskletSlot> briskletPass(const std::vector<std::uint8_t>& cont, std::string_view key,
                                       std::uint64_t c, bool withV3x = true);

}  // namespace tev
