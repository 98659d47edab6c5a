// What a log writes is bounded and stays the user's own: a site flooding lines is cut to its
// budget with one summary line (console and file alike), and a log folder or file that is a
// link or another user's is refused with its reason, nothing written through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "support/textFile.h"
#include "support/linkSwap.h"
#include "support/tempdir.h"
#include "clock/clock.h"
#include "tool/TevDetachedThread.h"
#include "tool/TevLogCore.h"
#include "tool/TevLogFile.h"
#include "tool/TevLogLimit.h"
#include "tool/TevLogSite.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

using tev::test::readFile;

using tev::test::count;

class LogBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = tev::test::tempBase() + "/tev-logbounds-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::unique_ptr<tev::log::TevLogCore> makeCore() {
        tev::log::LogCoreConfig cfg;
        cfg.uploaderThread = false;
        cfg.console = [this](const std::string& line) { console_ += line + "\n"; };
        return std::make_unique<tev::log::TevLogCore>(cfg);
    }
    int init(tev::log::TevLogCore& core, const fs::path& cache) {
        const std::string c = cache.string();
        return core.init({"openapi.tev.test", 80, "app", "phone", "model", "Linux", "6.1", "1.0", c.c_str(), 3});
    }
    fs::path dir_;
    std::string console_;
    tev::clock::ScopedVirtualClock clock_;
};

// Two writing sites: the format texts' addresses are their keys.
const char kFloodSite[] = "[SYS][DEBUG][%s][peer.cpp:1 recv][MQTT recv %d bytes data from remoteFd %d]";
const char kQuietSite[] = "[SYS][DEBUG][%s][other.cpp:2 work][quiet line %d]";

TEST_F(LogBoundsTest, AFloodingSiteIsCutToItsBudgetOnConsoleAndFileAndSummarisedAfterItsWindow) {
    auto core = makeCore();
    ASSERT_EQ(init(*core, dir_ / "cache"), 0);
    console_.clear();
    const std::string sys = core->filePath(".sys");
    const auto sysBefore = fs::file_size(sys);
    const std::string dump(300, 'x');
    constexpr int kFlood = 50000;
    for (int i = 0; i < kFlood; ++i) {
        core->writeSys(tev::log::kLevelDebug, tev::log::formatLine(kFloodSite, "t", i, 7) + dump, kFloodSite);
        if (i % 5000 == 0) core->writeSys(tev::log::kLevelDebug, tev::log::formatLine(kQuietSite, "t", i), kQuietSite);
    }
    // A line without a site is the log's own and never bounded.
    for (int i = 0; i < 300; ++i) core->writeSys(tev::log::kLevelDebug, "own line " + std::to_string(i));

    const std::size_t admitted = count(console_, "MQTT recv");
    EXPECT_GT(admitted, 0u);
    EXPECT_LE(admitted, tev::log::kLimitBytes / 300 + 1);
    EXPECT_LE(console_.size(), tev::log::kLimitBytes + 300 * 16);
    EXPECT_LE(fs::file_size(sys) - sysBefore, tev::log::kLimitBytes + 300 * 16);
    EXPECT_EQ(count(console_, "quiet line"), 10u) << "another site keeps its own budget";
    EXPECT_EQ(count(console_, "own line"), 300u);
    EXPECT_EQ(console_.find("suppressed"), std::string::npos) << "the window is not over yet";

    // The window over: the next line of the site is preceded by one summary with the count.
    clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
    console_.clear();
    core->writeSys(tev::log::kLevelDebug, tev::log::formatLine(kFloodSite, "t", 0, 7), kFloodSite);
    const std::string want = "suppressed " + std::to_string(kFlood - admitted) + " line(s)";
    EXPECT_EQ(count(console_, want), 1u) << console_;
    EXPECT_NE(console_.find("[peer.cpp:1 recv][MQTT recv"), std::string::npos) << "it says which lines";
    EXPECT_EQ(count(console_, "MQTT recv"), 2u) << "the summary and the new line";
    EXPECT_NE(readFile(sys).find(want), std::string::npos) << "the file gets the summary too";

    // A flood that stopped still gets its summary: the once-a-minute system line sweeps.
    for (int i = 0; i < 5000; ++i) core->writeSys(tev::log::kLevelDebug, tev::log::formatLine(kQuietSite, "t", i), kQuietSite);
    clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
    console_.clear();
    core->writeSystemInfo();
    EXPECT_EQ(count(console_, "suppressed"), 1u) << console_;
    EXPECT_NE(console_.find("quiet line"), std::string::npos);
}

// Module lines of strangers (no session's address sent them) share the pool, whatever MACs
// they name; a session's module keeps its own budget through their flood.
TEST_F(LogBoundsTest, ModuleLinesOfStrangersShareThePoolAndLeaveASessionsModuleAlone) {
    auto core = makeCore();
    ASSERT_EQ(init(*core, dir_ / "cache"), 0);
    console_.clear();
    const std::string bytes(600, 'm');
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (int i = 0; i < 20000; ++i) {
        core->writeModule(("AC" + std::to_string(100000000 + i)).c_str(), "did", "pk", static_cast<int>(bytes.size()), b);
    }
    EXPECT_GT(count(console_, "[Nuvant]"), 0u);
    EXPECT_LE(console_.size(), tev::log::kLimitPoolBytes + 2048);
    console_.clear();
    {
        tev::log::ChargeTo session(tev::log::devicePayer("BBBBBBBBBBBB"));
        core->writeModule("BBBBBBBBBBBB", "quiet", "pk", 3, b);
    }
    core->writeModule("AAAAAAAAAAAA", "loud", "pk", 3, b);
    EXPECT_NE(console_.find("[BBBBBBBBBBBB][quiet]"), std::string::npos) << "the session's module line is written";
    EXPECT_EQ(console_.find("[AAAAAAAAAAAA]"), std::string::npos) << "the pool is still spent";
    clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
    core->writeModule("AAAAAAAAAAAA", "loud", "pk", 1, b);
    EXPECT_EQ(count(console_, "suppressed"), 1u);
}

// A summary stands for its lines: it has their level, on the console as in the file; a
// budget refusing lines of two levels says so in one line of each.
TEST_F(LogBoundsTest, ASummaryKeepsTheLevelOfTheLinesItStandsFor) {
    static const char kErrorSite[] = "error site";
    static const char kDebugSite[] = "debug site";
    const struct {
        int level;
        const char* site;
        const char* tag;
    } cases[] = {{tev::log::kLevelError, kErrorSite, "[SYS][ERROR]"}, {tev::log::kLevelDebug, kDebugSite, "[SYS][DEBUG]"}};
    auto core = makeCore();
    ASSERT_EQ(init(*core, dir_ / "cache"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        for (int i = 0; i < 3000; ++i) {
            core->writeSys(c.level, std::string(c.tag) + "[t][a.cpp:1 f][refused " + std::to_string(i) + "]", c.site);
        }
        clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
        console_.clear();
        core->writeSys(c.level, std::string(c.tag) + "[t][a.cpp:1 f][refused again]", c.site);
        const std::size_t at = console_.find("suppressed");
        ASSERT_NE(at, std::string::npos) << console_;
        const std::size_t lineStart = console_.rfind('\n', at);
        EXPECT_EQ(console_.compare(lineStart == std::string::npos ? 0 : lineStart + 1, 12, c.tag), 0) << console_;
    }
    // Both levels from one payer: one summary each, at its level.
    {
        tev::log::ChargeTo pool(tev::log::poolPayer());
        for (int i = 0; i < 3000; ++i) {
            core->writeSys(tev::log::kLevelError, "[SYS][ERROR][t][a.cpp:2 f][bad " + std::to_string(i) + "]", kErrorSite);
            core->writeSys(tev::log::kLevelDebug, "[SYS][DEBUG][t][a.cpp:3 f][dump " + std::to_string(i) + "]", kDebugSite);
        }
    }
    clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
    console_.clear();
    core->writeSystemInfo();
    EXPECT_EQ(count(console_, "[SYS][ERROR]"), 1u) << console_;
    EXPECT_NE(console_.find("[a.cpp:2 f][bad"), std::string::npos) << console_;
    EXPECT_NE(console_.find("[a.cpp:3 f][dump"), std::string::npos) << console_;
    EXPECT_EQ(count(console_, "suppressed"), 2u) << console_;
}

// The limiter itself, on lines of made-up sites and peers.
class LineLimiterTest : public ::testing::Test {
protected:
    bool admit(tev::log::Payer payer, const void* site, const std::string& line, int level = tev::log::kLevelDebug) {
        return limiter_.admit(payer, site, level, line, now_, &due_);
    }
    tev::log::LineLimiter limiter_;
    std::vector<tev::log::LineLimiter::Summary> due_;
    std::int64_t now_ = 1000;
};

// What a home of 1,000 logged-in purifiers logs at their normal rates, a minute long: each
// keep-alive (every 4 s) a dump sent, a dump received and its line; each discovery answer
// (every 10 s) a dump and its line; a status report every 10 s, its dump and its push line.
// Each purifier pays for its own lines.
TEST_F(LineLimiterTest, AThousandPurifiersAtTheirNormalRatesLoseNoLine) {
    static tev::log::LogSite sent, received, alive, datagram, discovered, pushed;
    const std::string dump(420, 'd'), line(180, 'l'), push(600, 'p');
    std::size_t refused = 0, lines = 0;
    std::vector<tev::log::Payer> purifiers;
    for (int k = 0; k < 1000; ++k) purifiers.push_back(tev::log::devicePayer(("ACCF23C0" + std::to_string(1000 + k)).c_str()));
    for (std::int64_t ms = 0; ms < 60000; ms += 100) {
        now_ = 1000 + ms;
        for (int k = 0; k < 1000; ++k) {
            // Each purifier keeps its own phase within the period.
            const std::int64_t phase = (k * 37) % 40 * 100;
            auto each = [&](std::int64_t period) { return (ms + period - phase % period) % period == 0; };
            auto write = [&](tev::log::LogSite& site, const std::string& text) {
                ++lines;
                if (!admit(purifiers[static_cast<std::size_t>(k)], &site, text)) ++refused;
            };
            if (each(4000)) {
                write(sent, dump);
                write(received, dump);
                write(alive, line);
            }
            if (each(10000)) {
                write(datagram, dump);
                write(discovered, line);
                write(received, dump);
                write(pushed, push);
            }
        }
    }
    EXPECT_EQ(lines, 69000u);  // 1,000 purifiers × (15 keep-alives × 3 + 6 reports × 4)
    EXPECT_EQ(refused, 0u);
    limiter_.sweep(now_ + tev::log::kLimitWindowMs, &due_);
    EXPECT_TRUE(due_.empty());
}

// A thousand purifiers reporting each second (a dump and a push line per report, and a
// keep-alive line every 4 s), each within its own budget: what they write together is held
// to its bound in every window, their reports' dumps going first and then the reports'
// other lines, while every purifier keeps lines in every window and what is kept first
// (their keep-alive lines and errors, a client's lines, the daemon's own) is all written.
TEST_F(LineLimiterTest, AThousandPurifiersReportingEachSecondKeepTheWholeLogBoundedAndTheirKeepAliveLines) {
    static tev::log::LogSite received, pushed, alive, failed, request, own;
    const std::string dump(420, 'd'), push(600, 'p'), line(180, 'l');
    std::vector<tev::log::Payer> purifiers;
    for (int k = 0; k < 1000; ++k) purifiers.push_back(tev::log::devicePayer(("ACCF23D0" + std::to_string(1000 + k)).c_str()));
    const tev::log::Payer client = tev::log::clientPayer(9);
    auto write = [&](tev::log::Payer payer, const void* site, const std::string& text, int level, bool isDump) {
        const auto t = limiter_.check(payer, site, level, now_, &due_, isDump);
        if (t.admitted) limiter_.charge(t, text.size(), now_);
        return t.admitted;
    };
    for (int window = 0; window < 4; ++window) {
        SCOPED_TRACE("window " + std::to_string(window));
        std::uint64_t all = 0, dumps = 0, reports = 0, required = 0, requiredLost = 0;
        std::vector<int> kept(purifiers.size(), 0);
        for (std::int64_t ms = 0; ms < tev::log::kLimitWindowMs; ms += 100) {
            now_ = 1000 + window * tev::log::kLimitWindowMs + ms;
            for (std::size_t k = 0; k < purifiers.size(); ++k) {
                const std::int64_t phase = static_cast<std::int64_t>(k * 37 % 10) * 100;
                if ((ms + 1000 - phase) % 1000 != 0) continue;
                const tev::log::Payer report = tev::log::reportOf(purifiers[k]);
                if (write(report, &received, dump, tev::log::kLevelDebug, true)) {
                    all += dump.size();
                    dumps += dump.size();
                    reports += dump.size();
                    ++kept[k];
                }
                if (write(report, &pushed, push, tev::log::kLevelDebug, false)) {
                    all += push.size();
                    reports += push.size();
                    ++kept[k];
                }
                if ((ms + 4000 - phase) % 4000 == 0) {
                    if (write(purifiers[k], &alive, line, tev::log::kLevelDebug, false)) {
                        all += line.size();
                        ++kept[k];
                    } else {
                        ++requiredLost;
                    }
                }
            }
            // What must be kept, through the whole window.
            for (const auto& [payer, site, level] : {std::tuple{purifiers[ms / 100 % 1000], &failed, tev::log::kLevelError},
                                                     std::tuple{client, &request, tev::log::kLevelDebug},
                                                     std::tuple{tev::log::Payer{}, &own, tev::log::kLevelDebug}}) {
                if (write(payer, site, line, level, false)) {
                    if (site == &failed) all += line.size();
                    required += line.size();
                } else {
                    ++requiredLost;
                }
            }
        }
        EXPECT_EQ(requiredLost, 0u);
        EXPECT_GT(required, 0u);
        // Each line also costs kLimitLineCost of the window.
        EXPECT_LE(all, tev::log::kLimitAllBytes);
        EXPECT_LE(dumps, tev::log::kLimitAllReportDumpBytes);
        EXPECT_LE(reports, tev::log::kLimitAllReportBytes);
        EXPECT_GT(all, tev::log::kLimitAllReportBytes / 2);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), 0), 0) << "a purifier without a line in the window";
    }
}

// A purifier reporting as fast as it can (a dump and a push line per report, and its report's
// callback traces) among others at their normal rates: its reports are held to a device's
// budget, while every line of its own that is not a report (keep-alives every 4 s, a login,
// an answer, an error) is written in every window, as the other purifiers' lines are.
TEST_F(LineLimiterTest, ALoudPurifiersReportsLeaveItsOwnRequiredLinesAlone) {
    static tev::log::LogSite received, pushed, traced, alive, login, answer, failed;
    const std::string dump(420, 'd'), push(600, 'p'), trace(90, 't'), line(180, 'l');
    const tev::log::Payer loud = tev::log::devicePayer("ACCF23E00001");
    std::vector<tev::log::Payer> quiet;
    for (int k = 0; k < 50; ++k) quiet.push_back(tev::log::devicePayer(("ACCF23E1" + std::to_string(1000 + k)).c_str()));
    auto write = [&](tev::log::Payer payer, const void* site, const std::string& text, int level, bool isDump) {
        const auto t = limiter_.check(payer, site, level, now_, &due_, isDump);
        if (t.admitted) limiter_.charge(t, text.size(), now_);
        return t.admitted;
    };
    for (int window = 0; window < 3; ++window) {
        SCOPED_TRACE("window " + std::to_string(window));
        std::uint64_t reportBytes = 0;
        int required = 0, requiredKept = 0;
        auto keep = [&](tev::log::Payer payer, const void* site, int level) {
            ++required;
            if (write(payer, site, line, level, false)) ++requiredKept;
        };
        for (std::int64_t ms = 0; ms < tev::log::kLimitWindowMs; ms += 10) {
            now_ = 1000 + window * tev::log::kLimitWindowMs + ms;
            // A hundred reports a second.
            const tev::log::Payer report = tev::log::reportOf(loud);
            if (write(report, &received, dump, tev::log::kLevelDebug, true)) reportBytes += dump.size();
            if (write(report, &pushed, push, tev::log::kLevelDebug, false)) reportBytes += push.size();
            if (write(report, &traced, trace, tev::log::kLevelTrace, false)) reportBytes += trace.size();
            if (ms % 4000 == 0) {
                keep(loud, &alive, tev::log::kLevelDebug);
                for (const auto& q : quiet) keep(q, &alive, tev::log::kLevelDebug);
            }
            if (ms == 2500) keep(loud, &login, tev::log::kLevelDebug);
            if (ms == 5000) keep(loud, &answer, tev::log::kLevelTrace);
            if (ms == 7500) keep(loud, &failed, tev::log::kLevelError);
        }
        EXPECT_EQ(requiredKept, required);
        EXPECT_GT(reportBytes, tev::log::kLimitDeviceBytes / 2);
        EXPECT_LE(reportBytes, tev::log::kLimitDeviceBytes);
        now_ += tev::log::kLimitWindowMs;
        limiter_.sweep(now_, &due_);
        bool summarised = false;
        for (const auto& d : due_) summarised |= d.line.find("of one device's status reports within 10 s") != std::string::npos;
        EXPECT_TRUE(summarised) << "the reports' summary names them";
        due_.clear();
    }
}

// Bytes let through in each of several windows: every payer is held to its bound, a window
// after a window, whatever sites its lines come from; another payer's flood takes nothing
// from a device, a client or the daemon's own site.
TEST_F(LineLimiterTest, EachPayerIsHeldToItsBudgetInEveryWindowAndTakesNothingFromTheOthers) {
    static tev::log::LogSite sites[8], own;
    const std::string line(380, 'x');
    const struct {
        const char* name;
        tev::log::Payer payer;
        std::uint64_t bound;
    } cases[] = {
        {"pool", tev::log::poolPayer(), tev::log::kLimitPoolBytes},
        {"device", tev::log::devicePayer("ACCF23000030"), tev::log::kLimitDeviceBytes},
        {"client", tev::log::clientPayer(7), tev::log::kLimitClientBytes},
    };
    const tev::log::Payer quiet = tev::log::devicePayer("ACCF23000031");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int window = 0; window < 6; ++window) {
            std::uint64_t bytes = 0;
            for (int i = 0; i < 40000; ++i) {
                if (admit(c.payer, &sites[i % 8], line)) bytes += line.size();
                if (i % 4000 == 0) {
                    EXPECT_TRUE(admit(quiet, &sites[0], line)) << "window " << window << " line " << i;
                    EXPECT_TRUE(admit({}, &own, line)) << "the daemon's own line";
                }
            }
            EXPECT_GT(bytes, c.bound / 2) << "window " << window;
            EXPECT_LE(bytes, c.bound) << "window " << window;
            now_ += tev::log::kLimitWindowMs;
        }
    }
}

// Device lists that only unknown senders changed: a burst as large as a home's start-up is
// let through, a list a second for minutes is not.
TEST_F(LineLimiterTest, ListsUnknownSendersCausedKeepToTheirBudgetEachMinute) {
    static tev::log::LogSite pushed;
    const std::string list(30000, 'l');  // a thousand devices' list
    for (int minute = 0; minute < 3; ++minute) {
        std::uint64_t bytes = 0;
        int admitted = 0;
        for (int second = 0; second < 60; ++second) {
            if (admit(tev::log::strangersListPayer(), &pushed, list)) {
                bytes += list.size();
                ++admitted;
            }
            now_ += 1000;
        }
        EXPECT_GE(admitted, 10) << "minute " << minute << ": a start-up's lists";
        EXPECT_LE(bytes, tev::log::kLimitStrangerListBytes + list.size()) << "minute " << minute;
    }
}

// Peers by the hundred thousand (made-up addresses and MACs) never outgrow the table, and
// no line of theirs reaches past the pool.
TEST_F(LineLimiterTest, MadeUpPeersShareThePoolAndTheTableStaysBounded) {
    static tev::log::LogSite spoofed;
    const std::string line(380, 'x');
    std::uint64_t bytes = 0;
    for (int i = 0; i < 100000; ++i) {
        if (admit(limiter_.payerOf(&spoofed, tev::log::peerKey(i)), &spoofed, line)) bytes += line.size();
    }
    EXPECT_LE(bytes, tev::log::kLimitPoolBytes);
    EXPECT_LE(limiter_.budgets(), 2u);

    // A session's address is its device's, whatever site writes its lines.
    limiter_.setPeer(tev::log::peerKey("127.0.0.30"), tev::log::devicePayer("ACCF23000030"));
    EXPECT_EQ(limiter_.payerOf(&spoofed, tev::log::peerKey("127.0.0.30")), tev::log::devicePayer("ACCF23000030"));
    EXPECT_TRUE(admit(limiter_.payerOf(&spoofed, tev::log::peerKey("127.0.0.30")), &spoofed, line));
    {
        tev::log::ChargeTo client(tev::log::clientPayer(9));
        EXPECT_EQ(limiter_.payerOf(&spoofed, tev::log::peerKey("127.0.0.30")), tev::log::clientPayer(9))
            << "the scope names who pays";
    }
    limiter_.clearPeer(tev::log::peerKey("127.0.0.30"));
    EXPECT_EQ(limiter_.payerOf(&spoofed, tev::log::peerKey("127.0.0.30")), tev::log::poolPayer());
    // The client's log: its peers are the application's own devices, each with a budget of its own.
    tev::log::LineLimiter client;
    client.setPeersPayOwnBudget(true);
    EXPECT_EQ(client.payerOf(&spoofed, tev::log::peerKey("ACCF23000030")),
              (tev::log::Payer{tev::log::Payer::kClient, tev::log::peerKey("ACCF23000030")}));

    // Devices past the table's worth share the pool.
    for (int i = 0; i < static_cast<int>(tev::log::kLimitPayers) + 500; ++i) {
        admit(tev::log::devicePayer(("D" + std::to_string(i)).c_str()), &spoofed, line);
    }
    EXPECT_LE(limiter_.budgets(), tev::log::kLimitPayers + 3);

    // A window later the budgets are forgotten, with their summaries.
    limiter_.sweep(now_ + tev::log::kLimitWindowMs, &due_);
    EXPECT_EQ(limiter_.budgets(), 0u);
    EXPECT_FALSE(due_.empty());
}

// A worker's lines are charged to whoever started it.
TEST(ChargeScopeTest, AThreadStartsInTheScopeOfItsStarter) {
    struct Seen {
        std::atomic<bool> done{false};
        tev::log::Payer payer;
    };
    auto run = [](void* p) -> void* {
        auto* seen = static_cast<Seen*>(p);
        seen->payer = tev::log::currentPayer();
        seen->done = true;
        return nullptr;
    };
    for (const tev::log::Payer want : {tev::log::devicePayer("ACCF23000030"), tev::log::Payer{}}) {
        Seen seen;
        {
            std::optional<tev::log::ChargeTo> scope;
            if (want.kind != tev::log::Payer::kNone) scope.emplace(want);
            ASSERT_EQ(tevStartDetachedThread(run, &seen), 0);
        }
        EXPECT_EQ(tev::log::currentPayer(), tev::log::Payer{}) << "the scope ended with its block";
        for (int i = 0; i < 60000 && !seen.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(seen.done);
        EXPECT_EQ(seen.payer, want);
    }
}

struct Victim {
    fs::path path;
    std::string text = "the victim's own text\n";
    explicit Victim(const fs::path& p) : path(p) {
        std::ofstream(p) << text;
        chmod(p.c_str(), 0600);
    }
    void expectUntouched() const {
        EXPECT_EQ(readFile(path), text) << "nothing written through the link";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
};

TEST_F(LogBoundsTest, ALinkAtALogFilesPathIsRefusedAndNothingIsWrittenThroughIt) {
    const fs::path logDir = dir_ / "cache" / "TevSDKLog" / "Daemon";
    fs::create_directories(logDir);
    fs::create_directories(dir_ / "victim");
    const struct {
        const char* ending;
        int initResult;  // ".biz" decides whether the folder is taken
    } cases[] = {{".biz", 9}, {".sys", 0}, {".nuvant", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        for (const char* e : {".biz", ".sys", ".nuvant"}) fs::remove(logDir / (std::string("TevSDKLogFile") + e));
        Victim victim(dir_ / "victim" / (std::string("secret") + c.ending));
        fs::create_symlink(victim.path, logDir / (std::string("TevSDKLogFile") + c.ending));
        console_.clear();
        auto core = makeCore();
        EXPECT_EQ(init(*core, dir_ / "cache"), c.initResult);
        for (int i = 0; i < 20; ++i) core->writeSys(tev::log::kLevelError, "a line " + std::to_string(i));
        const unsigned char bytes[] = {1, 2, 3};
        core->writeModule("mac", "did", "pk", 3, bytes);
        victim.expectUntouched();
        EXPECT_EQ(count(console_, "is a symbolic link"), 1u) << "said once, clearly: " << console_;
        EXPECT_TRUE(fs::is_symlink(logDir / (std::string("TevSDKLogFile") + c.ending)));
    }
}

TEST_F(LogBoundsTest, AFolderOfAnotherUserIsRefusedAndOwnWiderFoldersAreTaken) {
    // Tests run as root: the check compares the owner with the effective uid, so a folder
    // handed to nobody is another user's.
    const struct {
        const char* what;
        fs::path chowned;  // relative to the cache folder's parent
        bool refused;
    } cases[] = {
        {"the cache folder", "cache", true},
        {"the log's own level", "cache/TevSDKLog", true},
        {"the log folder", "cache/TevSDKLog/Daemon", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir_ / c.what;
        fs::create_directories(root / "cache" / "TevSDKLog" / "Daemon");
        ASSERT_EQ(chown((root / c.chowned).c_str(), kNobody, kNobody), 0);
        console_.clear();
        auto core = makeCore();
        EXPECT_EQ(init(*core, root / "cache"), 9);
        EXPECT_NE(console_.find("belongs to uid 65534, not to this user"), std::string::npos) << console_;
        EXPECT_FALSE(fs::exists(root / "cache" / "TevSDKLog" / "Daemon" / "TevSDKLogFile.biz"));
        EXPECT_EQ(core->folder(), "");
    }
    // A link in place of the cache folder or of the log's own level is refused as well, and
    // its target keeps its mode.
    for (const char* level : {"cache", "cache/TevSDKLog"}) {
        SCOPED_TRACE(level);
        const fs::path linked = dir_ / "linked" / level;
        const fs::path elsewhere = dir_ / "elsewhere" / level;
        fs::create_directories(linked.parent_path());
        fs::create_directories(elsewhere);
        chmod(elsewhere.c_str(), 0777);
        fs::create_directory_symlink(elsewhere, linked);
        auto core = makeCore();
        EXPECT_EQ(init(*core, dir_ / "linked" / "cache"), 9);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(tev::test::folderMode(elsewhere), 0777u);
        fs::remove_all(dir_ / "linked");
    }

    // The user's own cache folder open to others is used and loses their write bits; the
    // log's own levels are narrowed.
    const fs::path wide = dir_ / "wide" / "cache";
    fs::create_directories(wide / "TevSDKLog");
    chmod(wide.c_str(), 0777);
    chmod((wide / "TevSDKLog").c_str(), 0777);
    auto own = makeCore();
    EXPECT_EQ(init(*own, wide), 0);
    struct stat st;
    ASSERT_EQ(stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((wide / "TevSDKLog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(wide / "TevSDKLog" / "Daemon" / "TevSDKLogFile.biz"));
}

// Both the cache folder and the log's own levels are checked and narrowed through the one
// descriptor check: a link swapped in after a level was seen as a folder is never changed.
TEST_F(LogBoundsTest, ALinkSwappedInAfterALogLevelsCheckIsNeverFollowed) {
    for (const char* level : {"cache", "cache/TevSDKLog"}) {
        SCOPED_TRACE(level);
        const fs::path root = dir_ / (std::string(level) == "cache" ? "at-cache" : "at-own-level");
        const fs::path at = root / level;
        const auto check = [&] {
            std::string folder, why;
            tev::log::makeLogFolder((root / "cache").string(), "TevSDKLog/Daemon/", &folder, &why);
        };
        EXPECT_EQ(tev::test::victimModeAfterSwapRace(at, root / "victim", check), 0777u);
    }
}

}  // namespace
