#pragma once
// The device list: the user's devices in three sections (bound and reachable, new on the
// local network, offline). Opens a bound device (signing in to it first when needed),
// binds a new one with one tap, starts the add-device wizard, refreshes on a pull and signs
// out. While shown it is the SDK delegate and the delegate of every listed device.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDKDelegate.h"
#include "model/IoTProcessModel.h"
#include "ui/UIKit.h"

class IoTControlScreen;

class IoTDeviceList : public tev::ui::UIViewController,
                      public tev::ui::PullToRefreshViewDelegate,
                      public tev::ui::UITableViewDataSource,
                      public tev::ui::UITableViewDelegate,
                      public TevWifiSDKDelegate,
                      public TevWifiDeviceDelegate,
                      public tev::ui::UIAlertViewDelegate {
public:
    static constexpr int kStatusLabelTag = 65520;
    static constexpr int kStatusIconTag = 65521;

    ~IoTDeviceList() override;
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    int numberOfSectionsInTableView(tev::ui::UITableView&) override { return 3; }
    double heightForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override { return 90; }
    std::optional<std::string> titleForHeaderInSection(tev::ui::UITableView&, int section) override;
    int numberOfRowsInSection(tev::ui::UITableView&, int section) override;
    tev::ui::UITableViewCell* cellForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    bool shouldHighlightRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    static std::string getTheDeviceImageName(int model, bool isOneLine);
    void didSelectRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;

    void pushToControlPage();
    void onLogout();
    void onReload();
    void onAddItem();
    // Absent: three empty sections, not yet known (they show no "没有设备" row).
    void setArrayList(const std::optional<TevWifiDeviceList>& list);

    void legacyDidDiscovered(TevWifiSDK& sdk, const TevWifiDeviceList& deviceList, int result) override;
    void didLogin(const TevWifiDeviceRef& device, int result) override;
    void legacyDidBindDevice(TevWifiSDK& sdk, const std::optional<std::string>& did, int error,
                             const std::string& errorMessage) override;
    void ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef& device, int result) override;

    // The list lock: a flag, never waited on (every holder releases it before it returns).
    bool LockList();
    void unLockList() { isDiscoverLock_ = false; }
    bool isListLocked() const { return isDiscoverLock_; }

    void clickedButtonAtIndex(tev::ui::UIAlertView& alert, int buttonIndex) override;
    void pullToRefreshViewDidStartLoading(tev::ui::PullToRefreshView&) override { onReload(); }

    const IoTDeviceSections& arrayList() const { return arrayList_; }
    const std::array<std::string, 3>& headers() const { return headers_; }
    TevWifiDeviceRef selectedDevices() const { return selectedDevices_; }
    tev::ui::UITableView* tableView = nullptr;
    tev::ui::PullToRefreshView* pullToRefreshView = nullptr;

private:
    bool isSelected(const TevWifiDeviceRef& device) const;
    void showResultAlert(std::shared_ptr<tev::ui::UIAlertView> alert);
    void dismissResultAlert(bool animated);
    void setStatus(tev::ui::UITableViewCell* cell, const TevWifiDeviceRef& device, bool bound);

    std::array<std::string, 3> headers_;
    IoTDeviceSections arrayList_;
    TevWifiDeviceRef selectedDevices_;
    std::weak_ptr<IoTControlScreen> controlShown_;  // the control screen opened over this list
    TevWifiDeviceList delegated_;  // the devices of the last list, all given this screen as delegate
    bool isDiscoverLock_ = false;
    bool listKnown_ = false;  // a device list has been sorted in since the screen last appeared
    std::shared_ptr<tev::ui::UIAlertView> alertView_;
    std::shared_ptr<tev::ui::UIAlertView> logoutAlert_;
    bool observing_ = false;
};
