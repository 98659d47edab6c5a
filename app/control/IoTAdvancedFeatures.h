#pragma once
// The advanced features page above the control screen: the air-quality sensor's
// sensitivity (five levels), the filter life with its reset, the maker's shop in a web view
// and the embedded fault list. It writes only through the control screen.
#include <memory>

#include "control/IoTFaultList.h"
#include "interfaces/TevWifiDevice.h"
#include "ui/UIKit.h"
#include "views/IoTAlertView.h"

class IoTMainController;

class IoTAdvancedFeatures : public tev::ui::UIViewController,
                            public tev::ui::UIAlertViewDelegate,
                            public tev::ui::UIWebViewDelegate,
                            public IoTAlertViewDelegate {
public:
    static constexpr auto kRefreshDelay = std::chrono::milliseconds(200);
    static std::shared_ptr<IoTAdvancedFeatures> initWithDevice(const TevWifiDeviceRef& device);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onSensitivity();
    void onFilter();
    void onAlarm();
    void my0nFilter();
    void storeAction();
    void SliderValue();
    void onScreenReset();
    void onBack();
    void ChangeSelect();
    void setNumberVaule();
    void setSliderEnabled(bool enabled);

    void didDismissWithButtonIndex(tev::ui::UIAlertView& alert, int buttonIndex) override;
    void webViewDidStartLoad(tev::ui::UIWebView&) override;
    void webViewDidFinishLoad(tev::ui::UIWebView&) override;
    void didFailLoadWithError(tev::ui::UIWebView&, const std::string&) override;

    std::weak_ptr<IoTMainController> mainCtrl;
    float iSensitivityValue = 0;
    float iFilterLifeValue = 0;
    std::shared_ptr<IoTFaultList> faultListCtrl;
    TevWifiDeviceRef device;

    tev::ui::UIButton *btnSenstitvity = nullptr, *btnFilter = nullptr, *btnFault = nullptr;
    tev::ui::UIButton *my_btnFilter = nullptr, *my_store = nullptr;
    QWidget *sensitivityView = nullptr, *filterView = nullptr, *faultListView = nullptr;
    tev::ui::UIWebView* storeWebView = nullptr;
    tev::ui::UIActivityIndicatorView* activoty = nullptr;
    tev::ui::UISlider* slider = nullptr;
    tev::ui::UILabel* sliderState = nullptr;
    tev::ui::UICircularSlider* sliderCircular = nullptr;
    tev::ui::UILabel* labelFilterNumber = nullptr;
    tev::ui::UILabel* labelFilterState = nullptr;

private:
    void selectFirstTab(QWidget* panel, tev::ui::UIButton* button);
    QWidget* firstTabBar_ = nullptr;
    int observer_ = 0;
};

// The sensitivity level's text ("零档" to "四档").
const char* IoTSensitivityText(int level);
