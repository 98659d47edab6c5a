#pragma once
// The left menu of the window's slide-menu root: device management, the user's purifiers
// (bound, then offline), account, advanced features, help and about. Picking a purifier
// re-points the open control screen at it, signing in to the device first when needed.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDKDelegate.h"
#include "ui/UIKit.h"

class IoTMainMenu : public tev::ui::UIViewController,
                    public tev::ui::UITableViewDataSource,
                    public tev::ui::UITableViewDelegate,
                    public TevWifiDeviceDelegate {
public:
    void loadView() override;
    void viewDidLoad() override;

    int numberOfRowsInSection(tev::ui::UITableView&, int section) override;
    tev::ui::UITableViewCell* cellForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    double heightForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override { return 60; }
    void didSelectRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;

    void pushToViewController(const std::shared_ptr<tev::ui::UIViewController>& page);
    void switchToDevice(const TevWifiDeviceRef& device);
    void setNetworkAvailable(bool busy);
    void onBack();
    void didLogin(const TevWifiDeviceRef& device, int result) override;
    // A purifier not on screen changes its state: its row shows it.
    void didUpdateNetStatus(const TevWifiDeviceRef& device, TevWifiDeviceNetStatus status) override;
    void didDeviceIsOnline(const TevWifiDeviceRef& device, bool online) override;
    void ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef& device, int result) override;

    // Bound devices followed by offline ones, read from the flow model.
    TevWifiDeviceList arrayList() const;
    int deviceCount() const { return static_cast<int>(arrayList().size()); }
    static const std::vector<std::string>& subItems();
    tev::ui::UITableView* tableView = nullptr;

private:
    void reloadDeviceRows();
    TevWifiDeviceList rows_;  // the device rows of the last row count
    // Whether each device row was last drawn online: a tap does what its row shows.
    std::map<const TevWifiDevice*, bool> shownOnline_;
    TevWifiDeviceRef loggingIn_;  // the device of the menu's own login
};
