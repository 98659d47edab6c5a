/*
 * Turns an SSID and a key into datagram lengths and recognises the answer. driftsetMessage builds
 * the checked byte string, and driftsetGroupLengths cuts it into three-bit groups.
 */
#include "DriftsetCode.h"

namespace tev {

std::vector<std::uint8_t> driftsetMessage(std::string_view ssid, std::string_view key) {
    ssid = ssid.substr(0, kDriftsetFieldMax);
    key = key.substr(0, kDriftsetFieldMax);
    std::vector<std::uint8_t> m(2);
    m.insert(m.end(), ssid.begin(), ssid.end());
    if (ssid.size() < kDriftsetFieldMax) m.push_back(0);
    m.insert(m.end(), key.begin(), key.end());
    if (key.size() < kDriftsetFieldMax) m.push_back(0);
    m[0] = static_cast<std::uint8_t>(m.size());
    unsigned sum = m[0];
    for (std::size_t i = 2; i < m.size(); ++i) sum += m[i];
    // The sum leaves out its own byte. SSID "ab" and key "c" give N = 7 and 7 + 97 + 98 + 99 =
    // 301, stored as 45.
    m[1] = static_cast<std::uint8_t>(sum & 0xFF);
    return m;
}

std::vector<std::uint16_t> driftsetGroupLengths(const std::vector<std::uint8_t>& message) {
    const std::size_t bits = message.size() * 8;
    // Rounds up: 7 bytes are 56 bits and need 19 groups, the last with its missing third bit read
    // as 0.
    const std::size_t groups = (bits + 2) / 3;
    std::vector<std::uint16_t> out(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        unsigned v = 0;
        for (unsigned b = 0; b < 3; ++b) {
            std::size_t bit = 3 * g + b;
            if (bit < bits && ((message[bit / 8] >> (bit % 8)) & 1u)) v |= 1u << b;
        }
        // Each group has eight lengths of its own, so a length also tells its position and groups
        // may arrive in any order. Value 5 in group 2 gives 5 + 50 + 16 = 71.
        out[g] = static_cast<std::uint16_t>(v + 50 + 8 * g);
    }
    return out;
}

bool isDriftsetAck(const std::uint8_t* data, std::size_t len) {
    if (data == nullptr || len < kDriftsetAckMin) return false;
    auto le16 = [&](std::size_t off) { return static_cast<unsigned>(data[off] | (data[off + 1] << 8)); };
    return le16(34) == 0 && le16(38) == 14;
}

}  // namespace tev
