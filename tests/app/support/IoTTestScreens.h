#pragma once
// Stand-ins for the screens other modules build, registered through IoTScreens so the
// frame's navigation can be checked without them.
#include <memory>

#include "model/IoTScreens.h"
#include "ui/UIKit.h"

namespace iot::test {

class FakeControlScreen : public tev::ui::UIViewController, public IoTControlScreen, public TevWifiDeviceDelegate {
public:
    FakeControlScreen(TevWifiDeviceRef d, int type) : device_(std::move(d)), type_(type) { setTitle("控制"); }
    TevWifiDeviceRef device() const override { return device_; }
    void setDevice(const TevWifiDeviceRef& d) override { device_ = d; }
    int deviceType() const override { return type_; }
    void setDeviceType(int t) override { type_ = t; }
    void upDataShajuBGView() override { ++relayouts; }
    void writeDataPoint(int dp, const std::optional<tev::Value>& v) override { writes.push_back({dp, v.has_value()}); }
    int relayouts = 0;
    std::vector<std::pair<int, bool>> writes;

private:
    TevWifiDeviceRef device_;
    int type_;
};

// A plain named page.
class NamedPage : public tev::ui::UIViewController {
public:
    explicit NamedPage(std::string name) : name(std::move(name)) { setTitle(this->name); }
    std::string name;
};

// Registers the stand-ins (control screen, step frame that shows its root's name, ...).
void registerTestScreens();

}  // namespace iot::test
