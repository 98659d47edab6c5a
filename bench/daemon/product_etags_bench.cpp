// Strangers on the LAN announcing made-up modules, each with a product key of its own, against
// the real daemon whose product folder already holds an ETags.json of many entries, each with
// the site's error answer stored as the key's file, as hours of such a flood leave it behind.
// Each made-up module is announced once and again 30 s later, so it is in the table when its
// product file is due (60 s) and leaves it 60 s after its last notice. The fake product site
// answers every made-up key with its 404 error document. Meanwhile the client asks 1103 (the
// current cloud services, answered by the loop itself) every 250 ms. Reports:
//   answer times of 1103 (p50, p99, max, how many took over 1.5 s or got none within 10 s),
//   the process's CPU time over the run, and the files and ETags entries left at the end.
// Run it inside the test namespace with a release build:
//   tests/support/netns-run build-release/bench/bench_product_etags_bench [entries (100000)]
//     [seconds (120)] [new keys a second (10)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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

#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "bench/daemon/onDaemon.h"
#include "entry/mainEntry.h"
#include "support/channelClient.h"
#include "support/fake_cloud.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"

namespace {

using tevtest::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kKey = "bench-channel-key-0123456789abcdef";
constexpr const char* kSite = "site.tev.test";
// What the site answers for a key it does not know, as the daemon stores it.
constexpr const char* kErrorDocument =
    R"({"error_code": 10003, "error_message": "product_key invalid", "detail_message": null})";

using tevbench::OnDaemon;

std::string field(const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

// An online notice (0x0005): head 00000003, length, flag, command, then the record.
std::string onlineNotice(const std::string& mac, const std::string& productKey) {
    const std::string body = std::string(1, '\0') + std::string{0x00, 0x05} + field("d" + mac) + field(mac) +
                             field("V2.0") + field(productKey) + std::string(8, '\0');
    return std::string{0x00, 0x00, 0x00, 0x03, static_cast<char>(body.size())} + body;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string keyOf(char prefix, long n) {
    char pk[48];
    std::snprintf(pk, sizeof pk, "%c%031ld", prefix, n);
    return pk;
}

// The folder as the flood leaves it: an error document per key and the ETags of all.
void fillFolder(const std::string& folder, long entries) {
    fs::create_directories(folder);
    std::string etags = "{";
    for (long n = 0; n < entries; ++n) {
        const std::string pk = keyOf('e', n);
        std::ofstream(folder + pk + ".json") << kErrorDocument;
        if (n > 0) etags += ',';
        etags += "\"" + pk + "\":\"\"";
    }
    etags += "}";
    std::ofstream(folder + "ETags.json") << etags;
}

std::size_t entriesIn(const std::string& path) {
    std::ifstream in(path);
    json j = json::parse(in, nullptr, false);
    return j.is_object() ? j.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
    const int perSecond = argc > 3 ? std::atoi(argv[3]) : 10;
    TevSDKLogSetPrintLevel(0);

    tev::test::FakeCloud cloud(false, "{}");
    setenv("TEV_SITE_DOMAIN", kSite, 1);
    TevDaemonSettingsSetSitePort(cloud.httpPort());

    const std::string dir = tev::test::makeTempDir("product-etags");
    const std::string folder = dir + "/productFile/" + kSite + "/";
    auto t0 = Clock::now();
    fillFolder(folder, entries);
    std::printf("folder with %ld entries made in %.1f s\n", entries,
                std::chrono::duration<double>(Clock::now() - t0).count());

    OnDaemon onDaemon;
    std::vector<std::string> words = {"-fileCachePath", dir, "-channelKey", kKey, "-phoneOS", "Linux",
                                      "-phoneOSVersion", "6.1", "-phoneID", "bench", "-phoneModel", "bench",
                                      "-internetReachable", "true", "-netFree", "true"};
    std::thread daemon([words] {
        std::vector<std::string> copy = words;
        std::vector<char*> args;
        for (auto& w : copy) args.push_back(w.data());
        mainEntry(static_cast<int>(args.size()), args.data());
    });
    if (!TevWifiSDKWaitListenerReady(10000)) return 1;
    TevSDKLogSetPrintLevel(0);  // the start set its own level: the files still get every line

    tevtest::ChannelClient client;
    client.connect();
    client.handshake(kKey);
    const int http = cloud.httpPort();
    onDaemon.run([&] {
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            std::snprintf(c->cloudServiceInfo.siteDomain, sizeof(c->cloudServiceInfo.siteDomain), "%s", kSite);
            c->cloudServiceInfo.sitePort = static_cast<uint32_t>(http);
        }
    });

    // The strangers: 250 addresses taking turns.
    std::atomic<bool> stop{false};
    std::atomic<long> announced{0};
    std::thread strangers([&] {
        std::vector<int> fds;
        for (unsigned k = 0; k < 250; ++k) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(0x7F030001u + k);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2415);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto send = [&](long n) {
            char mac[24];
            std::snprintf(mac, sizeof mac, "5E%010lX", n & 0xFFFFFFFFFFL);
            const std::string d = onlineNotice(mac, keyOf('s', n));
            ::sendto(fds[static_cast<std::size_t>(n) % fds.size()], d.data(), d.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
        const int perTick = std::max(1, perSecond / 10);
        const long again = 300L * perTick;  // the ticks of 30 s
        long next = 0;
        auto tick = Clock::now();
        while (!stop) {
            for (int i = 0; i < perTick; ++i) send(next++);
            for (long n = next - perTick - again; n >= 0 && n < next - again; ++n) send(n);
            announced = next;
            tick += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(tick);
        }
        for (int fd : fds) ::close(fd);
    });

    std::vector<double> answers, slow;
    int late = 0, lost = 0;
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    int sn = 100;
    while (Clock::now() < end) {
        auto sent = Clock::now();
        client.send(json{{"cmd", 1103}, {"sn", sn}});
        bool got = false;
        while (auto r = client.readCmd(1104, 10000)) {
            if (r->value("sn", -1) == sn) {
                got = true;
                break;
            }
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (got) {
            answers.push_back(ms);
            late += ms > 1500;
            if (ms > 500) slow.push_back(std::chrono::duration<double>(sent - start).count());
        } else {
            ++lost;
        }
        ++sn;
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(250));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    stop = true;
    strangers.join();
    client.close();
    daemonStop();
    daemon.join();

    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) files += e.path().extension() == ".json";
    std::printf("ETags entries at start %ld, run %d s, %d new keys a second (%ld made-up modules)\n", entries,
                seconds, perSecond, announced.load());
    std::printf("1103: %zu answered, %d over 1.5 s, %d without an answer within 10 s; "
                "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                answers.size(), late, lost, pct(answers, 0.5), pct(answers, 0.99),
                answers.empty() ? 0.0 : *std::max_element(answers.begin(), answers.end()));
    std::printf("answers over 0.5 s sent at (s into the run):");
    for (double t : slow) std::printf(" %.1f", t);
    std::printf("\n");
    std::printf("CPU: %.1f s over %.1f s (%.0f%% of a core)\n", cpu, wall, 100.0 * cpu / wall);
    std::printf("at the end: %zu product files (ETags.json included), %zu ETags entries\n", files,
                entriesIn(folder + "ETags.json"));
    fs::remove_all(dir);
    return 0;
}
