#pragma once
// The add-device wizard's first page: the purifiers seen on the local network and not yet
// bound (a tap binds one), a QR scan of a purifier's label (a valid code binds at once),
// and the way to one-step Wi-Fi configuration.
#include <map>
#include <optional>
#include <string>

#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIKit.h"
#include "ui/ZBarReader.h"
#include "wizard/IoTStepFrame.h"

class IoTDisconnected;

class IoTScanResult : public tev::ui::UIViewController,
                      public IoTStepFramePage,
                      public tev::ui::ZBarReaderDelegate,
                      public TevWifiSDKDelegate,
                      public tev::ui::UITableViewDataSource,
                      public tev::ui::UITableViewDelegate {
public:
    explicit IoTScanResult(TevWifiDeviceList devices) : devices(std::move(devices)) {}
    static std::shared_ptr<IoTScanResult> initWithDevices(const TevWifiDeviceList& devices) {
        return std::make_shared<IoTScanResult>(devices);
    }

    // The pairs after the code's single "?" (absent unless there is exactly one "?").
    static std::optional<std::map<std::string, std::string>> getScanResult(const std::string& text);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onConfigure();
    void onScanQRCode();
    void onResume();

    int numberOfRowsInSection(tev::ui::UITableView&, int section) override;
    tev::ui::UITableViewCell* cellForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void didSelectRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void didFinishPickingMediaWithInfo(tev::ui::ZBarReaderViewController& reader,
                                       const tev::ui::ZBarReaderMediaInfo& info) override;
    void legacyDidBindDevice(TevWifiSDK& sdk, const std::optional<std::string>& did, int error,
                             const std::string& errorMessage) override;

    TevWifiDeviceList devices;
    tev::ui::UITableView* tableView = nullptr;
    tev::ui::UILabel* textNoDev = nullptr;
    tev::ui::UILabel* textNoDev2 = nullptr;
    const std::shared_ptr<IoTDisconnected>& disconnectCtrl() const { return disconnectCtrl_; }
    // The reader screen while it is open (tests drive it).
    std::shared_ptr<tev::ui::ZBarReaderViewController> reader() const { return reader_.lock(); }

private:
    std::shared_ptr<IoTDisconnected> disconnectCtrl_;
    std::weak_ptr<tev::ui::ZBarReaderViewController> reader_;
    int activeObserver_ = 0;
};
