#pragma once
// The bound on lines a peer can cause. Every line of a writing site (one format text of a
// TEV_LOG_* call) is charged to that site's budget: its bytes plus kLimitLineCost, at most
// kLimitBytes per window of kLimitWindowMs (about 200 short lines, or 22 full packet dumps).
// Lines over it reach neither the console nor the file; once the window is over, one line
// says how many of the site's lines were suppressed. A packet flood thus costs at most
// kLimitBytes per window and site, whatever its rate.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/TevWindowBudget.h"

namespace tev::log {

constexpr std::int64_t kLimitWindowMs = 10000;
constexpr std::uint64_t kLimitLineCost = 1280;
constexpr std::uint64_t kLimitBytes = 256 * 1024;

class LineLimiter {
public:
    struct Summary {
        int minLevel;
        std::string line;
    };
    // Whether the site's line may be written now. `due` gets the summaries of sites whose
    // window is over (this one's and, once a window, every other site's).
    bool admit(const void* site, int minLevel, const std::string& line, std::int64_t nowMs, std::vector<Summary>* due);
    // The summaries of every site whose window is over (a flood that stopped still gets its line).
    void sweep(std::int64_t nowMs, std::vector<Summary>* due);

private:
    struct Site {
        TevWindowBudget budget;
        std::uint64_t suppressedLines = 0;
        std::uint64_t suppressedBytes = 0;
        int minLevel = 0;
        std::string sample;  // where the suppressed lines come from
    };
    void takeSummary(Site& s, std::vector<Summary>* due);
    std::mutex mu_;
    // Keyed by the format text's address: one entry per writing site of the program, so the
    // table is bounded by the code, not by what peers send.
    std::unordered_map<const void*, Site> sites_;
    std::int64_t nextSweepMs_ = 0;
};

}  // namespace tev::log
