// A bound list naming thousands of distinct M2M hosts, every one of which accepts the TCP
// connection and then never answers CONNECT (each connect worker waits out its receive
// time-out). Over the run: the peak of the process's threads, open file descriptors and
// resident memory, and the answer times of channel requests sent meanwhile. The bound on
// running connect workers is the setting TEV_M2M_CONNECT_MAX (run once with a huge value to
// see the daemon without it). Run it under tests/support/netns-run.
//
//   bench_m2m_hosts_bench [hosts (3000)] [seconds (30)]
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coreData/daemonState.h"
#include "coreData/remoteDevice.h"
#include "bench/daemon/onDaemon.h"
#include "entry/mainEntry.h"
#include "process/processRemote.h"
#include "support/channelClient.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"

namespace {

using tevtest::json;
using Clock = std::chrono::steady_clock;

// The daemon gets this key on its command line and the client repeats it in the handshake, so both
// must use the same constant.
constexpr const char* kKey = "bench-channel-key-0123456789abcdef";
const std::string kAppID(32, 'c');
const std::string kUid = "bench-uid";
const std::string kToken = "bench-token-0002";
// Shared by the listener and every inserted record; if the two differed, the connects would not
// reach the silent listener.
constexpr int kPort = 1883;

using tevbench::OnDaemon;

// Reads one number from /proc/self/status, or 0 if no line has that name. The colon is part of the
// match, so a longer field name with the same beginning is not taken. atol skips the padding and
// stops at the unit, which leaves VmRSS in kB.
long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

int openFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;  // the directory's own
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    TevSDKLogSetPrintLevel(0);

    // Every 127.x address reaches this listener; it takes connections into its backlog only.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Lets a repeated run bind the port while connections of the previous one are still in
    // TIME_WAIT.
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Nothing here calls accept(): the kernel completes the handshakes and the connections stay
    // queued. Linux cuts the backlog to net.core.somaxconn if that is lower.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 4096) != 0) {
        std::perror("listener");
        return 1;
    }

    char tmpl[] = "/tmp/tev_m2m_hosts_XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable array.
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    // Set up before the daemon thread starts, and destroyed only after the join at the end of
    // main, so the hook outlives the loop that calls it.
    OnDaemon onDaemon;
    std::vector<std::string> words = {"-fileCachePath", dir, "-channelKey", kKey, "-phoneOS", "Linux",
                                      "-phoneOSVersion", "6.1", "-phoneID", "bench", "-phoneModel", "bench",
                                      "-internetReachable", "true", "-netFree", "true"};
    // The argument pointers refer to the thread's own copy of the strings, which lives until
    // mainEntry returns.
    std::thread daemon([words] {
        std::vector<std::string> copy = words;
        std::vector<char*> args;
        for (auto& w : copy) args.push_back(w.data());
        mainEntry(static_cast<int>(args.size()), args.data());
    });
    if (!TevWifiSDKWaitListenerReady(10000)) return 1;

    tevtest::ChannelClient client;
    client.connect();
    json hs = tevtest::ChannelClient::handshakeRequest(kKey);
    hs["appid"] = kAppID;
    hs["uid"] = kUid;
    hs["token"] = kToken;
    client.send(hs);
    client.readCmd(1002);

    // Taken with the daemon up and the channel connected, so the rise to the peak comes from what
    // follows. The client's own socket counts too, being in the same process.
    const long threadsBefore = statusField("Threads");
    const int fdsBefore = openFds();
    // One task inserts the whole list, so the daemon's loop makes no pass over a half-filled one.
    onDaemon.run([&] {
        for (int i = 0; i < hosts; ++i) {
            // did is exactly full: 8 letters, 14 digits and the terminator make 23.
            char host[32], mac[16], did[23];
            std::snprintf(host, sizeof(host), "127.1.%d.%d", (i / 250) % 250, i % 250 + 1);
            std::snprintf(mac, sizeof(mac), "ACCF23%06X", i);
            std::snprintf(did, sizeof(did), "hostsDid%014d", i);
            deviceInfo_t info{};
            info.status = 1;
            info.snSupport = -1;
            TEV_COPY_FIELD(info.mac, mac);
            TEV_COPY_FIELD(info.did, did);
            TEV_COPY_FIELD(info.productKey, "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b");
            TevWifiSDKInsertRemoteDevice(&info, 0, kUid.c_str(), kToken.c_str(), kAppID.c_str(), host, kPort);
        }
    });

    // These are sampled peaks: a pass comes about every 50 ms, and none while a request waits for
    // its answer, so a short spike can be missed.
    long peakThreads = 0, peakRssKb = 0;
    int peakFds = 0, peakJobs = 0;
    std::vector<double> answers;
    int late = 0, lost = 0;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    int sn = 100;
    auto nextRequest = Clock::now();
    while (Clock::now() < end) {
        peakThreads = std::max(peakThreads, statusField("Threads"));
        peakRssKb = std::max(peakRssKb, statusField("VmRSS"));
        peakFds = std::max(peakFds, openFds());
        if (Clock::now() >= nextRequest) {
            // Read on the daemon thread, which owns the table, and before t0, so that the wait for
            // a loop pass does not count as answer time.
            onDaemon.run([&] { peakJobs = std::max(peakJobs, TevWifiSDKRunningRemoteConnectJobs()); });
            auto t0 = Clock::now();
            // Names the record inserted for i = 1, so the request concerns a device whose host
            // never answers.
            client.send(json{{"cmd", 1029}, {"sn", sn}, {"mac", "ACCF23000001"}, {"did", "hostsDid00000000000001"}});
            bool got = false;
            // An answer to an earlier request that was given up on can still arrive; its sn
            // differs and it is skipped. Each read starts a new 3 s wait, so a stale answer at 2 s
            // and the right one at 4 s count as answered but late.
            while (auto r = client.readCmd(1030, 3000)) {
                if (r->value("sn", -1) == sn) {
                    got = true;
                    break;
                }
            }
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!got) {
                ++lost;
            } else {
                answers.push_back(ms);
                late += ms > 3000;
            }
            ++sn;
            // Counted from the send, not from the answer, which keeps the pace at 750 ms; after a
            // slower answer the next request is due at once.
            nextRequest = t0 + std::chrono::milliseconds(750);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int records = 0, attempted = 0;
    // The list is walked on the daemon thread, so it cannot change under the loop. The attempted
    // count shows how far the connects got through the list within the run.
    onDaemon.run([&] {
        for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r; r = r->next) {
            ++records;
            attempted += r->attemptCount > 0;
        }
    });
    std::printf("hosts %d, run %d s, bound %d\n", hosts, seconds, TevDaemonSettingsGetM2MConnectMax());
    std::printf("threads: %ld before, %ld at the peak\n", threadsBefore, peakThreads);
    std::printf("file descriptors: %d before, %d at the peak\n", fdsBefore, peakFds);
    std::printf("resident memory at the peak: %.1f MB\n", static_cast<double>(peakRssKb) / 1024.0);
    std::printf("connect jobs listed at the peak (sampled): %d\n", peakJobs);
    std::printf("records %d, with at least one attempt %d\n", records, attempted);
    // The percentiles and the maximum cover answered requests only; the lost ones appear just in
    // their own count.
    std::printf("channel requests: %zu answered, %d without an answer within 3 s, %d later than 3 s; "
                "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                answers.size(), lost, late, pct(answers, 0.5), pct(answers, 0.99),
                answers.empty() ? 0.0 : *std::max_element(answers.begin(), answers.end()));
    client.close();
    // The daemon must have ended before its cache directory is removed, hence the join ahead of
    // the clean-up.
    daemonStop();
    daemon.join();
    close(listener);
    std::filesystem::remove_all(dir);
    return 0;
}
