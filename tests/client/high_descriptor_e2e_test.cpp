// A full table holds more sockets than select's sets reach (1,024): every session the table
// holds is served whatever its descriptor's number. The test process first takes every
// descriptor below 1,100, so the daemon's sockets, the client's channel and the purifier's
// session all lie above; the real daemon and client then list, log in and keep the purifier.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "coreData/localDevice.h"
#include "entry/mainEntry.h"
#include "support/LanE2EFixture.h"
#include "support/fake_purifier_client.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kMac = "ACCF23000401";
constexpr int kFloor = 1100;

class Recorder : public TevWifiDeviceDelegate {
public:
    void didLogin(const TevWifiDeviceRef&, int r) override { logins.push_back(r); }
    void legacyDidReceiveData(const TevWifiDeviceRef&, const tev::Value&, int result) override {
        if (result == 0) ++reports;
    }
    std::vector<int> logins;
    std::atomic<int> reports{0};
};

// Every free descriptor below kFloor taken (the limit raised as far as needed), given back
// at the end.
class LowDescriptorsTaken {
public:
    LowDescriptorsTaken() {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < 4096) {
            lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            if (fd >= kFloor) {
                ::close(fd);
                break;
            }
            held_.push_back(fd);
        }
    }
    ~LowDescriptorsTaken() {
        for (int fd : held_) ::close(fd);
    }
    bool ok() const {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= kFloor;
    }

private:
    std::vector<int> held_;
};

class HighDescriptorE2ETest : public tev::test::LanE2ETest {};

}  // namespace

TEST_F(HighDescriptorE2ETest, ASessionAboveSelectsLimitIsReadKeptAliveAndNotClosedAsSilent) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", "didHigh"}, {"productKey", "pk1"},
               {"passcode", "PASS0401"}});
    LowDescriptorsTaken taken;
    ASSERT_TRUE(taken.ok()) << "the system allows no descriptor above " << kFloor;
    // The session's descriptor, as the daemon's own thread sees it after each pass.
    static std::atomic<int> sessionFd{0};
    sessionFd = 0;
    TevWifiSDKSetLoopPassHook([] {
        TevWifiSDKForEachLocalSession([](localDeviceNode_t* n) {
            if (n->fd > 0) sessionFd = n->fd;
        });
    });
    TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
    ASSERT_TRUE(pumpUntil([] { return TevTCP::isInited(); })) << "the channel above the limit is kept";
    ASSERT_TRUE(pumpUntil([] { return device(kMac) && device(kMac)->netStatus() == TevDeviceOnline; }));

    auto d = device(kMac);
    auto rec = std::make_shared<Recorder>();
    d->setDelegate(rec);
    d->login("uid", "token");
    ASSERT_TRUE(loginAnswered([&] { return !rec->logins.empty(); }));
    EXPECT_EQ(rec->logins, std::vector<int>{0});
    ASSERT_TRUE(pumpUntil([] { return sessionFd.load() > 0; }, 20));
    EXPECT_GE(sessionFd.load(), kFloor);

    // What the purifier sends on the session is read.
    fleet.cmd({{"op", "report"}, {"mac", kMac}});
    EXPECT_TRUE(pumpUntil([&] { return rec->reports.load() > 0; }, 20));
    // Its keep-alive answers are read too: past the 14-s silence rule many times over, the
    // session stays, on its one login.
    const int keepAlives = fleet.count(kMac, "keepAlives");
    EXPECT_TRUE(pumpUntil([&] { return fleet.count(kMac, "keepAlives") >= keepAlives + 10; }, 60));
    EXPECT_EQ(d->netStatus(), TevDeviceControlled);
    EXPECT_EQ(fleet.count(kMac, "logins"), 1);
    TevWifiSDKSetLoopPassHook(nullptr);
}
