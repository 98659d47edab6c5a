// The dispatcher over the type lists: what goes to the daemon (the 1011 body, byte for byte
// in its key order), which engines start in which order, and what a stop on the main queue
// ends. Engines and the channel are recording stand-ins; the engines themselves have their
// own tests.
#include <gtest/gtest.h>

#include <mutex>

#include "TevSkyjoin.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"

namespace {

using Kind = TevSkyjoin::EngineKind;

// One ordered list for both channel sends and engine calls, so a test can check that the 1011 body
// goes out before the engines start.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> lk(mu);
        events.push_back(std::move(e));
    }
    // Empties the list as it returns it, so each call yields just the events since the previous
    // one.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

// The fake engines, the channel lambda and the tests share this one instance, which outlives each
// fixture; SetUp therefore has to empty it.
Recorder& recorder() {
    static Recorder r;
    return r;
}

// Writes its arguments into the event text, so comparing strings also checks the ssid, key and
// timeout handed to the engine.
class FakeEngine final : public tev::SkyjoinEngine {
public:
    explicit FakeEngine(std::string name) : name_(std::move(name)) {}
    void start(const std::string& ssid, const std::string& key, int timeout) override {
        recorder().add("start " + name_ + " " + ssid + " " + key + " " + std::to_string(timeout));
    }
    void stop() override { recorder().add("stop " + name_); }

private:
    std::string name_;
};

class SkyjoinTest : public ::testing::Test {
protected:
    // Replaces all five engine kinds and the channel before each test, which also undoes a kind
    // that an earlier test set to null.
    void SetUp() override {
        for (auto [kind, name] : {std::pair{Kind::Brisklet, "HF"}, std::pair{Kind::Pulsecast, "ESP"},
                                  std::pair{Kind::FSK, "FSK"}, std::pair{Kind::MXCHIP3, "MXCHIP3"},
                                  std::pair{Kind::Driftset, "BL"}})
            TevSkyjoin::setEngine(kind, std::make_shared<FakeEngine>(name));
        // The body is recorded as dumped text, not as a value, so key order and number format
        // (60.0) count in the comparison. The separate timeout argument is cut to an int and reads
        // 60.
        TevSkyjoin::setChannelSend([](const tev::Value& body, double timeout, const tev::Value& ci) {
            recorder().add("1011 " + body.dump() + " timeout " + std::to_string(static_cast<int>(timeout)) + " " +
                           ci.dump());
        });
        // The dispatcher's state is shared by the whole process. Ending whatever is still running
        // and then discarding the events gives each test an empty record.
        stopAndDrain();
        recorder().take();
    }
    void TearDown() override {
        stopAndDrain();
        TevSkyjoin::setChannelSend(nullptr);
    }
    // A stop takes effect when the main queue runs, so the two calls belong together wherever a
    // test expects the engines to have ended.
    static void stopAndDrain() {
        TevSkyjoin::stop();
        tev::dispatch::drainMain();
    }
};

const char* kPlain = R"({"cmd":1011,"sn":0,"configMode":"smartlink","timeout":60.0})";
const char* kMXChip =
    R"({"cmd":1011,"sn":0,"configMode":"smartlink","timeout":60.0,"ssid":"home","password":"k3y","nuvantType":"MXChip"})";

// The expected line has the timeout 60 and this custom info built in, so a test using it must
// start with exactly those values; likewise started() expects home, k3y and 60.
std::string sent(const char* body) { return std::string("1011 ") + body + R"( timeout 60 {"nuvant_type":["x"]})"; }
std::string started(const char* name) { return std::string("start ") + name + " home k3y 60"; }
std::string stopped(const char* name) { return std::string("stop ") + name; }

}  // namespace

TEST_F(SkyjoinTest, TypeListTable) {
    // One row: the type list as JSON, the start's return code, the events expected from the start
    // and those expected once the stop has been drained.
    struct Case {
        const char* types;
        long result;
        std::vector<std::string> atStart;
        std::vector<std::string> atStop;
    };
    // Entries that are not numbers are skipped, and a list with no number at all gives 8006 with
    // nothing sent. The first number picks the body: [0, 1] carries ssid and password, [9, 0] does
    // not. 0, 5 and 6 start no engine; 2, 3, 4 and unknown numbers such as -1 or 12 lead to ESP.
    // An engine starts once per list, so [2, 3, 4] gives one ESP start. 1.5 counts as 1 and starts
    // HF, while 1e300 and 18446744073709551615 fall to ESP. Stops come in start order.
    const std::vector<Case> cases = {
        {"[]", 8006, {}, {}},
        {R"(["4", "x", null, true])", 8006, {}, {}},
        {"[0, 1]", 0, {sent(kMXChip), started("HF")}, {stopped("HF")}},
        {"[4, 7]", 0, {sent(kPlain), started("ESP"), started("FSK")}, {stopped("ESP"), stopped("FSK")}},
        {"[2, 3, 4]", 0, {sent(kPlain), started("ESP")}, {stopped("ESP")}},
        {"[4, 4]", 0, {sent(kPlain), started("ESP")}, {stopped("ESP")}},
        {"[5]", 0, {sent(kPlain)}, {}},
        {"[6]", 0, {sent(kPlain)}, {}},
        {"[0]", 0, {sent(kMXChip)}, {}},
        {"[8]", 0, {sent(kPlain), started("MXCHIP3")}, {stopped("MXCHIP3")}},
        {"[-1]", 0, {sent(kPlain), started("ESP")}, {stopped("ESP")}},
        {"[12]", 0, {sent(kPlain), started("ESP")}, {stopped("ESP")}},
        {"[9, 0]", 0, {sent(kPlain), started("BL")}, {stopped("BL")}},
        {R"([1, "a", 9])", 0, {sent(kPlain), started("HF"), started("BL")}, {stopped("HF"), stopped("BL")}},
        {R"(["a", 0, 2])", 0, {sent(kMXChip), started("ESP")}, {stopped("ESP")}},
        {"[1.5, 1e300]", 0, {sent(kPlain), started("HF"), started("ESP")}, {stopped("HF"), stopped("ESP")}},
        {"[18446744073709551615]", 0, {sent(kPlain), started("ESP")}, {stopped("ESP")}},
    };
    const tev::Value customInfo = tev::Value::parse(R"({"nuvant_type":["x"]})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types);
        long rc = TevSkyjoin::startWithTypes(tev::Value::parse(c.types), "home", "k3y", 60, customInfo);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(recorder().take(), c.atStart);
        // Holds for the 8006 rows too, so the custom info is stored whether or not the list is
        // accepted.
        EXPECT_EQ(TevSkyjoin::sharedInstance()->customInfo(), customInfo) << "kept also when refused";
        // Called without draining on purpose: the record must stay empty here and fill only after
        // drainMain below.
        TevSkyjoin::stop();
        EXPECT_TRUE(recorder().take().empty()) << "a stop acts on the main queue";
        tev::dispatch::drainMain();
        EXPECT_EQ(recorder().take(), c.atStop);
        // Matters most for the rows that started ESP, whose handle has to be gone after the stop;
        // the other rows have none to drop.
        EXPECT_EQ(TevSkyjoin::sharedInstance()->pulsecast(), nullptr);
    }
}

TEST_F(SkyjoinTest, ALaterStartAlwaysStartsItsEnginesAndOneStopEndsThemAll) {
    const tev::Value ci = tev::Value::parse(R"({"nuvant_type":["x"]})");
    TevSkyjoin::startWithTypes(tev::Value::parse("[4, 7]"), "home", "k3y", 60, ci);
    // The type left behind is the last one of the list, 7 from [4, 7].
    EXPECT_EQ(TevSkyjoin::sharedInstance()->nuvantType(), 7);
    EXPECT_NE(TevSkyjoin::sharedInstance()->pulsecast(), nullptr);
    TevSkyjoin::startWithTypes(tev::Value::parse("[2]"), "home", "k3y", 60, ci);
    TevSkyjoin::startWithTypes(tev::Value::parse("[8]"), "home", "k3y", 60, ci);
    TevSkyjoin::startWithTypes(tev::Value::parse("[8]"), "home", "k3y", 60, ci);
    // The once-per-list rule does not reach across calls: ESP starts for [4, 7] and again for [2],
    // and MXCHIP3 starts twice.
    EXPECT_EQ(recorder().take(),
              (std::vector<std::string>{sent(kPlain), started("ESP"), started("FSK"), sent(kPlain), started("ESP"),
                                        sent(kPlain), started("MXCHIP3"), sent(kPlain), started("MXCHIP3")}));
    stopAndDrain();
    // Though ESP and MXCHIP3 were each started twice, each kind is stopped once, in the order of
    // its first start.
    EXPECT_EQ(recorder().take(), (std::vector<std::string>{stopped("ESP"), stopped("FSK"), stopped("MXCHIP3")}));
    EXPECT_EQ(TevSkyjoin::sharedInstance()->nuvantType(), 8) << "a stop leaves the type";
    stopAndDrain();
    EXPECT_TRUE(recorder().take().empty()) << "nothing is left to stop";
}

TEST_F(SkyjoinTest, AnEngineNotRegisteredStartsNothingAndTheWalkGoesOn) {
    // A null engine removes the kind. Type 7 is then passed over without an error: the body is
    // still sent, 9 starts BL and the result stays 0.
    TevSkyjoin::setEngine(Kind::FSK, nullptr);
    const tev::Value ci = tev::Value::parse(R"({"nuvant_type":["x"]})");
    EXPECT_EQ(TevSkyjoin::startWithTypes(tev::Value::parse("[7, 9]"), "home", "k3y", 60, ci), 0);
    EXPECT_EQ(recorder().take(), (std::vector<std::string>{sent(kPlain), started("BL")}));
}

TEST_F(SkyjoinTest, EveryOnboardingResultOfTheSdkStopsTheEngines) {
    const tev::Value ci = tev::Value::parse(R"({"nuvant_type":["x"]})");
    TevSkyjoin::startWithTypes(tev::Value::parse("[1, 9]"), "home", "k3y", 60, ci);
    // Drops the start events, so the loop sees nothing but stops.
    recorder().take();
    // The stop comes from the SDK's onboarding callback here, not from the test. Code 0 ends HF
    // and BL; by the time 8308 and 8022 arrive nothing is running, so they must record no second
    // stop.
    for (long code : {0L, 8308L, 8022L}) {
        TevWifiSDK::sharedInstance().onDidSetDeviceOnboarding(code, std::string("home"), nullptr, ci);
        // The callback's stop also waits on the main queue, so the record is read after draining.
        tev::dispatch::drainMain();
        if (code == 0)
            EXPECT_EQ(recorder().take(), (std::vector<std::string>{stopped("HF"), stopped("BL")}));
        else
            EXPECT_TRUE(recorder().take().empty());
    }
}
