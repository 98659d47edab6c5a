#include "coreData/lanMacMap.h"

#include <random>

#include <sys/random.h>

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipRound(std::uint64_t v[4]) {
    v[0] += v[1];
    v[1] = rotl(v[1], 13) ^ v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17) ^ v[2];
    v[2] = rotl(v[2], 32);
}

}  // namespace

// SipHash-1-3 under the map's key over the MAC's characters (up to the field's), and their
// count. Any host may send any MAC: with a public hash it could pick MACs that share a home
// place and make every lookup walk their run; keyed per run, where a MAC lands is not known
// outside the daemon.
std::uint64_t TevLanMacHash(const std::uint64_t key[2], const char* mac, std::size_t* len) {
    auto byte = [mac](std::size_t at, std::size_t shift) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(mac[at])) << (8 * shift);
    };
    std::size_t n = 0;
    while (n < kLanMacKeyChars && mac[n] != '\0') ++n;
    *len = n;
    std::uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
                          key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (std::size_t b = 0; b < 8; ++b) m |= byte(i + b, b);
        v[3] ^= m;
        sipRound(v);
        v[0] ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t b = 0; i + b < n; ++b) last |= byte(i + b, b);
    v[3] ^= last;
    sipRound(v);
    v[0] ^= last;
    v[2] ^= 0xff;
    for (int r = 0; r < 3; ++r) sipRound(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// A fresh key from the OS; should it fail, whatever differs from run to run.
void TevLanMacNewKey(std::uint64_t key[2]) {
    if (getrandom(key, 2 * sizeof(key[0]), GRND_NONBLOCK) == static_cast<ssize_t>(2 * sizeof(key[0]))) return;
    std::random_device rd;
    key[0] = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    key[1] = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ reinterpret_cast<std::uintptr_t>(key);
}
