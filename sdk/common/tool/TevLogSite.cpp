/*
 * Hashes a peer's text or number to a key that is never kNoPeer, and keeps one payer per thread,
 * which nested ChargeTo scopes save and restore in reverse order of their creation.
 */
#include "tool/TevLogSite.h"

namespace tev::log {

namespace {
thread_local Payer tCurrent;
}  // namespace

PeerKey peerKey(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // 0 means "no peer", so that one hash becomes 1.
    return h == kNoPeer ? 1 : h;
}

PeerKey peerKey(long long number) {
    // splitmix64's finaliser: numbers and texts rarely meet.
    std::uint64_t z = static_cast<std::uint64_t>(number) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z == kNoPeer ? 1 : z;
}

Payer currentPayer() { return tCurrent; }

ChargeTo::ChargeTo(Payer payer) : saved_(tCurrent) { tCurrent = payer; }
ChargeTo::~ChargeTo() { tCurrent = saved_; }

}  // namespace tev::log
