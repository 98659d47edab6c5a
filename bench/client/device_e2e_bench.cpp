// The local main road end to end: TevWifiDevice::write through the real channel and the real
// daemon to a native fake purifier on 127.0.0.2, and back as the purifier's report of that very
// write to the device delegate (each write sets CountDown_On_min to a new value and waits for
// the report that carries it). p50 and p99 over 1000 writes at print levels 0 and 3, side by
// side in one run with two plain loopback TCP relay chains through the same hops (client ->
// daemon -> purifier and back, each hop a socket and a thread): one bare, one that also makes
// the flushed log writes the real run made (same count, same sizes, split between the client
// and the daemon hop as they were; at level 3 each also goes to the console, as the real ones
// did). The breakdown per hop: down (write call -> purifier has the packet), device (the
// purifier's own turn), up (purifier's report sent -> delegate called); down and up split
// further at the channel's marks (frame written; report read, its handling begun and ended).
// Run it under tests/support/netns-run with stderr sent away (level 3 prints every line there):
//   tests/support/netns-run build/bench/bench_device_e2e_bench 2>/dev/null
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/client/benchPurifiers.h"
#include "tool/TevSDKLog.h"

namespace {

using namespace tevbench;
using Clock = BenchClock;

constexpr int kWrites = 1000;
constexpr const char* kMac = "ACCF23B00001";

// The channel's marks of the report's way through the client (the last of each kind; the
// report is the last message handled before the delegate's call).
struct ChannelMarks {
    std::atomic<Clock::rep> written{0}, read{0}, begun{0};
    // Snapshot at the end of the report's handling.
    std::atomic<Clock::rep> reportRead{0}, reportBegun{0}, reportEnded{0};
};
ChannelMarks gMarks;

void onMark(TevChannelMark m, long cmd) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    switch (m) {
    case TevChannelMark::FrameWritten:
        if (cmd == 1035) gMarks.written = now;
        return;
    case TevChannelMark::BytesRead: gMarks.read = now; return;
    case TevChannelMark::HandlingBegun: gMarks.begun = now; return;
    case TevChannelMark::HandlingEnded:
        if (cmd != 2006) return;
        gMarks.reportRead = gMarks.read.load();
        gMarks.reportBegun = gMarks.begun.load();
        gMarks.reportEnded = now;
        return;
    }
}

TimePoint at(const std::atomic<Clock::rep>& r) { return TimePoint(Clock::duration(r.load())); }

class ReportWaiter : public TevWifiDeviceDelegate {
public:
    void didLogin(const TevWifiDeviceRef&, int r) override {
        loginResult = r;
        login.notify();
    }
    void didReceiveData(const TevWifiDeviceRef&, const TevError&, const tev::Value& data, std::int64_t sn) override {
        if (sn != 0) return;  // the write's own answer carries its SN; reports have none
        auto d = data.find("data");
        if (d == data.end() || !d->is_object()) return;
        auto v = d->find("CountDown_On_min");
        // Only the report of the write being waited for counts; an earlier one is stale.
        if (v == d->end() || !v->is_number() || v->get<int>() != expected.load()) return;
        arrived = Clock::now();
        report.notify();
    }
    Signal login, report;
    int loginResult = -99;
    std::atomic<int> expected{-1};
    TimePoint arrived;
};

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * q))];
}

double us(TimePoint a, TimePoint b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// The flushed log writes of one run: the size of each record, by the hop that wrote it.
struct LogLoad {
    std::vector<std::size_t> client, daemon;
    std::size_t bytes() const {
        std::size_t n = 0;
        for (auto s : client) n += s;
        for (auto s : daemon) n += s;
        return n;
    }
};

std::size_t fileSize(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

std::string readFrom(const std::string& path, std::size_t offset) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, static_cast<long>(offset), SEEK_SET);
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// What a log file got since `offset` (across one rotation), cut into its records: each record
// ("[SYS]..." with a DATA dump's own lines) was one flushed write.
std::vector<std::size_t> recordsSince(const std::string& path, std::size_t offset) {
    std::string text = fileSize(path) >= offset ? readFrom(path, offset) : readFrom(path + ".old", offset) + readFrom(path, 0);
    std::vector<std::size_t> sizes;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = text.find("\n[SYS][", start);
        std::size_t end = next == std::string::npos ? text.size() : next + 1;
        sizes.push_back(end - start);
        start = end;
    }
    return sizes;
}

// Writes records [from, to) of `sizes` to fd (and to the console too), one flushed write each.
void writeRecords(int fd, const std::vector<std::size_t>& sizes, std::size_t from, std::size_t to, bool console) {
    static const std::string filler(65536, 'x');
    for (std::size_t k = from; k < to && k < sizes.size(); ++k) {
        std::size_t n = std::min(sizes[k], filler.size());
        (void)!::write(fd, filler.data(), n);
        if (console) (void)!::write(STDERR_FILENO, filler.data(), n);
    }
}

struct RelayRun {
    std::vector<double> total, down, device, up;
};

// Client -> relay thread -> echo thread and back, each hop a loopback TCP socket. With a
// load, the client hop and the relay hop make the run's log writes (half before they pass
// the message on, half after the answer), each write flushed to its own file.
RelayRun relayRoundTrips(int count, std::size_t size, const LogLoad* load, bool console, const std::string& dir) {
    int echoPort = 0, relayPort = 0;
    int echoL = listenLoopback(&echoPort), relayL = listenLoopback(&relayPort);
    std::vector<TimePoint> recvAt(static_cast<std::size_t>(count)), sentAt(static_cast<std::size_t>(count));
    auto slice = [&](const std::vector<std::size_t>& v, int i, int half) {
        // Records of round trip i, first or second half.
        std::size_t from = v.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(count);
        std::size_t to = v.size() * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(count);
        std::size_t mid = (from + to) / 2;
        return half == 0 ? std::make_pair(from, mid) : std::make_pair(mid, to);
    };
    auto openLog = [&](const char* name) {
        return load ? ::open((dir + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    };
    int clientLog = openLog("relay-client.log"), daemonLog = openLog("relay-daemon.log");
    std::thread echo([&] {
        int c = ::accept(echoL, nullptr, nullptr);
        std::string b(size, '\0');
        for (int i = 0; readFull(c, b.data(), size); ++i) {
            if (i < count) recvAt[static_cast<std::size_t>(i)] = Clock::now();
            if (i < count) sentAt[static_cast<std::size_t>(i)] = Clock::now();
            (void)!::write(c, b.data(), size);
        }
        ::close(c);
    });
    std::thread relay([&] {
        int c = ::accept(relayL, nullptr, nullptr);
        int up = connectLoopback(echoPort);
        std::string b(size, '\0');
        for (int i = 0; readFull(c, b.data(), size); ++i) {
            if (load) {
                auto [f, t] = slice(load->daemon, i, 0);
                writeRecords(daemonLog, load->daemon, f, t, console);
            }
            (void)!::write(up, b.data(), size);
            if (!readFull(up, b.data(), size)) break;
            if (load) {
                auto [f, t] = slice(load->daemon, i, 1);
                writeRecords(daemonLog, load->daemon, f, t, console);
            }
            (void)!::write(c, b.data(), size);
        }
        ::close(up);
        ::close(c);
    });
    int fd = connectLoopback(relayPort);
    std::string msg(size, 'x'), back(size, '\0');
    RelayRun out;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (load) {
            auto [f, t] = slice(load->client, i, 0);
            writeRecords(clientLog, load->client, f, t, console);
        }
        (void)!::write(fd, msg.data(), size);
        if (!readFull(fd, back.data(), size)) break;
        if (load) {
            auto [f, t] = slice(load->client, i, 1);
            writeRecords(clientLog, load->client, f, t, console);
        }
        auto t1 = Clock::now();
        out.total.push_back(us(t0, t1));
        out.down.push_back(us(t0, recvAt[static_cast<std::size_t>(i)]));
        out.device.push_back(us(recvAt[static_cast<std::size_t>(i)], sentAt[static_cast<std::size_t>(i)]));
        out.up.push_back(us(sentAt[static_cast<std::size_t>(i)], t1));
    }
    ::close(fd);
    echo.join();
    relay.join();
    ::close(echoL);
    ::close(relayL);
    if (clientLog >= 0) ::close(clientLog);
    if (daemonLog >= 0) ::close(daemonLog);
    return out;
}

void BM_WriteThroughDaemonToPurifierReport(benchmark::State& state) {
    BenchHome home("e2e", {{"127.0.0.2", kMac, "benchDid"}}, 0);
    NativePurifiers& purifier = *home.purifiers;
    TevWifiDeviceRef device = home.devices.empty() ? nullptr : home.devices.front();
    auto waiter = std::make_shared<ReportWaiter>();
    if (device) {
        device->setDelegate(waiter);
        device->login("uid", "token");
    }
    if (!device || !waiter->login.wait(15000) || waiter->loginResult != 0) {
        state.SkipWithError("the purifier did not become controlled");
        return;
    }
    // Let the login's own status exchange settle before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tevSetChannelMarkObserver(onMark);
    for (auto _ : state) {
        for (int level : {0, 3}) {
            TevSDKLogSetPrintLevel(level);
            tevClientLogInit(BenchHome::kAppId, level);
            const std::size_t daemonFrom = fileSize(home.daemonLog), clientFrom = fileSize(home.clientLog);
            std::vector<double> writes, down, dev, up;
            // Down: the write call to the frame written, that frame through the daemon to the
            // purifier. Up: the report through the daemon to the receive thread, the receive
            // thread to the lane, the lane's handling, the main queue to the delegate.
            std::vector<double> clientSend, daemonDown, daemonUp, recvToLane, lane, toMain;
            for (int i = 0; i < kWrites; ++i) {
                const int value = 1 + (i + level * 7) % 1440;
                const auto v = static_cast<std::size_t>(value);
                waiter->expected = value;
                auto t0 = Clock::now();
                device->write(tev::Value{{"CountDown_On_min", value}}, 1);
                if (!waiter->report.wait()) {
                    state.SkipWithError("report did not arrive");
                    break;
                }
                const TimePoint arrived = waiter->arrived;
                writes.push_back(us(t0, arrived));
                down.push_back(us(t0, purifier.hops.recv[v]));
                dev.push_back(us(purifier.hops.recv[v], purifier.hops.sent[v]));
                up.push_back(us(purifier.hops.sent[v], arrived));
                clientSend.push_back(us(t0, at(gMarks.written)));
                daemonDown.push_back(us(at(gMarks.written), purifier.hops.recv[v]));
                daemonUp.push_back(us(purifier.hops.sent[v], at(gMarks.reportRead)));
                recvToLane.push_back(us(at(gMarks.reportRead), at(gMarks.reportBegun)));
                lane.push_back(us(at(gMarks.reportBegun), at(gMarks.reportEnded)));
                toMain.push_back(us(at(gMarks.reportEnded), arrived));
            }
            // The reply 1036 and its lines may trail the report: let them land first.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            LogLoad load{recordsSince(home.clientLog, clientFrom), recordsSince(home.daemonLog, daemonFrom)};
            RelayRun bare = relayRoundTrips(kWrites, 96, nullptr, false, home.dir);
            RelayRun logged = relayRoundTrips(kWrites, 96, &load, level == 3, home.dir);
            const std::string L = "L" + std::to_string(level) + "_";
            const double wp50 = pct(writes, 0.5), wp99 = pct(writes, 0.99);
            state.counters[L + "write_p50_us"] = wp50;
            state.counters[L + "write_p99_us"] = wp99;
            state.counters[L + "relay_log_p50_us"] = pct(logged.total, 0.5);
            state.counters[L + "relay_log_p99_us"] = pct(logged.total, 0.99);
            state.counters[L + "relay_bare_p50_us"] = pct(bare.total, 0.5);
            state.counters[L + "relay_bare_p99_us"] = pct(bare.total, 0.99);
            state.counters[L + "ratio_log_p50"] = wp50 / std::max(pct(logged.total, 0.5), 1e-9);
            state.counters[L + "ratio_log_p99"] = wp99 / std::max(pct(logged.total, 0.99), 1e-9);
            state.counters[L + "ratio_bare_p50"] = wp50 / std::max(pct(bare.total, 0.5), 1e-9);
            state.counters[L + "ratio_bare_p99"] = wp99 / std::max(pct(bare.total, 0.99), 1e-9);
            state.counters[L + "down_p50_us"] = pct(down, 0.5);
            state.counters[L + "device_p50_us"] = pct(dev, 0.5);
            state.counters[L + "up_p50_us"] = pct(up, 0.5);
            state.counters[L + "hop_client_send_p50_us"] = pct(clientSend, 0.5);
            state.counters[L + "hop_daemon_down_p50_us"] = pct(daemonDown, 0.5);
            state.counters[L + "hop_daemon_up_p50_us"] = pct(daemonUp, 0.5);
            state.counters[L + "hop_recv_to_lane_p50_us"] = pct(recvToLane, 0.5);
            state.counters[L + "hop_lane_p50_us"] = pct(lane, 0.5);
            state.counters[L + "hop_to_main_p50_us"] = pct(toMain, 0.5);
            state.counters[L + "relay_down_p50_us"] = pct(logged.down, 0.5);
            state.counters[L + "relay_up_p50_us"] = pct(logged.up, 0.5);
            state.counters[L + "log_writes_per_write"] =
                static_cast<double>(load.client.size() + load.daemon.size()) / kWrites;
            state.counters[L + "daemon_log_writes_per_write"] = static_cast<double>(load.daemon.size()) / kWrites;
            state.counters[L + "log_bytes_per_write"] = static_cast<double>(load.bytes()) / kWrites;
        }
    }
    tevSetChannelMarkObserver(nullptr);
    state.counters["purifier_writes"] = static_cast<double>(purifier.writes.load());
}
BENCHMARK(BM_WriteThroughDaemonToPurifierReport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
