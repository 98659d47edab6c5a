// Device packets published through a cloud connection: topic and bytes, serial number 0
// refused, and a packet too long for the publish refused whole instead of cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coreData/remoteDevice.h"
#include "process/processDeviceRouting.h"
#include "support/mqttPeers.h"

namespace {

using tevtest::Bytes;

// Takes the place of the session's socket: the session passes its socketInfo back as `h`, so each
// call of the hook adds one entry to `packets`, holding a copy of the bytes.
struct Sent {
    std::vector<Bytes> packets;
    static int send(void* h, const void* buf, unsigned int n) {
        const auto* p = static_cast<const unsigned char*>(buf);
        static_cast<Sent*>(h)->packets.emplace_back(p, p + n);
        // Reporting the full length makes each send look like a complete write.
        return static_cast<int>(n);
    }
};

class RemoteRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroed memory leaves every field not set below at 0 or null. The device is not linked
        // into the record's list; the tests pass both pointers themselves.
        record_ = static_cast<remoteDeviceListNode_t*>(std::calloc(1, sizeof(remoteDeviceListNode_t)));
        device_ = static_cast<remoteDeviceNode_t*>(std::calloc(1, sizeof(remoteDeviceNode_t)));
        handle_.fd = 99;  // never written to: the session's send function records instead
        // Points at a fixture member, so TearDown frees the record but not this handle.
        record_->pRemoteFd = &handle_;
        std::strcpy(record_->clientID, "usrABC");
        std::strcpy(record_->m2mDomain, "m2m.tev.test");
        mqtt_session_init(&record_->mqtt, "usrABC");
        // Set after mqtt_session_init, so nothing the init writes can replace the two hooks.
        record_->mqtt.socketInfo = &sent_;
        record_->mqtt.send = Sent::send;
        std::strcpy(device_->deviceInfo.did, "d1");
        std::strcpy(device_->deviceInfo.mac, "ACCF23000009");
    }
    void TearDown() override {
        std::free(record_);
        std::free(device_);
    }
    Sent sent_;
    remoteFd_t handle_{};
    remoteDeviceListNode_t* record_ = nullptr;
    remoteDeviceNode_t* device_ = nullptr;
};

TEST_F(RemoteRoutingTest, StatusQueryIsPublishedOnTheRequestTopic) {
    const unsigned char p0[] = {0x02};
    ASSERT_EQ(writeRemoteTransBusiness(record_, device_, 1, p0), 0);
    ASSERT_EQ(sent_.packets.size(), 1u);
    // The topic is built from the device's did "d1" and the record's clientID "usrABC".
    Bytes want = tevtest::RawMqttServer::publish("app2dev/d1/usrABC", tevtest::lanPacket(0x0090, {0x02}));
    EXPECT_EQ(sent_.packets[0], want);

    ASSERT_EQ(writeRemoteTransBusinessWithSN(0x0093, record_, device_, 0x01020304, 1, p0), 0);
    // The serial number 0x01020304 travels high byte first, as 1, 2, 3, 4, ahead of the P0 byte
    // 0x02.
    want = tevtest::RawMqttServer::publish("app2dev/d1/usrABC", tevtest::lanPacket(0x0093, {1, 2, 3, 4, 0x02}));
    EXPECT_EQ(sent_.packets.at(1), want);
}

TEST_F(RemoteRoutingTest, RefusalsSendNothing) {
    const unsigned char p0[] = {0x02};
    EXPECT_EQ(writeRemoteTransBusinessWithSN(0x0093, record_, device_, 0, 1, p0), 1) << "sn 0";
    std::vector<unsigned char> big(70000, 0x01);
    EXPECT_EQ(writeRemoteTransBusiness(record_, device_, static_cast<int>(big.size()), big.data()), 1)
        << "too long for the publish: refused, not cut";
    // Cleared last, so the two refusals above happen with a connection present and have their own
    // cause.
    record_->pRemoteFd = nullptr;
    EXPECT_EQ(writeRemoteTransBusiness(record_, device_, 1, p0), 1) << "no connection";
    // Checked after all three calls: a refusal that returned 1 but had already sent something
    // would show here.
    EXPECT_TRUE(sent_.packets.empty());
}

}  // namespace
