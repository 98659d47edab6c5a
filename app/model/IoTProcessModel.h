#pragma once
// The application's flow model over the device SDK: one shared object that starts the SDK,
// installs the product file, keeps the signed-in account (names in the user defaults,
// password and token in the secure store), signs a saved account in at start and out on
// request, makes the root screens, looks up images of the resource bundle, holds the
// wizards' step tables, validates user input, keeps the device sections for the menu
// screens and the open wizard frames, and reaches the window's progress overlay.
#include <QColor>
#include <QRect>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDKDelegate.h"
#include "model/IoTScreens.h"
#include "ui/ProgressHUD.h"
#include "ui/UIImage.h"

namespace tev::ui {
class UIWindow;
}

// Every method is optional.
class IoTProcessModelDelegate {
public:
    virtual ~IoTProcessModelDelegate() = default;
    virtual void IoTProcessModelDidLogin(long result) { (void)result; }
    virtual void IoTProcessModelDidFinishedAddDevice(long result) { (void)result; }
    virtual void IoTProcessModelDidControlDevice(const TevWifiDeviceRef& device) { (void)device; }
    virtual void IoTProcessModelDidUserLogout(long result) { (void)result; }
    // Absent: the delegate does not supply row images / titles.
    virtual std::optional<tev::ui::UIImage> IoTProcessModelGetDeviceImage(const TevWifiDeviceRef& device,
                                                                          long section) {
        (void)device, (void)section;
        return std::nullopt;
    }
    virtual std::optional<std::string> IoTProcessModelGetDeviceCustomText(const TevWifiDeviceRef& device) {
        (void)device;
        return std::nullopt;
    }
};

// One step of a wizard's step table.
struct IoTStepEntry {
    tev::ui::UIImage image;
    std::string text;
    QRect frames;  // the "text" rectangle
};

// The device list's three sections: [0] bound and reachable, [1] new on the local network,
// [2] offline.
using IoTDeviceSections = std::array<TevWifiDeviceList, 3>;

class IoTProcessModel : public TevWifiSDKDelegate, public std::enable_shared_from_this<IoTProcessModel> {
public:
    static std::shared_ptr<IoTProcessModel> sharedModel();
    // nullptr when an argument is empty, the product file is unusable or cannot be installed.
    static std::shared_ptr<IoTProcessModel> startWithAppID(const std::string& appID, const std::string& product,
                                                           const std::string& productJson);
    // The central-device start form (unused by this application). `products` holds
    // "CentralDevice" and "SubDevice", each {"ProductKey": text, "Data": file text}.
    static std::shared_ptr<IoTProcessModel> startWithAppID(const std::string& appID, const tev::Value& products);
    static bool copyDataToDocument(const std::string& product, const std::string& data);
    static std::string resourceBundlePath();  // empty when the bundle is missing
    static std::vector<IoTStepEntry> generalSteps();
    static std::vector<IoTStepEntry> softAPSteps();
    static tev::ui::UIImage imageWithFileName(const std::string& name);
    static tev::ui::UIImage imageWithFileName(const std::string& name, const std::string& bundlePath);
    static tev::ui::UIImage imageWithImage(const tev::ui::UIImage& image, QSize size);

    void initWifiSDK(const std::string& appID);
    void login();
    void logout();
    // The window's overlay (nullptr before there is a window).
    tev::ui::ProgressHUD* hud() const;
    // Overlay helpers that tolerate a missing window: set the text and show; hide; read.
    void showHUD(const std::string& text);
    void hideHUD();
    std::string hudText() const;
    bool isHUDShown() const;

    std::string username() const;
    void setUsername(const std::optional<std::string>& v);
    std::string password() const;
    void setPassword(const std::optional<std::string>& v);
    std::string uid() const;
    void setUid(const std::optional<std::string>& v);
    std::string token() const;
    void setToken(const std::optional<std::string>& v);
    long accountType() const;
    void setAccountType(std::uint32_t v);
    bool isRegisteredUser() const;
    std::string currentUser() const { return username(); }
    std::string currentUid() const { return uid(); }
    std::string currentToken() const { return token(); }

    // The sign-in screen and a new device list, made by the makers their modules registered.
    IoTScreens::Screen loginController() const;
    IoTScreens::Screen deviceListController() const;

    // The open frames; a frame that has left its navigation stack by any road is dropped.
    std::vector<IoTScreens::Screen> stepFrames() const;
    void addStepFrame(const IoTScreens::Screen& frame);
    void removeStepFrame(const IoTScreens::Screen& frame);

    bool validatePhone(const std::string& text) const;
    bool validatePhone13(const std::string& text) const;
    bool validatePhone15(const std::string& text) const;
    bool validatePhone17(const std::string& text) const;
    bool validatePhone18(const std::string& text) const;
    bool validateEmail(const std::string& text) const;
    bool validateEmailFormat(const std::string& text) const;
    bool validatePassword(const std::string& text) const;

    std::shared_ptr<IoTProcessModelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<IoTProcessModelDelegate> d) { delegate_ = std::move(d); }
    QColor barTintColor, tintColor;
    IoTDeviceSections devicesList;
    tev::ui::UIWindow* window = nullptr;  // the application window (owned by the app delegate)
    std::string product1108;
    std::optional<std::string> subProduct;
    // Whether the last start brought the SDK up (false: the SDK refuses with 8002).
    bool sdkStarted() const { return sdkStarted_; }

    // SDK callbacks (older forms).
    void legacyDidUserLogin(TevWifiSDK& sdk, int result, const std::string& errorMessage, const std::string& uid,
                            const std::string& token) override;
    void didUserLogout(TevWifiSDK& sdk, long result, const std::string& errorMessage) override;

    // Tests: forget the account store's cached form and the step frames.
    void resetForTests();

private:
    IoTProcessModel();
    void pruneStepFrames() const;
    mutable std::vector<IoTScreens::Screen> stepFrames_;
    std::weak_ptr<IoTProcessModelDelegate> delegate_;
    bool sdkStarted_ = false;
};

// The purifier model a MAC address has been seen as ("0" = 1, VX-1108; "1" = 2, VX-1105;
// anything else, nothing or an empty MAC address = 0, not yet known).
int IoTPurifierModelForMac(const std::string& mac);
