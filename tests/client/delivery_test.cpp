// The delivery rule of the facade's result entry points: one main-queue block per result,
// the newer form before the older, the delegate read again before each call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "interfaces/TevWifiSSID.h"
#include "net/wifi.h"
#include "plugins/TevSDKClientLog.h"
#include "support/runDataFolder.h"

namespace {

// One delivered callback. The flag is taken at the moment of the call, so it tells on which thread
// the delegate ran.
struct Call {
    std::string method;
    long code;
    std::string text;
    bool onMain;
};

// Newer and older forms go into one list, which makes their order relative to each other visible.
// An absent optional is written as "-", so it cannot be mistaken for an empty string.
class Recorder : public TevWifiSDKDelegate {
public:
    std::vector<Call> calls;
    std::function<void()> afterFirstCall;

    void add(std::string m, long code, std::string text) {
        calls.push_back({std::move(m), code, std::move(text), tev::dispatch::isMainThread()});
        // The hook is moved out and cleared before it runs, so it fires once, even if it causes
        // further calls to this recorder. The explicit nullptr is needed because a moved-from
        // std::function has no specified state.
        if (afterFirstCall) {
            auto f = std::move(afterFirstCall);
            afterFirstCall = nullptr;
            f();
        }
    }
    void didBindDevice(TevWifiSDK&, const TevError& e, const std::optional<std::string>& did) override {
        add("didBindDevice", e.code, e.description() + "|" + did.value_or("-"));
    }
    void legacyDidBindDevice(TevWifiSDK&, const std::optional<std::string>& did, int error,
                             const std::string& message) override {
        add("legacyDidBindDevice", error, message + "|" + did.value_or("-"));
    }
    void didUserLogin(TevWifiSDK&, const TevError& e, const std::string& uid, const std::string&) override {
        add("didUserLogin", e.code, uid);
    }
    void legacyDidUserLogin(TevWifiSDK&, int error, const std::string& message, const std::string& uid,
                            const std::string&) override {
        add("legacyDidUserLogin", error, message + "|" + uid);
    }
    void didGetSSIDList(TevWifiSDK&, const TevError& e, const TevWifiSSIDList& list) override {
        add("didGetSSIDList", e.code, std::to_string(list.size()));
    }
    void legacyDidGetSSIDList(TevWifiSDK&, const TevWifiSSIDList& list, int result) override {
        add("legacyDidGetSSIDList", result, std::to_string(list.size()));
    }
    void didNotifyEvent(TevWifiSDK&, TevEventType type, const TevEventSource& source, std::int64_t id,
                        const std::string& message) override {
        // The source is a variant, and reading the string without this check would throw when it
        // holds something else.
        std::string src = std::holds_alternative<std::string>(source) ? std::get<std::string>(source) : "-";
        add("didNotifyEvent", id, std::to_string(static_cast<long>(type)) + "|" + src + "|" + message);
    }
    void didRequestSendPhoneSMSCode(TevWifiSDK&, const TevError& e, const std::string& token) override {
        // The two overloads share a name, so this one gets a suffix to tell them apart in the
        // list.
        add("didRequestSendPhoneSMSCode:token", e.code, token);
    }
    void didRequestSendPhoneSMSCode(TevWifiSDK&, const TevError& e) override {
        add("didRequestSendPhoneSMSCode", e.code, "");
    }
    void didSetDeviceOnboarding(TevWifiSDK&, const TevError& e, const std::optional<std::string>& mac,
                                const std::optional<std::string>&, const std::optional<std::string>&) override {
        add("didSetDeviceOnboarding", e.code, mac.value_or("-"));
    }
    void didSetDeviceWifi(TevWifiSDK&, const std::shared_ptr<TevWifiDevice>& device, int result) override {
        add("didSetDeviceWifi", result, device ? "device" : "-");
    }
};

// Implements only the older sign-in form and the sign-out.
class LegacyOnly : public TevWifiSDKDelegate {
public:
    std::vector<std::string> calls;
    void legacyDidUserLogin(TevWifiSDK&, int error, const std::string&, const std::string&,
                            const std::string&) override {
        calls.push_back("legacyDidUserLogin " + std::to_string(error));
    }
    void didUserLogout(TevWifiSDK&, long result, const std::string& message) override {
        calls.push_back("didUserLogout " + std::to_string(result) + " " + message);
    }
};

// Stands in for the phone's current network. The name is read at each query, so a test can switch
// networks by assigning ssid. An empty name gives an empty info, as if there were no network.
class FixedWifi : public tev::net::WifiInfoProvider {
public:
    std::string ssid;
    std::vector<std::string> supportedInterfaces() override { return {"en0"}; }
    tev::net::NetworkInfo currentNetworkInfo(const std::string&) override {
        if (ssid.empty()) return {};
        return {{"SSID", ssid}};
    }
};

// The SDK object, the main queue and the Wi-Fi provider are shared by the whole process, so each
// test starts with an empty queue and leaves no delegate or provider behind.
class DeliveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tev::test::useRunDataFolder(); }
    void SetUp() override {
        // The thread running the test takes the role of the main thread. Queued blocks then run
        // when the test calls drainMain(), and their count can be checked.
        tev::dispatch::setMainThread();
        tev::dispatch::drainMain();
    }
    void TearDown() override {
        // The delegate goes first, so that blocks still queued from the test find nobody to call
        // when they are drained.
        sdk().setDelegate(nullptr);
        tev::dispatch::drainMain();
        tev::net::setWifiInfoProvider(nullptr);
    }
    static TevWifiSDK& sdk() { return TevWifiSDK::sharedInstance(); }
};

}  // namespace

TEST_F(DeliveryTest, NewerThenOlderOnTheMainQueue) {
    // The test has to keep this pointer until the queue is drained, because setting a delegate
    // does not keep it alive.
    auto rec = std::make_shared<Recorder>();
    sdk().setDelegate(rec);
    // Entry points are called from other threads; nothing is delivered there.
    std::thread t([] { TevWifiSDK::sharedInstance().onDidBindDevice(9015, std::string("form invalid!"), "did1"); });
    // The entry point has returned once the thread is joined, so an empty list afterwards shows
    // that nothing was delivered on the calling thread.
    t.join();
    EXPECT_TRUE(rec->calls.empty());
    // Both forms are called from a single block, hence one block for two recorded calls.
    EXPECT_EQ(tev::dispatch::drainMain(), 1u);
    ASSERT_EQ(rec->calls.size(), 2u);
    EXPECT_EQ(rec->calls[0].method, "didBindDevice");
    EXPECT_EQ(rec->calls[0].code, 9015);
    EXPECT_EQ(rec->calls[0].text, "form invalid!|did1");
    EXPECT_EQ(rec->calls[1].method, "legacyDidBindDevice");
    // The newer form keeps the detailed code 9015, while the older one gets the coarse value -1
    // with the same message.
    EXPECT_EQ(rec->calls[1].code, -1);
    EXPECT_EQ(rec->calls[1].text, "form invalid!|did1");
    EXPECT_TRUE(rec->calls[0].onMain);
    EXPECT_TRUE(rec->calls[1].onMain);
}

TEST_F(DeliveryTest, ResultsKeepTheOrderOfTheEntryPointCalls) {
    auto rec = std::make_shared<Recorder>();
    sdk().setDelegate(rec);
    // The list request fails with 8308, which the older form reports as -40. Success stays 0 in
    // both forms, as the bind result shows.
    sdk().onDidGetSSIDList(8308, {});
    sdk().onDidBindDevice(0, std::nullopt, std::nullopt);
    tev::dispatch::drainMain();
    std::vector<std::string> order;
    for (auto& c : rec->calls) order.push_back(c.method + ":" + std::to_string(c.code));
    // Both forms of the first result come before either form of the second, so the pairs are not
    // interleaved.
    EXPECT_EQ(order, (std::vector<std::string>{"didGetSSIDList:8308", "legacyDidGetSSIDList:-40", "didBindDevice:0",
                                               "legacyDidBindDevice:0"}));
}

TEST_F(DeliveryTest, ReleasedDelegateReceivesNothing) {
    auto rec = std::make_shared<Recorder>();
    // A weak pointer observes the recorder without prolonging its life.
    std::weak_ptr<Recorder> weak = rec;
    sdk().setDelegate(rec);
    sdk().onDidBindDevice(0, std::nullopt, "d");
    rec.reset();
    // The result is still queued here, so this also shows that the waiting block holds no owning
    // pointer to the delegate.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(tev::dispatch::drainMain(), 1u);  // runs, calls nobody
}

TEST_F(DeliveryTest, DelegateReadAgainBeforeEachCall) {
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    sdk().setDelegate(first);
    // The swap happens inside the newer call of the first recorder. The older call of the same
    // result must then reach the second one, so each recorder ends up with one call.
    first->afterFirstCall = [&] { TevWifiSDK::sharedInstance().setDelegate(second); };
    sdk().onDidBindDevice(0, std::nullopt, "d");
    tev::dispatch::drainMain();
    ASSERT_EQ(first->calls.size(), 1u);
    EXPECT_EQ(first->calls[0].method, "didBindDevice");
    ASSERT_EQ(second->calls.size(), 1u);
    EXPECT_EQ(second->calls[0].method, "legacyDidBindDevice");
}

TEST_F(DeliveryTest, OneFormOnlyAndTheSignOutCode) {
    auto legacy = std::make_shared<LegacyOnly>();
    sdk().setDelegate(legacy);
    // The newer sign-in form is not overridden here, and its default must not stop the older form
    // from being called. Code 9020 arrives there as -1.
    sdk().onDidUserLogin(9020, std::string("wrong password"), "", "", tev::Value::object());
    sdk().onDidUserLogout(0, "Success");
    // Unlike the sign-in error, the sign-out code reaches its callback unchanged: 8002 stays 8002.
    sdk().onDidUserLogout(8002, "x");
    tev::dispatch::drainMain();
    EXPECT_EQ(legacy->calls,
              (std::vector<std::string>{"legacyDidUserLogin -1", "didUserLogout 0 Success", "didUserLogout 8002 x"}));
}

TEST_F(DeliveryTest, EventsByType) {
    auto rec = std::make_shared<Recorder>();
    sdk().setDelegate(rec);
    // Code 0 gives no event at all, which is why five calls lead to four records.
    sdk().onDidNotifyEvent("daemon", "", 0);  // dropped
    sdk().onDidNotifyEvent("daemon", "", 8316);
    // The source name decides the type: "configServer" gives 4 and passes "host" on as the source,
    // while "daemon" gives 0.
    sdk().onDidNotifyEvent("configServer", "host", 8042);
    // An unknown source name falls back to type 0. The message is the name belonging to the code.
    sdk().onDidNotifyEvent("whatever", "", 9043);
    sdk().onDidNotifyEvent("daemon", "", 8301);
    tev::dispatch::drainMain();
    ASSERT_EQ(rec->calls.size(), 4u);
    EXPECT_EQ(rec->calls[0].text, "0|-|TEV_SDK_START_SUCCESS");
    EXPECT_EQ(rec->calls[1].text, "4|host|TEV_SDK_M2M_CONNECTION_SUCCESS");
    EXPECT_EQ(rec->calls[2].text, "0|-|TEV_OPENAPI_TIMESTAMP_INVALID");
    EXPECT_EQ(rec->calls[3].code, 8301);
}

TEST_F(DeliveryTest, SmsCodeGoesToBothNewerForms) {
    auto rec = std::make_shared<Recorder>();
    sdk().setDelegate(rec);
    sdk().onDidRequestSendPhoneSMSCode(0, std::nullopt, "tok");
    tev::dispatch::drainMain();
    // This result has two newer forms and both are called, the one with the token first.
    ASSERT_EQ(rec->calls.size(), 2u);
    EXPECT_EQ(rec->calls[0].method, "didRequestSendPhoneSMSCode:token");
    EXPECT_EQ(rec->calls[1].method, "didRequestSendPhoneSMSCode");
}

TEST_F(DeliveryTest, OnboardingTimeoutOnAnotherNetworkBecomesSsidNotMatched) {
    auto wifi = std::make_shared<FixedWifi>();
    tev::net::setWifiInfoProvider(wifi);
    auto rec = std::make_shared<Recorder>();
    sdk().setDelegate(rec);
    // Counts how often the stop handler runs. The handler refers to this local, so it has to be
    // removed before the test returns.
    int stops = 0;
    TevWifiSDK::setOnboardingStopHandler([&] { ++stops; });
    // Code 8023 turns into 8311, and -39 in the older form, when the phone's network differs from
    // the requested one. An empty phone SSID counts as different, but an empty requested SSID
    // switches the comparison off. Other codes pass unchanged: 8308 on another network stays 8308.
    const struct {
        const char* phoneSSID;
        const char* requested;
        long code;
        long delivered;
        int legacy;
    } cases[] = {
        {"other", "home", 8023, 8311, -39},
        {"home", "home", 8023, 8023, -40},
        {"", "home", 8023, 8311, -39},
        {"other", "", 8023, 8023, -40},
        {"other", "home", 8308, 8308, -40},
        {"other", "home", 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The recorder is reused for all rows, so old calls have to go before indices 0 and 1 are
        // read.
        rec->calls.clear();
        wifi->ssid = c.phoneSSID;
        // No device is passed, so the MAC reaches the delegate as absent and is recorded as "-".
        sdk().onDidSetDeviceOnboarding(c.code, std::string(c.requested), nullptr,
                                       tev::Value{{"nuvant_type", {"TevNuvantESP"}}});
        tev::dispatch::drainMain();
        ASSERT_EQ(rec->calls.size(), 2u);
        EXPECT_EQ(rec->calls[0].code, c.delivered) << c.phoneSSID << c.requested << c.code;
        EXPECT_EQ(rec->calls[0].text, "-");
        EXPECT_EQ(rec->calls[1].code, c.legacy) << c.phoneSSID << c.requested << c.code;
    }
    // One stop for each of the six rows, so the handler runs on success and on errors alike.
    EXPECT_EQ(stops, 6);
    TevWifiSDK::setOnboardingStopHandler(nullptr);
}

namespace {

// Stand-in device objects: opaque handles whose facts the environment table answers.
struct FakeDevices {
    // Keeps the small integers alive whose addresses serve as device identities. If one were
    // freed, its address could be reused for another entry of the table.
    std::vector<std::shared_ptr<int>> owners;
    std::map<const void*, TevDeviceBrief> briefs;
    // The returned pointer shares ownership of the integer but carries its address as a device
    // pointer. It may be copied and compared, never dereferenced, because no device object exists
    // there.
    std::shared_ptr<TevWifiDevice> make(TevDeviceBrief b) {
        owners.push_back(std::make_shared<int>(0));
        std::shared_ptr<TevWifiDevice> handle(owners.back(), reinterpret_cast<TevWifiDevice*>(owners.back().get()));
        briefs[handle.get()] = std::move(b);
        return handle;
    }
};

// Turns handles back into readable names through the table, so the devices member must be set
// before the first delivery.
class ListRecorder : public TevWifiSDKDelegate {
public:
    std::vector<std::string> calls;
    std::shared_ptr<FakeDevices> devices;
    std::string names(const TevWifiDeviceList& list) {
        std::string out;
        for (auto& d : list) out += devices->briefs[d.get()].did + ",";
        return out;
    }
    void didDiscovered(TevWifiSDK&, const TevError& e, const TevWifiDeviceList& list) override {
        calls.push_back("new " + std::to_string(e.code) + " " + names(list));
    }
    void legacyDidDiscovered(TevWifiSDK&, const TevWifiDeviceList& list, int result) override {
        calls.push_back("old " + std::to_string(result) + " " + names(list));
    }
    void didNotifyEvent(TevWifiSDK&, TevEventType type, const TevEventSource& source, std::int64_t id,
                        const std::string&) override {
        std::string src = "none";
        // A source that holds no device stays "none". A null handle would come out as an empty
        // name instead, so the two cases can be told apart.
        if (auto* d = std::get_if<std::shared_ptr<TevWifiDevice>>(&source)) src = devices->briefs[d->get()].did;
        calls.push_back("event " + std::to_string(static_cast<long>(type)) + " " + src + " " + std::to_string(id));
    }
};

}  // namespace

TEST_F(DeliveryTest, DeviceListsFilteredAndKeptOnErrors) {
    auto fakes = std::make_shared<FakeDevices>();
    // Starts from the default environment, so the functions that are not replaced here keep their
    // usual behaviour.
    TevWifiSDKEnvironment env = tevDefaultWifiSDKEnvironment();
    // The lambdas own the table jointly with the test, so the environment stays usable until it is
    // reset.
    env.deviceBrief = [fakes](const std::shared_ptr<TevWifiDevice>& d) { return fakes->briefs[d.get()]; };
    // MAC and did must both match. The result points to the same address as the original handle,
    // which is the key needed to look its name up again.
    env.findDevice = [fakes](const std::string& mac, const std::string& did) -> std::shared_ptr<TevWifiDevice> {
        for (auto& o : fakes->owners) {
            auto& b = fakes->briefs[o.get()];
            if (b.mac == mac && b.did == did) return {o, reinterpret_cast<TevWifiDevice*>(o.get())};
        }
        return nullptr;
    };
    tevSetWifiSDKEnvironment(env);
    auto a = fakes->make({"m1", "A", "pk1", 1});
    auto b = fakes->make({"m2", "B", "pk2", 2});
    // The fourth value sets this device apart: the one with 3 is missing from each delivered list,
    // even when its product key passes the filter.
    auto gone = fakes->make({"m3", "C", "pk1", 3});
    auto rec = std::make_shared<ListRecorder>();
    rec->devices = fakes;
    sdk().setDelegate(rec);

    // No value means no restriction by product, so A (pk1) and B (pk2) both appear in the first
    // delivery.
    sdk().setSpecialProductKeys(std::nullopt);
    sdk().onDidDiscovered(0, std::nullopt, {a, b, gone});
    tev::dispatch::drainMain();  // the filter in force at delivery applies
    // Had the first result still been queued at this point, it would have been delivered as "A,"
    // instead of "A,B,".
    sdk().setSpecialProductKeys(std::vector<std::string>{"pk1"});
    sdk().onDidDiscovered(0, std::nullopt, {a, b, gone});
    // A timed-out request reports its error with the list known now.
    sdk().onDidDiscovered(8308, std::nullopt, {});
    // The source text joins MAC and did with "+", and "m2+B" is resolved to device B. "m9+Z"
    // matches nothing, yet its event is still delivered, without a device.
    sdk().onDidNotifyEvent("device", "m2+B", 8047);
    sdk().onDidNotifyEvent("device", "m9+Z", 8047);
    tev::dispatch::drainMain();
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"new 0 A,B,", "old 0 A,B,", "new 0 A,", "old 0 A,",
                                                    "new 8308 A,", "old -40 A,", "event 1 B 8047",
                                                    "event 1 none 8047"}));
    // Filtering affects what is delivered, not what is stored: all three devices are still cached.
    // The empty list that came with error 8308 did not replace them either.
    EXPECT_EQ(sdk().deviceListCache().size(), 3u);
    sdk().setSpecialProductKeys(std::nullopt);
    // With code 0 an empty list is a real answer and does clear the cache, in contrast to the
    // empty list of the failed request.
    sdk().onDidDiscovered(0, std::nullopt, {});
    tev::dispatch::drainMain();
    EXPECT_TRUE(sdk().deviceListCache().empty());
    // The environment applies to the whole process, so the default is restored for later tests.
    tevSetWifiSDKEnvironment(std::nullopt);
}

namespace {
// A missing file reads as an empty string, which then fails the searches for expected records.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST_F(DeliveryTest, SignInKeepsUidAndTokenAndResultsAreRecorded) {
    std::string dir = ::testing::TempDir() + "/delivery-log-" + std::to_string(::getpid());
    // The log is opened in a folder of this run, since the records written by the entry points are
    // checked in its ".biz" file.
    ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 80, "", "PHONE", "model", "Linux", "6.1", "2.02", dir.c_str(), 0),
              0);
    std::vector<std::string> stored;
    TevWifiSDKEnvironment env = tevDefaultWifiSDKEnvironment();
    // The lambda refers to the local list, so the environment has to be reset before the test
    // ends.
    env.storeUser = [&](const std::string& uid, const std::string& token) { stored.push_back(uid + "/" + token); };
    tevSetWifiSDKEnvironment(env);
    auto wifi = std::make_shared<FixedWifi>();
    // The network differs from the requested "home", the same situation that makes a delegate
    // receive 8311 instead of 8023.
    wifi->ssid = "other";
    tev::net::setWifiInfoProvider(wifi);

    // An error answer with a usable uid and token still keeps them; an empty token does not.
    sdk().onDidUserLogin(9020, std::string("x"), "uid-1", "tok-1", tev::Value::object());
    // Success alone is not enough to store the user: with an empty token nothing is kept, so
    // "uid-2" never reaches the list.
    sdk().onDidUserLogin(0, std::nullopt, "uid-2", "", tev::Value::object());
    sdk().onDidSetDeviceOnboarding(8023, std::string("home"), nullptr,
                                   tev::Value{{"nuvant_type", {"TevNuvantESP", "TevNuvantHF"}}});
    tev::dispatch::drainMain();
    EXPECT_EQ(stored, std::vector<std::string>{"uid-1/tok-1"});
    std::string biz = readText(dir + "/TevSDKLog/Client/TevSDKClientLogFile.biz");
    EXPECT_NE(biz.find("[user_login_end][TEV_OPENAPI_USERNAME_PASSWORD_ERROR][{\"elapsed_time\": 0}]"),
              std::string::npos)
        << biz;
    // The record keeps the name of the timeout, although the networks differ. The search stops
    // after "elapsed_time" because its value is not fixed.
    EXPECT_NE(biz.find("[onboarding_end][TEV_SDK_DEVICE_CONFIG_TIMEOUT][{\"nuvant_type\": "
                       "[\"TevNuvantESP\",\"TevNuvantHF\"], \"elapsed_time\": "),
              std::string::npos)
        << biz;
    // The token is handed to the store function but must not appear in the log.
    EXPECT_EQ(biz.find("tok-1"), std::string::npos);
    tevSetWifiSDKEnvironment(std::nullopt);
    std::filesystem::remove_all(dir);
}
