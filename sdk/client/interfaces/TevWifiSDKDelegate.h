/*
 * Declares the callbacks through which the facade hands request results and events to the
 * application, together with the event types they carry. Lists hold shared pointers, so a receiver
 * may keep an element after the callback has returned. The device, group, SSID and user classes
 * are only forward-declared, so an override that looks inside one of them must include its header.
 * Optional strings keep an absent value apart from an empty one.
 */
#pragma once
// The application's callback protocol of the SDK facade. Every method is optional (an empty
// virtual); results arrive on the main queue, the newer form (with a TevError) first, then
// the older form (with the legacy number) where one exists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TevValue.h"
#include "plugins/TevWifiError.h"

class TevWifiSDK;
class TevWifiDevice;
class TevWifiGroup;
class TevWifiSSID;
class TevUserInfo;

using TevWifiDeviceList = std::vector<std::shared_ptr<TevWifiDevice>>;
using TevWifiGroupList = std::vector<std::shared_ptr<TevWifiGroup>>;
using TevWifiSSIDList = std::vector<std::shared_ptr<TevWifiSSID>>;

// The numbers are indexes into the text table used by tevEventTypeFromText, which casts an index
// straight to this type: "m2m" stands at index 2 and so gives TevEventM2M. Inserting or reordering
// a value without the same change in that table would mislabel events.
enum TevEventType : std::int64_t {
    TevEventDaemon = 0,
    TevEventDevice = 1,
    TevEventM2M = 2,
    TevEventOpenAPI = 3,
    TevEventConfigServer = 4,
    TevEventToken = 5,
};
// The event type of a daemon event's type text; unknown texts count as TevEventDaemon.
TevEventType tevEventTypeFromText(const std::string& text);

// The source of an event: none, the daemon's text, or the device it names.
using TevEventSource = std::variant<std::monostate, std::string, std::shared_ptr<TevWifiDevice>>;

// The default bodies only cast their parameters to void, which avoids unused-parameter warnings,
// so an override need not call them. An application that overrides both forms of a pair handles
// the same result twice.
class TevWifiSDKDelegate {
public:
    // Virtual, so that an implementation can be deleted through a pointer to this base.
    virtual ~TevWifiSDKDelegate() = default;

    // Onboarding: the new device's keys (absent without a device); older form: the device.
    virtual void didSetDeviceOnboarding(TevWifiSDK& sdk, const TevError& error, const std::optional<std::string>& mac,
                                        const std::optional<std::string>& did,
                                        const std::optional<std::string>& productKey) {
        (void)sdk, (void)error, (void)mac, (void)did, (void)productKey;
    }
    // The older form of the onboarding result, although its name has no legacy prefix. The device
    // pointer can be null, so test it before use.
    virtual void didSetDeviceWifi(TevWifiSDK& sdk, const std::shared_ptr<TevWifiDevice>& device, int result) {
        (void)sdk, (void)device, (void)result;
    }

    virtual void didGetSSIDList(TevWifiSDK& sdk, const TevError& error, const TevWifiSSIDList& ssidList) {
        (void)sdk, (void)error, (void)ssidList;
    }
    // Here and in the device and group pairs the list comes before the number, the reverse of the
    // TevError form, so a signature cannot be copied from one form to the other.
    virtual void legacyDidGetSSIDList(TevWifiSDK& sdk, const TevWifiSSIDList& ssidList, int result) {
        (void)sdk, (void)ssidList, (void)result;
    }

    virtual void didDiscovered(TevWifiSDK& sdk, const TevError& error, const TevWifiDeviceList& deviceList) {
        (void)sdk, (void)error, (void)deviceList;
    }
    virtual void legacyDidDiscovered(TevWifiSDK& sdk, const TevWifiDeviceList& deviceList, int result) {
        (void)sdk, (void)deviceList, (void)result;
    }

    // productUI exists only in this form; the legacy form below gets just the key and the number.
    virtual void didUpdateProduct(TevWifiSDK& sdk, const TevError& error, const std::string& productKey,
                                  const std::string& productUI) {
        (void)sdk, (void)error, (void)productKey, (void)productUI;
    }
    virtual void legacyDidUpdateProduct(TevWifiSDK& sdk, const std::string& productKey, int result) {
        (void)sdk, (void)productKey, (void)result;
    }

    // did can be absent, so an override must test it before dereferencing it.
    virtual void didBindDevice(TevWifiSDK& sdk, const TevError& error, const std::optional<std::string>& did) {
        (void)sdk, (void)error, (void)did;
    }
    // The error is split into a number and a text here, whereas the older list forms carry the
    // number alone.
    virtual void legacyDidBindDevice(TevWifiSDK& sdk, const std::optional<std::string>& did, int error,
                                     const std::string& errorMessage) {
        (void)sdk, (void)did, (void)error, (void)errorMessage;
    }

    virtual void didUnbindDevice(TevWifiSDK& sdk, const TevError& error, const std::optional<std::string>& did) {
        (void)sdk, (void)error, (void)did;
    }
    virtual void legacyDidUnbindDevice(TevWifiSDK& sdk, const std::optional<std::string>& did, int error,
                                       const std::string& errorMessage) {
        (void)sdk, (void)did, (void)error, (void)errorMessage;
    }

    virtual void didGetCaptchaCode(TevWifiSDK& sdk, const TevError& error, const std::string& token,
                                   const std::string& captchaId, const std::string& captchaURL) {
        (void)sdk, (void)error, (void)token, (void)captchaId, (void)captchaURL;
    }
    virtual void didRequestSendPhoneSMSCode(TevWifiSDK& sdk, const TevError& error, const std::string& token) {
        (void)sdk, (void)error, (void)token;
    }
    // An overload of the method above, not a pair with a legacy name. A subclass that overrides
    // just one of the two hides the other for calls made through the subclass type; calls through
    // this base still reach both.
    virtual void didRequestSendPhoneSMSCode(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }
    virtual void didVerifyPhoneSMSCode(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }

    // uid and token are plain strings and cannot signal absence, so test the error before using
    // them.
    virtual void didRegisterUser(TevWifiSDK& sdk, const TevError& error, const std::string& uid,
                                 const std::string& token) {
        (void)sdk, (void)error, (void)uid, (void)token;
    }
    virtual void legacyDidRegisterUser(TevWifiSDK& sdk, int error, const std::string& errorMessage,
                                       const std::string& uid, const std::string& token) {
        (void)sdk, (void)error, (void)errorMessage, (void)uid, (void)token;
    }

    virtual void didUserLogin(TevWifiSDK& sdk, const TevError& error, const std::string& uid,
                              const std::string& token) {
        (void)sdk, (void)error, (void)uid, (void)token;
    }
    virtual void legacyDidUserLogin(TevWifiSDK& sdk, int error, const std::string& errorMessage,
                                    const std::string& uid, const std::string& token) {
        (void)sdk, (void)error, (void)errorMessage, (void)uid, (void)token;
    }

    // The sign-out result carries the code itself, not a legacy number.
    virtual void didUserLogout(TevWifiSDK& sdk, long result, const std::string& errorMessage) {
        (void)sdk, (void)result, (void)errorMessage;
    }

    virtual void didChangeUserPassword(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }
    virtual void legacyDidChangeUserPassword(TevWifiSDK& sdk, int error, const std::string& errorMessage) {
        (void)sdk, (void)error, (void)errorMessage;
    }

    virtual void didChangeUserInfo(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }
    // userInfo is a pointer that can be null, so test both it and the error before reading from
    // it.
    virtual void didGetUserInfo(TevWifiSDK& sdk, const TevError& error, const std::shared_ptr<TevUserInfo>& userInfo) {
        (void)sdk, (void)error, (void)userInfo;
    }

    virtual void didTransAnonymousUser(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }
    virtual void didTransUser(TevWifiSDK& sdk, int error, const std::string& errorMessage) {
        (void)sdk, (void)error, (void)errorMessage;
    }

    // Queries, additions, removals and edits of groups share one result path in the facade, which
    // passes an empty list on failure. Test the error before reading an empty list as "no groups".
    virtual void didGetGroups(TevWifiSDK& sdk, const TevError& error, const TevWifiGroupList& groupList) {
        (void)sdk, (void)error, (void)groupList;
    }
    virtual void legacyDidGetGroups(TevWifiSDK& sdk, const TevWifiGroupList& groupList, int result) {
        (void)sdk, (void)groupList, (void)result;
    }

    // Ask the variant what it holds, for instance with std::holds_alternative, before taking a
    // value: std::get on the wrong alternative throws std::bad_variant_access. Since unknown type
    // texts also become TevEventDaemon, that type does not prove that the daemon named it.
    virtual void didNotifyEvent(TevWifiSDK& sdk, TevEventType eventType, const TevEventSource& eventSource,
                                std::int64_t eventID, const std::string& eventMessage) {
        (void)sdk, (void)eventType, (void)eventSource, (void)eventID, (void)eventMessage;
    }

    // A refused request supplies a default-constructed value instead of an object, so test the
    // error before looking up keys.
    virtual void didGetCurrentCloudService(TevWifiSDK& sdk, const TevError& error, const tev::Value& cloudServiceInfo) {
        (void)sdk, (void)error, (void)cloudServiceInfo;
    }
    virtual void didChannelIDBind(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }
    virtual void didChannelIDUnBind(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }
    virtual void didDisableLAN(TevWifiSDK& sdk, const TevError& error) { (void)sdk, (void)error; }
};
