// Gateway and sub-device objects without a channel: the list a sub-device push makes and
// replaces, events routed to a sub-device or to the gateway, refusals before the handshake,
// and the device cache's sub-device lookups.
#include <gtest/gtest.h>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiCentralControlDevice.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "support/SubDeviceText.h"

namespace td = tev::dispatch;

namespace {

// Builds a device list entry in the form TevDeviceCache::addDevices() takes. The type decides the
// class of the object: "centralControl" gives a gateway, "normal" does not. The fields without a
// parameter are fixed and equal for both devices of the fixture, so tests tell the devices apart
// by mac and did.
tev::Value entry(const char* mac, const char* did, const char* type, const char* status = "online") {
    return {{"did", did}, {"productKey", "gwpk"}, {"productName", "网关"}, {"mac", mac}, {"ip", "192.168.77.9"},
            {"type", type}, {"netStatus", status}, {"isLocal", true}, {"isBind", false},
            {"isDisabled", false}, {"isProductDefined", true}, {"remark", ""}, {"alias", ""}};
}

// Builds one entry of a pushed sub-device list. The status word comes back as a number in the
// recorded lines: "offline" as 0, "online" as 1 and "controlled" as 2, so sub("1", "pkA") reads
// 1:pkA:1.
tev::Value sub(const char* subdid, const char* key, const char* status = "online") {
    return {{"subdid", subdid}, {"subProductKey", key}, {"subProductName", "灯"}, {"netStatus", status}};
}

// Writes the callbacks as text into a single vector, so a comparison checks their order as well as
// their content. The same class serves as delegate of the gateway and of a sub-device; a test
// gives them separate instances to see which of the two was called.
class Recorder : public TevWifiCentralControlDeviceDelegate {
public:
    void didDiscovered(const TevWifiCentralControlDeviceRef&, const TevError& e, const TevWifiSubDeviceList& l) override {
        calls.push_back("new " + std::to_string(e.code) + " " + e.domain + " [" + tevSubDeviceLine(l) + "]");
    }
    void legacyDidDiscovered(const TevWifiCentralControlDeviceRef&, const TevWifiSubDeviceList& l, int r) override {
        calls.push_back("old " + std::to_string(r) + " [" + tevSubDeviceLine(l) + "]");
    }
    void didReceiveData(const TevWifiDeviceRef& d, const TevError& e, const tev::Value&, std::int64_t sn) override {
        // Keeps the description up to its first colon, such as "<TevWifiSubDevice". That shows
        // which kind of object the event was delivered for and leaves out the field values behind
        // it.
        calls.push_back("data " + d->description().substr(0, d->description().find(':')) + " " +
                        std::to_string(e.code) + " sn " + std::to_string(sn));
    }
    void didSetSubscribe(const TevWifiDeviceRef&, const TevError& e, bool) override {
        calls.push_back("subscribe " + std::to_string(e.code));
    }
    // Callbacks wait in the main queue, so it is drained before the lines are handed over. The
    // clear() is needed because a moved-from vector has no guaranteed content. Calling take() and
    // ignoring the result discards what earlier steps caused, so that the next comparison starts
    // from nothing.
    std::vector<std::string> take() {
        td::drainMain();
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
    std::vector<std::string> calls;
};

using V = std::vector<std::string>;

class GatewayTest : public ::testing::Test {
protected:
    // The cache and the common data are static and outlive a test, so both are reset before the
    // two devices are added. The test's own thread is made the main one, since take() drains the
    // main queue from it.
    void SetUp() override {
        td::setMainThread();
        TevCommonData::sharedInstance()->resetForTests();
        TevDeviceCache::resetForTests();
        TevDeviceCache::addDevices(tev::Value::array({entry("GW", "gwdid", "centralControl"), entry("PL", "pldid", "normal")}));
        // Relies on the cache keeping the order of the entries: GW was added first. The cast gives
        // null for any other class, and the assertion then ends the test before gw_ is used.
        gw_ = std::dynamic_pointer_cast<TevWifiCentralControlDevice>(TevDeviceCache::devices().at(0));
        ASSERT_TRUE(gw_);
        gw_->setDelegate(rec_);
    }
    // Sends a complete list, not a change to the present one: a sub-device missing from the
    // argument is dropped. The mac and did must match the gateway entry made in SetUp().
    void push(const tev::Value& subdevices) {
        TevDeviceCache::pushEvents({{"mac", "GW"}, {"did", "gwdid"}}, {{"subdevices", subdevices}});
    }
    TevWifiCentralControlDeviceRef gw_;
    std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

}  // namespace

TEST_F(GatewayTest, ObjectsByType) {
    EXPECT_EQ(gw_->productType(), TevDeviceCenterControl);
    EXPECT_EQ(std::dynamic_pointer_cast<TevWifiCentralControlDevice>(TevDeviceCache::devices().at(1)), nullptr);
    EXPECT_NE(gw_->description().find("TevWifiCentralControlDevice"), std::string::npos);
    EXPECT_TRUE(gw_->subDeviceList().empty());
}

TEST_F(GatewayTest, PushesMakeReplaceAndDropSubDevices) {
    // Id 1 comes twice. The third entry changes the object made by the first, to pkB and status 2,
    // and that object keeps its place in front of id 2.
    push(tev::Value::array({sub("1", "pkA"), sub("2", "pkA", "offline"), sub("1", "pkB", "controlled")}));
    EXPECT_EQ(rec_->take(), (V{"new 0 TevWifiCentralControlDevice [1:pkB:2 2:pkA:0]", "old 0 [1:pkB:2 2:pkA:0]"}))
        << "one object per id, updated by the later entry";
    auto one = gw_->subDeviceList().at(0), two = gw_->subDeviceList().at(1);
    EXPECT_EQ(one->macAddress(), "GW");
    EXPECT_EQ(one->did(), "gwdid");
    EXPECT_EQ(one->subProductName(), "灯");
    // The pushed key shows up in the recorded line as pkB, yet productKey() of a sub-device stays
    // empty.
    EXPECT_EQ(one->productKey(), "");
    EXPECT_NE(one->description().find("subDid: 1"), std::string::npos);

    // An entry without a net status, or with an unknown one, drops its sub-device; an entry
    // without an id is the sub-device "".
    tev::Value noStatus = sub("2", "pkA");
    noStatus.erase("netStatus");
    // Of four entries two remain: id 1, now online, and the one without id or key, which prints as
    // "::1". Id 3 was not listed before and its unknown status keeps it out.
    push(tev::Value::array({sub("1", "pkB"), noStatus, sub("3", "pkA", "gone"), {{"netStatus", "online"}}}));
    EXPECT_EQ(rec_->take(), (V{"new 0 TevWifiCentralControlDevice [1:pkB:1 ::1]", "old 0 [1:pkB:1 ::1]"}));
    EXPECT_EQ(gw_->subDeviceList().at(0), one);
    EXPECT_EQ(two->netStatus(), TevDeviceUnavailable);

    // An empty list is a valid list: it drops all sub-devices and is still reported with code 0.
    push(tev::Value::array());
    EXPECT_EQ(rec_->take(), (V{"new 0 TevWifiCentralControlDevice []", "old 0 []"}));
    EXPECT_EQ(one->netStatus(), TevDeviceUnavailable);
    push(tev::Value::array({sub("1", "pkB")}));
    rec_->take();
    // The test still holds the old object through one, so its address cannot be reused and the
    // pointer comparison really tells two objects apart.
    EXPECT_NE(gw_->subDeviceList().at(0), one) << "a sub-device named again is a new object";
}

TEST_F(GatewayTest, EventsGoToTheSubDeviceTheyName) {
    push(tev::Value::array({sub("1", "pkA")}));
    rec_->take();
    auto subRec = std::make_shared<Recorder>();
    auto one = gw_->subDeviceList().at(0);
    one->setDelegate(subRec);
    const tev::Value key = {{"mac", "GW"}, {"did", "gwdid"}};
    // The outer key of the event names the gateway in every case here; the subdid inside
    // "subdevice" is what selects the receiver.
    auto report = [](const char* subdid) {
        return tev::Value{{"attrStatus", tev::Value::object()}, {"errorCode", 0}, {"sn", 0}, {"isStatusReport", 1},
                          {"subdevice", {{"mac", "GW"}, {"did", "gwdid"}, {"subdid", subdid}}}};
    };
    TevDeviceCache::pushEvents(key, report("1"));
    EXPECT_EQ(subRec->take(), (V{"data <TevWifiSubDevice 0 sn 0"}));
    EXPECT_EQ(rec_->take(), V{});
    // An id the gateway does not list: the gateway's own event.
    TevDeviceCache::pushEvents(key, report("9"));
    EXPECT_EQ(rec_->take(), (V{"data <TevWifiCentralControlDevice 0 sn 0"}));
    // An answer to a gateway request reports its result, also when it names a sub-device.
    tev::Value answer = {{"isCentralControl", true}, {"errorCode", 8026}, {"subdevice", report("1")["subdevice"]}};
    // "isCentralControl" outweighs the sub-device's id in the choice of receiver. The answer holds
    // no list, so the callbacks carry the present one. The newer form gets the code 8026 itself,
    // the legacy form a plain -1.
    TevDeviceCache::pushEvents(key, answer);
    EXPECT_EQ(rec_->take(), (V{"new 8026 TevWifiCentralControlDevice [1:pkA:1]", "old -1 [1:pkA:1]"}));
    EXPECT_EQ(subRec->take(), V{});
    // The gateway's own events still change its fields.
    TevDeviceCache::pushEvents(key, {{"remark", "客厅"}});
    // Read without draining the main queue: pushEvents() has changed the field by the time it
    // returns.
    EXPECT_EQ(gw_->remark(), "客厅");
}

// The daemon puts a newer sub-device list in its waiting one's place, so a report of a
// sub-device that the newer list dropped can arrive after it: that report is the dropped
// sub-device's, never the gateway's. A sub-device listed again takes its reports again.
TEST_F(GatewayTest, AReportOfASubDeviceTheListDroppedIsNotTheGateways) {
    push(tev::Value::array({sub("7", "pkA"), sub("8", "pkA")}));
    rec_->take();
    // Holds on to id 8 before the shorter list arrives, so that its status and its delegate can
    // still be checked after the gateway has let it go.
    auto dropped = gw_->subDeviceList().at(1);
    auto droppedRec = std::make_shared<Recorder>();
    dropped->setDelegate(droppedRec);
    push(tev::Value::array({sub("7", "pkA")}));
    EXPECT_EQ(rec_->take(), (V{"new 0 TevWifiCentralControlDevice [7:pkA:1]", "old 0 [7:pkA:1]"}));

    const tev::Value key = {{"mac", "GW"}, {"did", "gwdid"}};
    auto report = [](const char* subdid) {
        return tev::Value{{"attrStatus", {{"data", {{"Power", 1}}}}}, {"errorCode", 0}, {"sn", 0}, {"isStatusReport", 1},
                          {"subdevice", {{"mac", "GW"}, {"did", "gwdid"}, {"subdid", subdid}}}};
    };
    // Id 8 was listed once, and that is the difference from id 9 in the test above, which was
    // never listed and whose report went to the gateway. A report for a formerly listed id reaches
    // neither delegate.
    TevDeviceCache::pushEvents(key, report("8"));
    EXPECT_EQ(rec_->take(), V{}) << "not the gateway's";
    EXPECT_EQ(droppedRec->take(), V{}) << "the dropped object stays unavailable";
    EXPECT_EQ(dropped->netStatus(), TevDeviceUnavailable);

    push(tev::Value::array({sub("7", "pkA"), sub("8", "pkA")}));
    rec_->take();
    auto again = gw_->subDeviceList().at(1);
    auto againRec = std::make_shared<Recorder>();
    // The delegate set on the dropped object does not carry over, so the object made by the new
    // list needs its own before the report is sent.
    again->setDelegate(againRec);
    TevDeviceCache::pushEvents(key, report("8"));
    EXPECT_EQ(againRec->take(), (V{"data <TevWifiSubDevice 0 sn 0"}));
    EXPECT_EQ(rec_->take(), V{});
}

TEST_F(GatewayTest, RequestsBeforeTheHandshakeAreRefused) {
    gw_->getSubDevices();
    gw_->addSubDevice();
    gw_->deleteSubDevice(std::string("1"));
    // No login took place, so the three calls are refused. Each still answers with a pair of
    // callbacks, the newer form first with 8002 and then the legacy form with -49, and the pairs
    // keep the order of the calls.
    EXPECT_EQ(rec_->take(), (V{"new 8002 TevWifiCentralControlDevice []", "old -49 []",
                               "new 8002 TevWifiCentralControlDevice []", "old -49 []",
                               "new 8002 TevWifiCentralControlDevice []", "old -49 []"}));
    push(tev::Value::array({sub("1", "pkA")}));
    rec_->take();
    auto subRec = std::make_shared<Recorder>();
    auto one = gw_->subDeviceList().at(0);
    one->setDelegate(subRec);
    one->setSubscribe(true);
    // Being listed by a push does not make a sub-device ready for requests: without the handshake
    // its subscription is refused too, with a code of its own.
    EXPECT_EQ(subRec->take(), V{"subscribe 8307"});
}

TEST_F(GatewayTest, CacheLookupsOfSubDevices) {
    push(tev::Value::array({sub("1", "pkA"), sub("2", "pkB")}));
    // The sub-device's id comes first and the gateway's did second. Both are strings, so swapped
    // arguments would compile and simply find nothing.
    EXPECT_EQ(TevDeviceCache::getSubDeviceWithSubDid("2", "gwdid"), gw_->subDeviceList().at(1));
    EXPECT_EQ(TevDeviceCache::getSubDeviceWithSubDid("3", "gwdid"), nullptr);
    EXPECT_EQ(TevDeviceCache::getSubDeviceWithSubDid("1", "pldid"), nullptr) << "not a gateway";
    EXPECT_TRUE(TevDeviceCache::isValidSubProductKey("pkB"));
    // The gateway's own product key does not count here, although the gateway is in the cache; the
    // keys of its listed sub-devices do.
    EXPECT_FALSE(TevDeviceCache::isValidSubProductKey("gwpk"));
    // A sub-device's product decides through the gateway; it has no product file of its own.
    EXPECT_EQ(TevDeviceCache::getProductInfo("pkA", std::nullopt), (tev::Value{{"result", 1}}));
    EXPECT_EQ(TevDeviceCache::getProductInfo("nope", std::nullopt), std::nullopt);

    // An unavailable gateway is not searched.
    TevDeviceCache::addDevices(tev::Value::array({entry("PL", "pldid", "normal")}));
    // The new device list leaves GW out, which makes the gateway unavailable. The test still holds
    // the object, but the lookups that succeeded above now find nothing through it.
    EXPECT_EQ(gw_->netStatus(), TevDeviceUnavailable);
    EXPECT_EQ(TevDeviceCache::getSubDeviceWithSubDid("1", "gwdid"), nullptr);
    EXPECT_FALSE(TevDeviceCache::isValidSubProductKey("pkB"));
    EXPECT_EQ(TevDeviceCache::getProductInfo("pkA", std::nullopt), std::nullopt);
}
