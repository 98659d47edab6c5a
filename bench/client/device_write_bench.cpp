// Round trip of a control write, from TevWifiDevice::write to the device delegate's call
// for the purifier's report, over the real channel client, message center and device cache
// against the scripted daemon on loopback (it answers 1035 with 1036 and the report 2006).
// In the same run, a plain loopback TCP round trip through the same hops (send queue,
// socket, peer thread, socket, receive thread, serial lane, main thread) for comparison.
// Run it under tests/support/netns-run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/client/benchDriver.h"
#include "support/FakeDaemon.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"

namespace td = tev::dispatch;
using Clock = std::chrono::steady_clock;

namespace {

using namespace tevbench;

// Samples taken by the write loop and by the plain loop, so both sets of percentiles rest on the
// same number of round trips.
constexpr int kWrites = 1000;

// Turns the delegate call into a signal the benchmark thread can wait on. The scripted report has
// no "sn" field, which is what separates it from the answer to the write.
class ReportWaiter : public TevWifiDeviceDelegate {
public:
    void didReceiveData(const TevWifiDeviceRef&, const TevError&, const tev::Value&, std::int64_t sn) override {
        if (sn == 0) signal.notify();  // the report; the write's own answer carries its SN
    }
    Signal signal;
};

struct Percentiles {
    double p50 = 0, p99 = 0;
};
// Takes its own copy because it sorts. Picks by index without interpolating: 1000 samples give
// us[500] and us[990], 100 samples give us[50] and us[99], the largest. No samples give zeros.
Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return {};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The duration counts in double, so fractions survive: 1500 ns comes back as 1.5.
double elapsedUs(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// ---- the plain loopback round trip through the same hops ----

std::vector<double> plainRoundTrips(int count, std::size_t size) {
    int port = 0;
    int lfd = listenLoopback(&port);
    std::thread peer([lfd, size] {
        int c = ::accept(lfd, nullptr, nullptr);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string buf(size, '\0');
        // Echoes only once a whole message is in, so each reply stands for one complete request.
        // The loop ends when the read fails, which the shutdown below brings about.
        while (readFull(c, buf.data(), size)) {
            if (::write(c, buf.data(), size) != static_cast<ssize_t>(size)) break;
        }
        ::close(c);
    });
    int fd = connectLoopback(port);

    auto sendQueue = td::createSerialQueue("bench.send");
    auto lane = td::createSerialQueue("bench.lane");
    Signal done;
    std::thread receiver([fd, size, lane, &done] {
        std::string buf(size, '\0');
        while (readFull(fd, buf.data(), size)) {
            // Two hops, lane then main queue, before the waiting loop is woken.
            lane->async([&done] { td::mainQueue()->async([&done] { done.notify(); }); });
        }
    });
    std::string msg(size, 'x');
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        // The block holds msg by reference, so msg must outlive the queued blocks. The write's
        // result is dropped on purpose: a lost message shows up as a failed wait.
        sendQueue->async([fd, &msg] { (void)!::write(fd, msg.data(), msg.size()); });
        if (!done.wait()) break;
        out.push_back(elapsedUs(t0));
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown ends the blocking reads on both sides, so these joins can return. The
    // descriptors are closed only afterwards, while no thread still uses them.
    receiver.join();
    peer.join();
    ::close(fd);
    ::close(lfd);
    // A serial queue runs in order, so an empty sync returns only after the blocks queued before
    // it, which refer to locals of this function.
    sendQueue->sync([] {});
    lane->sync([] {});
    return out;
}

void BM_DeviceWriteToReportCallback(benchmark::State& state) {
    MainLoop mainLoop;
    TevCommonData::sharedInstance()->setAppId(FakeDaemon::kKey);
    FakeDaemon fake;
    TevDaemonApi api = fake.api();
    // Passes the address of a local, so it is taken back with nullptr before this function ends
    // normally.
    tevSetDaemonApi(&api);
    TevTCP::setDelegate(TevMessageCenter::sharedInstance());
    // Requests other than 1035 get the default answer. For 1035 both frames are sent by hand,
    // hence the nullopt at the end.
    fake.setResponder([&fake](const tev::Value& r) -> std::optional<tev::Value> {
        if (r.value("cmd", 0) != 1035) return FakeDaemon::defaultAnswer(r);
        tev::Value answer = {{"cmd", 1036}, {"sn", r["sn"]}, {"errorCode", 0}, {"mac", r["mac"]},
                             {"did", r["did"]}, {"attrStatus", tev::Value::object()}};
        tev::Value report = {{"cmd", 2006}, {"mac", r["mac"]}, {"did", r["did"]},
                             {"attrStatus", {{"data", r["data"]}, {"alerts", tev::Value::object()},
                                             {"faults", tev::Value::object()}}}};
        // One write for both, as a daemon with no-delay sockets would deliver them.
        fake.sendRaw(FakeDaemon::frame(answer.dump()) + FakeDaemon::frame(report.dump()));
        return std::nullopt;
    });
    TevTCP::initWithNetStatus(2, FakeDaemon::kKey, [](bool) {});
    // Polls for about two seconds at most and goes on as soon as the channel is ready.
    for (int i = 0; i < 2000 && !TevTCP::isInited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake.sendMessage({{"cmd", 2001},
                      {"devices", {{{"did", "benchDid"}, {"productKey", "pk"}, {"mac", "AABBCCDDEE01"},
                                    {"ip", "127.0.0.1"}, {"type", "normal"}, {"netStatus", "controlled"},
                                    {"isLocal", true}}}}});
    TevWifiDeviceRef device;
    for (int i = 0; i < 2000 && !device; ++i) {
        // Uses the same mac and did as the list just sent, and retries because the list arrives
        // asynchronously.
        device = TevDeviceCache::getDeviceFromDict({{"mac", "AABBCCDDEE01"}, {"did", "benchDid"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!device) {
        state.SkipWithError("no device from the device list");
        return;
    }
    auto waiter = std::make_shared<ReportWaiter>();
    device->setDelegate(waiter);

    std::vector<double> writes;
    std::vector<double> plain;
    for (auto _ : state) {
        for (int i = 0; i < kWrites; ++i) {
            auto t0 = Clock::now();
            // The value alternates 0, 1, 0, so each write differs from the one before.
            device->write(tev::Value{{"Switch", i % 2}}, 1);
            // Only one write is in flight at a time, so a signal belongs to the write just timed.
            if (!waiter->signal.wait()) {
                state.SkipWithError("report did not arrive");
                break;
            }
            writes.push_back(elapsedUs(t0));
        }
        // The same frame size as a write request.
        plain = plainRoundTrips(kWrites, 96);
    }
    Percentiles w = percentiles(writes), p = percentiles(plain);
    state.counters["write_p50_us"] = w.p50;
    state.counters["write_p99_us"] = w.p99;
    state.counters["plain_p50_us"] = p.p50;
    // Stays 0 when there are no plain samples, which avoids dividing by zero. A write median of
    // 150 against a plain one of 100 gives 1.5.
    state.counters["ratio_p50"] = p.p50 > 0 ? w.p50 / p.p50 : 0;
    TevTCP::willTerminate();
    // Waits for the daemon to stop, up to about two seconds, before its API is withdrawn.
    for (int i = 0; i < 2000 && TevTCP::isDaemonStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tevSetDaemonApi(nullptr);
}
// One iteration already holds all the round trips of both loops, so the results to read are the
// counters, not the iteration time.
BENCHMARK(BM_DeviceWriteToReportCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
