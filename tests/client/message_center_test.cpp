/*
 * Feeds hand-written daemon messages to the message center and checks which calls come out on its
 * two targets, a facade and a device cache. Both are recorders that turn calls into lines of text,
 * so a table row can state a whole outcome as strings. Replies go in through onTCPCallback
 * together with sn and a custom value, pushes through onTCPEvent without them. The targets and
 * TevCommonData are process-wide, so a test installs or resets what it relies on before sending.
 * Work queued for the main thread runs when drainMain is called.
 */
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "communication/TevMessageCenter.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"

namespace {

// Keeps an absent string apart from an empty one: the first prints as nil, the second as a pair of
// quotes.
std::string str(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "nil"; }

// Calls are appended in the order they arrive, and the tests compare the whole vector, so an
// extra, missing or reordered call fails as surely as a wrong argument.
class RecordingFacade : public TevMessageCenterForTevWifiSDK {
public:
    std::vector<std::string> calls;
    void onDidSetDeviceOnboarding(long c, const std::optional<std::string>& ssid, const std::shared_ptr<TevWifiDevice>& d,
                                  const tev::Value& ci) override {
        // The device is reduced to present or nil, since its handle can't be printed. The custom
        // value is dumped as JSON, so the string c appears with quotes and a null value as null.
        calls.push_back("onboarding " + std::to_string(c) + " " + str(ssid) + " " + (d ? "device" : "nil") + " " +
                        ci.dump());
    }
    void onDidDiscovered(long c, const std::optional<std::string>& m, const TevWifiDeviceList& l) override {
        calls.push_back("discovered " + std::to_string(c) + " " + str(m) + " " + std::to_string(l.size()));
    }
    void onDidBindDevice(long c, const std::optional<std::string>& m, const std::optional<std::string>& did) override {
        calls.push_back("bind " + std::to_string(c) + " " + str(m) + " " + str(did));
    }
    void onDidUnbindDevice(long c, const std::optional<std::string>& m, const std::optional<std::string>& did) override {
        calls.push_back("unbind " + std::to_string(c) + " " + str(m) + " " + str(did));
    }
    void onDidUserLogin(long c, const std::optional<std::string>& m, const std::string& uid, const std::string& token,
                        const tev::Value& ci) override {
        // uid and token are written without quotes, so two empty ones leave three spaces in a row:
        // the time-out row expects "login 8308 nil   null".
        calls.push_back("login " + std::to_string(c) + " " + str(m) + " " + uid + " " + token + " " + ci.dump());
    }
    void onDidChangeUserInfo(long c, const std::optional<std::string>& m, const std::string& type) override {
        calls.push_back("userinfo " + std::to_string(c) + " " + str(m) + " \"" + type + "\"");
    }
    void onDidRequestSendPhoneSMSCode(long c, const std::optional<std::string>& m, const std::string& token) override {
        calls.push_back("sms " + std::to_string(c) + " " + str(m) + " " + token);
    }
    void onDidNotifyEvent(const std::string& type, const std::string& source, long id) override {
        calls.push_back("event " + type + " \"" + source + "\" " + std::to_string(id));
    }
    void onDidGetCurrentCloudService(long c, const tev::Value& info) override {
        calls.push_back("cloud " + std::to_string(c) + " " + info.dump());
    }
    void onDidDisableLan(long c) override { calls.push_back("lan " + std::to_string(c)); }
};

// Device handles for the cache; the routing only compares and passes them on.
struct FakeDevice {
    std::string mac, did, ip;
    long netStatus;
    bool isLAN;
};

// Holds the devices the routing can choose from and records what is pushed to them. The queries
// (devices, getDeviceFromDict, addDeviceWithoutCache and the three device getters) leave no line
// in calls, so the expected lists contain changes only.
class RecordingCache : public TevMessageCenterForDeviceCache {
public:
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<FakeDevice>> fakes;
    std::map<TevWifiDevice*, std::shared_ptr<FakeDevice>> byHandle;
    TevWifiDeviceList handles;

    void add(FakeDevice d) {
        auto f = std::make_shared<FakeDevice>(d);
        // The aliasing constructor shares ownership with f while pointing at the same address
        // under another type. The handle serves as an identity: it may be copied and compared, but
        // dereferencing it would treat a FakeDevice as a TevWifiDevice. To reach the real fields,
        // go through of().
        std::shared_ptr<TevWifiDevice> h(f, reinterpret_cast<TevWifiDevice*>(f.get()));
        byHandle[h.get()] = f;
        handles.push_back(h);
    }
    // A null handle, or one not made by add(), throws std::out_of_range here, so a wrongly routed
    // device ends the test with an error.
    FakeDevice& of(const std::shared_ptr<TevWifiDevice>& h) { return *byHandle.at(h.get()); }

    // Recorded but not applied: handles stay as add() left them, which is why the pushed empty
    // list still leads to three discovered devices.
    void addDevices(const tev::Value& d) override { calls.push_back("addDevices " + d.dump()); }
    TevWifiDeviceList devices() override { return handles; }
    void updateUI(const std::string& pk, const std::string& ui) override { calls.push_back("updateUI " + pk + " " + ui); }
    void pushEvents(const tev::Value& key, const tev::Value& event) override {
        calls.push_back("pushEvents " + key.dump() + " " + event.dump());
    }
    void pushProductEvents(const std::string& pk, const tev::Value& event) override {
        calls.push_back("pushProductEvents " + pk + " " + event.dump());
    }
    void pushDeviceEvents(const std::shared_ptr<TevWifiDevice>& d, const tev::Value& event) override {
        calls.push_back("pushDeviceEvents " + of(d).mac + " " + event.dump());
        // Changed during the push so that the routing sees the new status when it decides about
        // the facade afterwards. With 8047, L1 goes from 2 to 1 and no facade event is expected;
        // with 8031 it stays at 2 and the event is passed on.
        if (event.value("errorCode", 0) == 8047) of(d).netStatus = 1;  // the device leaves control
    }
    // Both mac and did must match, and a key lacking either is compared as an empty string. No
    // match gives null.
    std::shared_ptr<TevWifiDevice> getDeviceFromDict(const tev::Value& key) override {
        for (auto& h : handles) {
            if (of(h).mac == key.value("mac", "") && of(h).did == key.value("did", "")) return h;
        }
        return nullptr;
    }
    // Ignores the key and hands out the first device, so at least one must have been added. The
    // onboarding push names M1, which matches no cached device, yet its row expects a device.
    std::shared_ptr<TevWifiDevice> addDeviceWithoutCache(const tev::Value&) override { return handles.at(0); }
    long deviceNetStatus(const std::shared_ptr<TevWifiDevice>& d) override { return of(d).netStatus; }
    std::string deviceIpAddress(const std::shared_ptr<TevWifiDevice>& d) override { return of(d).ip; }
    bool deviceIsLAN(const std::shared_ptr<TevWifiDevice>& d) override { return of(d).isLAN; }
};

// One row: push selects the entry point, and sn and custom are used for replies only. facade and
// cache hold the exact calls in order; an empty list means that target must not be called at all.
struct Case {
    const char* name;
    bool push;
    tev::Value message;
    std::uint64_t sn;
    tev::Value custom;
    std::vector<std::string> facade;
    std::vector<std::string> cache;
};

}  // namespace

TEST(MessageCenterTest, RoutesChannelMessagesToFacadeAndDevices) {
    const tev::Value none;
    // Several rows pin codes that change on the way: 1060 without sub-objects turns 8304 into
    // 8100, while a username object supplies its own 9001 in place of the outer 0. In others the
    // command decides the flag: 1030 and 1032 push isSubscribed and isReleaseAnswered together
    // with the error code, so a time-out (8308) still reaches the device.
    std::vector<Case> cases = {
        {"login reply", false, {{"cmd", 1052}, {"sn", 3}, {"errorCode", 0}, {"uid", "U"}, {"token", "T"}}, 3, "ci",
         {"login 0 nil U T \"ci\""}, {}},
        {"login time-out", false, {{"cmd", 1052}, {"sn", 3}, {"errorCode", 8308}}, 3, none,
         {"login 8308 nil   null"}, {}},
        {"1060 without sub-objects", false, {{"cmd", 1060}, {"sn", 1}, {"errorCode", 8304}}, 1, none,
         {"userinfo 8100 nil \"\""}, {}},
        {"1060 username", false,
         {{"cmd", 1060}, {"sn", 1}, {"errorCode", 0}, {"username", {{"userType", "phone"}, {"errorCode", 9001}}}}, 1,
         none, {"userinfo 9001 nil \"phone\""}, {}},
        {"1066 token from custom", false, {{"cmd", 1066}, {"sn", 1}, {"errorCode", 0}}, 1, "tok", {"sms 0 nil tok"}, {}},
        {"bind ok marks cache first", false, {{"cmd", 1026}, {"sn", 1}, {"errorCode", 0}, {"did", "D"}}, 1, none,
         {"bind 0 nil \"D\""}, {"pushEvents {\"did\":\"D\"} {\"isBind\":true}"}},
        {"bind error leaves cache", false, {{"cmd", 1026}, {"sn", 1}, {"errorCode", 9005}, {"errorMessage", "x"}}, 1,
         none, {"bind 9005 \"x\" nil"}, {}},
        {"device list drops unavailable", true, {{"cmd", 2001}, {"devices", tev::Value::array()}}, 0, none,
         {"discovered 0 nil 3"}, {"addDevices []"}},
        {"onboarding error keeps ssid", false, {{"cmd", 1012}, {"sn", 2}, {"errorCode", 8023}, {"ssid", "home"}}, 2,
         "c", {"onboarding 8023 \"home\" nil \"c\""}, {}},
        {"onboarding push", true, {{"cmd", 2010}, {"mac", "M1"}}, 0, none, {"onboarding 0 nil device null"}, {}},
        {"status of a sub-device", false,
         {{"cmd", 1034}, {"sn", 9}, {"errorCode", 0}, {"mac", "M"}, {"did", "D"}, {"subdid", "S"}, {"attrStatus", {{"p", 1}}}},
         9, none, {},
         {"pushEvents {\"mac\":\"M\",\"did\":\"D\",\"subdid\":\"S\"} {\"attrStatus\":{\"p\":1},\"errorCode\":0,\"sn\":9,"
          "\"isStatusReport\":0,\"subdevice\":{\"mac\":\"M\",\"did\":\"D\",\"subdid\":\"S\"}}"}},
        {"status report", true, {{"cmd", 2006}, {"mac", "M"}, {"did", "D"}}, 0, none, {},
         {"pushEvents {\"mac\":\"M\",\"did\":\"D\"} {\"attrStatus\":{},\"errorCode\":0,\"sn\":0,\"isStatusReport\":1}"}},
        {"unsubscribed by daemon", true, {{"cmd", 2005}, {"mac", "M"}, {"did", "D"}, {"subScribed", false}}, 0, none, {},
         {"pushEvents {\"mac\":\"M\",\"did\":\"D\"} {\"isUnSubscribed\":true}"}},
        {"subscribe time-out", false, {{"cmd", 1030}, {"sn", 4}, {"errorCode", 8308}, {"mac", "M"}, {"did", "D"}}, 4, none,
         {}, {"pushEvents {\"mac\":\"M\",\"did\":\"D\"} {\"isSubscribed\":true,\"errorCode\":8308}"}},
        {"release answered", false, {{"cmd", 1032}, {"sn", 4}, {"errorCode", 0}, {"mac", "M"}, {"did", "D"}}, 4, none,
         {}, {"pushEvents {\"mac\":\"M\",\"did\":\"D\"} {\"isReleaseAnswered\":true,\"errorCode\":0}"}},
        {"m2m 8042 ignored", true, {{"cmd", 2008}, {"eventType", "m2m"}, {"eventSource", "H"}, {"eventID", 8042}}, 0,
         none, {}, {}},
        {"m2m 8047 to remote devices of H", true,
         {{"cmd", 2008}, {"eventType", "m2m"}, {"eventSource", "H"}, {"eventID", 8047}}, 0, none, {},
         {"pushDeviceEvents R1 {\"cmd\":2008,\"errorCode\":8047}"}},
        {"device event, still controlled", true,
         {{"cmd", 2008}, {"eventType", "device"}, {"eventSource", "L1+d2"}, {"eventID", 8031}}, 0, none,
         {"event device \"L1+d2\" 8031"}, {"pushDeviceEvents L1 {\"cmd\":2008,\"errorCode\":8031}"}},
        {"device event, no longer controlled", true,
         {{"cmd", 2008}, {"eventType", "device"}, {"eventSource", "L1+d2"}, {"eventID", 8047}}, 0, none, {},
         {"pushDeviceEvents L1 {\"cmd\":2008,\"errorCode\":8047}"}},
        {"device event, bad source", true,
         {{"cmd", 2008}, {"eventType", "device"}, {"eventSource", "a+b+c"}, {"eventID", 8047}}, 0, none, {}, {}},
        {"token event", true, {{"cmd", 2008}, {"eventType", "token"}, {"eventSource", "s"}, {"eventID", 8316}}, 0, none,
         {"event token \"s\" 8316"}, {}},
        {"cloud service defaults", false, {{"cmd", 1104}, {"sn", 1}, {"errorCode", 0}}, 1, none, {"cloud 0 {}"}, {}},
        {"failed handshake", false, {{"cmd", 1002}, {"sn", 0}, {"errorCode", 8007}}, 0, none,
         {"event daemon \"\" 8007"}, {}},
    };
    // New recorders for each row keep calls from leaking into the next one, and bring L1 back to
    // status 2 after a row that sent 8047.
    for (const auto& c : cases) {
        auto facade = std::make_shared<RecordingFacade>();
        auto cache = std::make_shared<RecordingCache>();
        // R1 and R2 share the address H and differ in the LAN flag, so the m2m event from H must
        // reach R1 alone. L1 with d2 answers to the source "L1+d2". U, with status 3, is the one
        // left out when four devices are reported as three.
        cache->add({"R1", "r1", "H", 2, false});
        cache->add({"R2", "r2", "H", 2, true});
        cache->add({"L1", "d2", "10.0.0.2", 2, true});
        cache->add({"U", "u", "", 3, false});
        tevSetDeviceCacheTarget(cache);
        TevMessageCenter::setTevWifiSDKDelegate(facade);
        auto mc = TevMessageCenter::sharedInstance();
        long cmd = c.message["cmd"];
        if (c.push) mc->onTCPEvent(c.message, cmd);
        else mc->onTCPCallback(c.message, cmd, c.sn, c.custom);
        // Compared without draining the main queue first, so both targets must have been called by
        // the time the message center returns.
        EXPECT_EQ(facade->calls, c.facade) << c.name;
        EXPECT_EQ(cache->calls, c.cache) << c.name;
    }
    // The cache target is cleared before the queue is drained, so work left over from the rows
    // runs here and not in a later test.
    tevSetDeviceCacheTarget(nullptr);
    tev::dispatch::drainMain();
}

TEST(MessageCenterTest, SuccessfulHandshakeStoresTheFolderAndSendsTheLogLevelOnMain) {
    auto facade = std::make_shared<RecordingFacade>();
    TevMessageCenter::setTevWifiSDKDelegate(facade);
    auto* common = TevCommonData::sharedInstance();
    // The object outlives single tests; without the reset, a folder stored earlier would break the
    // check that none is set before the drain.
    common->resetForTests();
    common->setLogLevel(7);
    TevMessageCenter::sharedInstance()->onTCPCallback(
        {{"cmd", 1002}, {"sn", 0}, {"errorCode", 0}, {"productFilePath", "/p/productFile/"}}, 1002, 0, {});
    // A successful handshake is announced as 8316, not as its own errorCode 0, whereas the failed
    // one in the table passes its 8007 through unchanged.
    EXPECT_EQ(facade->calls, std::vector<std::string>{"event daemon \"\" 8316"});
    // The facade has already been told, but the folder is stored by work queued for main, so it is
    // still unset until drainMain runs.
    EXPECT_FALSE(common->productFilePath());
    tev::dispatch::drainMain();
    EXPECT_EQ(common->productFilePath(), "/p/productFile/");

    // Unlike the folder, domain and port are readable as soon as the call returns, with no drain
    // in between.
    TevMessageCenter::sharedInstance()->onTCPCallback(
        {{"cmd", 1104}, {"sn", 1}, {"errorCode", 0}, {"openAPIDomain", "openapi.tev.test"}, {"openAPIPort", 8080}}, 1104,
        1, {});
    EXPECT_EQ(common->openAPIDomain(), "openapi.tev.test");
    EXPECT_EQ(common->openAPIPort(), 8080);
    // A reply without the two fields puts the defaults back: port 8080 from the reply before
    // becomes 80 again and isn't kept.
    TevMessageCenter::sharedInstance()->onTCPCallback({{"cmd", 1104}, {"sn", 1}, {"errorCode", 0}}, 1104, 1, {});
    EXPECT_EQ(common->openAPIDomain(), TevCommonData::defaultOpenAPIDomain());
    EXPECT_EQ(common->openAPIPort(), 80);
}

// The reset comes first because the handshake test leaves log level 7 in the same object, where 3
// is expected here.
TEST(CommonDataTest, StartValues) {
    auto* c = TevCommonData::sharedInstance();
    c->resetForTests();
    EXPECT_EQ(c->appId(), "");
    EXPECT_EQ(c->netStatus(), 2);
    EXPECT_FALSE(c->isAppBackground());
    EXPECT_EQ(c->logLevel(), 3);
    EXPECT_EQ(c->openAPIPort(), 80);
    EXPECT_EQ(c->errorCode(), 8300);
    // uid starts out absent, unlike appId, which starts as an empty string.
    EXPECT_FALSE(c->uid());
}
