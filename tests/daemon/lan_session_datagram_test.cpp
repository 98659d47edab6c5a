// A LAN session and the datagrams naming its purifier, against the real daemon on virtual time:
// while the session lives, a forged notice a second, from the session's own address or another,
// changing any one field of the record (firmware, did, product key, type) or all of them, as an
// online notice or a discovery answer, neither ends nor changes the session, and every write of
// the client reaches the purifier. Once the session has ended, what the notices changed is taken
// (the firmware at once, the identity once the old one has not been heard for 30 s).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "coreData/lanIdentity.h"
#include "support/lanClaimFixture.h"

namespace {

using namespace tevtest::lanclaim;

constexpr const char* kFirmware = "V2.0";  // the fake purifier's own

// What a notice names; the purifier's own unless a row changes it.
struct Named {
    std::string did = kDid;
    std::string firmware = kFirmware;
    std::string productKey = kPk;
    int type = 0;
};

// A device record datagram (0x0004 or 0x0005), written by the fixture itself.
std::string notice(int cmd, const Named& n) {
    std::string attrs(8, '\0');
    attrs[7] = static_cast<char>(n.type & 0x01);
    const std::string payload = field(n.did) + field(kMac) + field(n.firmware) + field(n.productKey) + attrs;
    const tevtest::Bytes p = tevtest::lanPacket(cmd, tevtest::Bytes(payload.begin(), payload.end()));
    return std::string(p.begin(), p.end());
}

struct Row {
    const char* name;
    int cmd;
    bool fromSessionAddress;
    Named named;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

Named with(void (*change)(Named&)) {
    Named n;
    change(n);
    return n;
}

const Row kRows[] = {
    {"firmware_from_the_session_address", 0x0005, true, with([](Named& n) { n.firmware = "V9.9"; })},
    {"firmware_from_another_address", 0x0005, false, with([](Named& n) { n.firmware = "V9.9"; })},
    {"firmware_in_a_discovery_answer", 0x0004, true, with([](Named& n) { n.firmware = "V9.9"; })},
    {"did", 0x0005, true, with([](Named& n) { n.did = "d-OTHER"; })},
    {"product_key", 0x0005, true, with([](Named& n) { n.productKey = kOtherPk; })},
    {"type", 0x0005, true, with([](Named& n) { n.type = 1; })},
    {"every_field", 0x0004, true, with([](Named& n) {
         n.did = "d-OTHER";
         n.firmware = "V9.9";
         n.productKey = kOtherPk;
         n.type = 1;
     })},
    {"every_field_from_another_address", 0x0005, false, with([](Named& n) {
         n.did = "d-OTHER";
         n.firmware = "V9.9";
         n.productKey = kOtherPk;
         n.type = 1;
     })},
};

// The daemon with the purifier G announced, subscribed and logged in.
class LanSessionDatagramTest : public LanClaimTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        LanClaimTest::SetUp();
        if (HasFatalFailure()) return;
        daemon_.onDaemon([this](TevDaemonState&) { fd_ = TevWifiSDKGetLocalDeviceByMAC(kMac)->fd; });
    }

    // A write of the client's: answered 0 and received by the purifier. Pushes read meanwhile
    // are looked at for a session's end.
    void writeAnsweredAndReceived(int value) {
        const int before = writesReceived();
        client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", value % 2 == 0}}}});
        std::optional<json> reply;
        while (auto frame = client_.read(30000)) {
            noteEnd(*frame);
            if (frame->value("cmd", 0) == 1036) {
                reply = frame;
                break;
            }
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("errorCode", -1), 0) << reply->dump();
        EXPECT_TRUE(tev::test::eventually([&] { return writesReceived() == before + 1; }));
    }
    void noteEnd(const json& frame) {
        if (frame.value("cmd", 0) == 2008 && frame.value("eventID", 0) == 8047) ++ends_;
        if (frame.value("cmd", 0) == 2003 && frame.value("netStatus", "") != "controlled") ++ends_;
    }
    // The record as the clients see it.
    Named recorded() {
        Named n;
        daemon_.onDaemon([&](TevDaemonState&) {
            auto* d = TevWifiSDKGetLocalDeviceByMAC(kMac);
            if (d == nullptr) return;
            n.did = d->deviceInfo.did;
            n.firmware = d->deviceInfo.firmwareVersion;
            n.productKey = d->deviceInfo.productKey;
            n.type = d->deviceInfo.type;
        });
        return n;
    }

    int fd_ = 0;
    int ends_ = 0;
};

TEST_P(LanSessionDatagramTest, ANoticeASecondKeepsTheSessionAndEveryWriteThenItIsTakenOnceTheSessionEnded) {
    const Row& row = GetParam();
    LanHost forger(row.fromSessionAddress ? kIp : kStrangerIp);
    const std::string forged = notice(row.cmd, row.named);
    // While the session lives: 10 s of a forged notice a second, the keep-alives answered
    // and a write a second.
    for (int s = 1; s <= 10; ++s) {
        forger.send(forged);
        clock_->advance(std::chrono::seconds(1));
        daemon_.waitPasses(2);
        daemon_.onDaemon([this, s](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            ASSERT_TRUE(n != nullptr && n->fd == fd_ && n->deviceInfo.status == 2) << "the session, second " << s;
        });
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(writeAnsweredAndReceived(s));
    }
    daemon_.onDaemon([this](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->fd, fd_) << "the same session";
        EXPECT_GE(n->lastRecvTime, TevWifiSDKLocalNow() - kLocalKeepAliveInterval) << "its keep-alives answered";
        EXPECT_STREQ(n->ip, kIp);
        EXPECT_EQ(n->subscriberCount, 1u);
        EXPECT_STREQ(n->deviceInfo.passcode, "PC1");
    });
    const Named kept = recorded();
    EXPECT_EQ(kept.did, kDid);
    EXPECT_EQ(kept.firmware, kFirmware);
    EXPECT_EQ(kept.productKey, kPk);
    EXPECT_EQ(kept.type, 0);
    EXPECT_EQ(ends_, 0) << "no 8047, no status but controlled";
    EXPECT_EQ(fleet_.count(kMac, "logins"), 1) << "one session all along";

    // The purifier goes (its connection drops, nothing listens there) and the notices go on,
    // one every 5 s: the firmware is taken at their first, the identity once the old one has
    // been unheard for 30 s of listening.
    fleet_.cmd({{"op", "remove"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n == nullptr || n->fd == 0;
    }));
    bool taken = false;
    for (int s = 0; s <= 45 && !taken; s += 5) {
        forger.send(forged);
        daemon_.waitPasses(2);
        const Named now = recorded();
        taken = now.did == row.named.did && now.firmware == row.named.firmware &&
                now.productKey == row.named.productKey && now.type == row.named.type;
        clock_->advance(std::chrono::seconds(5));
    }
    EXPECT_TRUE(taken) << "what the notices changed, once the session ended";
}

INSTANTIATE_TEST_SUITE_P(Fields, LanSessionDatagramTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
