#include "tool/TevLogLimit.h"

#include <cinttypes>
#include <cstdio>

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

void LineLimiter::takeSummary(Site& s, std::vector<Summary>* due) {
    if (s.suppressedLines == 0) return;
    char head[160];
    std::snprintf(head, sizeof(head), "[SYS][DEBUG][%s][TevLogLimit.cpp:%d takeSummary][suppressed %" PRIu64
                  " line(s) of %" PRIu64 " bytes within %d s from ",
                  timeString().c_str(), __LINE__, s.suppressedLines, s.suppressedBytes,
                  static_cast<int>(kLimitWindowMs / 1000));
    std::string line = head + s.sample + "]";
    escapeControls(line);
    due->push_back({s.minLevel, finishLine(std::move(line))});
    s.suppressedLines = 0;
    s.suppressedBytes = 0;
    s.sample.clear();
}

void LineLimiter::sweep(std::int64_t nowMs, std::vector<Summary>* due) {
    std::lock_guard<std::mutex> lk(mu_);
    nextSweepMs_ = nowMs + kLimitWindowMs;
    for (auto& [key, s] : sites_) {
        if (s.suppressedLines > 0 && s.budget.windowOver(nowMs, kLimitWindowMs)) takeSummary(s, due);
    }
}

bool LineLimiter::admit(const void* site, int minLevel, const std::string& line, std::int64_t nowMs,
                        std::vector<Summary>* due) {
    bool sweepNow = false;
    bool pass = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        Site& s = sites_[site];
        if (s.suppressedLines > 0 && s.budget.windowOver(nowMs, kLimitWindowMs)) takeSummary(s, due);
        pass = s.budget.charge(nowMs, line.size() + kLimitLineCost, kLimitBytes, kLimitWindowMs);
        if (!pass) {
            if (s.suppressedLines == 0) {
                s.sample = sampleOf(line);
                s.minLevel = minLevel;
            }
            ++s.suppressedLines;
            s.suppressedBytes += line.size() + 1;
        }
        sweepNow = nowMs >= nextSweepMs_;
    }
    if (sweepNow) sweep(nowMs, due);
    return pass;
}

}  // namespace tev::log
