#include "coreData/lanMacMap.h"

// FNV-1a over the MAC's characters (up to the field's), and their count.
std::uint64_t TevLanMacHash(const char* mac, std::size_t* len) {
    std::uint64_t h = 1469598103934665603ull;
    std::size_t i = 0;
    for (; i < kLanMacKeyChars && mac[i] != '\0'; ++i) {
        h ^= static_cast<unsigned char>(mac[i]);
        h *= 1099511628211ull;
    }
    *len = i;
    return h;
}
