// The cloud MQTT connect worker on its own and under load: a random source that keeps
// failing ends the attempt instead of holding it for ever, the worker frees OpenSSL's state
// of its thread, takes its TLS choice from its input, and the running workers are bounded
// while every record still gets its attempts.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "coreData/remoteDevice.h"
#include "coreData/threadShare.h"
#include "process/processRemote.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/mqttPeers.h"
#include "tool/TevDaemonSettings.h"

// Counts, per thread, the calls that free OpenSSL's thread state, and passes them on.
namespace {
thread_local int tThreadStops = 0;
}
extern "C" void OPENSSL_thread_stop(void) {
    ++tThreadStops;
    using fn_t = void (*)(void);
    static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "OPENSSL_thread_stop"));
    if (real != nullptr) real();
}

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
using tevtest::Mosquitto;
using tevtest::RawMqttServer;
namespace fs = std::filesystem;

constexpr int kPort = 1883;
const std::string kAppID(32, 'a');
const std::string kUid = "uid-connect-1";
const std::string kToken = "tok-CONNECT-77e1";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int failingRandom(unsigned char*, int) { return 0; }

// Accepts TCP connections into its backlog and never reads or answers them: a server that
// holds every connect worker until its receive time-out.
class SilentListener {
public:
    explicit SilentListener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 64) == 0;
    }
    ~SilentListener() { close(); }
    // Closing resets the connections still waiting in the backlog.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

threadShareBuf_t* connectJob(const char* host, int port, bool useTLS) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeConnetM2M, sizeof(threadConnectRemoteIn_t));
    auto* in = static_cast<threadConnectRemoteIn_t*>(buf->inBuf);
    in->m2mPort = static_cast<uint32_t>(port);
    TEV_COPY_FIELD(in->uid, kUid.c_str());
    TEV_COPY_FIELD(in->token, kToken.c_str());
    TEV_COPY_FIELD(in->appID, kAppID.c_str());
    TEV_COPY_FIELD(in->m2mDomain, host);
    in->useTLS = useTLS ? 1 : 0;
    return buf;
}

// Runs the worker body on a thread of the test: its result, and how often that thread freed
// OpenSSL's state.
uint32_t runWorker(threadShareBuf_t* buf, int* threadStops) {
    std::thread t([&] {
        threadProcessConnectRemote(buf);
        *threadStops = tThreadStops;
    });
    t.join();
    EXPECT_EQ(buf->isRunning.load(), 0);
    auto* out = static_cast<threadConnectRemoteOut_t*>(buf->outBuf);
    return out != nullptr ? out->errorCode : 0xFFFFFFFFu;
}

TEST(RemoteConnectWorkerTest, FailingRandomSourceEndsTheAttemptAndTheThreadFreesItsOpenSSLState) {
    RawMqttServer server(kPort);
    const struct {
        const char* name;
        bool failRandom;
        bool useTLS;
        uint32_t code;
    } cases[] = {
        {"plain connect", false, false, 0},
        {"random source keeps failing", true, false, 8046},
        // The job's own TLS choice holds whatever the setting says now: a plain server
        // cannot finish a TLS handshake.
        {"TLS taken from the job", false, true, 8046},
    };
    TevWifiSDKSetRemoteUsesTLS(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TevWifiSDKSetRemoteRandomSource(c.failRandom ? failingRandom : nullptr);
        threadShareBuf_t* buf = connectJob("m2m.tev.test", kPort, c.useTLS);
        int stops = 0;
        EXPECT_EQ(runWorker(buf, &stops), c.code);
        EXPECT_EQ(stops, 1) << "the worker frees OpenSSL's state of its thread as its last step";
        auto* out = static_cast<threadConnectRemoteOut_t*>(buf->outBuf);
        if (out != nullptr && out->pRemoteFd != nullptr) {
            close(out->pRemoteFd->fd);
            std::free(out->pRemoteFd);
            out->pRemoteFd = nullptr;
        }
        TevWifiSDKFreeThreadShareBuf(buf);
    }
    TevWifiSDKSetRemoteRandomSource(nullptr);
    char id[33];
    TevWifiSDKSetRemoteRandomSource(failingRandom);
    EXPECT_FALSE(TevWifiSDKNewRemoteClientID(id));
    TevWifiSDKSetRemoteRandomSource(nullptr);
    ASSERT_TRUE(TevWifiSDKNewRemoteClientID(id));
    EXPECT_EQ(std::strlen(id), 23u);
}

class RemoteConnectTest : public ::testing::Test {
protected:
    void start() {
        daemon_.start({"-internetReachable", "true", "-netFree", "true"});
        ASSERT_NO_FATAL_FAILURE(handshakeAsUser(client_, kUid, kToken, kAppID));
    }
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
        TevWifiSDKSetRemoteRandomSource(nullptr);
        TevDaemonSettingsReload();
    }
    void addRemote(const std::string& host, const std::string& did) {
        daemon_.onDaemon([&](TevDaemonState&) {
            deviceInfo_t info{};
            info.status = 1;
            info.snSupport = -1;
            TEV_COPY_FIELD(info.mac, ("ACCF23DD" + did.substr(did.size() - 4)).c_str());
            TEV_COPY_FIELD(info.did, did.c_str());
            TEV_COPY_FIELD(info.productKey, "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b");
            TevWifiSDKInsertRemoteDevice(&info, 0, kUid.c_str(), kToken.c_str(), kAppID.c_str(), host.c_str(), kPort);
        });
    }
    // One record per host, all added in one pass.
    void addRemotes(const std::vector<std::string>& hosts) {
        daemon_.onDaemon([&](TevDaemonState&) {
            for (std::size_t i = 0; i < hosts.size(); ++i) {
                deviceInfo_t info{};
                info.status = 1;
                info.snSupport = -1;
                std::string n = std::to_string(i);
                TEV_COPY_FIELD(info.mac, ("ACCF23DD000" + n).c_str());
                TEV_COPY_FIELD(info.did, ("connectDid00000000000" + n).c_str());
                TEV_COPY_FIELD(info.productKey, "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b");
                TevWifiSDKInsertRemoteDevice(&info, 0, kUid.c_str(), kToken.c_str(), kAppID.c_str(), hosts[i].c_str(),
                                             kPort);
            }
        });
    }
    int connectJobs() {
        int n = 0;
        daemon_.onDaemon([&](TevDaemonState&) { n = TevWifiSDKRunningRemoteConnectJobs(); });
        return n;
    }
    std::string logText() {
        std::string all;
        for (auto& e : fs::recursive_directory_iterator(daemon_.cachePath())) {
            if (e.is_regular_file()) all += readFile(e.path().string());
        }
        return all;
    }
    void advance(int seconds) {
        clock_->advance(std::chrono::seconds(seconds));
        daemon_.waitPasses(2);
    }

    tev::clock::ScopedVirtualClock clock_;
    DaemonRunner daemon_;
    ChannelClient client_;
};

// The random source failing no longer holds the record's attempts: each attempt ends with
// "m2m" 8046 and the next one follows after the back-off.
TEST_F(RemoteConnectTest, FailingRandomSourceLetsFurtherAttemptsStart) {
    RawMqttServer server(kPort);
    TevWifiSDKSetRemoteRandomSource(failingRandom);
    start();
    addRemote("m2m.tev.test", "connectDid000000000001");
    uint32_t attempts = 0;
    for (int i = 0; i < 60 && attempts < 3; ++i) {
        advance(1);
        daemon_.onDaemon([&](TevDaemonState&) {
            auto* r = TevWifiSDKGetRemoteListNode(kToken.c_str(), "m2m.tev.test");
            attempts = r != nullptr ? r->attemptCount : 0;
        });
    }
    EXPECT_GE(attempts, 3u);
    bool event = false;
    for (int i = 0; i < 5 && !event; ++i) {
        auto ev = client_.readCmd(2008, 2000);
        event = ev && ev->value("eventID", 0) == 8046;
    }
    EXPECT_TRUE(event);
    EXPECT_NE(logText().find("RAND_bytes failed"), std::string::npos);
}

// Records for many M2M hosts: never more connect workers than the bound, a line when the
// bound holds attempts back, channel requests still answered, and in the end every record
// connected and none dropped.
TEST_F(RemoteConnectTest, ConnectWorkersAreBoundedAndEveryRecordGetsItsAttempts) {
    constexpr int kBound = 2;
    constexpr int kHosts = 6;
    TevDaemonSettingsSetM2MConnectMax(kBound);
    auto silent = std::make_unique<SilentListener>(kPort);
    ASSERT_TRUE(silent->ok());
    start();
    // Distinct host names of one address: the resolver matches host names without regard to case.
    const std::vector<std::string> hosts = {"m2m.tev.test", "M2m.tev.test", "m2M.tev.test",
                                            "M2M.tev.test", "m2m.Tev.test", "m2m.tEv.test"};
    std::atomic<int> most{0};
    auto watch = daemon_.whenTrue([&](TevDaemonState&) {
        int n = TevWifiSDKRunningRemoteConnectJobs();
        if (n > most) most = n;
        return false;
    });
    addRemotes(hosts);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKRunningRemoteConnectJobs() == kBound; }));
    advance(3);
    advance(3);
    EXPECT_EQ(connectJobs(), kBound);
    EXPECT_NE(logText().find("M2M connect workers at their bound of 2, 4 connection attempt(s) wait their turn"),
              std::string::npos);
    // The loop is not held up by the waiting records.
    client_.send(json{{"cmd", 1029}, {"sn", 42}, {"mac", "ACCF23DD0000"}, {"did", "connectDid000000000000"}});
    ASSERT_TRUE(client_.readCmd(1030, 3000));

    // The stalled server goes; a broker takes its place. Every record gets its attempts.
    silent->close();
    silent.reset();
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}});
    ASSERT_TRUE(broker.ready());
    int connected = 0;
    for (int i = 0; i < 120 && connected < kHosts; ++i) {
        advance(1);
        daemon_.onDaemon([&](TevDaemonState&) {
            connected = 0;
            for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r; r = r->next) {
                connected += r->pRemoteFd != nullptr;
            }
        });
    }
    EXPECT_EQ(connected, kHosts);
    int records = 0;
    daemon_.onDaemon([&](TevDaemonState&) {
        for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r; r = r->next) ++records;
    });
    EXPECT_EQ(records, kHosts);
    EXPECT_LE(most.load(), kBound);
    EXPECT_GE(most.load(), kBound);
}

}  // namespace
