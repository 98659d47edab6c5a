#pragma once
// What a bounded log line is charged to (TevLogLimit.h): the call site that writes it and,
// where the line is caused by a peer (a device, a broker, a client), that peer.
#include <cstdint>
#include <string>
#include <string_view>

namespace tev::log {

// One static object per call site, made by the log macros: its address is the site's key.
// Equal format texts of two sites thus never share a budget.
struct LogSite {
    char unused = 0;
};

// A peer as a number; 0 is "no peer" (the site's own budget). Equal peers give equal keys;
// two peers that happen to collide merely share a budget.
using PeerKey = std::uint64_t;
constexpr PeerKey kNoPeer = 0;

PeerKey peerKey(std::string_view text);
PeerKey peerKey(long long number);
inline PeerKey peerKey(const char* text) { return peerKey(std::string_view(text != nullptr ? text : "")); }
inline PeerKey peerKey(const std::string& text) { return peerKey(std::string_view(text)); }
inline PeerKey peerKey(int number) { return peerKey(static_cast<long long>(number)); }
// A key made earlier, passed on by a helper that logs for several kinds of peer.
struct PeerOf {
    PeerKey key;
};
inline PeerKey peerKey(PeerOf peer) { return peer.key; }

}  // namespace tev::log
