#pragma once
// Device management (the menu's first entry): the account's bound and offline purifiers.
// A tap connects to a purifier when needed and opens its detail page; the add button opens
// the add-device wizard with the new purifiers of the device list.
#include "interfaces/TevWifiDevice.h"
#include "model/IoTProcessModel.h"
#include "ui/UIKit.h"

class IoTDeviceManager : public tev::ui::UIViewController,
                         public tev::ui::UITableViewDataSource,
                         public tev::ui::UITableViewDelegate,
                         public TevWifiDeviceDelegate {
public:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onAddMItem();
    void onBack();
    void pushToDetail(const TevWifiDeviceRef& device);
    // The rows' devices: the bound ones, then the offline ones.
    TevWifiDeviceList arrayList() const;
    int deviceCount() const { return static_cast<int>(arrayList().size()); }
    TevWifiDeviceRef selectedDevice() const { return selectedDevice_; }

    int numberOfRowsInSection(tev::ui::UITableView&, int section) override;
    double heightForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override { return 60; }
    tev::ui::UITableViewCell* cellForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void didSelectRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void didLogin(const TevWifiDeviceRef& device, int result) override;

    tev::ui::UITableView* tableView = nullptr;

private:
    IoTDeviceSections sections_;
    TevWifiDeviceRef selectedDevice_;
};
