#pragma once
// What a bounded log line is charged to (TevLogLimit.h): who caused it. A thread handling
// what a peer sent (a datagram, a device's frame, a client's request, a broker's packet)
// names the payer in a ChargeTo scope, and every line it writes meanwhile is charged to it,
// whatever site writes it. Outside a scope a line is charged to the peer its site names, or
// to its call site.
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

// Who pays for a line.
struct Payer {
    enum Kind : std::uint8_t {
        kNone,    // nobody named: the site's own budget
        kPool,    // every sender with no session and no standing: one small pool
        kDevice,  // a device the user holds (id: the key of its MAC)
        kClient,  // a client of the channel (id: the key of its socket)
        kLists,   // device lists pushed because unknown senders changed the table
        kOwn,     // the program's own work, whatever peer a site names: the site's own budget
        kRepeat,  // a failure again like the one before it, already logged (id: the key of what fails)
    };
    Kind kind = kNone;
    std::uint64_t id = 0;
    // The lines of a device's own status report (state a newer one replaces): the same
    // budget, but the first the whole log does without (TevLogLimit.h).
    bool report = false;
    bool operator==(const Payer&) const = default;
};
inline Payer poolPayer() { return {Payer::kPool, 0}; }
inline Payer devicePayer(const char* mac) { return {Payer::kDevice, peerKey(mac)}; }
inline Payer clientPayer(int fd) { return {Payer::kClient, peerKey(fd)}; }
inline Payer strangersListPayer() { return {Payer::kLists, 0}; }
inline Payer reportOf(Payer payer) {
    payer.report = true;
    return payer;
}
// Lines nobody else caused, written while serving a peer or in a worker nobody started (a
// full table, a failed broadcast, a connect of the program's own): never the pool's.
inline Payer ownPayer() { return {Payer::kOwn, 0}; }

// The lines of an attempt that fails again as the one before it did: none is written, and
// one summary a window says how many there were and where the first came from.
inline Payer repeatPayer(const char* what) { return {Payer::kRepeat, peerKey(what)}; }

// The payer named by this thread's innermost scope (kNone outside every scope).
Payer currentPayer();

// Lines this thread writes while the scope lives are charged to `payer`; the scope before it
// holds again when it ends. A thread started meanwhile (tevStartDetachedThread) starts in it.
class ChargeTo {
public:
    explicit ChargeTo(Payer payer);
    ~ChargeTo();
    ChargeTo(const ChargeTo&) = delete;
    ChargeTo& operator=(const ChargeTo&) = delete;

private:
    Payer saved_;
};

}  // namespace tev::log
