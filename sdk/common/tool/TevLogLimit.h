#pragma once
// The bound on what the log writes for those who cause its lines. Every bounded line is
// charged to a payer (TevLogSite.h), within a window of kLimitWindowMs, its bytes plus
// kLimitLineCost:
//  - a device the user holds (in session, subscribed, bound): kLimitDeviceBytes for all the
//    sites it reaches, about ten times what a purifier at its normal rates writes, and small
//    enough that a flood in its name stays within a few hundred kilobytes a minute; its own
//    status reports (reportOf) have a budget of the same size apart, so a purifier reporting
//    as fast as it can still writes its keep-alives, logins, answers and errors;
//  - a client of the channel: kLimitClientBytes, for its requests, what is sent to devices for
//    them, their answers and replies, and its pushes (two thousand writes to one purifier
//    within a window and their answers lose nothing);
//  - everyone else (senders with no session, made-up addresses, MACs and dids, junk, the
//    broker's messages for devices that are not the user's): one pool of kLimitPoolBytes for
//    every site together, so no choice of addresses or sites makes it more (the client's log
//    names a payer for every message it handles, and charges its application's own calls to
//    the application's client budget);
//  - the device lists pushed to clients because unknown senders changed the table:
//    kLimitStrangerListBytes a minute (the lists of a home of a thousand purifiers starting
//    fit; a flood of made-up modules does not log a full list every second);
//  - lines nobody caused (the daemon's own, also those it writes while serving someone else,
//    in an ownPayer() scope): kLimitBytes per call site, whatever peer the site names;
//  - the lines of an attempt repeating a failure that was logged whole (a binding tried each
//    second): nothing, only their summary, once every kLimitRepeatWindowMs.
// At most kLimitPayers budgets of devices (two each), clients and repeated failures are held
// at once; later ones share the pool.
// Every budget is one payer's, so a home of a thousand purifiers reporting each second would
// write a thousand devices' budgets. What devices and unknown senders cause together is
// bounded too, within the same window (a client's and the daemon's own lines keep to their
// budgets and take nothing from it). The lines of their status reports (reportOf) and of
// unknown senders go first: their dumps once the window's lines of devices reach
// kLimitAllReportDumpBytes, their other lines but errors (a report's callback traces too) at
// kLimitAllReportBytes; then the dumps of the lines to keep, at kLimitAllDumpBytes; those
// lines themselves (keep-alives, logins, answers, changes of state, errors) go on to
// kLimitAllBytes. A full table at its normal rates stays inside, and every device keeps its
// keep-alive lines however loud the others or itself are; lines refused for the whole log
// count in their payer's summary. Each log has its own tiers (WholeLogBound): the client's
// lines about reports have a much smaller one than the daemon's.
// Lines over a budget reach neither the console nor the file, and are refused before they
// are made (check, then charge). Once the window is over, one line per level says how many
// lines of that level were suppressed, whose they were (unknown senders, one device, one
// client, one site) and where the first came from, at that level.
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
constexpr std::uint64_t kLimitLineCost = 64;
constexpr std::uint64_t kLimitBytes = 256 * 1024;
constexpr std::uint64_t kLimitPoolBytes = 128 * 1024;
constexpr std::uint64_t kLimitDeviceBytes = 48 * 1024;
constexpr std::uint64_t kLimitClientBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kLimitStrangerListBytes = 384 * 1024;
constexpr std::int64_t kLimitStrangerListWindowMs = 60000;
constexpr std::int64_t kLimitRepeatWindowMs = 60000;
constexpr std::size_t kLimitPayers = 8192;
constexpr std::uint64_t kLimitAllReportDumpBytes = 2 * 1024 * 1024;
constexpr std::uint64_t kLimitAllReportBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kLimitAllDumpBytes = 12 * 1024 * 1024;
constexpr std::uint64_t kLimitAllBytes = 16 * 1024 * 1024;

// The tiers of the whole log's window (kLimitWindowMs), in bytes: what the status reports'
// dumps, the reports' (and unknown senders') other lines, the dumps of the lines to keep and
// those lines themselves may bring the window's total to.
struct WholeLogBound {
    std::uint64_t reportDumps = kLimitAllReportDumpBytes;
    std::uint64_t reports = kLimitAllReportBytes;
    std::uint64_t dumps = kLimitAllDumpBytes;
    std::uint64_t all = kLimitAllBytes;
};
// The client's log: the daemon has logged each report already, so the client's lines about
// reports get a small tier (a thousand purifiers reporting every 10 s still fit); its lines
// to keep have the daemon's room.
constexpr WholeLogBound kClientWholeLogBound{512 * 1024, 1024 * 1024, kLimitAllDumpBytes, kLimitAllBytes};

class LineLimiter {
public:
    struct Summary {
        int minLevel;
        std::string line;
    };
    // A line's budget, as found by check(): what charge() and sample() are given back.
    struct Ticket {
        Payer payer;
        const void* site = nullptr;
        int minLevel = 0;
        bool admitted = true;
        bool wantsSample = false;  // the first refused line of its level this window
    };
    // Who pays a line of `site` written now on this thread: the scope's payer; else the payer
    // registered for `peer`, or the pool for an unknown peer; else the site.
    Payer payerOf(const void* site, PeerKey peer);
    // Whether the payer has budget left for a line. A refused line is counted at once.
    // `due` gets the summaries of budgets whose window is over.
    // `dump`: a line carrying a dump of bytes, the first kind the whole log does without.
    Ticket check(Payer payer, const void* site, int minLevel, std::int64_t nowMs, std::vector<Summary>* due,
                 bool dump = false);
    // An admitted line's bytes, once it is made.
    void charge(const Ticket& t, std::size_t bytes, std::int64_t nowMs);
    // The text of the first refused line of a level, for its summary.
    void sample(const Ticket& t, const std::string& line);
    // Both steps for a line already made: whether it may be written.
    bool admit(Payer payer, const void* site, int minLevel, const std::string& line, std::int64_t nowMs,
               std::vector<Summary>* due);
    // The summaries of every budget whose window is over (a flood that stopped still gets its
    // line); budgets whose window is over are forgotten (a new window is a fresh budget).
    void sweep(std::int64_t nowMs, std::vector<Summary>* due);
    // Lines of `peer` outside any scope are charged to `payer` (a session's address, a
    // client's socket); clearPeer forgets it.
    void setPeer(PeerKey peer, Payer payer);
    void clearPeer(PeerKey peer);
    Payer payerOfPeer(PeerKey peer);
    // Lines of an unregistered peer: the pool (default), or a client's budget of the peer's own.
    void setPeersPayOwnBudget(bool own) { peersPayOwn_ = own; }
    // Budgets held (what a test checks the table's bound with).
    std::size_t budgets();
    // Whether lines of this payer count in the bound of what all devices cause.
    static bool wholeLogPayer(Payer::Kind kind);
    // What the whole log's window may hold when a line of this kind is admitted.
    std::uint64_t wholeLogCap(const Payer& payer, int minLevel, bool dump) const;
    void setWholeLogBound(const WholeLogBound& bound) { bound_ = bound; }

private:
    static constexpr int kLevels = 4;
    struct Budget {
        TevWindowBudget window;
        std::uint64_t suppressed[kLevels] = {};
        std::string sample[kLevels];  // where the suppressed lines of a level come from
    };
    struct Key {
        Payer::Kind kind;
        std::uint64_t id;
        bool report = false;  // a device's status reports, apart from its other lines
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>()(k.id * 31 + k.kind * 2 + (k.report ? 1 : 0));
        }
    };
    Key keyOf(const Ticket& t) const;
    static std::uint64_t limitOf(Payer::Kind kind);
    static std::int64_t windowOf(Payer::Kind kind);
    static void takeSummaries(const Key& key, Budget& b, std::vector<Summary>* due);
    void sweepLocked(std::int64_t nowMs, std::vector<Summary>* due);
    std::mutex mu_;
    std::unordered_map<Key, Budget, KeyHash> budgets_;
    std::size_t payerBudgets_ = 0;  // of devices and clients
    std::unordered_map<PeerKey, Payer> peers_;
    std::int64_t nextSweepMs_ = 0;
    bool peersPayOwn_ = false;
    WholeLogBound bound_;
    // The whole log's window (kLimitWindowMs): bytes admitted in it.
    std::uint64_t allUsed_ = 0;
    std::int64_t allStart_ = 0;
    bool allStarted_ = false;
    void allWindow(std::int64_t nowMs);
};

}  // namespace tev::log
