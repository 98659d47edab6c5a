#include "interfaces/TevWifiDevice.h"

#include <cstdio>
#include <memory>
#include <type_traits>

#include "clock/clock.h"
#include "communication/TevReportMerge.h"
#include "communication/TevTCP.h"
#include "communication/TevTCPQueue.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiBinary.h"
#include "interfaces/TevWifiCentralControlDevice.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevProductFileText.h"

namespace td = tev::dispatch;

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

TevWifiDeviceRef TevWifiDevice::initWithDict(const tev::Value& entry) {
    std::string mac = tevGetStringFromDict(entry, "mac");
    if (mac.empty()) {
        TEV_CLIENT_LOG_ERROR("device entry without mac: %s", tevLogDump(entry).c_str());
        return nullptr;
    }
    TevWifiDeviceRef device(tevGetStringFromDict(entry, "type") == "centralControl"
                                ? static_cast<TevWifiDevice*>(new TevWifiCentralControlDevice())
                                : new TevWifiDevice());
    device->initFields(entry);
    return device;
}

TevWifiDevice::~TevWifiDevice() = default;

void TevWifiDevice::initFields(const tev::Value& entry) {
    std::string type = tevGetStringFromDict(entry, "type", "normal");
    setText(macAddress_, tevGetStringFromDict(entry, "mac"));
    setText(did_, tevGetStringFromDict(entry, "did"));
    productType_ = type == "centralControl" ? TevDeviceCenterControl : TevDeviceNormal;
    applyEvents(entry);
}

std::string TevWifiDevice::text(const Text& t) {
    std::lock_guard<std::mutex> lk(t.mu);
    return t.value;
}

void TevWifiDevice::setText(Text& t, std::string v) {
    std::lock_guard<std::mutex> lk(t.mu);
    t.value = std::move(v);
}

std::string TevWifiDevice::description() const {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
    return std::string("<") + className() + ": " + addr + ", mac: " + macAddress() + ", did: " + did() +
           ", productKey: " + productKey() + ">";
}

bool TevWifiDevice::isBind(const std::string& uid) const {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "isBind start => %s, uid: %s", description().c_str(), uid.c_str());
    return isBind();
}

bool TevWifiDevice::isOnline() const {
    auto s = netStatus();
    return s == TevDeviceOnline || s == TevDeviceControlled || isLAN();
}

bool TevWifiDevice::isLogining() const {
    std::lock_guard<std::mutex> lk(loginMu_);
    return isLogining_;
}

std::optional<std::string> TevWifiDevice::productFilePath() const {
    std::lock_guard<std::mutex> lk(productMu_);
    return productFilePath_;
}

std::optional<std::string> TevWifiDevice::productUI() const {
    std::lock_guard<std::mutex> lk(productMu_);
    if (!productUI_) return std::nullopt;
    return *productUI_;
}

std::shared_ptr<TevWifiDeviceDelegate> TevWifiDevice::delegate() const {
    std::lock_guard<std::mutex> lk(delegateMu_);
    return delegate_.lock();
}

void TevWifiDevice::setDelegate(std::weak_ptr<TevWifiDeviceDelegate> delegate) {
    std::lock_guard<std::mutex> lk(delegateMu_);
    delegate_ = std::move(delegate);
}

TevWifiDeviceNetStatus TevWifiDevice::netStatusFromText(const std::string& text) {
    if (text == "offline") return TevDeviceOffline;
    if (text == "online") return TevDeviceOnline;
    if (text == "controlled") return TevDeviceControlled;
    return TevDeviceUnavailable;
}

// ---- device events ----

void TevWifiDevice::applyEvents(const tev::Value& event) { applyDeviceEvents(event); }

void TevWifiDevice::readProductFile() {
    std::string pk = productKey();
    if (pk.empty()) return;
    auto path = tevProductFilePath(TevCommonData::sharedInstance()->productFilePath().value_or(""), pk);
    auto ui = path ? tevProductFileSharedText(*path) : nullptr;
    std::lock_guard<std::mutex> lk(productMu_);
    productFilePath_ = path;
    productUI_ = std::move(ui);
}

void TevWifiDevice::applyDeviceEvents(const tev::Value& e) {
    setText(ipAddress_, tevGetStringFromDict(e, "ip", ipAddress()));
    setText(productKey_, tevGetStringFromDict(e, "productKey", productKey()));
    setText(productName_, tevGetStringFromDict(e, "productName", productName()));
    isLAN_ = tevGetBoolFromDict(e, "isLocal", isLAN());
    isBind_ = tevGetBoolFromDict(e, "isBind", isBind());
    isDisabled_ = tevGetBoolFromDict(e, "isDisabled", isDisabled());
    isProductDefined_ = tevGetBoolFromDict(e, "isProductDefined", isProductDefined());
    setText(remark_, tevGetStringFromDict(e, "remark", remark()));
    setText(alias_, tevGetStringFromDict(e, "alias", alias()));
    std::optional<std::string> netStatus;
    if (tevDictHas(e, "netStatus", &tev::Value::is_string)) netStatus = e["netStatus"].get<std::string>();
    if (did().empty()) setText(did_, tevGetStringFromDict(e, "did"));
    long long sn = tevGetIntegerFromDict(e, "sn", 0);
    long errorCode = static_cast<long>(tevGetIntegerFromDict(e, "errorCode", 0));
    bool hasAttr = tevDictHas(e, "attrStatus", &tev::Value::is_object);
    bool hasHardware = tevDictHas(e, "hardwareInfo", &tev::Value::is_object);
    bool exitTesting = tevGetBoolFromDict(e, "isExitProductionTesting", false);
    bool subscribed = tevGetBoolFromDict(e, "isSubscribed", false);
    bool unsubscribed = tevGetBoolFromDict(e, "isUnSubscribed", false);
    bool releaseAnswered = tevGetBoolFromDict(e, "isReleaseAnswered", false);
    bool statusReport = tevGetBoolFromDict(e, "isStatusReport", false);
    long cmd = static_cast<long>(tevGetIntegerFromDict(e, "cmd", 0));

    readProductFile();
    if (tevDictHas(e, "productFilePath", &tev::Value::is_string) && tevDictHas(e, "productUI", &tev::Value::is_string)) {
        std::lock_guard<std::mutex> lk(productMu_);
        productFilePath_ = e["productFilePath"].get<std::string>();
        productUI_ = std::make_shared<const std::string>(e["productUI"].get<std::string>());
    }

    if (cmd == 1042) {
        auto message = tevDictHas(e, "errorMessage", &tev::Value::is_string)
                           ? std::optional<std::string>(e["errorMessage"].get<std::string>())
                           : std::nullopt;
        onDidSetCustomInfo(errorCode, message);
    } else if (cmd == 2008 && errorCode == TEV_SDK_CONNECTION_CLOSED) {
        if (this->netStatus() == TevDeviceControlled) onDidDisconnected(0);
        else finishLogin(0, TEV_SDK_CONNECTION_CLOSED);
    }

    if (netStatus) {
        auto old = this->netStatus();
        auto now = netStatusFromText(*netStatus);
        netStatus_ = now;
        if (cmd == 2003) {
            // A change that replaced others on its way still tells what they did: a lost
            // control among them is a disconnect, whatever the newest status. A list that
            // set the status first took nothing from it: the change is told as from the
            // controlled status the list found.
            const TevStatusChanges replaced = TevStatusChanges::readFrom(e);
            const bool taken = controlTakenUntold_.exchange(false);
            // The daemon's own word on the status: no list after a release is awaited any more.
            // Not one it sent before it took the user's release: that one says the device is
            // still controlled, and no word after the release would follow to undo it.
            if (!releaseInFlight()) releasedByUser_ = false;
            const int from = taken ? static_cast<int>(TevDeviceControlled) : static_cast<int>(old);
            const bool lost = !isLAN() && replaced.losesControl(from, static_cast<int>(now));
            const bool changed = replaced.changes(from, static_cast<int>(now));
            if (lost || changed) deliverStatus(lost, changed, now, isOnline());
            if (changed || now == TevDeviceControlled) finishLogin(0, 0);
        } else if (old == TevDeviceControlled && now != TevDeviceControlled) {
            // After the user's own release the loss was told by the release itself; no
            // change of the daemon's will follow it to this unsubscribed client.
            if (!releasedByUser_.exchange(false)) controlTakenUntold_ = true;
        } else if (now == TevDeviceControlled && !releasedByUser_) {
            // However the status became controlled, a login waiting for it has its answer;
            // but a list sent before the user's own release still says controlled: the
            // login after it is answered by the daemon's status change.
            finishLogin(0, 0);
        }
    }

    if (releaseAnswered) {
        int n = releasesUnanswered_.load();
        while (n > 0 && !releasesUnanswered_.compare_exchange_weak(n, n - 1)) {
        }
    }
    if (subscribed) {
        if (errorCode == 0) isSubscribed_ = true;
        onDidSubscribed(errorCode);
    } else if (unsubscribed) {
        isSubscribed_ = false;
        onDidUnSubscribed(errorCode);
    }
    if (hasAttr) {
        // Transparent data is an event: never merged.
        if (statusReport && sn == 0 && errorCode == 0 && !tevGetBoolFromDict(e, "answersRequest", false) &&
            !tevIsTransparentStatus(e["attrStatus"])) {
            deliverReport(tevDecodeAttrStatus(e["attrStatus"]));
        } else {
            deliverData(errorCode, sn, tevDecodeAttrStatus(e["attrStatus"]), statusReport);
        }
    }
    if (hasHardware) onDidQueryHardwareInfo(errorCode, e["hardwareInfo"]);
    if (exitTesting) onDidExitProductionTesting(errorCode);
}

// ---- requests ----

tev::Value TevWifiDevice::deviceMessage(long cmd) const {
    tev::Value m = {{"cmd", cmd}, {"sn", 0}, {"mac", macAddress()}, {"did", did()}};
    mergeMessageWithSubDevice(m);
    return m;
}

bool TevWifiDevice::sendIfReady(tev::Value message, std::optional<double> timeout) {
    if (!TevTCP::isInited()) return false;
    if (timeout) TevTCP::send(message, timeout, tev::Value());
    else TevTCP::send(message);
    return true;
}

void TevWifiDevice::sendSubscribeMessage(bool subscribe) {
    if (!subscribe) isSubscribed_ = false;
    // Only a release of a controlled device awaits the list that tells it.
    // It stands until the daemon's word after it (that list, or a status change).
    if (!subscribe) releasedByUser_ = netStatus() == TevDeviceControlled;
    if (!subscribe) controlTakenUntold_ = false;
    if (!subscribe) {
        // Counted before it leaves: its answer may come before this thread goes on.
        lastReleaseMs_ = tev::clock::monoMillis();
        ++releasesUnanswered_;
    }
    if (!sendIfReady(deviceMessage(subscribe ? 1029 : 1031), std::nullopt) && !subscribe) --releasesUnanswered_;
}

bool TevWifiDevice::releaseInFlight() const {
    // Bounded by the release's own time-out: a 1032 that never names this device (the
    // channel gone before it was sent) holds nothing back for longer.
    const auto timeoutMs = static_cast<std::int64_t>(TevTCPQueue::defaultTimeout(1031) * 1000);
    return releasesUnanswered_.load() > 0 && tev::clock::monoMillis() - lastReleaseMs_.load() <= timeoutMs;
}

void TevWifiDevice::setSubscribe(bool subscribe) {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "setSubscribe start => %s, subscribe: %d", description().c_str(),
                              subscribe);
    if (isSubDevice()) {
        onDidSubscribed(TEV_SDK_UNSUPPORTED_API);
        return;
    }
    if (subscribe) subscribeWithCompatibleMode(false);
    else unsubscribeWithCompatibleMode(false);
}

void TevWifiDevice::subscribeWithCompatibleMode(bool compatible) {
    if (!TevTCP::isInited()) {
        if (compatible) reportLogin(TEV_SDK_CLIENT_NOT_AUTHEN);
        else onDidSubscribed(TEV_SDK_CLIENT_NOT_AUTHEN);
        return;
    }
    if (!compatible) {
        sendSubscribeMessage(true);
        return;
    }
    // After the user's own release the status reads controlled until the daemon's list
    // tells otherwise; the daemon may by then have let the device go, so the login asks it.
    if (netStatus() == TevDeviceControlled && !releasedByUser_) {
        reportLogin(0);
        return;
    }
    std::uint64_t gen;
    auto sem = std::make_shared<td::Semaphore>(0);
    {
        std::lock_guard<std::mutex> lk(loginMu_);
        if (isLogining_) {
            gen = 0;
        } else {
            isLogining_ = true;
            gen = ++loginGeneration_;
            loginSemaphore_ = sem;
        }
    }
    if (gen == 0) {
        // The login already waiting goes on; only this call is refused.
        reportLogin(TEV_SDK_DEVICE_CONFIG_IS_RUNNING);
        return;
    }
    int seconds = isLAN() ? kLanLoginWait : kRemoteLoginWait;
    std::weak_ptr<TevWifiDevice> weak = weak_from_this();
    td::globalQueue(td::Priority::Default)->async([weak, sem, gen, seconds] {
        sem->wait(std::chrono::seconds(seconds));
        if (auto self = weak.lock()) self->loginWaitEnded(gen);
    });
    sendSubscribeMessage(true);
}

void TevWifiDevice::unsubscribeWithCompatibleMode(bool compatible) {
    if (!TevTCP::isInited()) {
        if (compatible) onDidDisconnected(TEV_SDK_CLIENT_NOT_AUTHEN);
        else onDidUnSubscribed(TEV_SDK_CLIENT_NOT_AUTHEN);
        return;
    }
    sendSubscribeMessage(false);
    if (compatible) onDidDisconnected(0);
    else onDidUnSubscribed(0);
}

void TevWifiDevice::login(const std::string& uid, const std::string& token) {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "login start => %s, uid: %s, token: %s", description().c_str(), uid.c_str(),
                              token.empty() ? "" : "******");
    subscribeWithCompatibleMode(true);
}

void TevWifiDevice::disconnect() {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "disconnect start => %s", description().c_str());
    unsubscribeWithCompatibleMode(true);
}

bool TevWifiDevice::finishLogin(std::uint64_t gen, long result) {
    std::shared_ptr<td::Semaphore> sem;
    {
        std::lock_guard<std::mutex> lk(loginMu_);
        if (!isLogining_ || (gen != 0 && gen != loginGeneration_)) return false;
        isLogining_ = false;
        sem = loginSemaphore_;
    }
    if (sem) sem->signal();
    reportLogin(result);
    return true;
}

void TevWifiDevice::loginWaitEnded(std::uint64_t gen) {
    // A device list may have made the device controlled without a status push: the login
    // then ends as a success here, never left waiting (its caller would wait for ever).
    finishLogin(gen, netStatus() == TevDeviceControlled ? 0 : TEV_SDK_DEVICE_LOGIN_VERIFY_FAILED);
}

void TevWifiDevice::onDidLogin(long result) {
    if (!finishLogin(0, result)) reportLogin(result);
}

void TevWifiDevice::getDeviceStatus() {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "getDeviceStatus start => %s", description().c_str());
    if (!sendIfReady(deviceMessage(1033), dataTimeout())) onDidRecvData(TEV_SDK_CLIENT_NOT_AUTHEN, 0, tev::Value::object(), false);
}

void TevWifiDevice::write(const tev::Value& data, std::int64_t sn) {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "write start => %s, sn: %lld", description().c_str(),
                              static_cast<long long>(sn));
    tev::Value m = {{"cmd", 1035}, {"sn", sn}, {"mac", macAddress()}, {"did", did()},
                    {"data", tevEncodeBinaryValues(data.is_object() ? data : tev::Value::object())}};
    mergeMessageWithSubDevice(m);
    if (!sendIfReady(std::move(m), dataTimeout())) onDidRecvData(TEV_SDK_CLIENT_NOT_AUTHEN, sn, tev::Value::object(), false);
}

void TevWifiDevice::write(const tev::Value& legacy) {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "write: start => %s", description().c_str());
    long long cmd = tevGetIntegerFromDict(legacy, "cmd", 0);
    switch (cmd) {
    case 1:
    case 7:
        write(tevGetDictionaryFromDict(legacy, "entity0"), 0);
        return;
    case 2:
        getDeviceStatus();
        return;
    case 8:
        if (isSubDevice()) getDeviceStatus();
        return;
    default:
        write(legacy.is_object() ? legacy : tev::Value::object(), 0);
        return;
    }
}

void TevWifiDevice::getHardwareInfo() {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "getHardwareInfo start => %s", description().c_str());
    if (!sendIfReady(deviceMessage(1037), std::nullopt)) onDidQueryHardwareInfo(TEV_SDK_CLIENT_NOT_AUTHEN, tev::Value::object());
}

void TevWifiDevice::exitProductionTesting() {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "exitProductionTesting start => %s", description().c_str());
    if (!sendIfReady(deviceMessage(1039), std::nullopt)) onDidExitProductionTesting(TEV_SDK_CLIENT_NOT_AUTHEN);
}

void TevWifiDevice::setCustomInfo(const std::optional<std::string>& remark, const std::optional<std::string>& alias) {
    TEV_CLIENT_LOG_TRACE_FROM(macAddress(), "setCustomInfo start => %s", description().c_str());
    if (!TevTCP::isInited()) {
        onDidSetCustomInfo(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt);
        return;
    }
    if (!remark && !alias) {
        onDidSetCustomInfo(TEV_SDK_PARAM_INVALID, std::nullopt);
        return;
    }
    tev::Value m = {{"cmd", 1041}, {"sn", 0}, {"did", did()}};
    if (remark) m["remark"] = *remark;
    if (alias) m["alias"] = *alias;
    sendIfReady(std::move(m), std::nullopt);
}

// ---- result entry points ----

// The device's state waiting on the main queue in one block: its newest report and its
// newest status change, each delivered in the order it first came.
struct TevWifiDevice::PendingState {
    bool hasReport = false;
    tev::Value decoded;  // kept for the next merge
    tev::Value data;
    tev::Value legacy;
    bool hasStatus = false;
    bool statusFirst = false;
    bool disconnected = false;  // some change it stands for lost control
    bool statusChanged = false;
    TevWifiDeviceNetStatus status = TevDeviceUnavailable;
    bool online = false;
};

template <class F>
void TevWifiDevice::toMain(F&& call) {
    {
        std::lock_guard<std::mutex> lk(mainMu_);
        ++mainPosted_;
    }
    TevWifiDeviceRef self = shared_from_this();
    // Held by pointer: the queue may copy the block on its way, and the call may hold data dictionaries.
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(call));
    // The callback's lines are paid by whoever caused it (the device's report, the reply).
    td::mainQueue()->async([self, shared, payer = tev::log::currentPayer()] {
        tev::log::ChargeTo charge(payer);
        auto d = self->delegate();
        TEV_CLIENT_LOG_TRACE_FROM(self->macAddress(), "Ready to callback, delegate is %p", static_cast<void*>(d.get()));
        if (!d) return;
        TEV_CLIENT_LOG_TRACE_FROM(self->macAddress(), "Callback begin => delegate: %p", static_cast<void*>(d.get()));
        (*shared)(*d, self);
        TEV_CLIENT_LOG_TRACE_FROM(self->macAddress(), "Callback end");
    });
}

void TevWifiDevice::onDidUpdateNetStatus(TevWifiDeviceNetStatus status) {
    toMain([status](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) { d.didUpdateNetStatus(self, status); });
}

void TevWifiDevice::onDidUpdateOnlineStatus(bool online) {
    toMain([online](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) { d.didDeviceIsOnline(self, online); });
}

void TevWifiDevice::onDidSubscribed(long result) {
    if (result == 0) isSubscribed_ = true;
    tevClientLogBIZ("device_subScribe", tevBizResultName(result),
                    {{"subScribed", boolText(isSubscribed())}, {"mac", macAddress()}, {"did", did()},
                     {"product_key", productKey()}, {"is_lan", boolText(isLAN())}});
    if (isLogining()) return;
    std::string cls = className();
    toMain([result, cls](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) {
        d.didSetSubscribe(self, tevErrorWithCode(result, cls), self->isSubscribed());
    });
}

void TevWifiDevice::onDidUnSubscribed(long result) {
    tevClientLogBIZ("device_subScribe", tevBizResultName(result),
                    {{"subScribed", boolText(isSubscribed())}, {"mac", macAddress()}, {"did", did()},
                     {"product_key", productKey()}, {"is_lan", boolText(isLAN())}});
    std::string cls = className();
    toMain([result, cls](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) {
        d.didSetSubscribe(self, tevErrorWithCode(result, cls), self->isSubscribed());
    });
}

void TevWifiDevice::reportLogin(long result) {
    int legacy = tevTransErrorCodeToOldErrorCode(result);
    toMain([legacy](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) { d.didLogin(self, legacy); });
}

void TevWifiDevice::onDidDisconnected(long result) {
    int legacy = tevTransErrorCodeToOldErrorCode(result);
    toMain([legacy](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) {
        d.ZRNWifiDeviceDidDisconnected(self, legacy);
    });
}

void TevWifiDevice::onDidRecvData(long result, std::int64_t sn, tev::Value decoded, bool isStatusReport) {
    if (isStatusReport && sn == 0 && result == 0 && !tevIsTransparentStatus(decoded)) deliverReport(std::move(decoded));
    else deliverData(result, sn, std::move(decoded), isStatusReport);
}

void TevWifiDevice::deliverData(long result, std::int64_t sn, tev::Value decoded, bool isStatusReport) {
    // Reshaped here, on the one lane that hands in this device's events, so two reports
    // reach the application in the order they arrived.
    tev::Value legacy = tevLegacyDeviceDataDictionary(decoded, isStatusReport);
    tev::Value data = tevDeviceDataDictionary(std::move(decoded));
    TevError error = tevErrorWithCode(result, className());
    int legacyCode = tevTransErrorCodeToOldErrorCode(result);
    toMain([error = std::move(error), data = std::move(data), legacy = std::move(legacy), sn,
            legacyCode](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) {
        d.didReceiveData(self, error, data, sn);
        d.legacyDidReceiveData(self, legacy, legacyCode);
    });
}

// A status report and a status change are state: while their block waits on the main queue
// as this device's last one, the next report or change takes its place (a report keeping the
// faults the older raised, a change the disconnect the older carried), so a device reporting
// or flipping faster than the screen takes them has one block waiting, and the main thread
// handles one block per delivery. Answers (a reply, an error) and events are never merged.
std::shared_ptr<TevWifiDevice::PendingState> TevWifiDevice::waitingState() {
    if (pendingState_ && pendingSeq_ == mainPosted_) return pendingState_;
    return nullptr;
}

void TevWifiDevice::postState(std::shared_ptr<PendingState> state) {
    {
        std::lock_guard<std::mutex> lk(mainMu_);
        pendingState_ = state;
        pendingSeq_ = ++mainPosted_;
    }
    TevWifiDeviceRef self = shared_from_this();
    const std::string cls = className();
    td::mainQueue()->async([self, state, cls, payer = tev::log::currentPayer()] {
        tev::log::ChargeTo charge(payer);
        PendingState s;
        {
            std::lock_guard<std::mutex> lk(self->mainMu_);
            if (self->pendingState_ == state) self->pendingState_.reset();
            s = std::move(*state);
            *state = PendingState();
        }
        auto d = self->delegate();
        TEV_CLIENT_LOG_TRACE_FROM(self->macAddress(), "Ready to callback, delegate is %p", static_cast<void*>(d.get()));
        if (!d) return;
        TEV_CLIENT_LOG_TRACE_FROM(self->macAddress(), "Callback begin => delegate: %p", static_cast<void*>(d.get()));
        auto status = [&] {
            if (s.disconnected) d->ZRNWifiDeviceDidDisconnected(self, 0);
            if (s.statusChanged) {
                d->didUpdateNetStatus(self, s.status);
                d->didDeviceIsOnline(self, s.online);
            }
        };
        if (s.hasStatus && s.statusFirst) status();
        if (s.hasReport) {
            d->didReceiveData(self, tevErrorWithCode(0, cls), s.data, 0);
            d->legacyDidReceiveData(self, s.legacy, 0);
        }
        if (s.hasStatus && !s.statusFirst) status();
        TEV_CLIENT_LOG_TRACE_FROM(self->macAddress(), "Callback end");
    });
}

void TevWifiDevice::deliverReport(tev::Value decoded) {
    auto merge = [&decoded](PendingState& state) {
        if (state.hasReport) tevMergeStatusReport(state.decoded, decoded);
        state.hasReport = true;
        state.decoded = std::move(decoded);
        state.legacy = tevLegacyDeviceDataDictionary(state.decoded, true);
        state.data = tevDeviceDataDictionary(state.decoded);
    };
    {
        std::lock_guard<std::mutex> lk(mainMu_);
        if (auto waiting = waitingState()) return merge(*waiting);
    }
    auto state = std::make_shared<PendingState>();
    merge(*state);
    postState(std::move(state));
}

void TevWifiDevice::deliverStatus(bool disconnected, bool changed, TevWifiDeviceNetStatus status, bool online) {
    auto merge = [&](PendingState& state) {
        if (!state.hasStatus) state.statusFirst = !state.hasReport;
        state.hasStatus = true;
        state.disconnected = state.disconnected || disconnected;
        if (!changed) return;
        state.statusChanged = true;
        state.status = status;
        state.online = online;
    };
    {
        std::lock_guard<std::mutex> lk(mainMu_);
        if (auto waiting = waitingState()) return merge(*waiting);
    }
    auto state = std::make_shared<PendingState>();
    merge(*state);
    postState(std::move(state));
}

void TevWifiDevice::onDidQueryHardwareInfo(long result, const tev::Value& hardwareInfo) {
    TevError error = tevErrorWithCode(result, className());
    tev::Value older = tevLegacyHardwareInfo(hardwareInfo);
    toMain([error = std::move(error), hw = hardwareInfo, older = std::move(older)](TevWifiDeviceDelegate& d,
                                                                                 const TevWifiDeviceRef& self) {
        d.didGetHardwareInfo(self, error, hw);
        d.didQueryHardwareInfo(self, older);
    });
}

void TevWifiDevice::onDidExitProductionTesting(long result) {
    TevError error = tevErrorWithCode(result, className());
    toMain([error = std::move(error)](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) {
        d.didExitProductionTesting(self, error);
    });
}

void TevWifiDevice::onDidSetCustomInfo(long result, const std::optional<std::string>& errorMessage) {
    TevError error = tevErrorWithCodeOrMessage(result, errorMessage, className());
    toMain([error = std::move(error)](TevWifiDeviceDelegate& d, const TevWifiDeviceRef& self) {
        d.didSetCustomInfo(self, error);
    });
}
