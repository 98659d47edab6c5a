// The local main road end to end: TevWifiDevice::write through the real channel and the real
// daemon to a native fake purifier on 127.0.0.2, and back as the purifier's report of that very
// write to the device delegate (each write sets CountDown_On_min to a new value and waits for
// the report that carries it). p50 and p99 over 1000 writes at print levels 0 and 3, side by
// side in one run with two plain loopback TCP relay chains through the same hops (client ->
// daemon -> purifier and back, each hop a socket and a thread): one bare, one that also makes
// the flushed log writes the real run made (same count, same sizes, split between the client
// and the daemon hop as they were; at level 3 each also goes to the console, as the real ones
// did). The breakdown per hop: down (write call -> purifier has the packet), device (the
// purifier's own turn), up (purifier's report sent -> delegate called).
// Run it under tests/support/netns-run with stderr sent away (level 3 prints every line there):
//   tests/support/netns-run build/bench/bench_device_e2e_bench 2>/dev/null
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/client/benchDriver.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevSDKClientLog.h"
#include "tool/TevSDKLog.h"

namespace td = tev::dispatch;
using Clock = std::chrono::steady_clock;

namespace {

using namespace tevbench;

constexpr int kWrites = 1000;
constexpr const char* kIp = "127.0.0.2";
constexpr const char* kMac = "ACCF23B00001";
constexpr const char* kPasscode = "BENCHPASS";
// Status record of the purifier (13 bytes): switch on, fan speed 2, filter 80 %.
const Bytes kStatus("\x41\x00\x00\x00\x00\x03\x50\x01\x05\x00\x00\x01\x02", 13);



using TimePoint = Clock::time_point;

// When the purifier saw each write and sent its report, by the written value.
struct HopTimes {
    std::vector<TimePoint> recv = std::vector<TimePoint>(1441), sent = std::vector<TimePoint>(1441);
};

// A purifier module in C++: answers discovery, logs in, keeps alive, takes writes and reports.
class NativePurifier {
public:
    NativePurifier() : thread_([this] { run(); }) {}
    ~NativePurifier() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<long> writes{0};
    HopTimes hops;

private:
    void run() {
        int one = 1;
        int disc = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::setsockopt(disc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any = addrOf("0.0.0.0", 12414);
        ::bind(disc, reinterpret_cast<sockaddr*>(&any), sizeof any);
        int from = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own = addrOf(kIp, 0);
        ::bind(from, reinterpret_cast<sockaddr*>(&own), sizeof own);
        int lst = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in tcp = addrOf(kIp, 12416);
        ::bind(lst, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
        ::listen(lst, 4);
        std::vector<std::pair<int, Bytes>> sessions;
        const Bytes record = field("benchDid") + field(kMac) + field("V2.0") + field("pk1") + Bytes(7, '\0') + Bytes(1, '\0');
        while (!stop_) {
            std::vector<pollfd> fds = {{disc, POLLIN, 0}, {lst, POLLIN, 0}};
            for (auto& s : sessions) fds.push_back({s.first, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char buf[64];
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                ssize_t n = ::recvfrom(disc, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n == 8 && std::memcmp(buf, "\x00\x00\x00\x03\x03\x00\x00\x03", 8) == 0) {
                    Bytes p = packet(0x0004, record);
                    ::sendto(from, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
                }
            }
            if (fds[1].revents & POLLIN) {
                int c = ::accept(lst, nullptr, nullptr);
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                sessions.push_back({c, {}});
            }
            for (std::size_t k = 2; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
                auto& s = sessions[k - 2];
                char buf[4096];
                ssize_t n = ::recv(s.first, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(s.first);
                    s.first = -1;
                    continue;
                }
                s.second.append(buf, static_cast<std::size_t>(n));
                int cmd;
                Bytes payload;
                while (takePacket(s.second, &cmd, &payload)) answer(s.first, cmd, payload);
            }
            sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](auto& s) { return s.first < 0; }),
                           sessions.end());
        }
        for (auto& s : sessions) ::close(s.first);
        ::close(disc);
        ::close(from);
        ::close(lst);
    }

    // A control payload: action 0x01, two flag bytes, then the 7-byte writable area, laid out
    // as the status record's first 7 bytes.
    int applyWrite(const Bytes& p0) {
        if (p0.size() >= 10 && p0[0] == 0x01) status_.replace(0, 7, p0.substr(3, 7));
        return (static_cast<unsigned char>(status_[1]) << 8) | static_cast<unsigned char>(status_[2]);
    }
    void stamp(std::vector<TimePoint>& at, int value) {
        if (value >= 0 && value < static_cast<int>(at.size())) at[static_cast<std::size_t>(value)] = Clock::now();
    }

    void answer(int fd, int cmd, const Bytes& p) {
        switch (cmd) {
        case 0x0006: sendAll(fd, packet(0x0007, field(kPasscode))); return;
        case 0x0008: sendAll(fd, packet(0x0009, Bytes(1, '\0'))); return;
        case 0x0015: sendAll(fd, packet(0x0016, "")); return;
        case 0x0090:
            if (!p.empty() && p[0] == 0x02) {
                sendAll(fd, packet(0x0091, "\x03" + kStatus));
            } else {
                ++writes;
                int v = applyWrite(p);
                stamp(hops.recv, v);
                stamp(hops.sent, v);
                sendAll(fd, packet(0x0091, "\x04" + status_));
            }
            return;
        case 0x0093: {
            Bytes sn = p.substr(0, 4);
            if (p.size() > 4 && p[4] == 0x02) {
                sendAll(fd, packet(0x0094, sn + "\x03" + status_));
            } else {
                ++writes;
                int v = applyWrite(p.substr(4));
                stamp(hops.recv, v);
                // The answer to the write and the report of the new state, in one segment.
                Bytes out = packet(0x0094, sn + "\x03" + status_) + packet(0x0091, "\x04" + status_);
                stamp(hops.sent, v);
                sendAll(fd, out);
            }
            return;
        }
        default: return;
        }
    }

    Bytes status_ = kStatus;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
    char tmpl[] = "/tmp/tev-bench-e2e-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
    ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
    // On the home Wi-Fi, as the tests are: the daemon discovers only on a free Wi-Fi network.
    ::setenv("TEV_WIFI_INFO_FILE", TEV_SOURCE_DIR "/tests/support/wifi-home.json", 1);
    const std::string cache = dir + "/Documents/TevWifiSDK";
    auto site = std::filesystem::path(cache) / "productFile" / "site.tev.test";
    std::filesystem::create_directories(site);
    std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / "pk1.json");
    const std::string daemonLog = cache + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    const std::string clientLog = cache + "/TevSDKLog/Client/TevSDKClientLogFile.sys";
    const std::string appId = "0123456789abcdef0123456789abcdef";

    MainLoop mainLoop;
    TevCommonData::sharedInstance()->setAppId(appId);
    tevSetDaemonApi(nullptr);
    tevClientLogInit(appId, 0);
    TevTCP::setDelegate(TevMessageCenter::sharedInstance());
    TevTCP::initWithNetStatus(2, appId, [](bool) {});
    // The purifiers answer only once the channel is up, so the daemon's discovery that finds
    // them pushes its device list to a client that has completed its handshake.
    for (int i = 0; i < 3000 && !TevTCP::isInited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto purifierOwner = std::make_unique<NativePurifier>();
    NativePurifier& purifier = *purifierOwner;
    TevWifiDeviceRef device;
    for (int i = 0; i < 3000 && !device; ++i) {
        device = TevDeviceCache::getDeviceFromDict({{"mac", kMac}, {"did", "benchDid"}});
        if (device && device->netStatus() != TevDeviceOnline) device = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto waiter = std::make_shared<ReportWaiter>();
    if (device) {
        device->setDelegate(waiter);
        device->login("uid", "token");
    }
    if (!device || !waiter->login.wait(15000) || waiter->loginResult != 0) {
        state.SkipWithError("the purifier did not become controlled");
    } else {
        // Let the login's own status exchange settle before measuring.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto _ : state) {
            for (int level : {0, 3}) {
                TevSDKLogSetPrintLevel(level);
                tevClientLogInit(appId, level);
                const std::size_t daemonFrom = fileSize(daemonLog), clientFrom = fileSize(clientLog);
                std::vector<double> writes, down, dev, up;
                for (int i = 0; i < kWrites; ++i) {
                    const int value = 1 + (i + level * 7) % 1440;
                    waiter->expected = value;
                    auto t0 = Clock::now();
                    device->write(tev::Value{{"CountDown_On_min", value}}, 1);
                    if (!waiter->report.wait()) {
                        state.SkipWithError("report did not arrive");
                        break;
                    }
                    writes.push_back(us(t0, waiter->arrived));
                    down.push_back(us(t0, purifier.hops.recv[static_cast<std::size_t>(value)]));
                    dev.push_back(us(purifier.hops.recv[static_cast<std::size_t>(value)],
                                     purifier.hops.sent[static_cast<std::size_t>(value)]));
                    up.push_back(us(purifier.hops.sent[static_cast<std::size_t>(value)], waiter->arrived));
                }
                // The reply 1036 and its lines may trail the report: let them land first.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                LogLoad load{recordsSince(clientLog, clientFrom), recordsSince(daemonLog, daemonFrom)};
                RelayRun bare = relayRoundTrips(kWrites, 96, nullptr, false, dir);
                RelayRun logged = relayRoundTrips(kWrites, 96, &load, level == 3, dir);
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
                state.counters[L + "down_p50_us"] = pct(down, 0.5);
                state.counters[L + "device_p50_us"] = pct(dev, 0.5);
                state.counters[L + "up_p50_us"] = pct(up, 0.5);
                state.counters[L + "relay_down_p50_us"] = pct(logged.down, 0.5);
                state.counters[L + "relay_up_p50_us"] = pct(logged.up, 0.5);
                state.counters[L + "log_writes_per_write"] =
                    static_cast<double>(load.client.size() + load.daemon.size()) / kWrites;
                state.counters[L + "daemon_log_writes_per_write"] = static_cast<double>(load.daemon.size()) / kWrites;
                state.counters[L + "log_bytes_per_write"] = static_cast<double>(load.bytes()) / kWrites;
            }
        }
        state.counters["purifier_writes"] = static_cast<double>(purifier.writes.load());
    }
    TevTCP::willTerminate();
    for (int i = 0; i < 3000 && TevTCP::isDaemonStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (std::getenv("TEV_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);  // kept: its logs
}
BENCHMARK(BM_WriteThroughDaemonToPurifierReport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
