// The facade object and the delivery of every result to the application's delegate.
#include "interfaces/TevWifiSDK.h"

#include <csignal>
#include <cstdio>

#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "plugins/TevDictionary.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiUtility.h"

namespace {

// Passed as the origin to every TevError built here, whichever callback it belongs to.
constexpr const char* kClassName = "TevWifiSDK";

// Guards gOnboardingStop alone. It is separate from the facade's mutex_ because the handler is
// installed through a static method, possibly before the shared object exists.
std::mutex gStopMutex;
std::function<void()> gOnboardingStop;

// The handler is copied under gStopMutex and run after the lock is released, so it may take its
// time or even install another handler without deadlocking on this non-recursive mutex. With no
// handler installed, nothing happens.
void stopOnboardingEngines() {
    std::function<void()> stop;
    {
        std::lock_guard<std::mutex> lk(gStopMutex);
        stop = gOnboardingStop;
    }
    if (stop) stop();
}

// Seconds from the "ts" entry of customInfo, in epoch seconds, to now on the wall clock: ts 1000
// read at 1002.5 gives 2.5. A value that is not an object, or a missing, zero or negative ts,
// gives 0, so the log line still gets a number.
double secondsSinceTimeStamp(const tev::Value& customInfo) {
    if (!customInfo.is_object()) return 0;
    double ts = tevGetDoubleFromDict(customInfo, "ts", 0);
    if (ts <= 0) return 0;
    double now = std::chrono::duration<double>(tev::clock::wallNow().time_since_epoch()).count();
    return now - ts;
}

}  // namespace

TevWifiSDK::TevWifiSDK() = default;

// Replaces the previous handler; an empty function removes it. A stop already under way keeps
// running the copy it took.
void TevWifiSDK::setOnboardingStopHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lk(gStopMutex);
    gOnboardingStop = std::move(handler);
}

// Turns the weak reference into an owning one, so the delegate cannot be destroyed while the
// caller uses it. Null when none was set or the application has let it go. Takes mutex_, so it
// must not be called with that mutex held.
std::shared_ptr<TevWifiSDKDelegate> TevWifiSDK::delegate() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return delegate_.lock();
}

// Kept weakly: the application has to hold the delegate itself, and a null pointer clears it.
// Blocks already queued go to the new delegate, since it is looked up only when they run.
void TevWifiSDK::setDelegate(const std::shared_ptr<TevWifiSDKDelegate>& delegate) {
    std::lock_guard<std::mutex> lk(mutex_);
    delegate_ = delegate;
}

std::string TevWifiSDK::description() const {
    char text[256];
    // snprintf cuts the text at 255 characters plus the terminator. The temporary string and
    // shared pointer in the arguments live until the call ends; of the delegate only the address
    // is printed.
    std::snprintf(text, sizeof(text), "TevWifiSDK: <%p, version = \"%s\" delegate = \"%p\">",
                  static_cast<const void*>(this), getVersion().c_str(), static_cast<void*>(delegate().get()));
    return text;
}

// A device must pass both tests: its netStatus is not 3 and, if there are keys, its product key
// equals one of them exactly. With keys {"A"}, a device of product "A" at netStatus 3 is dropped,
// and so is one of product "B" at netStatus 2.
TevWifiDeviceList tevFilterDevicesByProductKeys(const TevWifiDeviceList& list,
                                                const std::optional<std::vector<std::string>>& keys) {
    TevWifiDeviceList out;
    for (const auto& device : list) {
        TevDeviceBrief brief = tevBridgeDeviceBrief(device);
        if (brief.netStatus == 3) continue;
        // An absent list and an empty one both mean no key filter, not a filter that matches
        // nothing.
        if (keys && !keys->empty()) {
            bool match = false;
            for (const auto& key : *keys) match = match || key == brief.productKey;
            if (!match) continue;
        }
        out.push_back(device);
    }
    return out;
}

// Filters on every call, so changed keys act on the list already cached without a new request.
// mutex_ stays held while the bridge reads each device, so that path must not come back to a
// method here that takes mutex_.
TevWifiDeviceList TevWifiSDK::deviceList() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return tevFilterDevicesByProductKeys(deviceListCache_, specialProductKeys_);
}

// The unfiltered list. The vector is a copy the caller may walk without the lock, but the devices
// in it are shared with the cache.
TevWifiDeviceList TevWifiSDK::deviceListCache() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return deviceListCache_;
}

// Only stores the keys; the cache keeps all its devices, and the next deviceList() or discovery
// delivery applies the filter.
void TevWifiSDK::setSpecialProductKeys(std::optional<std::vector<std::string>> keys) {
    std::lock_guard<std::mutex> lk(mutex_);
    specialProductKeys_ = std::move(keys);
}

std::optional<std::vector<std::string>> TevWifiSDK::specialProductKeys() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return specialProductKeys_;
}

void TevWifiSDK::setGroupSpecialProductKeys(std::optional<std::vector<std::string>> keys) {
    std::lock_guard<std::mutex> lk(mutex_);
    groupSpecialProductKeys_ = std::move(keys);
}

std::optional<std::vector<std::string>> TevWifiSDK::groupSpecialProductKeys() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return groupSpecialProductKeys_;
}

// Start of the onboarding whose duration onDidSetDeviceOnboarding logs. It is a steady-clock
// point, so setting the phone's time does not distort the duration; std::nullopt makes the logged
// time 0.
void TevWifiSDK::setStartDate(std::optional<std::chrono::steady_clock::time_point> date) {
    std::lock_guard<std::mutex> lk(mutex_);
    startDate_ = date;
}

// ---- delivery -------------------------------------------------------------------------

void TevWifiSDK::traceReady() {
    // Logs the delegate as it is now. callDelegate looks it up again, so the address here may
    // differ from the one actually called.
    TEV_CLIENT_LOG_TRACE("Ready to callback, delegate is %p", static_cast<void*>(delegate().get()));
}

// The local shared pointer keeps the delegate alive for the whole call, and delegate() has
// released mutex_ by then, so the application may call back into the facade, setDelegate included,
// from its callback. The call is synchronous: a newer form has returned before the older one
// starts.
template <class Call>
void TevWifiSDK::callDelegate(Call&& call) {
    // Read again for every call: a delegate released or replaced meanwhile gets nothing more.
    std::shared_ptr<TevWifiSDKDelegate> d = delegate();
    if (!d) return;
    TEV_CLIENT_LOG_TRACE("Callback begin => delegate: %p", static_cast<void*>(d.get()));
    call(*d);
    TEV_CLIENT_LOG_TRACE("Callback end");
}

namespace {
// The callback's lines are paid by whoever caused it (a reply, a pushed list, an event).
void onMain(std::function<void()> block) {
    // The payer is read in the capture list, that is on the calling thread; read inside the block
    // it would be whatever the main queue has at that moment. Callers must capture their arguments
    // by value, because the references they were given may be gone when the block runs. They
    // capture this as a plain pointer, which holds because sharedInstance() never destroys the
    // object.
    tev::dispatch::mainQueue()->async([block = std::move(block), payer = tev::log::currentPayer()] {
        tev::log::ChargeTo charge(payer);
        block();
    });
}
}  // namespace

// Everything but the first trace line runs on the main queue, in a fixed order: log the outcome,
// stop the engines, settle the final code, then tell the delegate. As the engines are stopped
// first, the application can begin another onboarding from its callback without this result
// stopping it.
void TevWifiSDK::onDidSetDeviceOnboarding(long code, const std::optional<std::string>& ssid,
                                          const std::shared_ptr<TevWifiDevice>& device, const tev::Value& customInfo) {
    TEV_CLIENT_LOG_DEBUG("onDidSetDeviceOnboarding: errorCode: %zi", static_cast<ssize_t>(code));
    onMain([this, code, ssid, device, customInfo] {
        double elapsed = 0;
        {
            // The lock covers only the read of startDate_; it must be released before delegate()
            // below takes the same mutex.
            std::lock_guard<std::mutex> lk(mutex_);
            if (startDate_) elapsed = std::chrono::duration<double>(tev::clock::monoNow() - *startDate_).count();
        }
        // Logs the code as received, before the possible change to 8311 below, so log and delegate
        // can differ.
        tevClientLogBIZ("onboarding_end", tevBizResultName(code),
                        {{"nuvant_type", tevGetArrayFromDict(&customInfo, "nuvant_type", tev::Value())},
                         {"elapsed_time", elapsed}});
        stopOnboardingEngines();
        long result = code;
        // Code 8023 is reported as 8311 when the phone is not on the network being configured, or
        // its network cannot be read. With ssid "home" and the phone on "office" the delegate gets
        // 8311; with the phone on "home" it stays 8023. Without a given ssid there is nothing to
        // compare and the code is kept.
        if (code == 8023 && ssid && !ssid->empty()) {
            std::optional<std::string> current = tevGetCurrentSSID();
            if (!current || *current != *ssid) result = 8311;
        }
        TevError error = tevErrorWithCode(result, kClassName);
        traceReady();
        // Stay absent when the result carries no device, so the delegate can tell "no device" from
        // empty texts.
        std::optional<std::string> mac, did, productKey;
        if (device) {
            TevDeviceBrief brief = tevBridgeDeviceBrief(device);
            mac = brief.mac, did = brief.did, productKey = brief.productKey;
        }
        // The newer form gets the three identifiers, the older one the device object and the
        // translated code. Both are based on result, not on the original code.
        callDelegate([&](TevWifiSDKDelegate& d) { d.didSetDeviceOnboarding(*this, error, mac, did, productKey); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.didSetDeviceWifi(*this, device, tevTransErrorCodeToOldErrorCode(result));
        });
    });
}

// The older form gets the same list, with the code translated to the older numbering.
void TevWifiSDK::onDidGetSSIDList(long code, const TevWifiSSIDList& ssidList) {
    onMain([this, code, ssidList] {
        TevError error = tevErrorWithCode(code, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didGetSSIDList(*this, error, ssidList); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidGetSSIDList(*this, ssidList, tevTransErrorCodeToOldErrorCode(code));
        });
    });
}

// The cache is changed inside the block, not here, so lists take effect in the order they were
// queued, and deviceList() does not show a new list before its delivery has begun.
void TevWifiSDK::onDidDiscovered(long code, const std::optional<std::string>& errorMessage,
                                 const TevWifiDeviceList& list) {
    onMain([this, code, errorMessage, list] { deliverDiscovered(code, errorMessage, list); });
}

void TevWifiSDK::onDidDiscoveredLocal() {
    // The list is taken when it is delivered, not when it was asked for: a device-list push
    // queued on the main queue ahead of this answer is in the cache by then, and an older
    // copy delivered after it would take the push's devices away again.
    onMain([this] {
        // Starts from the unfiltered cache; deliverDiscovered applies the product keys afterwards.
        // The loop walks a copy, so isLAN() runs without mutex_ held. Null entries are skipped.
        TevWifiDeviceList lan;
        for (const auto& d : deviceListCache()) {
            if (d && d->isLAN()) lan.push_back(d);
        }
        // Delivered with code 0, so this list replaces the cache even when it is empty: devices
        // not on the local network leave the cache until another list brings them.
        deliverDiscovered(0, std::string("success"), lan);
    });
}

void TevWifiSDK::deliverDiscovered(long code, const std::optional<std::string>& errorMessage,
                                   const TevWifiDeviceList& list) {
    // A failed or timed-out list request reports its error with the devices known now;
    // it never empties the list the application holds.
    if (code == 0 || !list.empty()) {
        // Code 0 with an empty list does clear the cache: the account simply has no devices. An
        // error with an empty list leaves it alone, and an error that still brings devices
        // replaces it. The lock must end with this block, because deviceList() below takes the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> lk(mutex_);
        deviceListCache_ = list;
    }
    TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
    // Taken once, so both forms get the same list, and read back through deviceList() rather than
    // from the argument: this applies the product key filter and, after an error without devices,
    // yields the ones already known.
    TevWifiDeviceList delivered = deviceList();
    traceReady();
    callDelegate([&](TevWifiSDKDelegate& d) { d.didDiscovered(*this, error, delivered); });
    callDelegate([&](TevWifiSDKDelegate& d) {
        d.legacyDidDiscovered(*this, delivered, tevTransErrorCodeToOldErrorCode(code));
    });
}

// updateUI goes to the newer form only; the older one gets just the product key and translated
// code.
void TevWifiSDK::onDidUpdateProduct(long code, const std::string& productKey, const std::string& updateUI) {
    onMain([this, code, productKey, updateUI] {
        TevError error = tevErrorWithCode(code, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didUpdateProduct(*this, error, productKey, updateUI); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidUpdateProduct(*this, productKey, tevTransErrorCodeToOldErrorCode(code));
        });
    });
}

// The older form takes its message from error.description() rather than errorMessage, so both
// forms describe the outcome with the same text, even when errorMessage is absent.
void TevWifiSDK::onDidBindDevice(long code, const std::optional<std::string>& errorMessage,
                                 const std::optional<std::string>& did) {
    onMain([this, code, errorMessage, did] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didBindDevice(*this, error, did); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidBindDevice(*this, did, tevTransErrorCodeToOldErrorCode(code), error.description());
        });
    });
}

void TevWifiSDK::onDidUnbindDevice(long code, const std::optional<std::string>& errorMessage,
                                   const std::optional<std::string>& did) {
    onMain([this, code, errorMessage, did] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didUnbindDevice(*this, error, did); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidUnbindDevice(*this, did, tevTransErrorCodeToOldErrorCode(code), error.description());
        });
    });
}

// Has no older form, so the delegate is called once.
void TevWifiSDK::onDidGetCaptchaCode(long code, const std::optional<std::string>& errorMessage,
                                     const std::string& token, const std::string& captchaId,
                                     const std::string& captchaURL) {
    onMain([this, code, errorMessage, token, captchaId, captchaURL] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didGetCaptchaCode(*this, error, token, captchaId, captchaURL); });
    });
}

void TevWifiSDK::onDidVerifyPhoneSMSCode(long code, const std::optional<std::string>& errorMessage) {
    onMain([this, code, errorMessage] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didVerifyPhoneSMSCode(*this, error); });
    });
}

// Two overloads of one callback, first with the token and then without. An application that
// overrides both is told twice; neither gets a translated code.
void TevWifiSDK::onDidRequestSendPhoneSMSCode(long code, const std::optional<std::string>& errorMessage,
                                              const std::string& token) {
    onMain([this, code, errorMessage, token] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didRequestSendPhoneSMSCode(*this, error, token); });
        callDelegate([&](TevWifiSDKDelegate& d) { d.didRequestSendPhoneSMSCode(*this, error); });
    });
}

// The log line is written at once on the calling thread, so the elapsed time leaves out any wait
// in the main queue. customInfo serves only this and is not captured. Unlike a login, a
// registration does not store the uid and token.
void TevWifiSDK::onDidRegisteredUser(long code, const std::optional<std::string>& errorMessage,
                                     const std::string& uid, const std::string& token, const tev::Value& customInfo) {
    tevClientLogBIZ("user_register_end", tevBizResultName(code), {{"elapsed_time", secondsSinceTimeStamp(customInfo)}});
    onMain([this, code, errorMessage, uid, token] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didRegisterUser(*this, error, uid, token); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidRegisterUser(*this, tevTransErrorCodeToOldErrorCode(code), error.description(), uid, token);
        });
    });
}

// As with registration, the elapsed time is taken before queueing. The rest runs in the block,
// where the user is stored before the delegate hears of the login, so requests made from its
// callback already find the new uid and token.
void TevWifiSDK::onDidUserLogin(long code, const std::optional<std::string>& errorMessage, const std::string& uid,
                                const std::string& token, const tev::Value& customInfo) {
    tevClientLogBIZ("user_login_end", tevBizResultName(code), {{"elapsed_time", secondsSinceTimeStamp(customInfo)}});
    onMain([this, code, errorMessage, uid, token] {
        // The cloud may answer an error with a usable uid and token; they are kept all the same.
        if (!uid.empty() && !token.empty()) {
            // Needs both values, whatever the code says. If either is empty, the user stored
            // earlier stays and the client log is not provisioned again.
            tevBridgeStoreUser(uid, token);
            tevClientLogProvision(tevBridgeAppId(), uid, token);
        }
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didUserLogin(*this, error, uid, token); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidUserLogin(*this, tevTransErrorCodeToOldErrorCode(code), error.description(), uid, token);
        });
    });
}

// Both forms carry the outcome alone; no new token is handed over here.
void TevWifiSDK::onDidChangeUserPassword(long code, const std::optional<std::string>& errorMessage) {
    onMain([this, code, errorMessage] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didChangeUserPassword(*this, error); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidChangeUserPassword(*this, tevTransErrorCodeToOldErrorCode(code), error.description());
        });
    });
}

void TevWifiSDK::onDidChangeUserInfo(long code, const std::optional<std::string>& errorMessage,
                                     const std::string& accountType) {
    (void)accountType;  // not passed on to the application
    onMain([this, code, errorMessage] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didChangeUserInfo(*this, error); });
    });
}

void TevWifiSDK::onDidGetUserInfo(long code, const std::optional<std::string>& errorMessage,
                                  const std::shared_ptr<TevUserInfo>& userInfo) {
    onMain([this, code, errorMessage, userInfo] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didGetUserInfo(*this, error, userInfo); });
    });
}

// The older form here is didTransUser, which gets the translated code and the description in place
// of the error object.
void TevWifiSDK::onDidTransAnonymousUser(long code, const std::optional<std::string>& errorMessage) {
    onMain([this, code, errorMessage] {
        TevError error = tevErrorWithCodeOrMessage(code, errorMessage, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didTransAnonymousUser(*this, error); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.didTransUser(*this, tevTransErrorCodeToOldErrorCode(code), error.description());
        });
    });
}

// An eventID of 0 is dropped before anything is queued. The source takes one of three forms: a
// device for device events, a text for other events that name one, or a default TevEventSource
// when there is neither.
void TevWifiSDK::onDidNotifyEvent(const std::string& eventType, const std::string& eventSource, long eventID) {
    if (eventID == 0) return;
    onMain([this, eventType, eventSource, eventID] {
        TevEventType type = tevEventTypeFromText(eventType);
        TevEventSource source;
        if (type == TevEventDevice) {
            // A device source is "mac+did", split at the first plus sign: "A1B2+xyz" gives mac
            // "A1B2" and did "xyz". Without a plus sign the whole text is the mac and the did is
            // empty. If the bridge knows no such device, the source stays at its default and the
            // event is still delivered.
            auto plus = eventSource.find('+');
            std::string mac = plus == std::string::npos ? eventSource : eventSource.substr(0, plus);
            std::string did = plus == std::string::npos ? std::string() : eventSource.substr(plus + 1);
            if (auto device = tevBridgeFindDevice(mac, did)) source = device;
        } else if (!eventSource.empty()) {
            source = eventSource;
        }
        // The event number is looked up like an error code, only to get its descriptive text; the
        // delegate receives the number itself unchanged.
        TevError error = tevErrorWithCode(eventID, kClassName);
        std::string message = error.description();
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didNotifyEvent(*this, type, source, eventID, message); });
    });
}

void TevWifiSDK::onDidGetCurrentCloudService(long code, const tev::Value& cloudServiceInfo) {
    onMain([this, code, cloudServiceInfo] {
        TevError error = tevErrorWithCode(code, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didGetCurrentCloudService(*this, error, cloudServiceInfo); });
    });
}

// Binding and unbinding a channel report the code alone, through two separate callbacks without
// older forms.
void TevWifiSDK::onDidChannelIDBind(long code) {
    onMain([this, code] {
        TevError error = tevErrorWithCode(code, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didChannelIDBind(*this, error); });
    });
}

void TevWifiSDK::onDidChannelIDUnbind(long code) {
    onMain([this, code] {
        TevError error = tevErrorWithCode(code, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didChannelIDUnBind(*this, error); });
    });
}

void TevWifiSDK::onDidDisableLan(long code) {
    onMain([this, code] {
        TevError error = tevErrorWithCode(code, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didDisableLAN(*this, error); });
    });
}

// Passes code and message through as they came: no TevError is built and the code is not
// translated.
void TevWifiSDK::onDidUserLogout(long code, const std::string& errorMessage) {
    onMain([this, code, errorMessage] {
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didUserLogout(*this, code, errorMessage); });
    });
}

// The groups are shared objects: the vector is copied into the block, but a group changed before
// delivery shows its new state.
void TevWifiSDK::onDidGetGroups(long code, const TevWifiGroupList& groupList) {
    onMain([this, code, groupList] {
        TevError error = tevErrorWithCode(code, kClassName);
        traceReady();
        callDelegate([&](TevWifiSDKDelegate& d) { d.didGetGroups(*this, error, groupList); });
        callDelegate([&](TevWifiSDKDelegate& d) {
            d.legacyDidGetGroups(*this, groupList, tevTransErrorCodeToOldErrorCode(code));
        });
    });
}

// The constructor is private and this struct is its friend. std::make_shared could not reach the
// constructor, hence the plain new.
struct TevWifiSDKMaker {
    static std::shared_ptr<TevWifiSDK> make() { return std::shared_ptr<TevWifiSDK>(new TevWifiSDK()); }
};

// The initializer of a function-local static runs once even when several threads arrive together;
// the others wait until it has finished, tevWifiSDKCreated included. That function gets the object
// as an argument and must not call sharedInstance() itself, since re-entering the initializer is
// undefined.
TevWifiSDK& TevWifiSDK::sharedInstance() {
    // Created once, never destroyed: callbacks may still run while the process exits. Held
    // by a shared pointer so the message center can keep its weak reference.
    static std::shared_ptr<TevWifiSDK>* instance = [] {
        TEV_CLIENT_LOG_TRACE("start => sharedInstance");
        auto* holder = new std::shared_ptr<TevWifiSDK>(TevWifiSDKMaker::make());
        tevWifiSDKCreated(*holder);
        TEV_CLIENT_LOG_TRACE("end");
        return holder;
    }();
    return **instance;
}
