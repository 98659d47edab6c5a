// The purifier control screen against the fake SDK: reports turned into what the screen
// shows (both models, modes, faults, timers), the writes each control sends in order, the
// gauge and badge on virtual time, the timer texts, the power-off overlay, model detection,
// the disconnect routine and the advanced features page.
#include <QApplication>
#include <QEvent>
#include <QGraphicsEffect>
#include <QMouseEvent>
#include <QTest>
#include <cmath>
#include <thread>

#include "control/IoTAdvancedFeatures.h"
#include "control/IoTDataPoint.h"
#include "control/IoTFaultList.h"
#include "control/IoTMainController.h"
#include "control/IoTRecord.h"
#include "control/IoTShutdownStatus.h"
#include "control/LocationHelper.h"
#include "control/OAManegerHttpData.h"
#include "devicelist/IoTDeviceList.h"
#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "store/NSUserDefaults.h"
#include "net/qt/HTTPClient.h"
#include "support/FakeHttpService.h"
#include "support/fake_opener.h"
#include "support/IoTAppTestKit.h"
#include "views/IoTPageParts.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// The device's MAC is also the key under which its model marker is stored in the user defaults.
// open() removes the entry with this key, and ModelDetectionAndMarker reads and writes it.
constexpr const char* kMac = "ACCF23000201";

// Builds a report in the shape the screen receives: cmd and entity0 under data, and the faults
// beside data as a list of one-entry objects, name to true or false. The default cmd 4 is one of
// the two that IoTDataPointRead accepts here, the other being 3. Tests pass 5 to get a report
// whose attributes are ignored.
tev::Value report(const tev::Value& entity, const tev::Value& faults = tev::Value::array(), int cmd = 4) {
    return {{"data", {{"cmd", cmd}, {"entity0", entity}}}, {"faults", faults}};
}

// A VX-1108 (Timing_Off "0") or VX-1105 ("1") report with the power on, as the SDK's older
// form gives numbers: decimal texts, enumerations as numbers.
tev::Value entity(const char* timingOff, tev::Value extra = tev::Value::object()) {
    // The base stands for a purifier that is on, in standard mode, without timers. Its dust value
    // 0 and odour value 40 give the count 40, because the count is dust times 256 plus odour: "1"
    // and "44" give 300. Expectations of 40, level 2 and filter 80 throughout the tests come from
    // here.
    tev::Value e = {{"Switch", "1"},           {"Switch_Plasma", "0"},      {"Child_Security_Lock", "0"},
                    {"LED_Air_Quality", "0"},  {"Week_Repeat", "0"},        {"Wind_Velocity", 1},
                    {"CountDown_On_min", "0"}, {"CountDown_Off_min", "0"},  {"Air_Sensitivity", "2"},
                    {"Filter_Life", "80"},     {"Air_Quality", 0},          {"Timing_Off", timingOff},
                    {"Dust_Air_Quality", "0"}, {"Peculiar_Air_Quality", "40"}};
    // The extras go in last, so a key that is already there is replaced and a new one is added:
    // entity("0", {{"Switch", "0"}}) is the same purifier switched off. A field cannot be left out
    // this way; a test that needs it absent erases it afterwards.
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

// Common ground of the control screen tests. SetUp() signs in up to the device list, open() puts a
// control screen for device_ on top of it, deliver() plays the SDK handing in a report, and
// writes() reads back what the screen sent to the fake SDK. Each open() replaces device_, so a
// test with several cases pops the old screen before it opens the next.
class ControlTest : public AppTest {
protected:
    // The window's height in points (the control screen lays out for it).
    virtual int screenHeight() const { return 568; }
    // The order matters: the base set-up comes first, then the screen size, the screen
    // registration and the empty location, and last the launch that builds on them. A failed
    // launch is a fatal failure, so googletest skips the test body but still runs TearDown().
    void SetUp() override {
        AppTest::SetUp();
        // The size has to be known before any view is built, since the layout constants are chosen
        // from it. screenHeight() is virtual and SetUp() runs on the finished object, so the
        // parameterised fixtures get their own height here.
        UIScreen::setBounds(QSize(320, screenHeight()));
        IoTMainController::registerScreens();
        tev::location::setFixedLocation({});  // no position: no outdoor lookup
        ASSERT_NE(launchToTheDeviceList(), nullptr);
    }
    // IoTRecord is one object for the whole process. Fault records left by one test would be
    // counted in the badge of the next, so they are cleared before the application is taken down.
    void TearDown() override {
        IoTRecord::sharedInstance().clearAllRecord();
        AppTest::TearDown();
    }
    // Opens the control screen as the application delegate does for a controlled device.
    std::shared_ptr<IoTMainController> open(bool forgetModel = true, const std::string& netStatus = "controlled",
                                            bool isLocal = true) {
        // Without the stored marker the screen starts with an unknown model and the first report's
        // Timing_Off decides it. Passing false keeps the marker, which is how a test sees a later
        // screen for a known purifier.
        if (forgetModel) tev::store::NSUserDefaults::standardUserDefaults().removeObjectForKey(kMac);
        device_ = makeDevice({.mac = kMac, .did = "did-201", .isLocal = isLocal, .isBind = true, .netStatus = netStatus});
        app_->IoTProcessModelDidControlDevice(device_);
        settle();
        auto c = std::dynamic_pointer_cast<IoTMainController>(top());
        // Opening the screen sends requests of its own, such as the status query. They are dropped
        // here, after settle() has let them go out, so writes() starts empty and holds just what
        // the test causes. If another page is on top the cast gives null, and that is what the
        // caller gets.
        sdk_->clear();
        return c;
    }
    // A report a frame after the one before (the screen applies at most one a frame).
    void deliver(const tev::Value& r, TevWifiDeviceRef d = nullptr, int result = 0) {
        // Without an explicit device the report comes from the one opened last.
        d = d ? d : device_;
        // The clock moves first, so the frame begun by the previous report is over and this one is
        // applied at once instead of being held. Tests about held reports call
        // legacyDidReceiveData() directly to avoid this step.
        testkit::advance(IoTMainController::kReportFrame);
        // The report takes the SDK's way through the device's delegate, so it reaches whichever
        // screen has attached itself to the device. With no delegate set the report is dropped
        // without a failure.
        if (auto del = d->delegate()) del->legacyDidReceiveData(d, r, result);
        settle();
    }
    // The data dictionaries written so far, in order.
    std::vector<tev::Value> writes() const {
        // Takes the deviceWrite requests alone, in the order sent since the last sdk_->clear().
        // Comparing the whole list therefore proves the order and also that nothing else was
        // written. Status queries count too, because they are sent as writes with cmd 2.
        std::vector<tev::Value> out;
        for (const auto& r : sdk_->requestsNamed("deviceWrite")) out.push_back(r.args["data"]);
        return out;
    }
    // The expected form of a write: cmd 1 with a single point in entity0. The screen sends one
    // request per point, so a step that changes two points shows up as two of these.
    static tev::Value dp(const char* name, tev::Value v) { return {{"cmd", 1}, {"entity0", {{name, v}}}}; }
    static tev::Value query() { return {{"cmd", 2}}; }
    // Joins the names of all selected mode buttons. A single name therefore also proves that the
    // other three are off, two lit buttons would give a joined name that matches nothing, and ""
    // means that no mode is known.
    std::string selectedWind(IoTMainController& c) {
        std::string out;
        for (auto* b : {c.btnStrong, c.btnStandard, c.btnSleep, c.btnAuto})
            if (b->isSelected()) out += b->objectName().toStdString();
        return out;
    }
    // Looks the label up again at each call, because the title view may be replaced when the title
    // or the badge changes. No title view and no badge both give "".
    std::string badge(IoTMainController& c) {
        auto* l = c.titleView ? c.titleView->findChild<UILabel*>("faultBadgeText") : nullptr;
        return l ? l->textString() : "";
    }
    // Triggers the power icon in the navigation bar. settle() then lets the alert or message box
    // that may follow appear before the caller looks for it.
    static void navigationItemRight(IoTMainController& c) {
        c.navigationItem().rightBarButtonItem()->trigger();
        settle();
    }
    // A screen that has not needed the overlay may have no overlay controller yet; that counts as
    // not shown.
    bool overlayShown(IoTMainController& c) { return c.shutdownStatusCtrl() && c.shutdownStatusCtrl()->isViewShow(); }
    TevWifiDeviceRef device_;
};

// Goes through writeDataPoint() code by code. Code 0 is the status query and ignores its value;
// the other accepted codes send their point with the value as handed in, a bool staying a bool.
// Codes 11, 17, 19 and -1 are refused with a log line and send nothing.
TEST_F(ControlTest, WriteFormsPerCode) {
    struct Case {
        int code;
        tev::Value value;
        tev::Value sent;  // null: nothing sent
    } cases[] = {
        {0, 5, query()},
        {1, 0, dp("Switch", 0)},
        {2, true, dp("Switch_Plasma", true)},
        {3, false, dp("Child_Security_Lock", false)},
        {4, true, dp("LED_Air_Quality", true)},
        {5, 60, dp("CountDown_On_min", 60)},
        {6, 120, dp("CountDown_Off_min", 120)},
        {7, 2, dp("Wind_Velocity", 2)},
        {9, 3.0, dp("Air_Sensitivity", 3.0)},
        {10, 100.0, dp("Filter_Life", 100.0)},
        {18, 1, dp("Week_Repeat", 1)},
        {11, 1, nullptr},
        {17, 1, nullptr},
        {19, 1, nullptr},
        {-1, 1, nullptr},
    };
    auto c = open();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        sdk_->clear();
        // Switching the capture off and on starts it afresh. Otherwise the error line logged for
        // code 11 would still be there and would satisfy the check for 17, 19 and -1.
        IoTLogSetCapture(false);
        IoTLogSetCapture(true);
        c->writeDataPoint(k.code, k.value);
        // A null in the table marks a refused code. The log line is checked as well as the missing
        // write, so a refusal cannot be mistaken for a write lost on the way.
        if (k.sent.is_null()) {
            EXPECT_TRUE(writes().empty());
            auto lines = IoTLogCaptured();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: write invalid datapoint, skip."), lines.end());
        } else {
            ASSERT_EQ(writes().size(), 1u);
            EXPECT_EQ(writes()[0], k.sent);
            EXPECT_EQ(sdk_->requestsNamed("deviceWrite")[0].args["mac"], kMac);
        }
    }
}

// Each of the first five rows breaks one check, in the order the reader makes them: data that is
// no object, a cmd given as text, an unknown cmd, attributes that are no object, and a code with
// nothing to read. The last row passes them all with cmd 3 and gives back the raw "1", not yet
// converted.
TEST_F(ControlTest, ReadChecksInOrder) {
    struct Case {
        tev::Value data;
        int code;
        std::string log;  // empty: a value comes back
    } cases[] = {
        {tev::Value::array(), 1, "Error: could not read data, error data format."},
        {{{"cmd", "4"}, {"entity0", {{"Switch", "1"}}}}, 1, "Error: could not read cmd, error cmd format."},
        {{{"cmd", 5}, {"entity0", {{"Switch", "1"}}}}, 1, "Error: command is invalid, skip."},
        {{{"cmd", 4}, {"entity0", tev::Value::array()}}, 1, "Error: could not read attributes, error attributes format."},
        {{{"cmd", 4}, {"entity0", {{"Switch", "1"}}}}, 0, "Error: read invalid datapoint, skip."},
        {{{"cmd", 3}, {"entity0", {{"Switch", "1"}}}}, 1, ""},
    };
    for (const auto& k : cases) {
        IoTLogSetCapture(false);
        IoTLogSetCapture(true);
        auto v = IoTDataPointRead(k.code, k.data);
        if (k.log.empty()) {
            EXPECT_EQ(v, tev::Value("1"));
        } else {
            EXPECT_FALSE(v);
            // The whole captured list is compared, so reading must stop at the first failed check
            // and log exactly one line.
            EXPECT_EQ(IoTLogCaptured(), std::vector<std::string>{k.log});
        }
    }
}

// The second argument, 7 here, stands for the value the caller already has. It comes back when
// there is nothing to convert: no value, an empty text or an array. A text is read as far as it is
// a number, so "12abc" gives 12, and "abc" gives 0 rather than 7.
TEST_F(ControlTest, ValueConversion) {
    struct Case {
        std::optional<tev::Value> v;
        double expect;
    } cases[] = {{tev::Value("1"), 1}, {tev::Value(1), 1}, {tev::Value("1.0"), 1}, {tev::Value(""), 7},
                 {std::nullopt, 7},   {tev::Value("abc"), 0}, {tev::Value("12abc"), 12}, {tev::Value("0.5"), 0.5},
                 {tev::Value::array(), 7}, {tev::Value(true), 1}};
    for (const auto& k : cases) EXPECT_EQ(IoTPrepareForUpdateFloat(k.v, 7), k.expect) << (k.v ? k.v->dump() : "none");
    // 1 * 256 + 44 = 300. With attributes that are not an object, both parts are missing and the
    // count is 0.
    EXPECT_EQ(IoTAirQualityCount({{"cmd", 4}, {"entity0", {{"Dust_Air_Quality", "1"}, {"Peculiar_Air_Quality", "44"}}}}),
              300);
    EXPECT_EQ(IoTAirQualityCount({{"cmd", 4}, {"entity0", tev::Value::array()}}), 0);
}

// What one report makes the screen show, for both models and every mode.
TEST_F(ControlTest, ReportsDriveTheScreen) {
    // One row is one report and everything it must show. A running timer is rounded up to whole
    // hours, so 61 minutes read "2 小时" and 60 read "1 小时". The badge counts the true faults, two
    // of three in the faults row, and stays empty for a purifier that is off although its report
    // carries a fault.
    struct Case {
        const char* name;
        const char* timingOff;
        tev::Value extra;
        tev::Value faults;
        std::string title, wind, shutdownText, qualityText, qualityValue, badge;
        bool plasma, lock, light, germ, overlay, germVisible;
    } cases[] = {
        {"1108 standard", "0", {}, tev::Value::array(), "Oribel空净VX-1108", "btnStandard", "定时关机", "优", "40", "",
         false, false, false, false, false, false},
        {"1108 sleep, lock and light", "0", {{"Wind_Velocity", 2}, {"Child_Security_Lock", "1"}, {"LED_Air_Quality", "1"}},
         tev::Value::array(), "Oribel空净VX-1108", "btnSleep", "定时关机", "优", "40", "", false, true, true, false, false,
         false},
        {"1108 strong, timer 61 min", "0", {{"Wind_Velocity", 0}, {"CountDown_Off_min", "61"}}, tev::Value::array(),
         "Oribel空净VX-1108", "btnStrong", "2 小时", "优", "40", "", false, false, false, false, false, false},
        {"1105 auto, plasma, germicide", "1", {{"Wind_Velocity", 3}, {"Switch_Plasma", "1"}, {"Week_Repeat", "1"}},
         tev::Value::array(), "Oribel空净VX-1105", "btnAuto", "定时关机", "优", "40", "", true, false, false, true, false,
         true},
        {"1105 timer 60 min, count 300", "1", {{"CountDown_Off_min", "60"}, {"Dust_Air_Quality", "1"}, {"Peculiar_Air_Quality", "44"}},
         tev::Value::array(), "Oribel空净VX-1105", "btnStandard", "1 小时", "差", "300", "", false, false, false, false,
         false, true},
        {"1108 with faults", "0", {{"Peculiar_Air_Quality", "120"}},
         tev::Value::array({{{"电机故障", true}}, {{"粉尘传感器故障", false}}, {{"异味传感器故障", true}}}),
         "Oribel空净VX-1108", "btnStandard", "定时关机", "中", "120", "2", false, false, false, false, false, false},
        {"1108 off", "0", {{"Switch", "0"}}, tev::Value::array({{{"电机故障", true}}}), "Oribel空净VX-1108", "btnStandard",
         "定时关机", "优", "40", "", false, false, false, false, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = open();
        ASSERT_NE(c, nullptr);
        deliver(report(entity(k.timingOff, k.extra), k.faults));
        EXPECT_EQ(c->titleLabel->textString(), k.title);
        EXPECT_EQ(selectedWind(*c), k.wind);
        EXPECT_EQ(c->textShutdown->textString(), k.shutdownText);
        // The timer button is lit exactly when its text is something other than the idle text
        // "定时关机", so the table needs no column for it.
        EXPECT_EQ(c->btnShutdown->isSelected(), k.shutdownText != "定时关机");
        EXPECT_EQ(c->qualitylabel->textString(), k.qualityText);
        EXPECT_EQ(c->qualityValueLabel->textString(), k.qualityValue);
        EXPECT_EQ(badge(*c), k.badge);
        EXPECT_EQ(c->btnSwitchPlasma->isSelected(), k.plasma);
        EXPECT_EQ(c->btnChildSecurityLock->isSelected(), k.lock);
        EXPECT_EQ(c->btnLEDAirQuality->isSelected(), k.light);
        EXPECT_EQ(c->btnShaJunButton->isSelected(), k.germ);
        // Visibility is asked relative to the screen's own view. That tells whether the germicide
        // slot itself is hidden, whatever the state of the views above it.
        EXPECT_EQ(c->shajunBottomView->isVisibleTo(c->view()), k.germVisible);
        EXPECT_EQ(overlayShown(*c), k.overlay);
        // While the overlay is up, the view beneath takes no input, so a tap cannot reach a
        // control of a purifier that is off.
        EXPECT_EQ(isUserInteractionEnabled(c->view()), !k.overlay);
        EXPECT_EQ(c->airSensitivity(), 2);
        EXPECT_EQ(c->filterLife(), 80);
        // Showing a report must not write anything back, or the screen would answer each report
        // with a command.
        EXPECT_TRUE(writes().empty());
        // Back to the list for the next case.
        nav()->popViewControllerAnimated(false);
        settle();
    }
}

// Separates three cases: a report from another device leaves even the progress display alone, an
// unusable one from the own device hides the progress and keeps the values, and an odd value is
// stored without a button to match.
TEST_F(ControlTest, ReportsOfAnotherDeviceOrMalformedOnesChangeNothing) {
    auto c = open();
    deliver(report(entity("0")));
    model_->showHUD("正在更新数据...");
    auto other = makeDevice({.mac = "ACCF23000299", .did = "did-other", .isLocal = true, .netStatus = "controlled"});
    // Handed straight to the controller, because the other device has no reason to have this
    // screen as its delegate. The screen has to compare the device itself.
    c->legacyDidReceiveData(other, report(entity("0", {{"Wind_Velocity", 0}})), 0);
    EXPECT_EQ(selectedWind(*c), "btnStandard");
    EXPECT_TRUE(model_->isHUDShown());
    // cmd 5 and an entity list leave every field; a level of 7 is stored, buttons stay.
    deliver(report(entity("0", {{"Wind_Velocity", 0}}), tev::Value::array(), 5));
    EXPECT_EQ(selectedWind(*c), "btnStandard");
    EXPECT_FALSE(model_->isHUDShown());
    deliver({{"data", {{"cmd", 4}, {"entity0", tev::Value::array()}}}});
    EXPECT_EQ(selectedWind(*c), "btnStandard");
    deliver(report({{"Wind_Velocity", "7"}}));
    // Level 7 belongs to no mode button. The field takes it, the last lit button stays lit, and a
    // later tap on a mode still writes its own level.
    EXPECT_EQ(c->iWindVelocity, 7);
    EXPECT_EQ(selectedWind(*c), "btnStandard");
    EXPECT_TRUE(writes().empty());
    testkit::tap(c->btnStrong);
    EXPECT_EQ(writes(), std::vector<tev::Value>{dp("Wind_Velocity", 0)});
    // Germicide "0.5" is off, plasma "0.5" on; an empty Switch keeps the power.
    deliver(report({{"Week_Repeat", "0.5"}, {"Switch_Plasma", "0.5"}, {"Switch", ""}}));
    // The two switches read 0.5 differently, so the conversions must not be merged. The empty
    // Switch has no value to convert and falls back on the current state, which is on.
    EXPECT_FALSE(c->bSwitchWeek_Repeat);
    EXPECT_TRUE(c->bSwitch_Plasma);
    EXPECT_TRUE(c->bSwitch);
}

// Walks through the controls in one session and compares the exact list of writes after each
// stage, from the mode buttons over the power question to the overlay's power-on.
TEST_F(ControlTest, ControlsWriteInOrder) {
    auto c = open();
    deliver(report(entity("1")));  // a VX-1105, standard
    testkit::tap(c->btnStandard);   // already selected: its write all the same
    EXPECT_EQ(writes(), std::vector<tev::Value>{dp("Wind_Velocity", 1)});
    sdk_->clear();
    testkit::tap(c->btnSleep);
    testkit::tap(c->btnSwitchPlasma);
    testkit::tap(c->btnChildSecurityLock);
    testkit::tap(c->btnLEDAirQuality);
    testkit::tap(c->btnShaJunButton);
    // The three plain switches write true, while the germicide writes the number 1. The values are
    // toggles of the last report, in which all four were off.
    EXPECT_EQ(writes(), (std::vector<tev::Value>{dp("Wind_Velocity", 2), dp("Switch_Plasma", true),
                                                  dp("Child_Security_Lock", true), dp("LED_Air_Quality", true),
                                                  dp("Week_Repeat", 1)}));
    // The button and the text light up on the tap itself; no report has come in between.
    EXPECT_TRUE(c->btnSleep->isSelected());
    EXPECT_EQ(c->textSwitchPlasma->textColor(), UIColor::systemBlueColor());

    // Power: the question, then "确定" writes Switch 0, CountDown_Off_min 0, a query.
    sdk_->clear();
    // The power icon first asks. "取消" must leave no trace, so the writes are checked to be empty
    // before the question is opened a second time.
    navigationItemRight(*c);
    ASSERT_EQ(alertMessage(), "是否确定关机？");
    EXPECT_EQ(alertTitle(), "提示");
    testkit::pressAlertButton("取消");
    settle();
    EXPECT_TRUE(writes().empty());
    navigationItemRight(*c);
    testkit::pressAlertButton("确定");
    settle();
    EXPECT_EQ(model_->hudText(), "正在关机...");
    // Switching off also ends the power-off timer, then asks for the state. The query comes last
    // so that its answer describes the purifier after both writes. The overlay does not appear
    // yet, since just a report can say that the power is off.
    EXPECT_EQ(writes(), (std::vector<tev::Value>{dp("Switch", 0), dp("CountDown_Off_min", 0), query()}));
    // The overlay comes with the report of the power off; its power-on writes three.
    deliver(report(entity("1", {{"Switch", "0"}})));
    EXPECT_FALSE(model_->isHUDShown());
    ASSERT_TRUE(overlayShown(*c));
    sdk_->clear();
    // The way back mirrors the way off: power, then the power-on timer set to 0, then a query.
    testkit::tap(c->shutdownStatusCtrl()->btnPowerOn);
    EXPECT_EQ(writes(), (std::vector<tev::Value>{dp("Switch", 1), dp("CountDown_On_min", 0), query()}));
    // The tap itself sets the shown count to 65. The reports up to here all carried 40, so the
    // number does not come from the purifier.
    EXPECT_EQ(c->qualityValueLabel->textString(), "65");
    EXPECT_TRUE(overlayShown(*c));  // until a report says it is on
    deliver(report(entity("1")));
    EXPECT_FALSE(overlayShown(*c));
}

// A report that comes between a write and its answer and shows another value of the point
// written was sent before the purifier applied the write: the point keeps the value written,
// the report's other points are shown; once the write is answered (or failed) the next report
// shows the purifier's own. A report that shows the value written is shown at once.
TEST_F(ControlTest, APointWrittenKeepsItsValueUntilTheWriteIsAnswered) {
    // The SDK's answer to a write: result 0 and a cmd, but no entity0. It ends the hold on the
    // written point and brings no values of its own.
    const tev::Value answer = {{"data", {{"cmd", 3}}}, {"alerts", tev::Value::array()}, {"faults", tev::Value::array()}};
    struct Case {
        const char* name;
        int endResult;  // of the write's answer
    } cases[] = {{"answered", 0}, {"failed", 8}};
    // Runs the same story twice, once with the write answered and once with it failed. The hold
    // must end in both, or a failed write would leave the screen showing a value the purifier
    // never took.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = open();
        ASSERT_NE(c, nullptr);
        deliver(report(entity("1")));  // standard
        testkit::tap(c->btnSleep);
        EXPECT_EQ(selectedWind(*c), "btnSleep");
        // This report still says standard although sleep was just written, so its mode is passed
        // over. Its child lock was not written and is taken. The hold is per point, not for the
        // report as a whole.
        deliver(report(entity("1", {{"Child_Security_Lock", "1"}})));
        EXPECT_EQ(selectedWind(*c), "btnSleep") << "a report from before the write";
        EXPECT_TRUE(c->btnChildSecurityLock->isSelected()) << "what else it shows";
        // Transparent data is the purifier's own protocol, no write's answer.
        deliver({{"binary", tev::Value::binary({0x01, 0x02})}, {"data", tev::Value::object()},
                 {"alerts", tev::Value::array()}, {"faults", tev::Value::array()}});
        deliver(report(entity("1", {{"Child_Security_Lock", "1"}})));
        EXPECT_EQ(selectedWind(*c), "btnSleep") << "a report from before the write, after transparent data";
        // The failing variant even carries attributes with standard mode. With a result other than
        // 0 they are not applied, so the button stays on sleep; the next good report is the one
        // that moves it back to standard.
        deliver(k.endResult == 0 ? answer : report(entity("1")), nullptr, k.endResult);
        EXPECT_EQ(selectedWind(*c), "btnSleep");
        deliver(report(entity("1")));
        EXPECT_EQ(selectedWind(*c), "btnStandard") << "after the answer the purifier's own";
        // The power written off: the report that shows it comes before the answers.
        navigationItemRight(*c);
        testkit::pressAlertButton("确定");
        settle();
        // The two writes and the query have no answer yet, but Switch 0 is the value that was
        // written. A match is not held back, so the overlay comes at once.
        deliver(report(entity("1", {{"Switch", "0"}})));
        EXPECT_TRUE(overlayShown(*c));
        nav()->popViewControllerAnimated(false);
        settle();
    }
}

// Two conditions silence the power icon: the panel is slid up, or the device is offline. sender()
// slides the panel up and touchesBegan() brings it down again. The device is opened as not local,
// so the netStatus event alone can take it offline.
TEST_F(ControlTest, PowerButtonDoesNothingOfflineOrSlidUp) {
    auto c = open(true, "controlled", false);
    deliver(report(entity("0")));
    c->sender();
    settle();
    ASSERT_TRUE(c->isSlidUp());
    navigationItemRight(*c);
    EXPECT_EQ(UIAlertView::topAlert(), nullptr);
    c->touchesBegan();
    settle();
    EXPECT_FALSE(c->isSlidUp());
    // The slide is already undone here, so the missing alert can have no other cause than the
    // offline state.
    device_->applyEvents({{"mac", kMac}, {"did", "did-201"}, {"netStatus", "offline"}});
    ASSERT_FALSE(device_->isOnline());
    navigationItemRight(*c);
    EXPECT_EQ(UIAlertView::topAlert(), nullptr);
}

// Uses real clicks on the window where the test before calls the methods. A click on empty
// background must close the panel; a click on a control must reach the control and leave the panel
// open.
TEST_F(ControlTest, AClickOnTheBackgroundSlidesThePanelBack) {
    auto c = open();
    deliver(report(entity("0")));
    ASSERT_TRUE(c->bSwitch);
    ASSERT_TRUE(testkit::tapNamed(window(), "btnSlide"));
    settle();
    ASSERT_TRUE(c->isSlidUp());
    navigationItemRight(*c);
    EXPECT_EQ(UIAlertView::topAlert(), nullptr);  // the power button waits for the panel
    // A click where no control is: left of the outdoor line.
    const QPoint blank = c->globalView->mapTo(window(), QPoint(4, static_cast<int>(c->constant("lineConstraint")) + 12));
    testkit::tapAt(window(), blank);
    settle();
    EXPECT_FALSE(c->isSlidUp());
    navigationItemRight(*c);
    EXPECT_EQ(alertMessage(), "是否确定关机？");
    testkit::pressAlertButton("取消");
    // A click on a control is the control's: the panel stays where it is.
    ASSERT_TRUE(testkit::tapNamed(window(), "btnSlide"));
    settle();
    testkit::tap(c->btnSleep);
    settle();
    EXPECT_TRUE(c->isSlidUp());
}

// First shows that a failed or empty report changes nothing on a filled screen except the progress
// display. Then it opens a fresh screen to see what failure looks like when there are no values at
// all.
TEST_F(ControlTest, AFailedReportOnlyHidesTheProgress) {
    // A status query that timed out or was refused: the SDK reports empty data with the
    // error. An answer to a write has result 0 and no attributes: nothing to read, nothing
    // to complain of.
    struct Case {
        const char* name;
        tev::Value report;
        int result;
    } cases[] = {
        {"timed out", tev::Value{{"data", tev::Value::object()}}, -40},
        {"refused", tev::Value{{"data", tev::Value::object()}}, -45},
        {"no data at all", tev::Value::object(), -40},
        {"write answer", tev::Value{{"data", {{"cmd", 4}}}}, 0},
    };
    // The starting report sets sleep instead of the standard mode of entity(), so a screen reset
    // to some default would be noticed.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = open();
        deliver(report(entity("0", {{"Wind_Velocity", 2}})));
        ASSERT_TRUE(c->bSwitch);
        model_->showHUD("正在更新数据...");
        IoTLogSetCapture(false);
        IoTLogSetCapture(true);
        deliver(k.report, nullptr, k.result);
        EXPECT_FALSE(model_->isHUDShown());
        EXPECT_FALSE(overlayShown(*c));
        EXPECT_TRUE(c->bSwitch);
        EXPECT_TRUE(c->btnSleep->isSelected());
        EXPECT_TRUE(isUserInteractionEnabled(c->view()));
        auto lines = IoTLogCaptured();
        // None of these reports has attributes, and the reader would log that. The screen must
        // recognise them beforehand and not try to read.
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Error: could not read attributes, error attributes format.") ==
                    lines.end());
        nav()->popViewControllerAnimated(false);
        settle();
    }
    // Before any report, a failed query leaves the screen as it opened: no overlay, and the
    // menu button still opens the menu. The screen says it could not reach the purifier
    // (once), and its controls look as unusable as they are until a report comes.
    auto c = open();
    // True when all five sampled controls have a graphics effect and the view takes no input. Both
    // parts are needed: the look alone would leave dead-looking controls that still write, and the
    // lock alone would leave controls that look usable.
    auto dimmed = [&] {
        for (QWidget* w : std::initializer_list<QWidget*>{c->btnStrong, c->btnSleep, c->btnSwitchPlasma,
                                                          c->imageChildSecurityLock, c->btnShutdown})
            if (w->graphicsEffect() == nullptr) return false;
        return !isUserInteractionEnabled(c->view());
    };
    EXPECT_TRUE(dimmed());
    deliver(tev::Value{{"data", tev::Value::object()}}, nullptr, -40);
    EXPECT_FALSE(overlayShown(*c));
    ASSERT_NE(topBox(), nullptr);
    EXPECT_EQ(topBox()->strMsg(), "连接失败");
    topBox()->hide(false);
    // A second failure in a row brings no second box. The first one was hidden without animation,
    // so a box found now could only be a new one.
    deliver(tev::Value{{"data", tev::Value::object()}}, nullptr, -40);
    EXPECT_EQ(topBox(), nullptr);
    EXPECT_TRUE(dimmed());
    // The menu button belongs to the navigation bar, not to the disabled view, so it keeps working
    // while the controls are locked.
    c->navigationItem().leftBarButtonItem()->trigger();
    settle();
    EXPECT_TRUE(nav()->isMenuOpen());
    nav()->toggleLeftMenu();
    settle();
    deliver(report(entity("0", {{"Wind_Velocity", 2}})));
    EXPECT_EQ(c->btnSleep->graphicsEffect(), nullptr);
    EXPECT_EQ(c->imageChildSecurityLock->graphicsEffect(), nullptr);
    EXPECT_TRUE(isUserInteractionEnabled(c->view()));
}

// Follows the overlay through both ways of being unreachable: no report yet, where it must not
// come up, and a power-on that fails, where it must go away again. In both the user has to be able
// to leave.
TEST_F(ControlTest, NoCoverOffersPowerOnToAPurifierThatCannotBeReached) {
    // Before any report the purifier has not said it is off: the power icon brings no cover,
    // the screen says it has no data and asks again.
    auto c = open();
    // The notice is not there from the start. It waits for the first failure, so a purifier that
    // answers in time never shows it.
    EXPECT_FALSE(c->noDataLabel->isVisible());
    deliver(tev::Value{{"data", tev::Value::object()}}, nullptr, -40);
    ASSERT_NE(topBox(), nullptr);
    topBox()->hide(false);
    EXPECT_TRUE(c->noDataLabel->isVisible());
    navigationItemRight(*c);
    EXPECT_FALSE(overlayShown(*c));
    EXPECT_EQ(UIAlertView::topAlert(), nullptr);
    ASSERT_NE(topBox(), nullptr);
    EXPECT_EQ(topBox()->strMsg(), IoTMainController::kNoDataText);
    topBox()->hide(false);
    // The tap on the icon asks for the state again. One query and nothing else: no power command
    // may go to a purifier whose state is unknown.
    EXPECT_EQ(writes(), std::vector<tev::Value>{query()});
    // A report fills the screen and the notice goes; one of a purifier that is off brings
    // the cover.
    deliver(report(entity("0", {{"Switch", "0"}})));
    EXPECT_FALSE(c->noDataLabel->isVisible());
    EXPECT_TRUE(overlayShown(*c));
    // Its 开机 does not reach the purifier (the write times out): the cover goes, the
    // screen says so, and its menu is reachable.
    testkit::tapNamed(c->shutdownStatusCtrl()->view(), "btnPowerOn");
    settle();
    deliver(tev::Value{{"data", tev::Value::object()}}, nullptr, -40);
    EXPECT_FALSE(overlayShown(*c));
    ASSERT_NE(topBox(), nullptr);
    EXPECT_EQ(topBox()->strMsg(), "连接失败");
    topBox()->hide(false);
    EXPECT_FALSE(c->noDataLabel->isVisible()) << "the screen shows the last report";
    c->navigationItem().leftBarButtonItem()->trigger();
    settle();
    EXPECT_TRUE(nav()->isMenuOpen());
}

// Leaving and re-entering the foreground with the overlay up returns to the device list. The
// overlay has to be gone too, not merely hidden behind the list, which is why it is checked on the
// screen still held in c.
TEST_F(ControlTest, RestoringTheWindowLeavesAnOffPurifierForTheList) {
    auto c = open();
    deliver(report(entity("1", {{"Switch", "0"}})));
    ASSERT_TRUE(overlayShown(*c));
    auto& app = UIApplication::sharedApplication();
    app.enterBackground();
    app.enterForeground();
    settle();
    EXPECT_NE(std::dynamic_pointer_cast<IoTDeviceList>(top()), nullptr);
    EXPECT_FALSE(overlayShown(*c));
}

// The control screen's frames against its stored constants, for both models on both screen
// heights.
class ControlLayoutTest : public ControlTest, public ::testing::WithParamInterface<int> {
protected:
    // The test parameter is the window height. ControlTest::SetUp() asks for it before the launch,
    // so the whole application is built at that height.
    int screenHeight() const override { return GetParam(); }
    static QRect frameOf(QWidget* w) { return w->geometry(); }
    // Finds a view by its object name and gives its frame in the parent's coordinates. The result
    // is not checked for null, so the name must exist in the screen.
    QRect named(IoTMainController& c, const char* name) { return c.view()->findChild<QWidget*>(name)->geometry(); }
};

// Compares drawn frames with the controller's own constants instead of fixed numbers, then changes
// one constant to prove that the frames really follow it. Both models are run at the height given
// by the parameter, where 480 is the compact layout.
TEST_P(ControlLayoutTest, FramesFollowTheStoredConstants) {
    const int height = GetParam();
    const bool compact = height == 480;
    for (const char* timingOff : {"0", "1"}) {
        SCOPED_TRACE(timingOff);
        auto c = open();
        deliver(report(entity(timingOff)));
        const bool is1105 = std::string(timingOff) == "1";
        // The constants are floating point and the frames whole pixels, so each is rounded to the
        // nearest before the comparison.
        auto k = [&](const char* key) { return static_cast<int>(std::lround(c->constant(key))); };
        // The tables' values are the ones stored.
        EXPECT_EQ(k("tongsuoView"), is1105 ? 128 : 0);
        EXPECT_EQ(k("xianshiLeadingSpace"), is1105 ? 0 : -320);
        EXPECT_EQ(k("lineConstraint"), compact ? 245 : 240);
        EXPECT_EQ(k("headerHeight"), compact ? 320 : 360);
        // Header.
        EXPECT_EQ(frameOf(c->airLightBGView), QRect(height == 568 ? 80 : 50, k("lineConstraint"), k("light"), 24));
        EXPECT_EQ(frameOf(c->Slider).y(), k("shajunDisImageViewY"));
        EXPECT_EQ(frameOf(c->Slider).width(), k("fulizi"));
        EXPECT_EQ(named(*c, "indoorCaption").y(), k("zhiliang"));
        // Wind buttons: the pairs beside the dial on a compact screen, a row otherwise.
        const int dialLeft = 80;
        // QRect::center() rounds down for an even width: a 64 wide rectangle at 0 has its centre
        // at 31. Adding 1 gives the 32 that the constant means. The first two buttons are measured
        // from the dial's left edge, the other two from the screen's.
        EXPECT_EQ(frameOf(c->btnStrong).center().x() + 1, dialLeft + k("strong"));
        EXPECT_EQ(frameOf(c->btnStandard).center().x() + 1, dialLeft + k("nonamal"));
        EXPECT_EQ(frameOf(c->btnSleep).center().x() + 1, k("sleep"));
        EXPECT_EQ(frameOf(c->btnAuto).center().x() + 1, k("theAuto"));
        if (compact) {
            EXPECT_LT(frameOf(c->btnStrong).right(), named(*c, "dial").left());
            EXPECT_GT(frameOf(c->btnSleep).left(), named(*c, "dial").right());
        } else {
            EXPECT_EQ(frameOf(c->btnStrong).y(), frameOf(c->btnAuto).y());
        }
        // The switch row: five slots on a VX-1105, three on the others.
        const int rowY = k("headerHeight") + k("lock");
        const QRect lock = named(*c, "tongsuoView"), light = named(*c, "xianshiView"), timer = named(*c, "shutdownView");
        EXPECT_EQ(lock.y(), rowY);
        // Five slots of 64 fill the 320 points exactly, starting at 0. The plasma and germicide
        // slots come first, which pushes the lock to 128, the light to 192 and the timer to 256.
        if (is1105) {
            EXPECT_EQ(frameOf(c->dengLiZiBottomView), QRect(0, rowY, 64, 64));
            EXPECT_EQ(frameOf(c->shajunBottomView), QRect(64, rowY, 64, 64));
            EXPECT_EQ(lock.x(), 128);
            EXPECT_EQ(light.x(), 192);
            EXPECT_EQ(timer.x(), 256);
            EXPECT_TRUE(c->dengLiZiBottomView->isVisible());
        } else {
            EXPECT_FALSE(c->dengLiZiBottomView->isVisible());
            EXPECT_FALSE(c->shajunBottomView->isVisible());
            // Without the first two slots the row starts at 40. Each following slot stands one
            // slot width further plus its spacing constant less 50, so a constant of 50 would put
            // two slots edge to edge.
            EXPECT_EQ(lock.x(), 40);
            EXPECT_EQ(light.x(), lock.x() + 64 + k("zhiliangtongsuoSapce") - 50);
            EXPECT_EQ(timer.x(), light.x() + 64 + k("zhiliangPM2Space") - 50);
        }
        // Everything, the slide button too, lies inside the visible screen.
        const QRect visible = c->view()->rect();
        for (const char* name : {"btnSlide", "tongsuoView", "xianshiView", "shutdownView", "airLightBGView", "dial"}) {
            // The frames are relative to globalView, so they are moved by its position before they
            // are compared with the visible area. contains() demands the whole rectangle; a view
            // cut off at the bottom fails.
            const QRect r = c->globalView->findChild<QWidget*>(name)->geometry().translated(c->globalView->pos());
            EXPECT_TRUE(visible.contains(r)) << name << " at " << r.y() << "+" << r.height();
        }
        testkit::saveScreenshot(window(), std::string("48-control-layout-") + (is1105 ? "vx1105-" : "vx1108-") +
                                              std::to_string(height));
        // A changed constant moves its frame.
        c->constraints["headerHeight"] = 300;
        c->upDataShajuBGView();
        EXPECT_EQ(named(*c, "tongsuoView").y(), 300 + k("lock"));
        nav()->popViewControllerAnimated(false);
        settle();
    }
}

// The layout belongs to the last model applied, not to the type field. Coming back to the screen
// must not lay it out again from that field, or the row would jump.
TEST_P(ControlLayoutTest, AppearingAgainKeepsTheModelLayout) {
    auto c = open();
    deliver(report(entity("1")));
    const QRect lock = c->view()->findChild<QWidget*>("tongsuoView")->geometry();
    ASSERT_TRUE(c->dengLiZiBottomView->isVisible());
    // The type changes without a new model layout; the screen appears again.
    c->setDeviceType(IoTPurifierModelVX1108);
    auto page = std::make_shared<UIViewController>();
    nav()->pushViewController(page, false);
    settle();
    nav()->popViewControllerAnimated(false);
    settle();
    EXPECT_TRUE(c->dengLiZiBottomView->isVisible());
    EXPECT_EQ(c->view()->findChild<QWidget*>("tongsuoView")->geometry(), lock);
}

// Back from a page pushed over it, the screen shows what the last report showed until the
// status query's answer (asked for again) comes: no blank mode row, no "定时关机" for a
// running timer. A screen pointed at another device starts blank as before.
TEST_F(ControlTest, BackFromASubPageTheLastReportStays) {
    auto c = open();
    // Values that differ from a fresh screen in each respect checked later: sleep instead of no
    // mode, 1440 minutes, which is 24 hours, instead of the idle text, and one fault for the
    // badge.
    deliver(report(entity("0", {{"Wind_Velocity", 2}, {"CountDown_Off_min", "1440"}}), tev::Value::array({{{"电机故障", true}}})));
    ASSERT_EQ(selectedWind(*c), "btnSleep");
    ASSERT_EQ(c->textShutdown->textString(), "24 小时");
    auto page = std::make_shared<UIViewController>();
    nav()->pushViewController(page, false);
    settle();
    // Cleared after the push and before the pop, so the single query found afterwards was sent by
    // the screen's return.
    sdk_->clear();
    nav()->popViewControllerAnimated(false);
    settle();
    EXPECT_EQ(selectedWind(*c), "btnSleep");
    EXPECT_EQ(c->textShutdown->textString(), "24 小时");
    EXPECT_TRUE(c->bSwitch);
    EXPECT_TRUE(isUserInteractionEnabled(c->view()));
    EXPECT_EQ(badge(*c), "1");
    EXPECT_EQ(writes(), std::vector<tev::Value>{query()});
    // Reports still reach it.
    deliver(report(entity("0", {{"Wind_Velocity", 0}})));
    EXPECT_EQ(selectedWind(*c), "btnStrong");
    // Another device: the set-up as before.
    c->setDevice(makeDevice({.mac = "AC:00:00:00:09:99", .did = "did-999", .isLocal = true, .isBind = true,
                             .netStatus = "controlled"}));
    EXPECT_EQ(selectedWind(*c), "");
    EXPECT_EQ(c->textShutdown->textString(), "定时关机");
}

TEST_F(ControlTest, TheOutdoorLineMovesRightOnlyOnA568PointScreen) {
    // The taller 667 point screen uses 50 like the 480 one, so the rule is equality with 568, not
    // a minimum height. The bounds are set before open(), which builds the views from them.
    for (auto [size, x] : {std::pair{QSize(320, 568), 80}, {QSize(375, 667), 50}, {QSize(320, 480), 50}}) {
        SCOPED_TRACE(size.height());
        UIScreen::setBounds(size);
        auto c = open();
        EXPECT_EQ(c->airLightBGView->x(), x);
        nav()->popViewControllerAnimated(false);
        settle();
    }
    // The bounds are a static setting of UIScreen, so the size SetUp() chose is put back.
    UIScreen::setBounds(QSize(320, 568));
}

// A purifier listed as connected that answers nothing: after the failed query and a tap on
// the power icon, the screen says it has no data, under a bar whose menu stays reachable.
TEST_P(ControlLayoutTest, NoDataScreenshot) {
    auto c = open();
    // An empty address keeps the outdoor lookup out of the picture.
    IoTAppSettings::shared().weatherURL.clear();
    deliver(tev::Value{{"data", tev::Value::object()}}, nullptr, -40);
    ASSERT_NE(topBox(), nullptr);
    topBox()->onConfirm();
    settle();
    // This second step brings the other message box, the one with the no-data text. It is
    // confirmed as well, so the picture shows the notice in the page and not a box over it.
    navigationItemRight(*c);
    ASSERT_NE(topBox(), nullptr);
    topBox()->onConfirm();
    settle();
    ASSERT_FALSE(overlayShown(*c));
    const QImage picture = screenshot("45-control-no-data-" + std::to_string(GetParam()));
    expectShows(picture, {IoTMainController::kNoDataText, "室内空气质量"});
    // The notice sits between the dial and the outdoor line, clear of both.
    const QRect notice = c->noDataLabel->geometry();
    // The notice lies between two neighbours that are placed by constants, and those differ with
    // the height. That is why this runs at both heights.
    EXPECT_GE(notice.top(), named(*c, "dial").bottom());
    EXPECT_LE(notice.bottom(), c->airLightBGView->geometry().top());
}

// Runs the three parameterised layout tests at the tall height and at the compact one.
INSTANTIATE_TEST_SUITE_P(Heights, ControlLayoutTest, ::testing::Values(568, 480));

// Row r stands for r + 1 hours and the last row, "关闭", for 0. A VX-1108 offers 24 hours and so 25
// rows, a VX-1105 offers 9 hours and so 10 rows. The popup opens on the running timer rounded up:
// 125 minutes are 3 hours, row 2. 900 minutes are 15 hours, more than a VX-1105 offers, so it
// opens on its last hour, row 8.
TEST_F(ControlTest, PowerOffTimerPopupRowsAndWrites) {
    struct Case {
        const char* timingOff;
        const char* offMinutes;
        int openRow, rows, confirmRow;
        tev::Value written;
        std::string text;
    } cases[] = {
        {"0", "0", 24, 25, 24, 0, "定时关机"},    {"0", "61", 1, 25, 9, 600, "10 小时"},
        {"0", "60", 0, 25, 0, 60, "1 小时"},     {"1", "0", 9, 10, 9, 0, "定时关机"},
        {"1", "125", 2, 10, 3, 240, "4 小时"},   {"1", "900", 8, 10, 8, 540, "9 小时"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.timingOff) + "/" + k.offMinutes);
        auto c = open();
        deliver(report(entity(k.timingOff, {{"CountDown_Off_min", k.offMinutes}})));
        testkit::tap(c->btnShutdown);
        auto popup = c->timingSelection();
        ASSERT_TRUE(popup && popup->isShown());
        EXPECT_EQ(popup->textTitle->textString(), "倒计时关机");
        EXPECT_EQ(popup->picker->numberOfRows(), k.rows);
        EXPECT_EQ(popup->rowTitle(k.rows - 1), "关闭");
        EXPECT_EQ(popup->rowTitle(0), "1 小时");
        EXPECT_EQ(popup->picker->selectedRowInComponent(0), k.openRow);
        // selectRow() turns the wheel and didSelectRow() is the callback that tells the popup
        // about it. The popup takes its choice from the callback, so setting the wheel alone is
        // not enough in a test.
        popup->picker->selectRow(k.confirmRow);
        popup->didSelectRow(*popup->picker, k.confirmRow, 0);
        testkit::tapNamed(popup->view(), "btnConfirm");
        settle();
        EXPECT_FALSE(popup->isShown());
        // The minutes are the chosen hours times 60, as in row 9 giving 600, and the closing row
        // gives 0. The text beside the button changes with the write and does not wait for a
        // report.
        EXPECT_EQ(writes(), std::vector<tev::Value>{dp("CountDown_Off_min", k.written)});
        EXPECT_EQ(c->textShutdown->textString(), k.text);
        // Cancel tells nobody.
        sdk_->clear();
        // The same popup opened again and cancelled. The list was cleared just before, so any
        // write found would come from the cancel.
        testkit::tap(c->btnShutdown);
        testkit::tapNamed(c->timingSelection()->view(), "btnCancel");
        settle();
        EXPECT_TRUE(writes().empty());
        nav()->popViewControllerAnimated(false);
        settle();
    }
}

// The power-on timer of the overlay differs from the power-off one in two ways: it offers 24 hours
// on both models, and with no timer running it opens on the first hour instead of on the closing
// row.
TEST_F(ControlTest, PowerOnCountdownOfTheOverlay) {
    // The leading space is part of the text. Minutes are rounded up to hours: 30 and 60 give 1, 61
    // and 120 give 2, 125 gives 3.
    EXPECT_EQ(IoTShutdownTimingText(0), " 定时开机");
    for (auto [t, n] : {std::pair{30, 1}, {60, 1}, {61, 2}, {120, 2}, {125, 3}})
        EXPECT_EQ(IoTShutdownTimingText(t), IoTFormat(" %d小时后开机", n)) << t;
    auto c = open();
    deliver(report(entity("1", {{"Switch", "0"}})));
    auto overlay = c->shutdownStatusCtrl();
    ASSERT_TRUE(overlay && overlay->isViewShow());
    EXPECT_EQ(overlay->btnOnTiming->titleForState(UIControlStateNormal), " 定时开机");
    testkit::tap(overlay->btnOnTiming);
    auto popup = overlay->timingSelection();
    ASSERT_TRUE(popup && popup->isShown());
    EXPECT_EQ(popup->textTitle->textString(), "倒计时开机");
    EXPECT_EQ(popup->picker->numberOfRows(), 25);  // a VX-1105, still 24 hours
    EXPECT_EQ(popup->picker->selectedRowInComponent(0), 0);
    // Confirmed without touching the wheel, so the row it opened on counts: row 0, one hour, 60
    // minutes.
    testkit::tapNamed(popup->view(), "btnConfirm");
    settle();
    EXPECT_EQ(writes(), std::vector<tev::Value>{dp("CountDown_On_min", 60)});
    EXPECT_EQ(overlay->btnOnTiming->titleForState(UIControlStateNormal), " 1小时后开机");
    sdk_->clear();
    testkit::tap(overlay->btnOnTiming);
    // Row 24 is the closing one of the 25 rows and writes 0, after which the button shows its idle
    // text again.
    overlay->timingSelection()->didSelectRow(*overlay->timingSelection()->picker, 24, 0);
    testkit::tapNamed(overlay->timingSelection()->view(), "btnConfirm");
    settle();
    EXPECT_EQ(writes(), std::vector<tev::Value>{dp("CountDown_On_min", 0)});
    EXPECT_EQ(overlay->btnOnTiming->titleForState(UIControlStateNormal), " 定时开机");
    // A report of the power still off shows it once and refreshes it.
    deliver(report(entity("1", {{"Switch", "0"}})));
    EXPECT_EQ(IoTAlertView::visibleBoxes().size(), 0u);
    EXPECT_TRUE(overlay->isViewShow());
}

// The device type is 0 while unknown and 2 for a VX-1105. It is settled by the stored marker if
// there is one, otherwise by the first report, and a later report does not change it.
TEST_F(ControlTest, ModelDetectionAndMarker) {
    auto& defaults = tev::store::NSUserDefaults::standardUserDefaults();
    auto c = open();
    EXPECT_EQ(c->deviceType(), 0);
    EXPECT_EQ(c->titleLabel->textString(), "Oribel空净VX-1105");  // unknown shows as 1105
    deliver(report(entity("1")));
    EXPECT_EQ(c->deviceType(), 2);
    // Recognising a VX-1105 stores "1" under the MAC. The next screen reads it before any report
    // has come.
    EXPECT_EQ(defaults.stringForKey(kMac), "1");
    // A later screen for the device starts as a VX-1105; Timing_Off no longer decides.
    nav()->popViewControllerAnimated(false);
    settle();
    c = open(false);
    EXPECT_EQ(c->deviceType(), 2);
    // Timing_Off "0" would make an unknown purifier a VX-1108. With the marker in place it has no
    // effect.
    deliver(report(entity("0")));
    EXPECT_EQ(c->deviceType(), 2);
    // Without Timing_Off the model becomes 2 but no marker is stored.
    nav()->popViewControllerAnimated(false);
    settle();
    c = open(true);
    EXPECT_EQ(c->deviceType(), 0);
    tev::Value e = entity("0");
    // A report without the field still settles the model for this screen, but it is no proof, so
    // nothing is stored and the next screen starts unknown again.
    e.erase("Timing_Off");
    deliver(report(e));
    EXPECT_EQ(c->deviceType(), 2);
    EXPECT_FALSE(defaults.stringForKey(kMac));
    // A marker other than "1" counts as none.
    defaults.setString(kMac, "2");
    EXPECT_EQ(IoTPurifierModelForMac(kMac), 0);
}

// Follows the needle step by step up and down, then checks the level texts and the upper limit
// without animation.
TEST_F(ControlTest, GaugeOnVirtualTime) {
    auto c = open();
    // With animations off there would be no steps to watch. They are switched off again before the
    // table of levels.
    setAnimationsEnabled(true);
    deliver(report(entity("0", {{"Peculiar_Air_Quality", "65"}})));
    // Each step takes 0.04 s of the clock.
    for (int i = 0; i < 10; ++i) testkit::advance(40ms);
    // The needle moves in steps of 5 for as long as the target is not passed. The targets fit
    // count * 295 / 650 with the fraction dropped: 65 gives 29, so the last angle drawn is 25. Ten
    // steps of time are more than the six needed, so the run has ended by itself.
    EXPECT_EQ(c->drawnAngles, (std::vector<float>{0, 5, 10, 15, 20, 25}));
    EXPECT_EQ(c->hangle, 29);
    // The pointer stands at the last angle drawn, 25 degrees, and not at the target 29. Its
    // rotation is in radians.
    EXPECT_NEAR(c->pointerImageView->rotation(), 25 * M_PI / 180, 1e-6);
    c->drawnAngles.clear();
    deliver(report(entity("0", {{"Peculiar_Air_Quality", "2"}})));
    for (int i = 0; i < 10; ++i) testkit::advance(40ms);
    // The way down starts at the old target 29, not at the drawn 25, and stops at 4, because the
    // next step would fall below 0. The count 2 gives the target 0.
    EXPECT_EQ(c->drawnAngles, (std::vector<float>{29, 24, 19, 14, 9, 4}));
    EXPECT_EQ(c->hangle, 0);
    // The same target starts no step; a count of 1 changes nothing.
    c->drawnAngles.clear();
    // The first report repeats the target, so there is nothing to move. The second has a count of
    // 1, which is ignored altogether: the label keeps its 2.
    deliver(report(entity("0", {{"Peculiar_Air_Quality", "2"}})));
    deliver(report(entity("0", {{"Peculiar_Air_Quality", "1"}})));
    testkit::advance(200ms);
    EXPECT_TRUE(c->drawnAngles.empty());
    EXPECT_EQ(c->qualityValueLabel->textString(), "2");
    setAnimationsEnabled(false);

    // Each limit is tried on both sides: 50, 100 and 200 are the last counts of their level. The
    // bar falls from 3 to 0 as the air gets worse.
    struct Level {
        int count;
        const char* text;
        float bar;
    } levels[] = {{50, "优", 3}, {51, "良", 2}, {100, "良", 2}, {101, "中", 1}, {200, "中", 1}, {201, "差", 0}, {700, "差", 0}};
    for (const auto& l : levels) {
        c->setAirQualityCount(l.count);
        EXPECT_EQ(c->qualitylabel->textString(), l.text) << l.count;
        EXPECT_EQ(c->Slider->value(), l.bar) << l.count;
    }
    // The last row set 700, and the shown number stops at 650. That is also the end of the gauge,
    // so beginStart() then takes 295 as the target.
    EXPECT_EQ(c->qualityValueLabel->textString(), "650");
    EXPECT_EQ(c->qualitylabel->textColor(), UIColor::redColor());
    c->beginStart();
    EXPECT_EQ(c->hcount, 295);
}

// Redraws of a window: the update requests its top-level widget is sent.
class RedrawCounter : public QObject {
public:
    // Qt gathers the update() calls of a window into one UpdateRequest event for its top-level
    // widget. Counting these events therefore counts repaint passes, not the widgets repainted.
    // The widget is not owned and has to outlive the counter.
    explicit RedrawCounter(QWidget* w) : w_(w) { w_->installEventFilter(this); }
    ~RedrawCounter() override { w_->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == w_ && e->type() == QEvent::UpdateRequest) ++count;
        // The event goes on to its widget, so watching does not suppress the repaint.
        return QObject::eventFilter(o, e);
    }
    int count = 0;

private:
    QWidget* w_;
};

// A purifier reporting as fast as it can, each report in a pass of the main loop of its own
// as the SDK hands them in: the screen is redrawn once for them, a frame later, with the
// newest values and the fault one of them raised (the badge stays).
TEST_F(ControlTest, ReportsWithinAFrameAreDrawnOnceWithTheNewest) {
    auto c = open();
    const tev::Value motor = tev::Value::array({{{"电机故障", true}}});
    // Applied at once, and it opens the frame in which the following fifty are held.
    deliver(report(entity("0"), motor));
    EXPECT_EQ(selectedWind(*c), "btnStandard");
    EXPECT_EQ(badge(*c), "1");
    RedrawCounter redraws(window());
    for (int i = 1; i <= 50; ++i) {
        const tev::Value faults = i == 10 ? motor : tev::Value::array();
        // Bypasses deliver(), which would move the clock and give each report its own frame. The
        // clock stands still through the whole loop while settle() ends one pass of the event loop
        // per report.
        c->legacyDidReceiveData(device_, report(entity("0", {{"Wind_Velocity", i % 4}, {"CountDown_On_min", std::to_string(i)}}), faults), 0);
        settle();
    }
    EXPECT_EQ(c->iOnTiming, 0);
    EXPECT_EQ(selectedWind(*c), "btnStandard");
    EXPECT_EQ(redraws.count, 0);
    // One frame later the last report counts: i = 50 gives 50 minutes and level 50 % 4 = 2, sleep.
    // The fault was in report 10 alone, so the badge proves that faults are gathered over the held
    // reports while values are simply replaced.
    testkit::advance(IoTMainController::kReportFrame);
    EXPECT_EQ(c->iOnTiming, 50);
    EXPECT_EQ(c->iWindVelocity, 2);
    EXPECT_EQ(selectedWind(*c), "btnSleep");
    EXPECT_EQ(badge(*c), "1");
    EXPECT_EQ(redraws.count, 1);
    // The next one a frame later is applied at once.
    deliver(report(entity("0", {{"CountDown_On_min", "51"}})));
    EXPECT_EQ(c->iOnTiming, 51);
    // The gathered faults are used up with the frame. This report carries none, so the badge goes.
    EXPECT_EQ(badge(*c), "");
}

// The menu switches the screen to another purifier while a report of the first waits for
// its frame: that report is dropped, so neither its values nor its power-off overlay nor
// its fault reach the second purifier's screen; the second's first report is shown at once.
TEST_F(ControlTest, ASwitchToAnotherPurifierDropsTheHeldReport) {
    auto c = open();
    const tev::Value motor = tev::Value::array({{{"电机故障", true}}});
    deliver(report(entity("0")));
    // The second report within the frame, so it is held. It differs from the first in power,
    // timer, mode and fault, and a leak of any of them would be seen on the other purifier's
    // screen.
    c->legacyDidReceiveData(device_,
                            report(entity("0", {{"Switch", "0"}, {"CountDown_On_min", "45"}, {"Wind_Velocity", 3}}), motor),
                            0);
    settle();
    EXPECT_EQ(c->iOnTiming, 0) << "held for the frame";
    auto other = makeDevice({.mac = "ACCF23000202", .did = "did-202", .isLocal = true, .isBind = true,
                             .netStatus = "controlled"});
    c->setDevice(other);
    // The moment the held report would have been applied has passed; the checks below would be
    // worth nothing before it.
    testkit::advance(IoTMainController::kReportFrame);
    settle();
    EXPECT_EQ(c->iOnTiming, 0);
    // -1 is the mode of a screen that has had no report, so no button is lit.
    EXPECT_EQ(c->iWindVelocity, -1);
    EXPECT_FALSE(overlayShown(*c)) << "the first purifier's power-off stays its own";
    EXPECT_EQ(badge(*c), "");
    // No time is advanced here. The new purifier must not wait for a frame that was begun by the
    // old one.
    c->legacyDidReceiveData(other, report(entity("0", {{"CountDown_On_min", "30"}})), 0);
    settle();
    EXPECT_EQ(c->iOnTiming, 30) << "the new purifier's first report is shown at once";
    EXPECT_EQ(selectedWind(*c), "btnStandard");
}

// Covers the badge for given record counts, then how reports fill and keep the records. A report
// replaces the records only while the purifier is on and the control screen is on top.
TEST_F(ControlTest, FaultBadgeAndRecords) {
    auto c = open();
    auto width = [&] {
        auto* b = c->titleView ? c->titleView->findChild<QWidget*>("faultBadge") : nullptr;
        return b ? b->width() : 0;
    };
    auto& records = IoTRecord::sharedInstance();
    struct Case {
        int n;
        std::string text;
        int width;
    } cases[] = {{0, "", 0}, {1, "1", 22}, {12, "12", static_cast<int>(8 * std::log10(12.0) + 22)}, {70000, "65535", 60}};
    for (const auto& k : cases) {
        records.clearAllRecord();
        for (int i = 0; i < k.n; ++i) records.addRecord(tev::clock::wallNow(), "f");
        c->onUpdateAlarm();
        EXPECT_EQ(badge(*c), k.text) << k.n;
        EXPECT_NEAR(width(), k.width, 1) << k.n;
    }
    // Records from a report: one per true entry, all with the report's time.
    deliver(report(entity("0"), tev::Value::array({{{"电机故障", true}}, {{"粉尘传感器故障", false}}})));
    // The 70000 records of the last case are gone: the report put its own single fault in their
    // place. The entry set to false is not recorded. Its time equals the clock because deliver()
    // moves the clock before the report, not after.
    auto list = records.recordedList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].information, "电机故障");
    EXPECT_EQ(list[0].dateTime, tev::clock::wallNow());
    // A report that changes neither the title nor the badge leaves the title view as it is.
    QWidget* const shown = c->titleView.data();
    deliver(report(entity("0"), tev::Value::array({{{"电机故障", true}}})));
    // The same pointer means that the title view was not rebuilt. Rebuilding it on every report
    // would redraw the bar for nothing.
    EXPECT_EQ(c->titleView.data(), shown);
    EXPECT_EQ(badge(*c), "1");
    // Off, or not on top: the records stay.
    deliver(report(entity("0", {{"Switch", "0"}}), tev::Value::array()));
    // The report carries no faults, yet the record stays, because the purifier is off. The overlay
    // is then hidden so that the next step tests the covered screen alone.
    EXPECT_EQ(records.recordedCount(), 1);
    c->shutdownStatusCtrl()->hide(true);
    nav()->pushViewController(std::make_shared<IoTAdvancedFeatures>(), false);
    settle();
    deliver(report(entity("0"), tev::Value::array()));
    EXPECT_EQ(records.recordedCount(), 1);
    EXPECT_EQ(badge(*c), "1");
    // Tapping the title does nothing.
    sdk_->clear();
    c->onAlarmList();
    EXPECT_TRUE(writes().empty());
}

// The badge sits beside the title's drawn text, all of both inside the title view, for
// each model's title and for counts of one to five digits.
TEST_F(ControlTest, TheFaultBadgeKeepsClearOfTheTitle) {
    // Works on the drawn picture, because the label's frame does not tell how far its text
    // reaches.
    auto c = open();
    deliver(report(entity("0")));
    auto& records = IoTRecord::sharedInstance();
    struct Case {
        int model, n;
    } cases[] = {{IoTPurifierModelVX1108, 1}, {IoTPurifierModelVX1108, 12}, {IoTPurifierModelVX1105, 3},
                 {IoTPurifierModelVX1108, 65535}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.model) + " " + std::to_string(k.n));
        records.clearAllRecord();
        for (int i = 0; i < k.n; ++i) records.addRecord(tev::clock::wallNow(), "f");
        c->setDeviceType(k.model);
        c->onUpdateAlarm();
        settle();
        QWidget* title = c->titleView;
        ASSERT_NE(title, nullptr);
        auto* badge = title->findChild<QWidget*>("faultBadge");
        ASSERT_NE(badge, nullptr);
        // The title's white text, drawn without the badge over it.
        badge->hide();
        // The grabbed picture is in device pixels while the widgets are measured in points. scale
        // converts between them, so the check also holds on a screen with a ratio other than 1.
        const QImage bare = window()->grab().toImage();
        badge->show();
        const double scale = double(bare.width()) / window()->width();
        const QRect area(title->mapTo(window(), QPoint(0, 0)), title->size());
        const QRect shown = area.intersected(window()->rect());
        int left = -1, right = -1;
        // Goes through the columns of the title area from left to right. A column counts as text
        // if one of its pixels is brighter than 200 out of 255. left keeps the first such column
        // and right the latest, which at the end are the edges of the text.
        for (int x = static_cast<int>(shown.left() * scale); x < static_cast<int>((shown.right() + 1) * scale); ++x)
            for (int y = static_cast<int>(shown.top() * scale); y < static_cast<int>((shown.bottom() + 1) * scale); ++y)
                if (bare.pixelColor(x, y).lightness() > 200) {
                    if (left < 0) left = x;
                    right = x;
                    break;
                }
        ASSERT_GE(left, 0) << "no title drawn";
        const QRect b(badge->mapTo(window(), QPoint(0, 0)), badge->size());
        // The badge has to start to the right of the last text column, the text has to start
        // inside the title view, and the badge has to end inside it. With 65535 the badge is at
        // its widest, so that case is the tightest.
        EXPECT_GT(b.left() * scale, right) << "the badge covers the title's end";
        EXPECT_GT(left, area.left() * scale) << "the title starts outside its view";
        EXPECT_LE(b.right(), area.right()) << "the badge ends outside the title view";
    }
}

TEST_F(ControlTest, FaultListShowsRecords) {
    // 5 March 2017, 09:07 in the machine's zone.
    std::tm tm{};
    // In std::tm years count from 1900 and months from 0, so 117 and 2 are March 2017. With -1
    // mktime() decides on daylight saving time itself, which keeps the hour at 9 in any zone.
    tm.tm_year = 117, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 9, tm.tm_min = 7, tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(IoTFaultDateText(when), "2017年03月05日   09:07");
    auto& records = IoTRecord::sharedInstance();
    records.clearAllRecord();
    for (const char* f : {"a", "b", "c"}) records.addRecord(when, f);
    // recordedList() hands out a copy. Clearing the records afterwards leaves its three entries
    // alone, so a page can keep showing them.
    auto snapshot = records.recordedList();
    records.clearAllRecord();
    EXPECT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(records.recordedCount(), 0);
    records.addRecord(when, "电机故障");
    auto page = std::make_shared<IoTFaultList>();
    // The page is not pushed here, so it gets its size by hand; the table needs some height before
    // it has a cell for the row.
    page->view()->resize(320, 500);
    page->tableView->reloadData();
    settle();
    auto* cell = dynamic_cast<IoTFaultListCell*>(page->tableView->cellForRowAtIndexPath({0, 0}));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->faultNameLabel->textString(), "电机故障");
    EXPECT_EQ(cell->dateLabel->textString(), "2017年03月05日   09:07");
    page->onContactService();
    // The application records the address instead of opening it, which is the usual setting in
    // these tests.
    EXPECT_EQ(UIApplication::sharedApplication().openedURLs().back(), "tel://4000000000");
}

// 联系客服 under the fault list: the number reaches the desktop's handler as it is; a desktop
// that cannot dial tells the user the number to call.
TEST_F(ControlTest, ContactServiceGivesTheNumberToTheDesktopOrTheUser) {
    // Reaches the fault list as the user does, with one record in it, and then presses the button
    // under three kinds of desktop.
    auto c = open();
    deliver(report(entity("0"), tev::Value::array({{{"电机故障", true}}})));
    auto page = std::make_shared<IoTAdvancedFeatures>();
    nav()->pushViewController(page, false);
    settle();
    ASSERT_TRUE(testkit::tap(page->btnFault));
    settle();
    // With recording off, the address really goes out to the desktop's opener. It is switched back
    // on at the end, because the application object is shared.
    UIApplication::sharedApplication().setRecordsOpenedURLs(false);
    // Waits on the steady clock, since the opener works in real time and advancing the virtual
    // clock would not hurry it. settle() keeps the event loop going meanwhile so that its result
    // can arrive.
    auto waitForReal = [](const std::function<bool()>& condition, std::chrono::seconds budget = 30s) {
        const auto end = std::chrono::steady_clock::now() + budget;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            settle();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    struct Case {
        const char* name;
        bool handles, installed;
    } cases[] = {{"a desktop that dials", true, true}, {"no handler for tel", false, true}, {"no opener", false, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Built anew for each case and gone at the end of it, so opened() holds the calls of this
        // case alone.
        tev::test::FakeDesktopOpener opener(k.handles, k.installed);
        QWidget* button = testkit::findText(page->view(), "联系客服");
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(testkit::tap(button));
        if (k.installed) {
            ASSERT_TRUE(waitForReal([&] { return !opener.opened().empty(); }));
            EXPECT_EQ(opener.opened(), std::vector<std::string>{"tel://4000000000"});
        }
        if (k.handles) {
            // Nothing to tell; give the opener's end time to arrive.
            waitForReal([] { return !alertMessage().empty(); }, 2s);
            EXPECT_EQ(alertMessage(), "");
            continue;
        }
        ASSERT_TRUE(waitForReal([] { return !alertMessage().empty(); }));
        EXPECT_EQ(alertTitle(), "提示");
        // The alert must contain the number itself, because a user whose desktop cannot dial has
        // no other way to get it.
        EXPECT_NE(alertMessage().find("4000000000"), std::string::npos) << alertMessage();
        if (k.installed) expectShows(screenshot("47-advanced-features-contact-service-568"), {"确定"});
        testkit::pressAlertButton("确定");
        settle();
    }
    UIApplication::sharedApplication().setRecordsOpenedURLs(true);
}

// The SDK's disconnect notice pops to the list with "连接已断开", whether the status has
// changed by then (a lost LAN session) or is told later (the broker's connection closed: the
// notice comes first, the status push after it).
TEST_F(ControlTest, DisconnectPopsToTheDeviceList) {
    for (const char* statusAtNotice : {"online", "controlled"}) {
        SCOPED_TRACE(statusAtNotice);
        auto c = open();
        deliver(report(entity("0")));
        // Taken before the notice, while the stack still has the control screen on top. Comparing
        // pointers later proves a return to the same list, not to a new one.
        auto list = nav()->viewControllers()[1];
        device_->applyEvents({{"mac", kMac}, {"did", "did-201"}, {"netStatus", statusAtNotice}});
        c->ZRNWifiDeviceDidDisconnected(device_, -7);
        settle();
        ASSERT_NE(topBox(), nullptr);
        EXPECT_EQ(topBox()->strMsg(), "连接已断开");
        EXPECT_TRUE(topBox()->isFaultBox());
        EXPECT_EQ(top(), list);
        // The current controller is cleared although c still holds the object. Code that asks for
        // the control screen in use must not be given the one just left.
        EXPECT_EQ(IoTMainController::currentController(), nullptr);
        topBox()->hide(false);
        settle();
    }
}

// Opens the page over a control screen that has had a report, since it takes its first values from
// there, and starts on the filter tab.
TEST_F(ControlTest, AdvancedFeaturesPage) {
    auto c = open();
    deliver(report(entity("0", {{"Air_Sensitivity", "3"}, {"Filter_Life", "37"}})));
    auto page = std::make_shared<IoTAdvancedFeatures>();
    nav()->pushViewController(page, false);
    settle();
    EXPECT_EQ(page->labelFilterNumber->textString(), "37");
    EXPECT_EQ(page->labelFilterState->textString(), "正常");
    EXPECT_EQ(page->sliderState->textString(), "三档");
    EXPECT_FALSE(page->sensitivityView->isVisibleTo(page->view()));
    EXPECT_FALSE(page->faultListView->isVisibleTo(page->view()));
    EXPECT_TRUE(page->filterView->isVisibleTo(page->view()));
    EXPECT_TRUE(page->my_btnFilter->isSelected());
    EXPECT_TRUE(page->btnFilter->isSelected());
    EXPECT_FALSE(page->btnFault->isSelected());

    // The level is the slider position with its fraction dropped, not rounded: 3.99 is still level
    // 3. Releasing the slider writes once, even when the level is the same as before.
    struct Release {
        float at;
        double written;
        const char* text;
    } releases[] = {{0.4f, 0, "零档"}, {1.0f, 1, "一档"}, {2.5f, 2, "二档"}, {3.99f, 3, "三档"}, {4.0f, 4, "四档"}};
    for (const auto& r : releases) {
        sdk_->clear();
        page->slider->setValue(r.at);
        page->SliderValue();
        EXPECT_EQ(writes(), std::vector<tev::Value>{dp("Air_Sensitivity", r.written)}) << r.at;
        EXPECT_EQ(page->sliderState->textString(), r.text);
    }
    // Reports refresh the page 0.2 s later, also with the same values.
    for (auto [life, number, state] : {std::tuple{"0", "0", "故障"}, {"150", "100", "正常"}, {"150", "100", "正常"}}) {
        deliver(report(entity("0", {{"Filter_Life", life}})));
        testkit::advance(250ms);
        EXPECT_EQ(page->labelFilterNumber->textString(), number);
        EXPECT_EQ(page->labelFilterState->textString(), state);
    }
    // Reset: "确定" shows 100 at once and writes it; "取消" writes nothing.
    sdk_->clear();
    page->onScreenReset();
    testkit::pressAlertButton("取消");
    settle();
    EXPECT_TRUE(writes().empty());
    page->onScreenReset();
    EXPECT_EQ(alertTitle(), "温罄提示");
    testkit::pressAlertButton("确定");
    settle();
    // The page does not wait for the purifier: 100 is shown as soon as the question is confirmed,
    // and one write carries it.
    EXPECT_EQ(page->labelFilterNumber->textString(), "100");
    EXPECT_EQ(writes(), std::vector<tev::Value>{dp("Filter_Life", 100.0)});
    // The shop loads once per switch to its tab.
    page->storeAction();
    page->storeAction();
    EXPECT_EQ(page->storeWebView->currentURL(), "http://127.0.0.1:9/shop");
    // Back from the shop, whichever panel showed before: the gauge, with its tab lit.
    page->onSensitivity();
    page->storeAction();
    EXPECT_FALSE(page->btnSenstitvity->isVisible());
    page->my0nFilter();
    EXPECT_TRUE(page->filterView->isVisibleTo(page->view()));
    EXPECT_FALSE(page->sensitivityView->isVisibleTo(page->view()));
    EXPECT_FALSE(page->storeWebView->isVisibleTo(page->view()));
    EXPECT_TRUE(page->btnFilter->isVisible());
    EXPECT_TRUE(page->btnFilter->isSelected());
    EXPECT_FALSE(page->btnSenstitvity->isSelected());
}

// What the user sets on the advanced page stays on both screens while the purifier only
// acknowledges the writes (answers without attributes, as the SDK gives them); the next
// report with values is what both show then.
TEST_F(ControlTest, ValuesSetOnTheAdvancedPageStayUntilAReportSaysOtherwise) {
    auto c = open();
    deliver(report(entity("0", {{"Air_Sensitivity", "2"}, {"Filter_Life", "37"}}),
                   tev::Value::array({{{"电机故障", true}}})));
    ASSERT_EQ(badge(*c), "1");
    auto page = std::make_shared<IoTAdvancedFeatures>();
    nav()->pushViewController(page, false);
    settle();
    ASSERT_EQ(page->sliderState->textString(), "二档");
    // 3.2 falls to level 3, and the slider itself is put on 3.0, so thumb, label and written value
    // agree.
    page->slider->setValue(3.2f);
    page->SliderValue();
    page->onScreenReset();
    testkit::pressAlertButton("确定");
    settle();
    const tev::Value answer = {{"data", {{"cmd", 3}}}, {"alerts", tev::Value::array()}, {"faults", tev::Value::array()}};
    IoTLogSetCapture(false);
    IoTLogSetCapture(true);
    // One answer for each of the two writes. They have neither attributes nor faults to show, so
    // they must not touch the values, the power state or the log.
    for (int i = 0; i < 2; ++i) deliver(answer);
    testkit::advance(250ms);
    auto lines = IoTLogCaptured();
    IoTLogSetCapture(false);
    // The text after the check is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(page->sliderState->textString(), "三档");
    EXPECT_EQ(page->slider->value(), 3.0f);
    EXPECT_EQ(page->labelFilterNumber->textString(), "100");
    EXPECT_EQ(page->labelFilterState->textString(), "正常");
    EXPECT_EQ(c->airSensitivity(), 3);
    EXPECT_EQ(c->filterLife(), 100);
    EXPECT_TRUE(c->bSwitch);
    EXPECT_FALSE(overlayShown(*c));
    // Back on the control screen: an answer leaves the fault badge too.
    nav()->popViewControllerAnimated(false);
    settle();
    deliver(report(entity("0", {{"Air_Sensitivity", "3"}, {"Filter_Life", "100"}}),
                   tev::Value::array({{{"电机故障", true}}})));
    // The answer's fault list is empty, which in a real report would clear the badge. Without
    // attributes it says nothing about faults, and the badge stays. The report below has
    // attributes and an empty list, and there the badge goes.
    deliver(answer);
    EXPECT_EQ(badge(*c), "1");
    EXPECT_EQ(c->airSensitivity(), 3);
    // A report with other values is what both screens show.
    deliver(report(entity("0", {{"Air_Sensitivity", "1"}, {"Filter_Life", "60"}})));
    EXPECT_EQ(c->airSensitivity(), 1);
    EXPECT_EQ(c->filterLife(), 60);
    EXPECT_EQ(badge(*c), "");
}

// Each tab of the first set, tapped on the screen, shows its own panel below a tab bar that
// stays, with that tab lit; the slider of the shown sensitivity panel writes its level.
class AdvancedFeaturesTabsTest : public ControlTest, public ::testing::WithParamInterface<int> {
protected:
    int screenHeight() const override { return GetParam(); }
};

TEST_P(AdvancedFeaturesTabsTest, EachTabShowsItsPanel) {
    auto c = open();
    deliver(report(entity("0", {{"Air_Sensitivity", "1"}}), tev::Value::array({{{"电机故障", true}}})));
    auto page = std::make_shared<IoTAdvancedFeatures>();
    nav()->pushViewController(page, false);
    settle();
    // A tab with its panel and the texts that must be readable while it is chosen. An empty
    // picture name means that the window is grabbed for the check but not saved.
    struct Tab {
        const char* picture;  // "": not kept
        UIButton* button;
        QWidget* panel;
        std::vector<std::string> shows;
    } tabs[] = {
        {"47-advanced-features-sensitivity", page->btnSenstitvity, page->sensitivityView, {"一档"}},
        {"47-advanced-features-faults", page->btnFault, page->faultListView, {"电机故障", "联系客服"}},
        {"", page->btnFilter, page->filterView, {"滤网剩余寿命", "80", "复位"}},
    };
    // All three panels and buttons are looked at for each tab, so a panel that stays visible under
    // another is found as well as one that fails to appear.
    QWidget* panels[] = {page->sensitivityView, page->filterView, page->faultListView};
    UIButton* buttons[] = {page->btnSenstitvity, page->btnFilter, page->btnFault};
    for (const auto& t : tabs) {
        SCOPED_TRACE(t.button->objectName().toStdString());
        ASSERT_TRUE(testkit::tap(t.button)) << "the tab is covered";
        settle();
        const QImage picture = *t.picture ? screenshot(std::string(t.picture) + "-" + std::to_string(GetParam()))
                                          : window()->grab().toImage();
        for (QWidget* panel : panels)
            EXPECT_EQ(panel->isVisible(), panel == t.panel) << panel->objectName().toStdString();
        std::vector<std::string> shows = t.shows;
        for (const char* tab : {"灵敏度", "滤网寿命", "报警"}) shows.push_back(tab);
        expectShows(picture, shows);
        for (UIButton* b : buttons) {
            EXPECT_EQ(b->isSelected(), b == t.button) << b->objectName().toStdString();
            // Also looks at the pixels, since a button can be selected and still be drawn in the
            // wrong colour or be covered by a panel.
            EXPECT_EQ(drawsColour(picture, b, IoTButtonColour()), b == t.button) << b->objectName().toStdString();
        }
        if (t.panel != page->sensitivityView) continue;
        // A drag on the shown slider, released at 80 % of its track: level 3.
        sdk_->clear();
        UISlider* slider = page->slider;
        // The thumb is as wide as the slider is high, so its centre runs from half the height to
        // the width less half the height. The travel is width less height; 80 % of it on a scale
        // to 4 is 3.2, level 3.
        const QPoint left = slider->mapTo(window(), QPoint(slider->height() / 2, slider->height() / 2));
        const QPoint at = left + QPoint(static_cast<int>(0.8 * (slider->width() - slider->height())), 0);
        testkit::drag(window(), left, at);
        EXPECT_EQ(writes(), std::vector<tev::Value>{dp("Air_Sensitivity", 3.0)});
        EXPECT_EQ(page->sliderState->textString(), "三档");
        // Dropped on the pixel where the 二档 and then the 三档 thumb is drawn: that level; the
        // label follows the thumb before the release.
        for (int level : {2, 3}) {
            SCOPED_TRACE(level);
            sdk_->clear();
            // The centre of the thumb at this level: half its width plus level quarters of the
            // travel. Level 2 is therefore the exact middle of the slider. The fraction lost in
            // the conversion to a pixel must not drop the result to the level below.
            const double thumb = slider->height() / 2.0 + level / 4.0 * (slider->width() - slider->height());
            const QPoint mark = slider->mapTo(window(), QPoint(static_cast<int>(thumb), slider->height() / 2));
            QTest::mousePress(window()->windowHandle(), Qt::LeftButton, {}, left);
            // The move is built by hand with the left button held and sent to the slider itself,
            // so the state between press and release can be examined. Its position has to be in
            // the slider's coordinates.
            QMouseEvent move(QEvent::MouseMove, QPointF(slider->mapFrom(window(), mark)), slider->mapToGlobal(QPointF(slider->mapFrom(window(), mark))),
                             Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(slider, &move);
            EXPECT_EQ(page->sliderState->textString(), level == 2 ? "二档" : "三档");
            // Dragging changes the label alone. The write waits for the release, so a drag across
            // several levels sends one command and not one per level.
            EXPECT_TRUE(writes().empty());
            QTest::mouseRelease(window()->windowHandle(), Qt::LeftButton, {}, mark);
            settle();
            EXPECT_EQ(writes(), std::vector<tev::Value>{dp("Air_Sensitivity", static_cast<double>(level))});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Heights, AdvancedFeaturesTabsTest, ::testing::Values(568, 480));

// With no control screen open there is no purifier to write to. The page must open and take a
// slider movement without sending anything and without failing.
TEST_F(ControlTest, AdvancedFeaturesWithoutAControlScreenWritesNothing) {
    auto page = std::make_shared<IoTAdvancedFeatures>();
    nav()->pushViewController(page, false);
    settle();
    page->slider->setValue(2);
    page->SliderValue();
    EXPECT_TRUE(writes().empty());
}

// ---- outdoor air quality against a loopback weather service ----

constexpr const char* kWeatherKey = "plantedWeatherKey0123456789abcdef";

// Adds a weather service on the loopback interface to the control tests. Each test sets a place
// and an answer and then opens the screen, which does the lookup by itself.
class OutdoorTest : public ControlTest {
protected:
    void SetUp() override {
        // The launch runs with an empty location, so no lookup starts before the address and the
        // key are set.
        ControlTest::SetUp();
        auto& s = IoTAppSettings::shared();
        s.weatherURL = svc_.base() + "/telematics/v3/weather";
        s.weatherKey = kWeatherKey;
    }
    // Describes where the machine is: a fixed position with one placemark. An empty city leaves
    // the locality unset, so the lookup has to fall back on the province, as the row with "上海"
    // shows.
    void place(const std::string& city, std::optional<std::string> province = std::nullopt) {
        tev::location::FixedLocation l;
        l.coordinate = tev::location::Coordinate{39.9, 116.4};
        tev::location::Placemark p;
        if (!city.empty()) p.locality = city;
        p.administrativeArea = std::move(province);
        l.placemarks.push_back(p);
        tev::location::setFixedLocation(l);
    }
    // Waits in real time (the service and the sockets run on it).
    static bool waitReal(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // The event loop has to run between the looks at the condition, because the sockets
            // deliver through it. After the time limit the condition is asked once more, so an
            // answer in the last pause still counts.
            testkit::processEvents();
            if (cond()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return cond();
    }
    bool logged(const std::string& line) {
        auto lines = IoTLogCaptured();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The key is part of the request address, so a log line that quoted the address would give it
    // away.
    void expectNoKeyInLog() {
        for (const auto& l : IoTLogCaptured()) EXPECT_EQ(l.find(kWeatherKey), std::string::npos) << l;
    }
    FakeHttpService svc_;
};

TEST_F(OutdoorTest, CityIsPercentEncodedAndEachBandHasItsText) {
    // The reserved characters in the names, such as & and +, would change the query if they were
    // sent as they are; a space becomes %20. The rows also try the limits of the bands: 50 is
    // still the best, 150 and 300 the last of theirs, and 301 has no text. "abc" is shown as it
    // came and falls into the best band, like a 0.
    struct Case {
        std::string city;
        std::optional<std::string> province;
        std::string sentAs;
        tev::Value pm25;
        std::string label, band;
    } cases[] = {
        {"Beijing", std::nullopt, "Beijing", "50", "50", "优"},
        {"New York & Co", std::nullopt, "New%20York%20%26%20Co", "51", "51", "良好"},
        {"北京市", std::nullopt, "%E5%8C%97%E4%BA%AC%E5%B8%82", "150", "150", "轻度污染"},
        {"", "上海", "%E4%B8%8A%E6%B5%B7", 151, "151", "重度污染"},
        {"a+b/c?d=e", std::nullopt, "a%2Bb%2Fc%3Fd%3De", "300", "300", "严重污染"},
        {"X", std::nullopt, "X", "301", "301", "-"},
        {"X", std::nullopt, "X", "abc", "abc", "优"},
    };
    size_t n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sentAs);
        place(k.city, k.province);
        svc_.setAnswer({200, "application/json", tev::Value{{"results", {{{"pm25", k.pm25}}}}}.dump()});
        auto c = open();
        // The old text "--" marks a label without an answer. The band is waited for, and the value
        // is read after it.
        ASSERT_TRUE(waitReal([&] { return c->airQualityLabel->textString() != "--"; }));
        // n grows by one per case, so opening the screen must lead to exactly one request.
        ASSERT_EQ(svc_.requests().size(), ++n);
        EXPECT_EQ(svc_.target(n - 1), "/telematics/v3/weather?location=" + k.sentAs + "&output=json&ak=" + kWeatherKey);
        EXPECT_EQ(c->pm10Label->textString(), k.label);
        EXPECT_EQ(c->airQualityLabel->textString(), k.band);
        nav()->popViewControllerAnimated(false);
        settle();
    }
    EXPECT_NE(svc_.requests()[0].find("User-Agent: "), std::string::npos);
    EXPECT_NE(svc_.requests()[0].find("Accept-Language: "), std::string::npos);
    expectNoKeyInLog();
}

TEST_F(OutdoorTest, BadAnswersLeaveTheLabelsAndLogTheFailure) {
    // Two kinds of bad answer: those the transfer or the parser rejects, which are logged, and
    // valid JSON without the expected entry, which is ignored silently. The labels keep "--" in
    // both.
    struct Case {
        const char* name;
        FakeHttpService::Answer answer;
        bool failure;  // logged as a failure (else: accepted and ignored)
    } cases[] = {
        {"empty", {200, "application/json", ""}, true},
        {"malformed", {200, "application/json", "{\"results\": [ {\"pm25\""}, true},
        {"not json", {200, "text/html", "<html></html>"}, true},
        {"oversize", {200, "application/json", "{\"results\": [{\"pm25\": \"" + std::string(400000, '9') + "\"}]}"}, true},
        {"server error", {500, "application/json", "{}"}, true},
        {"no entries", {200, "text/json", "{\"results\": []}"}, false},
        {"entry not an object", {200, "text/javascript", "{\"results\": [5]}"}, false},
        {"not an object", {200, "application/json", "[1,2]"}, false},
    };
    place("Beijing");
    size_t n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Restarted for each case, because the failure line of the case before would end the wait
        // at once.
        IoTLogSetCapture(false);
        IoTLogSetCapture(true);
        svc_.setAnswer(k.answer);
        auto c = open();
        ASSERT_TRUE(waitReal([&] { return svc_.requests().size() == n + 1; }));
        ++n;
        // A failure can be waited for by its log line. An ignored answer leaves no sign, so the
        // other branch simply gives it a second to do harm before the labels are checked.
        if (k.failure) EXPECT_TRUE(waitReal([&] { return logged("获取天气数据失败"); }));
        else waitReal([] { return false; }, 1s);
        EXPECT_EQ(c->pm10Label->textString(), "--");
        EXPECT_EQ(c->airQualityLabel->textString(), "--");
        expectNoKeyInLog();
        // The failure's one line is all the lookup writes.
        for (const auto& l : IoTLogCaptured()) EXPECT_EQ(l.find("weather"), std::string::npos) << l;
        nav()->popViewControllerAnimated(false);
        settle();
    }
}

TEST(AcceptLanguageTest, TheListEndsWithTheFirstEntryAtHalfOrBelow) {
    using tev::net::HTTPClient;
    // The weight is 1 less 0.1 for each place in the list. The sixth language gets 0.5 and is the
    // last one taken, so the remaining two are left out. An empty list still gives English.
    EXPECT_EQ(HTTPClient::acceptLanguage({"zh-Hans-CN", "zh-Hans", "en-US", "en", "fr", "de", "it", "es"}),
              "zh-Hans-CN;q=1, zh-Hans;q=0.9, en-US;q=0.8, en;q=0.7, fr;q=0.6, de;q=0.5");
    EXPECT_EQ(HTTPClient::acceptLanguage({"en-GB", "en"}), "en-GB;q=1, en;q=0.9");
    EXPECT_EQ(HTTPClient::acceptLanguage({}), "en;q=1");
}

TEST_F(OutdoorTest, KeysGoOnlyOverHttpsExceptToLoopback) {
    using tev::net::HTTPClient;
    // Plain http is allowed for the loopback names and addresses alone; a private network address
    // is refused like any other. Another scheme is refused even to loopback, and so is a text that
    // is no address.
    for (auto [url, ok] : {std::pair{"https://api.example.test/w?ak=k", true}, {"http://127.0.0.1:8/w?ak=k", true},
                           {"http://localhost/w", true}, {"http://[::1]:80/w", true},
                           {"http://api.example.test/w?ak=k", false}, {"http://10.0.0.1/w", false},
                           {"ftp://127.0.0.1/w", false}, {"not a url", false}})
        EXPECT_EQ(HTTPClient::isAllowedAddress(url), ok) << url;
    IoTAppSettings::shared().weatherURL = "http://weather.example.test/telematics/v3/weather";
    place("Beijing");
    auto c = open();
    ASSERT_TRUE(waitReal([&] { return logged("获取天气数据失败"); }));
    // The failure is logged and nothing reaches the service.
    EXPECT_TRUE(svc_.requests().empty());
    expectNoKeyInLog();
}

TEST_F(OutdoorTest, NoLookupWithoutAPlaceAndAnAlertWhenLocationIsOff) {
    tev::location::FixedLocation off;
    // With the location services off the user is told where to switch them on. The second half has
    // them on, but the position has no placemark: that is logged and not shown, and in neither
    // case is a request sent.
    off.servicesEnabled = false;
    tev::location::setFixedLocation(off);
    open();
    EXPECT_EQ(alertTitle(), "提示");
    EXPECT_EQ(alertMessage(), "定位不成功,请在 设置->隐私->定位服务 中打开定位服务");
    testkit::pressAlertButton("知道了");
    nav()->popViewControllerAnimated(false);
    settle();
    tev::location::FixedLocation nowhere;
    nowhere.coordinate = tev::location::Coordinate{1, 2};
    tev::location::setFixedLocation(nowhere);
    open();
    settle();
    EXPECT_TRUE(logged("An error occurred = no place known for this position"));
    EXPECT_TRUE(svc_.requests().empty());
}

// ---- the outdoor-data and location helpers ----

class HelpersTest : public OutdoorTest {};

TEST_F(HelpersTest, WeatherIconsAndCityNames) {
    // The whole weather text decides, not a part of it: "雷阵雨伴有冰雹" begins with "雷阵雨" but has an
    // icon of its own. No text at all gives the sunny icon.
    struct Case {
        std::optional<std::string> weather;
        const char* icon;
    } cases[] = {{std::nullopt, "weather_sunny.png"}, {"晴", "weather_sunny.png"}, {"多云", "weather_cloudy.png"},
                 {"阴", "weather_partly.png"},         {"小雨", "weather_rain.png"}, {"中雨", "weather_heavy_rain.png"},
                 {"阵雨", "weather_shower.png"},       {"冰雨", "weather_sleet.png"},
                 {"雷阵雨", "weather_thundershowers.png"}, {"雷阵雨伴有冰雹", "weather_sleet_rain.png"},
                 {"雨夹雪", "weather_rain_snow.png"}, {"小雪", "weather_snow.png"}, {"大雪", "weather_heavy_snow.png"},
                 {"雾", "weather_fog.png"},            {"霾", "weather_dust.png"}};
    for (const auto& k : cases) EXPECT_EQ(OAManegerHttpData::weatherIcon(k.weather), k.icon) << k.weather.value_or("-");
    EXPECT_EQ(OAManegerHttpData::parserDicForWeather({{"results", tev::Value::array()}}), "weather_sunny.png");
    // The ending "市" is taken off, and a name without it stays as it is. A result that is no
    // object gives no city rather than an empty one.
    EXPECT_EQ(OAManegerHttpData::paserCityDic({{"result", {{"addressComponent", {{"city", "北京市"}}}}}}), "北京");
    EXPECT_EQ(OAManegerHttpData::paserCityDic({{"result", {{"addressComponent", {{"city", "Paris"}}}}}}), "Paris");
    EXPECT_FALSE(OAManegerHttpData::paserCityDic({{"result", 5}}));
    // The condition is itself JSON in a text, so it is parsed before it is checked. The date is
    // the day of the test clock.
    auto where = tev::Value::parse(OAManegerHttpData::dayWhere(tev::clock::wallNow(), std::nullopt));
    EXPECT_EQ(where["date"]["$regex"], "2014-09-10");
}

TEST_F(HelpersTest, QueriesAgainstTheLoopbackService) {
    auto& s = IoTAppSettings::shared();
    // All services share one base address, so the requests arrive in one list and are told apart
    // by their position: weather 0, city 1, air quality 2.
    s.mapServiceURL = s.cloudDataServiceURL = s.airQualityServiceURL = svc_.base();
    s.mapServiceKey = kWeatherKey;
    s.dataServiceAppId = "0123456789abcdef0123456789abcdef";
    s.dataServiceRestKey = "fedcba9876543210fedcba9876543210";
    svc_.setAnswer({200, "text/plain", R"({"results":[{"weather_data":[{"weather":"阵雨"}]}]})"});
    std::string icon;
    OAManegerHttpData::requestWeatherInfo("北京", [&](const std::string& i) { icon = i; });
    ASSERT_TRUE(waitReal([&] { return !icon.empty(); }));
    EXPECT_EQ(icon, "weather_shower.png");
    EXPECT_EQ(svc_.target(0), std::string("/telematics/v3/weather?location=%E5%8C%97%E4%BA%AC&output=json&ak=") + kWeatherKey);
    // The answer is JSON wrapped in a script call. The wrapper has to be taken off before the
    // parser sees it.
    svc_.setAnswer({200, "text/javascript", R"(renderReverse&&renderReverse({"result":{"addressComponent":{"city":"上海市"}}}))"});
    std::optional<std::string> city;
    // A separate flag, because the city may come back empty and could not tell a finished request
    // from a running one.
    bool done = false;
    OAManegerHttpData::requestCityByCLLoacation({31.2, 121.5}, [&](const std::optional<std::string>& c) {
        city = c;
        done = true;
    });
    ASSERT_TRUE(waitReal([&] { return done; }));
    EXPECT_EQ(city, "上海");
    // Latitude comes first, and both are written with six decimals.
    EXPECT_NE(svc_.target(1).find("location=31.200000,121.500000"), std::string::npos);
    svc_.setAnswer({200, "application/json", R"({"result": {"pm25": 42}})"});
    tev::Value result;
    OAManegerHttpData::requestAirQualifyInfo("北京", [&](const tev::Value& r) { result = r; });
    // The caller gets the inner result object. A null value serves as the sign that nothing has
    // come yet.
    ASSERT_TRUE(waitReal([&] { return !result.is_null(); }));
    EXPECT_EQ(result["pm25"], 42);
    EXPECT_NE(svc_.requests()[2].find("X-ZRN-REST-API-Key: fedcba9876543210fedcba9876543210"), std::string::npos);
    // A failed transfer: the weather block still gets the sunny icon.
    s.mapServiceURL = "http://weather.example.test";
    icon.clear();
    OAManegerHttpData::requestWeatherInfo("x", [&](const std::string& i) { icon = i; });
    ASSERT_TRUE(waitReal([&] { return !icon.empty(); }));
    EXPECT_EQ(icon, "weather_sunny.png");
    EXPECT_EQ(svc_.requests().size(), 3u);
    expectNoKeyInLog();
}

TEST_F(HelpersTest, LocationHelperRemembersCityAndAddress) {
    tev::location::FixedLocation denied;
    denied.authorization = tev::location::Authorization::Denied;
    tev::location::setFixedLocation(denied);
    auto helper = std::make_shared<LocationHelper>();
    bool called = false;
    // With access denied the block is not called at all, not even with an empty city, so a caller
    // must not wait for it.
    helper->getCity([&](const std::optional<std::string>&) { called = true; });
    settle();
    EXPECT_FALSE(called);
    tev::location::FixedLocation l;
    l.coordinate = tev::location::Coordinate{30.25, 120.5};
    tev::location::Placemark p;
    p.country = "中国", p.administrativeArea = "浙江省", p.locality = "杭州市";
    l.placemarks = {p};
    tev::location::setFixedLocation(l);
    std::optional<std::string> city, address;
    helper->getLocationCoordinate([](tev::location::Coordinate) {}, [&](const std::optional<std::string>& a) { address = a; });
    // Set after the request has been started. That works because the position is delivered in a
    // later pass of the event loop, which settle() runs.
    helper->cityBlock = [&](const std::optional<std::string>& c) { city = c; };
    settle();
    EXPECT_EQ(city, "杭州市");
    // The parts of the address are joined by commas, and a missing part leaves its place empty,
    // hence the commas at the end.
    EXPECT_EQ(address, "中国,浙江省,杭州市,,,");
    // A new helper reads the saved place; no placemark hands over the previous values.
    auto again = std::make_shared<LocationHelper>();
    EXPECT_EQ(again->lastCoordinate.latitude, 30.25);
    EXPECT_EQ(again->lastCoordinate.longitude, 120.5);
    // The position is still known but has no placemark any more. city is reset first, so the name
    // found afterwards must have been handed over again, from what the first helper saved.
    l.placemarks.clear();
    tev::location::setFixedLocation(l);
    city.reset();
    again->getCity([&](const std::optional<std::string>& c) { city = c; });
    settle();
    EXPECT_EQ(city, "杭州市");
}

// ---- screenshots ----

TEST_F(ControlTest, Screenshots) {
    // What each picture must show: its texts, and which controls it draws lit (in blue).
    struct Shot {
        // lit lists the controls that must be drawn in blue, separated by spaces and in the order
        // of litAble below. As the whole text is compared, a control lit by mistake fails as well
        // as one that stays dark.
        const char* name;
        const char* timingOff;
        tev::Value extra;
        tev::Value faults;
        std::vector<std::string> shows;
        std::string lit;
    } shots[] = {
        {"40-control-vx1108", "0", {{"LED_Air_Quality", "1"}}, tev::Value::array(),
         {"Oribel空净VX-1108", "室内空气质量", "40", "空气灯", "定时关机"}, "btnStandard textLEDAirQuality"},
        {"41-control-vx1108-sleep", "0", {{"Wind_Velocity", 2}, {"CountDown_Off_min", "120"}, {"Peculiar_Air_Quality", "30"}},
         tev::Value::array(), {"30", "睡眠", "2 小时"}, "btnSleep textShutdown"},
        {"42-control-vx1105", "1", {{"Switch_Plasma", "1"}, {"Week_Repeat", "1"}, {"Wind_Velocity", 3}}, tev::Value::array(),
         {"Oribel空净VX-1105", "等离子", "杀菌", "自动"}, "btnAuto textSwitchPlasma textShaJun"},
        {"43-control-vx1105-sleep", "1", {{"Wind_Velocity", 2}, {"Child_Security_Lock", "1"}}, tev::Value::array(),
         {"等离子", "睡眠", "童锁"}, "btnSleep textChildSecurityLock"},
        {"44-control-faults", "0", {{"Dust_Air_Quality", "1"}, {"Peculiar_Air_Quality", "10"}},
         tev::Value::array({{{"电机故障", true}}, {{"粉尘传感器故障", true}}, {{"异味传感器故障", false}}}),
         {"Oribel空净VX-1108", "2", "差"}, "btnStandard"},
        // The overlay covers the screen: nothing behind it shows lit.
        {"45-control-off-overlay", "1", {{"Switch", "0"}, {"CountDown_On_min", "120"}}, tev::Value::array(),
         {"净化器已关机", "开机", " 2小时后开机"}, ""},
    };
    const char* litAble[] = {"btnStrong",        "btnStandard",           "btnSleep",
                             "btnAuto",          "textSwitchPlasma",      "textChildSecurityLock",
                             "textLEDAirQuality", "textShaJun",           "textShutdown"};
    for (const auto& s : shots) {
        SCOPED_TRACE(s.name);
        auto c = open();
        // No lookup may write into the labels. The two set by hand below give the pictures the
        // same outdoor values at each run.
        IoTAppSettings::shared().weatherURL.clear();
        c->pm10Label->setText(std::string("35"));
        c->airQualityLabel->setText(std::string("优"));
        deliver(report(entity(s.timingOff, s.extra), s.faults));
        // The timer is set and the overlay shown once more, so that its button takes up the new
        // text: 120 minutes read 2 hours.
        if (std::string(s.name) == "45-control-off-overlay") c->setOnTiming(120), c->shutdownStatusCtrl()->show(true);
        settle();
        const QImage picture = screenshot(std::string(s.name) + "-568");
        expectShows(picture, s.shows);
        std::string lit;
        for (const char* name : litAble) {
            QWidget* w = testkit::findWidget(c->view(), name);
            // Judged by the pixels of the picture. A control behind the overlay may still be
            // selected, but it is not drawn in blue there and so does not count.
            if (!w || !w->isVisible() || !drawsColour(picture, w, UIColor::systemBlueColor())) continue;
            lit += (lit.empty() ? "" : " ") + std::string(name);
        }
        EXPECT_EQ(lit, s.lit);
        if (std::string(s.name) == "41-control-vx1108-sleep") {
            testkit::tap(c->btnShutdown);
            settle();
            expectShows(screenshot("46-control-timing-popup-568"), {"倒计时关机", "取消", "确定"});
            // Closed before the screen is popped, so the popup is not carried into the next
            // picture.
            c->timingSelection()->hide(true);
        }
        if (std::string(s.name) == "44-control-faults") {
            // The page is opened over the screen with faults, and it still starts on the filter
            // tab, with the 80 of the base report.
            auto page = std::make_shared<IoTAdvancedFeatures>();
            nav()->pushViewController(page, false);
            settle();
            expectShows(screenshot("47-advanced-features-568"), {"滤网剩余寿命", "80", "正常", "复位"});
            nav()->popViewControllerAnimated(false);
            settle();
        }
        nav()->popViewControllerAnimated(false);
        settle();
    }
}

}  // namespace
}  // namespace iot::test
