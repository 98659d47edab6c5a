/*
 * Decides, before a log line is made, whether its payer may still write it, and counts what is
 * refused. check() finds or makes the payer's budget and returns a Ticket; an admitted line then
 * goes through charge(), a refused one through sample() when the ticket asks for it. Counts become
 * summary lines once a budget's window is over, noticed by the next check() of that budget or by a
 * sweep. Summaries are handed out in `due`, for the caller to write. One mutex covers the budgets,
 * the peers and the whole log's total.
 */
#include "tool/TevLogLimit.h"

#include <cinttypes>
#include <cstdio>

#include "tool/TevLogCore.h"
#include "tool/TevLogLine.h"

namespace tev::log {

namespace {

// "[file:line function]" and the start of the message: the fourth bracket group on.
std::string sampleOf(const std::string& line) {
    // Steps past three closing brackets: "[SYS][DEBUG][time][a.cpp:5 f][text]" gives "[a.cpp:5
    // f][text]". A line with fewer brackets is sampled from its start.
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
        at = line.find(']', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) at = 0;
    std::string out = line.substr(at, 120);
    const std::size_t nl = out.find('\n');
    if (nl != std::string::npos) out.resize(nl);
    return out;
}

// Budgets whose number peers choose (one per device, client or failing attempt): capped.
bool countedPayer(Payer::Kind kind) {
    return kind == Payer::kDevice || kind == Payer::kClient || kind == Payer::kRepeat;
}

}  // namespace

std::uint64_t LineLimiter::limitOf(Payer::Kind kind) {
    switch (kind) {
        case Payer::kPool: return kLimitPoolBytes;
        case Payer::kDevice: return kLimitDeviceBytes;
        case Payer::kClient: return kLimitClientBytes;
        case Payer::kLists: return kLimitStrangerListBytes;
        case Payer::kRepeat: return 0;
        case Payer::kNone:
        case Payer::kOwn: break;
    }
    return kLimitBytes;
}

std::int64_t LineLimiter::windowOf(Payer::Kind kind) {
    if (kind == Payer::kLists) return kLimitStrangerListWindowMs;
    return kind == Payer::kRepeat ? kLimitRepeatWindowMs : kLimitWindowMs;
}

// check(), charge() and sample() each build the key from the ticket, so they meet at the same
// budget. kOwn is folded into kNone with the site's address as id: one call site has one budget
// for both.
LineLimiter::Key LineLimiter::keyOf(const Ticket& t) const {
    if (t.payer.kind == Payer::kNone || t.payer.kind == Payer::kOwn) {
        return {Payer::kNone, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t.site))};
    }
    return {t.payer.kind, t.payer.id, t.payer.kind == Payer::kDevice && t.payer.report};
}

// The caller holds mu_. Counts and samples are reset here, so the same Budget can go on into its
// next window.
void LineLimiter::takeSummaries(const Key& key, Budget& b, std::vector<Summary>* due) {
    static const char* const kWho[] = {"one site", "unknown senders", "one device", "one client",
                                       "device lists unknown senders changed", "one site", "a repeated failure"};
    const Payer::Kind kind = key.kind;
    const char* who = key.report ? "one device's status reports" : kWho[kind];
    for (int level = 0; level < kLevels; ++level) {
        if (b.suppressed[level] == 0) continue;
        // The summary stands for its lines: an ERROR line's summary is an ERROR line.
        const char* name = level == kLevelError ? "ERROR" : "DEBUG";
        char head[224];
        std::snprintf(head, sizeof(head),
                      "[SYS][%s][%s][TevLogLimit.cpp:%d takeSummaries][suppressed %" PRIu64
                      " line(s) of %s within %d s from ",
                      name, timeString().c_str(), __LINE__, b.suppressed[level], who,
                      static_cast<int>(windowOf(kind) / 1000));
        std::string line = head + b.sample[level] + "]";
        escapeControls(line);
        due->push_back({level, finishLine(std::move(line))});
        b.suppressed[level] = 0;
        b.sample[level].clear();
    }
}

// The caller holds mu_, which is not recursive; sweep() is the form that locks. A budget with a 60
// s window outlives several sweeps made 10 s apart.
void LineLimiter::sweepLocked(std::int64_t nowMs, std::vector<Summary>* due) {
    nextSweepMs_ = nowMs + kLimitWindowMs;
    for (auto it = budgets_.begin(); it != budgets_.end();) {
        if (!it->second.window.windowOver(nowMs, windowOf(it->first.kind))) {
            ++it;
            continue;
        }
        takeSummaries(it->first, it->second, due);
        if (countedPayer(it->first.kind)) --payerBudgets_;
        it = budgets_.erase(it);
    }
}

void LineLimiter::sweep(std::int64_t nowMs, std::vector<Summary>* due) {
    std::lock_guard<std::mutex> lk(mu_);
    sweepLocked(nowMs, due);
}

std::size_t LineLimiter::budgets() {
    std::lock_guard<std::mutex> lk(mu_);
    return budgets_.size();
}

void LineLimiter::setPeer(PeerKey peer, Payer payer) {
    if (peer == kNoPeer) return;
    std::lock_guard<std::mutex> lk(mu_);
    peers_[peer] = payer;
}

void LineLimiter::clearPeer(PeerKey peer) {
    std::lock_guard<std::mutex> lk(mu_);
    peers_.erase(peer);
}

Payer LineLimiter::payerOfPeer(PeerKey peer) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(peer);
    if (it != peers_.end()) return it->second;
    return peersPayOwn_ ? Payer{Payer::kClient, peer} : poolPayer();
}

// A scope's payer wins over the peer's. With neither, keyOf() charges the site.
Payer LineLimiter::payerOf(const void* site, PeerKey peer) {
    (void)site;
    const Payer scoped = currentPayer();
    if (scoped.kind != Payer::kNone) return scoped;
    if (peer == kNoPeer) return {};
    return payerOfPeer(peer);
}

bool LineLimiter::wholeLogPayer(Payer::Kind kind) {
    return kind == Payer::kDevice || kind == Payer::kPool || kind == Payer::kLists;
}

// With the default bound and 5 MiB used, a report's DEBUG line is refused (cap 4 MiB), while a
// keep-alive's dump (cap 12 MiB) still passes.
std::uint64_t LineLimiter::wholeLogCap(const Payer& payer, int minLevel, bool dump) const {
    // Errors are kept; a report's callback traces are the report's, not lines to keep.
    if (minLevel <= kLevelError) return bound_.all;
    const bool first = payer.report || payer.kind == Payer::kPool || payer.kind == Payer::kLists;
    if (first) return dump ? bound_.reportDumps : bound_.reports;
    return dump ? bound_.dumps : bound_.all;
}

// A clock set back also starts a new window; otherwise the old total would stand until the time
// caught up.
void LineLimiter::allWindow(std::int64_t nowMs) {
    if (allStarted_ && nowMs - allStart_ < kLimitWindowMs && nowMs >= allStart_) return;
    allStarted_ = true;
    allStart_ = nowMs;
    allUsed_ = 0;
}

LineLimiter::Ticket LineLimiter::check(Payer payer, const void* site, int minLevel, std::int64_t nowMs,
                                       std::vector<Summary>* due, bool dump) {
    // The level indexes suppressed[] and sample[], so it is held within 0 to 3: -1 becomes 0, 7
    // becomes 3.
    Ticket t{payer, site, minLevel < 0 ? 0 : (minLevel >= kLevels ? kLevels - 1 : minLevel), true, false};
    std::lock_guard<std::mutex> lk(mu_);
    // Sweeping erases entries, so it has to come before the lookup whose iterator is used below.
    if (nowMs >= nextSweepMs_) sweepLocked(nowMs, due);
    const bool payerKind = countedPayer(payer.kind);
    auto it = budgets_.find(keyOf(t));
    if (it == budgets_.end()) {
        // Only a payer without a budget is turned away; those in the table keep theirs. t.payer
        // changes too, so that charge() and sample() later find the pool.
        if (payerKind && payerBudgets_ >= kLimitPayers) {
            t.payer = poolPayer();  // a table's worth of payers at once: the rest share the pool
            it = budgets_.find(keyOf(t));
        }
        if (it == budgets_.end()) {
            it = budgets_.try_emplace(keyOf(t)).first;
            if (countedPayer(t.payer.kind)) ++payerBudgets_;
        }
    }
    Budget& b = it->second;
    const std::int64_t window = windowOf(t.payer.kind);
    // The finished window is summed up before this line can add to its counts.
    if (b.window.windowOver(nowMs, window)) takeSummaries(it->first, b, due);
    t.admitted = b.window.charge(nowMs, kLimitLineCost, limitOf(t.payer.kind), window);
    if (t.admitted && wholeLogPayer(t.payer.kind)) {
        // The payer may: the bound of all devices together must have room too.
        allWindow(nowMs);
        // The line's size is not known yet, so only its 64 bytes of cost are tested; charge() adds
        // the rest and may carry the total past the cap.
        t.admitted = allUsed_ + kLimitLineCost <= wholeLogCap(t.payer, t.minLevel, dump);
        if (t.admitted) allUsed_ += kLimitLineCost;
    }
    if (!t.admitted) {
        // Read before the count goes up, so only the first refusal of a level asks for a sample.
        t.wantsSample = b.suppressed[t.minLevel] == 0;
        ++b.suppressed[t.minLevel];
    }
    return t;
}

void LineLimiter::charge(const Ticket& t, std::size_t bytes, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lk(mu_);
    if (wholeLogPayer(t.payer.kind)) {
        // The window may have turned since check(); the bytes then count in the new one.
        allWindow(nowMs);
        allUsed_ += bytes;
    }
    auto it = budgets_.find(keyOf(t));
    // A sweep since check() may have dropped the budget; the payer is then not charged for these
    // bytes.
    if (it != budgets_.end()) it->second.window.charge(nowMs, bytes, limitOf(t.payer.kind), windowOf(t.payer.kind));
}

void LineLimiter::sample(const Ticket& t, const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = budgets_.find(keyOf(t));
    if (it != budgets_.end() && it->second.sample[t.minLevel].empty()) it->second.sample[t.minLevel] = sampleOf(line);
}

bool LineLimiter::admit(Payer payer, const void* site, int minLevel, const std::string& line, std::int64_t nowMs,
                        std::vector<Summary>* due) {
    const Ticket t = check(payer, site, minLevel, nowMs, due);
    if (t.admitted) {
        charge(t, line.size(), nowMs);
    } else if (t.wantsSample) {
        sample(t, line);
    }
    return t.admitted;
}

}  // namespace tev::log
