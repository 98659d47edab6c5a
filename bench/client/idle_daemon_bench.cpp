// An idle daemon with 100, 1,000 or 2,048 (a full table) logged-in purifiers: what a minute
// of keeping them costs
// in CPU (the whole process but the fake purifiers' thread: daemon, channel, client) and in
// log records and bytes (daemon and client files, followed across their rotations), at the
// print levels the system starts with, and how many lines the log budgets suppressed, and
// whose: at start-up (the daemon starting among them all, their logins) and in the idle
// minute apart (none may be suppressed then: these are normal rates). The purifiers are
// native fakes on 127.0.0.2 and up, one thread for all of them.
// The rows with reports_per_s make every purifier report its status that often through the
// minute (a home whose purifiers all report): what the logs grow by then.
// Each row also counts what the modules were asked (logins, hardware questions, keep-alives),
// the daemon's keep-alive lines and sessions it closed as silent, at start-up and in the
// minute: one login per purifier, a keep-alive line for every keep-alive, no silent close.
// Then the daemon thread alone is traced for a while (strace -c -p <its thread>) to count its
// system calls per loop wake (a wake is one pass of the loop).
// Run it under tests/support/netns-run with stderr sent away:
//   tests/support/netns-run build/bench/bench_idle_daemon_bench 2>/dev/null
// (--benchmark_filter=purifiers:1000/reports_per_s:0 for the idle thousand alone).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/client/benchPurifiers.h"
#include "bench/client/logFollower.h"
#include "coreData/localDevice.h"
#include "entry/mainEntry.h"
#include "tool/TevLogCore.h"
#include "tool/TevLogLimit.h"
#include "tool/TevSDKLog.h"

namespace {

using namespace tevbench;

std::vector<PurifierModule> modules(int count) {
    std::vector<PurifierModule> out;
    for (int k = 0, host = 2; k < count; ++k, ++host) {
        if (host % 256 == 255) host += 3;  // x.255, then x+1.0 and x+1.1 are skipped
        char mac[24];
        std::snprintf(mac, sizeof mac, "ACCF23C0%04X", k);
        out.push_back({"127.0." + std::to_string(host / 256) + "." + std::to_string(host % 256), mac,
                       "idleDid" + std::to_string(k)});
    }
    return out;
}

class LoginCounter : public TevWifiDeviceDelegate {
public:
    void didLogin(const TevWifiDeviceRef&, int r) override {
        if (r == 0) ++ok;
    }
    std::atomic<int> ok{0};
};

long long processCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}


std::atomic<std::uint64_t> gPasses{0};
std::atomic<int> gSessions{0};  // purifier sessions the daemon keeps
std::atomic<long> gDaemonTid{0};

// System calls of one thread over `seconds`, by name ("total" for all), from strace -c.
std::map<std::string, long> traceThread(long tid, int seconds) {
    std::map<std::string, long> calls;
    char out[] = "/tmp/tev_idle_strace_XXXXXX";
    int fd = mkstemp(out);
    if (fd < 0) return calls;
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        std::string t = std::to_string(tid);
        execlp("strace", "strace", "-c", "-q", "-o", out, "-p", t.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> cols;
        std::string c;
        while (f >> c) cols.push_back(c);
        // % time, seconds, usecs/call, calls, [errors,] name
        if (cols.size() >= 5 && std::isdigit(static_cast<unsigned char>(cols[0][0]))) calls[cols.back()] = std::atol(cols[3].c_str());
    }
    std::remove(out);
    return calls;
}

// The descriptors a full table and its logins hold, beside the fakes' own: as many as the
// system allows.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

constexpr const char* kKeepAliveLine = "keepalive with device<";
constexpr const char* kLoginLine = "login device<";
constexpr const char* kSilentLine = "so close it";

// Arguments: seconds measured, purifiers, reports a second of each purifier (0: idle).
void BM_IdleDaemonWithPurifiers(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const int devices = static_cast<int>(state.range(1));
    const int reportsPerSecond = static_cast<int>(state.range(2));
    raiseDescriptorLimit();
    // Set before the daemon starts: its loop keeps the hook it began with.
    TevWifiSDKSetLoopPassHook([] {
        if (gDaemonTid.load() == 0) gDaemonTid = static_cast<long>(syscall(SYS_gettid));
        gPasses.fetch_add(1);
        int sessions = 0;
        TevWifiSDKForEachLocalSession([&](localDeviceNode_t* n) { sessions += n->fd > 0 ? 1 : 0; });
        gSessions = sessions;
    });
    const std::vector<PurifierModule> all = modules(devices);
    BenchHome home("idle", all, static_cast<int>(TevCommonData::sharedInstance()->logLevel()));
    LogFollower daemonLog(home.daemonLog, {kKeepAliveLine, kLoginLine, kSilentLine}, true),
        clientLog(home.clientLog, {}, true);
    NativePurifiers& purifiers = *home.purifiers;
    long askedLogins = 0, askedHardware = 0, askedKeepAlives = 0;
    auto report = [&](const std::string& phase, LogFollower::Counts d, const LogFollower::Counts& c) {
        state.counters[phase + "daemon_records"] = static_cast<double>(d.records);
        state.counters[phase + "daemon_bytes"] = static_cast<double>(d.bytes);
        state.counters[phase + "daemon_keepalive_lines"] = static_cast<double>(d.watched[kKeepAliveLine]);
        state.counters[phase + "daemon_login_lines"] = static_cast<double>(d.watched[kLoginLine]);
        state.counters[phase + "daemon_silent_closes"] = static_cast<double>(d.watched[kSilentLine]);
        state.counters[phase + "module_logins"] = static_cast<double>(purifiers.logins.load() - askedLogins);
        state.counters[phase + "module_hardware_questions"] =
            static_cast<double>(purifiers.hardwareQuestions.load() - askedHardware);
        state.counters[phase + "module_keepalives"] = static_cast<double>(purifiers.keepAlives.load() - askedKeepAlives);
        askedLogins = purifiers.logins.load();
        askedHardware = purifiers.hardwareQuestions.load();
        askedKeepAlives = purifiers.keepAlives.load();
        state.counters[phase + "client_bytes"] = static_cast<double>(c.bytes);
        state.counters[phase + "daemon_suppressed_lines"] = static_cast<double>(d.suppressed);
        state.counters[phase + "daemon_summaries"] = static_cast<double>(d.summaries);
        for (const auto& [who, n] : d.suppressedBy) {
            std::string key = phase + "daemon_suppressed_of_" + who;
            std::replace(key.begin(), key.end(), ' ', '_');
            state.counters[key] = static_cast<double>(n);
        }
        state.counters[phase + "client_records"] = static_cast<double>(c.records);
        state.counters[phase + "client_suppressed_lines"] = static_cast<double>(c.suppressed);
    };
    auto counter = std::make_shared<LoginCounter>();
    std::set<std::string> viaClient;
    for (auto& d : home.devices) {
        d->setDelegate(counter);
        d->login("uid", "token");
        viaClient.insert(d->macAddress());
    }
    // A device list longer than one channel frame never reaches the client, so it has no
    // device objects for the purifiers it does not know: those are subscribed with a plain
    // request on the client's channel, and the daemon logs them in all the same. Logged in is
    // counted on the daemon's side: its sessions.
    for (const auto& m : all) {
        if (viaClient.count(m.mac) == 0) TevTCP::send(tev::Value{{"cmd", 1029}, {"mac", m.mac}, {"did", m.did}});
    }
    auto loggedIn = [&] { return std::max(counter->ok.load(), gSessions.load()); };
    for (int i = 0; i < 600 + devices && loggedIn() < devices; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (loggedIn() < devices) {
        state.SkipWithError(("only " + std::to_string(loggedIn()) + " purifiers logged in").c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the logins' own traffic settles
    // Start-up: what was written until now, and the summaries of its last windows (written
    // once those windows are over, by the next line of their budget or the sweep).
    std::this_thread::sleep_for(std::chrono::milliseconds(tev::log::kLimitWindowMs + 500));
    TevSDKLogSystemInfo();
    tevClientLogCore().writeSystemInfo();
    report("startup_", daemonLog.take(), clientLog.take());
    for (auto _ : state) {
        if (reportsPerSecond > 0) {
            purifiers.loudRate = reportsPerSecond;
            purifiers.loud = true;
        }
        const long long cpu0 = processCpuNs() - purifiers.cpuNs.load();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long long cpu1 = processCpuNs() - purifiers.cpuNs.load();
        purifiers.loud = false;
        state.counters["idle_reports"] = static_cast<double>(purifiers.loudReports.load());
        const double perMinute = 60.0 / seconds;
        state.counters["cpu_ms_per_min"] = static_cast<double>(cpu1 - cpu0) / 1e6 * perMinute;
        state.counters["cpu_percent"] = static_cast<double>(cpu1 - cpu0) / 1e9 / seconds * 100;
        report("idle_", daemonLog.take(), clientLog.take());
        // Now the daemon thread's system calls, traced apart from the CPU window.
        const int traced = 20;
        const std::uint64_t p0 = gPasses.load();
        auto calls = traceThread(gDaemonTid.load(), traced);
        const double wakes = static_cast<double>(gPasses.load() - p0);
        state.counters["wakes_per_s"] = wakes / traced;
        if (wakes > 0 && calls.count("total")) {
            state.counters["syscalls_per_wake"] = static_cast<double>(calls["total"]) / wakes;
            state.counters["polls_per_wake"] = static_cast<double>(calls["poll"]) / wakes;
            state.counters["selects_per_wake"] = static_cast<double>(calls["select"] + calls["pselect6"]) / wakes;
            // The rest by name, where a wake makes one or more on average.
            for (const auto& [name, count] : calls) {
                double perWake = static_cast<double>(count) / wakes;
                if (name != "total" && perWake >= 1.0) state.counters["per_wake_" + name] = perWake;
            }
        }
    }
    // A budget's summary comes once its window is over: wait for the last window to end, then
    // the once-a-minute system line sweeps every budget (the daemon's and the client's).
    std::this_thread::sleep_for(std::chrono::milliseconds(tev::log::kLimitWindowMs + 500));
    TevSDKLogSystemInfo();
    tevClientLogCore().writeSystemInfo();
    // The trace's time and the summaries of the idle minute's last windows.
    report("after_", daemonLog.take(), clientLog.take());
    state.counters["daemon_rotations"] = static_cast<double>(daemonLog.rotations());
    state.counters["daemon_print_level"] = TevSDKLogGetPrintLevel();
    state.counters["client_print_level"] = TevSDKClientLogGetPrintLevel();
    state.counters["logged_in"] = loggedIn();
    state.counters["logged_in_by_the_client"] = counter->ok.load();
}
BENCHMARK(BM_IdleDaemonWithPurifiers)
    ->ArgNames({"seconds", "purifiers", "reports_per_s"})
    ->Args({60, 100, 0})
    ->Args({60, 1000, 0})
    ->Args({60, 2048, 0})
    ->Args({60, 1000, 1})
    ->Args({60, 1000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
