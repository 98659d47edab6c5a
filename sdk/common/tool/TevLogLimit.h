#pragma once
// The bound on lines a peer can cause. Every bounded line is charged to its key: its call
// site (one static object per TEV_LOG_* call) and, where the site's lines come from peers,
// the peer. A charge is the line's bytes plus kLimitLineCost, within a window of
// kLimitWindowMs:
//  - a site's own lines (no peer): at most kLimitBytes (about 200 short lines, or 22 full
//    packet dumps);
//  - a peer's lines at a site: at most the site's peer limit (kLimitPeerBytes, about 5,000
//    short lines, for lines the application's requests may cause: two thousand writes to one
//    purifier and its reports within a window lose nothing); a peer flooding uses up its own
//    budget and no one else's;
//  - all peers of a site together: at most kLimitSiteBytes (twice a peer's: one peer's flood
//    leaves the others as much again, about 1,000 purifiers' worth), so made-up peers cannot
//    add up to more; a site tracks at most kLimitPeers peers (a purifier table's worth), later
//    ones share one budget until the table empties.
// Lines over a budget reach neither the console nor the file; once the window is over, one
// line at the lines' own level says how many of them were suppressed.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/TevLogSite.h"
#include "tool/TevWindowBudget.h"

namespace tev::log {

constexpr std::int64_t kLimitWindowMs = 10000;
constexpr std::uint64_t kLimitLineCost = 1280;
constexpr std::uint64_t kLimitBytes = 256 * 1024;
constexpr std::uint64_t kLimitPeerBytes = 32 * kLimitBytes;
constexpr std::uint64_t kLimitSiteBytes = 2 * kLimitPeerBytes;
constexpr std::size_t kLimitPeers = 2048;

class LineLimiter {
public:
    struct Summary {
        int minLevel;
        std::string line;
    };
    // Whether the line of `site` (caused by `peer` with at most `peerLimit` a window, or by
    // kNoPeer) may be written now. `due` gets the summaries of keys whose window is over (this
    // one's and, once a window, every other key's).
    bool admit(const void* site, PeerKey peer, std::uint64_t peerLimit, int minLevel, const std::string& line,
               std::int64_t nowMs, std::vector<Summary>* due);
    // The summaries of every key whose window is over (a flood that stopped still gets its
    // line); peers whose window is over are forgotten (a new window is a fresh budget).
    void sweep(std::int64_t nowMs, std::vector<Summary>* due);
    // Peers tracked at all sites (what a test checks the table's bound with).
    std::size_t peerEntries();

private:
    struct Budget {
        TevWindowBudget window;
        std::uint64_t suppressedLines = 0;
        std::uint64_t suppressedBytes = 0;
        int minLevel = 0;
        std::string sample;  // where the suppressed lines come from
    };
    struct Site {
        Budget own;  // the site's own lines, and those of peers past kLimitPeers
        TevWindowBudget allPeers;
        std::unordered_map<PeerKey, Budget> peers;
    };
    static void takeSummary(Budget& b, std::vector<Summary>* due);
    void sweepLocked(std::int64_t nowMs, std::vector<Summary>* due);
    std::mutex mu_;
    // One entry per writing site of the program: bounded by the code, not by what peers send.
    std::unordered_map<const void*, Site> sites_;
    std::int64_t nextSweepMs_ = 0;
};

}  // namespace tev::log
