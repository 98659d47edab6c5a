#include "support/IoTTestScreens.h"

#include "model/IoTProcessModel.h"

namespace iot::test {

void registerTestScreens() {
    auto& m = IoTScreens::makers();
    m.mainController = [](const TevWifiDeviceRef& d, int type) { return std::make_shared<FakeControlScreen>(d, type); };
    m.stepFrame = [](IoTScreens::Screen root, const std::vector<IoTStepEntry>& steps, int selected) {
        // A null root leaves the name empty, so three steps with selected 1 give "frame::3:1".
        auto name = root ? root->title() : std::string();
        return std::make_shared<NamedPage>("frame:" + name + ":" + std::to_string(steps.size()) + ":" +
                                           std::to_string(selected));
    };
    m.scanResult = [](const std::optional<TevWifiDeviceList>& devices) {
        // No list and an empty list stay apart: "scan:nil" against "scan:0".
        return std::make_shared<NamedPage>("scan:" + (devices ? std::to_string(devices->size()) : std::string("nil")));
    };
    m.forgetPassword = [] { return std::make_shared<NamedPage>("forget"); };
    m.registerByPhone = [] { return std::make_shared<NamedPage>("register"); };
    m.deviceManager = [] { return std::make_shared<NamedPage>("deviceManager"); };
    m.advancedFeatures = [] { return std::make_shared<NamedPage>("advanced"); };
}

}  // namespace iot::test
