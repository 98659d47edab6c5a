#pragma once
// The purifier control screen: shows one purifier from its reports (power, wind level,
// plasma, child lock, air-quality light, germicide, power-off timer, indoor gauge, fault
// badge, outdoor PM2.5 of the city) and controls it through its device with the data-point
// codec. Its companions: the power-off overlay, the timing popup, the alert box.
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "control/IoTDataPoint.h"
#include "control/IoTTimingSelection.h"
#include "location/location.h"
#include "model/IoTScreens.h"
#include "ui/UIKit.h"
#include "views/IoTAlertView.h"

class IoTShutdownStatus;

class IoTMainController : public tev::ui::UIViewController,
                          public IoTControlScreen,
                          public tev::ui::UIAlertViewDelegate,
                          public IoTAlertViewDelegate,
                          public IoTTimingSelectionDelegate,
                          public tev::location::LocationManagerDelegate,
                          public TevWifiDeviceDelegate {
public:
    static constexpr int kPowerOffAlertTag = 1;
    static constexpr double kSlideOffset = -65;
    static constexpr auto kProgressWait = std::chrono::seconds(61);
    // What a screen that has no report of its purifier says (after a failed request, and
    // when a control that needs the purifier's state is tapped).
    static constexpr const char* kNoDataText = "未收到净化器的数据";

    // nullptr (logged) without a device.
    static std::shared_ptr<IoTMainController> initWithDevice(const TevWifiDeviceRef& device, int type);
    // The control screen on the root navigation stack (top down to the second entry), or nullptr.
    static std::shared_ptr<IoTMainController> currentController();
    // Registers the screen's makers (control screen, advanced features).
    static void registerScreens();

    // IoTControlScreen
    TevWifiDeviceRef device() const override { return device_; }
    void setDevice(const TevWifiDeviceRef& device) override;
    int deviceType() const override { return deviceType_; }
    void setDeviceType(int type) override { deviceType_ = type; }
    void upDataShajuBGView() override;
    void writeDataPoint(int dp, const std::optional<tev::Value>& value) override;

    std::optional<tev::Value> readDataPoint(std::int64_t code, const tev::Value& data) const;
    double prepareForUpdateFloat(const std::optional<tev::Value>& value, double fallback) const {
        return IoTPrepareForUpdateFloat(value, fallback);
    }
    std::int64_t prepareForUpdateInteger(const std::optional<tev::Value>& value, std::int64_t fallback) const {
        return IoTPrepareForUpdateInteger(value, fallback);
    }

    // Properties other screens read and observe (observers run on every set).
    std::int64_t onTiming() const { return iOnTiming; }
    void setOnTiming(std::int64_t v);
    std::int64_t airSensitivity() const { return airSensitivity_; }
    void setAirSensitivity(std::int64_t v);
    std::int64_t filterLife() const { return filterLife_; }
    void setFilterLife(std::int64_t v);
    enum class Property { OnTiming, AirSensitivity, FilterLife };
    using Observer = std::function<void(Property, std::int64_t)>;
    // Returns a token for removeObserver.
    int addObserver(Observer o);
    void removeObserver(int token);

    std::shared_ptr<IoTShutdownStatus> shutdownStatusCtrl() const { return shutdownStatusCtrl_; }
    std::shared_ptr<IoTTimingSelection> timingSelection() const { return timingSelection_; }

    // Gauge and title view.
    std::int32_t airQualityCount() const { return airQualityCount_; }
    void setAirQualityCount(std::int32_t count);
    void selectAirQuality(int level);
    void beginStart();
    void deviceOnDefaultQuert();
    void onUpdateAlarm();
    void onAlarmList() {}
    float hangle = 0, hcount = 0, hroateDirection = 1;
    // Angles the pointer was drawn at, in order (what the steps showed).
    std::vector<float> drawnAngles;

    // Controls.
    void selectWindVelocity(std::int64_t level, bool sendToDevice);
    void onStrong() { tapWind(IoTWindStrong); }
    void onStandard() { tapWind(IoTWindStandard); }
    void onSleep() { tapWind(IoTWindSleep); }
    void onAuto() { tapWind(IoTWindAuto); }
    void tapSwitchPlasma() { selectSwitchPlasma(!bSwitch_Plasma, true); }
    void tapChildSecurityLock() { selectChildSecurityLock(!bChild_Security_Lock, true); }
    void tapLEDAirQuality() { selectLEDAirQuality(!bLED_Air_Quality, true); }
    void tapShaJun() { selectShaJun(!bSwitchWeek_Repeat, true); }
    void selectSwitchPlasma(bool on, bool send);
    void selectChildSecurityLock(bool on, bool send);
    void selectLEDAirQuality(bool on, bool send);
    void selectShaJun(bool on, bool send);
    void onTimeShut();
    void onPower();
    void sender();  // slides the content panel up or back
    void touchesBegan();
    bool isSlidUp() const;
    void onDisconnected(bool told = false);
    void updateShutdownText();

    // Outdoor air quality.
    void locationStart();
    static std::string encodeToPercentEscapeString(const std::string& text);
    void didUpdateLocations(tev::location::LocationManager& manager,
                            const std::vector<tev::location::Coordinate>& locations) override;
    void applyWeatherAnswer(const tev::Value& answer);

    // Reports may come far faster than the screen is drawn: one is applied at once, the
    // newest of those that follow within a frame waits for the frame's end.
    static constexpr std::chrono::milliseconds kReportFrame{16};

    // Callbacks.
    void legacyDidReceiveData(const TevWifiDeviceRef& device, const tev::Value& data, int result) override;
    void ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef& device, int result) override;
    void IoTTimingSelectionDidConfirm(IoTTimingSelection& popup, std::int64_t value) override;
    void didDismissWithButtonIndex(tev::ui::UIAlertView& alert, int buttonIndex) override;
    void IoTAlertViewDidDismissButton(IoTAlertView& alert, bool withButton) override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    // Touch handling of the view and the look of its controls follow the power state.
    void followPower();

    // Report state.
    bool bSwitch = false, bSwitch_Plasma = false, bChild_Security_Lock = false, bLED_Air_Quality = false,
         bSwitchWeek_Repeat = false;
    std::int64_t iOnTiming = 0, iOffTiming = 0, iWindVelocity = -1;
    std::int64_t iAir_Quality = 0, iAir_Sensitivity = 0, iFilter_Life = 0;
    tev::Value faults = tev::Value::array();
    // Layout constants of the model and compact layouts, by their outlet names; the frames
    // of the header, the wind buttons and the switch row are computed from them.
    std::map<std::string, double> constraints;
    double constant(const char* key) const;

    // Outlets.
    tev::ui::UILabel* titleLabel = nullptr;
    QPointer<QWidget> titleView;
    QWidget* globalView = nullptr;
    QWidget* airLightBGView = nullptr;
    tev::ui::UIButton *btnStrong = nullptr, *btnStandard = nullptr, *btnSleep = nullptr, *btnAuto = nullptr;
    tev::ui::UIButton* btnSwitchPlasma = nullptr;
    tev::ui::UILabel* textSwitchPlasma = nullptr;
    tev::ui::UIImageView* imageSwitchPlasma = nullptr;
    tev::ui::UIButton* btnChildSecurityLock = nullptr;
    tev::ui::UILabel* textChildSecurityLock = nullptr;
    tev::ui::UIImageView* imageChildSecurityLock = nullptr;
    tev::ui::UIButton* btnLEDAirQuality = nullptr;
    tev::ui::UILabel* textLEDAirQuality = nullptr;
    tev::ui::UIImageView* imageLEDAirQuality = nullptr;
    tev::ui::UIButton* btnShaJunButton = nullptr;
    tev::ui::UILabel* textShaJun = nullptr;
    tev::ui::UIImageView* shaJuDisImageView = nullptr;
    QWidget* dengLiZiBottomView = nullptr;
    QWidget* shajunBottomView = nullptr;
    tev::ui::UIButton* btnShutdown = nullptr;
    tev::ui::UILabel* textShutdown = nullptr;
    tev::ui::UISlider* Slider = nullptr;
    tev::ui::UIImageView* pointerImageView = nullptr;
    tev::ui::UILabel* qualitylabel = nullptr;
    tev::ui::UILabel* qualityValueLabel = nullptr;
    // Says that no report of the purifier has come, after a request failed (hidden otherwise).
    tev::ui::UILabel* noDataLabel = nullptr;
    tev::ui::UILabel* pm10Label = nullptr;
    tev::ui::UILabel* airQualityLabel = nullptr;
    std::shared_ptr<tev::location::LocationManager> locationManager;

private:
    void initDevice();
    void tapWind(std::int64_t level);
    void selectSwitch(bool& field, bool on, bool send, int code, bool integer, tev::ui::UIButton* button,
                      tev::ui::UILabel* text, tev::ui::UIImageView* image, const char* imageOn, const char* imageOff);
    void applyReport(const tev::Value& report);
    void applyHeldReport();
    void readReport(const tev::Value& data);
    void applyAirQualityCount(std::int32_t count);
    void rebuildFaultRecords(const tev::Value& report);
    void detectModel(const tev::Value& data);
    void loadLayoutConstants();
    void layoutControls();
    void hstartAnimation();
    void hendAnimation();
    bool isTopOfStack();
    void showNoData(bool shown);
    void notify(Property p, std::int64_t v);
    void hideProgress();
    void showProgress(const std::string& text);
    void lookUpWeather(const std::string& city);

    TevWifiDeviceRef device_;
    int deviceType_ = IoTPurifierModelUnknown;
    // What the title view was last built for (model, fault count): a report that changes
    // neither leaves it as it is.
    int alarmModelShown_ = -1;
    std::int64_t alarmCountShown_ = -1;
    // The newest report waiting for its frame, and when the last one was applied.
    std::optional<tev::Value> heldReport_;
    // The points written whose answer has not come, oldest first, with the value written: a
    // report that shows another value of one meanwhile the purifier sent before it applied the
    // write, so what the screen shows of the point stays.
    struct AwaitedWrite {
        std::int64_t code;
        double value;
    };
    std::deque<AwaitedWrite> writesAwaitingAnswer_;
    std::shared_ptr<tev::ui::NSTimer> reportTimer_;
    std::optional<tev::clock::MonoTime> reportAppliedAt_;
    // Since the last device set-up: a report's state was shown; a failed request was told.
    bool hasReport_ = false, failureShown_ = false;
    // Left for a page pushed over it while showing a report.
    bool coveredWithReport_ = false;
    std::int64_t airSensitivity_ = 0, filterLife_ = 0;
    std::int32_t airQualityCount_ = 0;
    std::shared_ptr<IoTShutdownStatus> shutdownStatusCtrl_;
    std::shared_ptr<IoTTimingSelection> timingSelection_;
    std::map<int, Observer> observers_;
    int nextObserver_ = 1;
};
