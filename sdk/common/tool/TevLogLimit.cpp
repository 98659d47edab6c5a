#include "tool/TevLogLimit.h"

#include <cinttypes>
#include <cstdio>

#include "tool/TevLogCore.h"
#include "tool/TevLogLine.h"

namespace tev::log {

namespace {

// "[file:line function]" and the start of the message: the fourth bracket group on.
std::string sampleOf(const std::string& line) {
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

}  // namespace

void LineLimiter::takeSummary(Budget& b, std::vector<Summary>* due) {
    if (b.suppressedLines == 0) return;
    // The summary stands for its lines: an ERROR site's summary is an ERROR line.
    const char* level = b.minLevel == kLevelError ? "ERROR" : "DEBUG";
    char head[192];
    std::snprintf(head, sizeof(head), "[SYS][%s][%s][TevLogLimit.cpp:%d takeSummary][suppressed %" PRIu64
                  " line(s) of %" PRIu64 " bytes within %d s from ",
                  level, timeString().c_str(), __LINE__, b.suppressedLines, b.suppressedBytes,
                  static_cast<int>(kLimitWindowMs / 1000));
    std::string line = head + b.sample + "]";
    escapeControls(line);
    due->push_back({b.minLevel, finishLine(std::move(line))});
    b.suppressedLines = 0;
    b.suppressedBytes = 0;
    b.sample.clear();
}

void LineLimiter::sweepLocked(std::int64_t nowMs, std::vector<Summary>* due) {
    nextSweepMs_ = nowMs + kLimitWindowMs;
    for (auto& [key, s] : sites_) {
        if (s.own.suppressedLines > 0 && s.own.window.windowOver(nowMs, kLimitWindowMs)) takeSummary(s.own, due);
        for (auto it = s.peers.begin(); it != s.peers.end();) {
            if (!it->second.window.windowOver(nowMs, kLimitWindowMs)) {
                ++it;
                continue;
            }
            takeSummary(it->second, due);
            it = s.peers.erase(it);
        }
    }
}

void LineLimiter::sweep(std::int64_t nowMs, std::vector<Summary>* due) {
    std::lock_guard<std::mutex> lk(mu_);
    sweepLocked(nowMs, due);
}

std::size_t LineLimiter::peerEntries() {
    std::lock_guard<std::mutex> lk(mu_);
    std::size_t n = 0;
    for (const auto& [key, s] : sites_) n += s.peers.size();
    return n;
}

bool LineLimiter::admit(const void* site, PeerKey peer, std::uint64_t peerLimit, int minLevel, const std::string& line,
                        std::int64_t nowMs, std::vector<Summary>* due) {
    std::lock_guard<std::mutex> lk(mu_);
    if (nowMs >= nextSweepMs_) sweepLocked(nowMs, due);
    Site& s = sites_[site];
    Budget* b = &s.own;
    std::uint64_t limit = kLimitBytes;
    if (peer != kNoPeer) {
        limit = peerLimit;
        auto it = s.peers.find(peer);
        if (it == s.peers.end() && s.peers.size() < kLimitPeers) it = s.peers.try_emplace(peer).first;
        if (it != s.peers.end()) b = &it->second;
    }
    if (b->suppressedLines > 0 && b->window.windowOver(nowMs, kLimitWindowMs)) takeSummary(*b, due);
    const std::uint64_t cost = line.size() + kLimitLineCost;
    bool pass = b->window.charge(nowMs, cost, limit, kLimitWindowMs);
    if (pass && peer != kNoPeer) pass = s.allPeers.charge(nowMs, cost, kLimitSiteBytes, kLimitWindowMs);
    if (!pass) {
        if (b->suppressedLines == 0) {
            b->sample = sampleOf(line);
            b->minLevel = minLevel;
        }
        ++b->suppressedLines;
        b->suppressedBytes += line.size() + 1;
    }
    return pass;
}

}  // namespace tev::log
