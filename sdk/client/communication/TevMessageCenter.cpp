/*
 * Turns the channel's answers and events into calls on the application's facade and into updates
 * of the device cache. Each message runs through two switches, first the SDK-wide one, then the
 * one for single devices, and a command that a switch doesn't list is ignored there. Answers bring
 * an error code, a serial number and the caller's customInfo; events pass through the same code
 * with zeros and a null value. The facade is held weakly and may be gone, so its calls are
 * guarded, while the cache is updated either way.
 */
#include "communication/TevMessageCenter.h"

#include "communication/TevChannelLog.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevReportMerge.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "store/NSUserDefaults.h"

namespace {

// No product file comes near this; a larger one is not read into memory.
constexpr std::size_t kMaxProductFileBytes = 4 * 1024 * 1024;

// Typed reads: a missing key or a value of another type gives the default; a wrong type
// is logged.
const tev::Value* field(const tev::Value& m, const char* key) {
    // A JSON null counts as a missing key, so the typed reads give their default for it without a
    // log line. The pointer leads into m and is valid only as long as m is unchanged.
    if (!m.is_object()) return nullptr;
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return nullptr;
    return &*it;
}

void wrongType(const char* key) { tevChannelLogError("message key \"%s\" has an unexpected type", key); }

std::string text(const tev::Value& m, const char* key, const std::string& def = {}) {
    const tev::Value* v = field(m, key);
    if (!v) return def;
    if (!v->is_string()) {
        wrongType(key);
        return def;
    }
    return v->get<std::string>();
}

// Unlike text(), this keeps a missing value apart from an empty one; the facade gets nullopt when
// the message has no such text.
std::optional<std::string> optText(const tev::Value& m, const char* key) {
    const tev::Value* v = field(m, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        wrongType(key);
        return std::nullopt;
    }
    return v->get<std::string>();
}

long integer(const tev::Value& m, const char* key, long def = 0) {
    const tev::Value* v = field(m, key);
    if (!v) return def;
    // A boolean reads as 1 or 0, and a fraction is cut: 2.7 reads as 2. A number inside a string
    // is a wrong type and gives the default.
    if (!v->is_number() && !v->is_boolean()) {
        wrongType(key);
        return def;
    }
    return v->is_boolean() ? (v->get<bool>() ? 1 : 0) : v->get<long>();
}

bool boolean(const tev::Value& m, const char* key, bool def = false) {
    const tev::Value* v = field(m, key);
    if (!v) return def;
    if (v->is_boolean()) return v->get<bool>();
    // Any number other than 0 is true; the string "true" is a wrong type.
    if (v->is_number()) return v->get<double>() != 0;
    wrongType(key);
    return def;
}

tev::Value object(const tev::Value& m, const char* key, const tev::Value& def = tev::Value::object()) {
    const tev::Value* v = field(m, key);
    if (!v) return def;
    if (!v->is_object()) {
        wrongType(key);
        return def;
    }
    return *v;
}

tev::Value array(const tev::Value& m, const char* key) {
    const tev::Value* v = field(m, key);
    if (!v) return tev::Value::array();
    if (!v->is_array()) {
        wrongType(key);
        return tev::Value::array();
    }
    return *v;
}

// Used to choose between branches, so another type is a plain no and is not logged.
bool hasObject(const tev::Value& m, const char* key) {
    const tev::Value* v = field(m, key);
    return v && v->is_object();
}

// {"mac", "did"} of the message, with "subdid" only when it is not empty.
tev::Value deviceKey(const tev::Value& m) {
    tev::Value key = {{"mac", text(m, "mac")}, {"did", text(m, "did")}};
    std::string subdid = text(m, "subdid");
    if (!subdid.empty()) key["subdid"] = subdid;
    return key;
}

void addSubdevice(tev::Value& event, const tev::Value& key) {
    // The whole key goes in, mac and did included. An event without this entry is about the device
    // itself.
    if (key.contains("subdid")) event["subdevice"] = key;
}

TevWifiDeviceList availableDevices(TevMessageCenterForDeviceCache& cache) {
    TevWifiDeviceList out;
    for (auto& d : cache.devices()) {
        // Devices with net status 3 are kept from the application's list but stay in the cache.
        if (cache.deviceNetStatus(d) != 3) out.push_back(d);
    }
    return out;
}

// Decides which event numbers are pushed to devices. 8043 to 8047 count for both kinds, 8041 only
// for m2m, 8031 and 8049 only for a device, and 8042 for neither.
bool countsForM2M(long id) { return id == 8041 || (id >= 8043 && id <= 8047); }
bool countsForDevice(long id) { return id == 8031 || (id >= 8043 && id <= 8047) || id == 8049; }

// Routes a notice by its type: "m2m" goes to devices in the cache only, "device" to one device and
// perhaps the facade, and other types straight to the facade.
void processEvent(const std::shared_ptr<TevMessageCenterForTevWifiSDK>& facade, const tev::Value& m) {
    std::string type = text(m, "eventType");
    std::string source = text(m, "eventSource");
    long id = integer(m, "eventID", 0);
    auto cache = tevDeviceCacheTarget();
    tev::Value event = {{"cmd", 2008}, {"errorCode", id}};
    if (type == "m2m") {
        if (!countsForM2M(id)) return;
        for (auto& d : cache->devices()) {
            // The source is an address here, and several devices may share it; each one there that
            // isn't on the LAN gets the event.
            if (cache->deviceIpAddress(d) == source && !cache->deviceIsLAN(d)) cache->pushDeviceEvents(d, event);
        }
        return;
    }
    if (type == "device") {
        std::shared_ptr<TevWifiDevice> device;
        auto plus = source.find('+');
        // The source must hold exactly one plus sign: "m1+d1" gives mac "m1" and did "d1", while
        // "m1" or "m1+d1+x" is logged and goes no further.
        if (plus == std::string::npos || source.find('+', plus + 1) != std::string::npos) {
            tevChannelLogError("eventSource invalid");
        } else {
            device = cache->getDeviceFromDict(
                tev::Value{{"mac", source.substr(0, plus)}, {"did", source.substr(plus + 1)}});
        }
        if (!device) return;
        if (countsForDevice(id)) cache->pushDeviceEvents(device, event);
        // Not tied to countsForDevice: the facade hears of any event number, but only while the
        // device's net status is 2.
        if (cache->deviceNetStatus(device) == 2 && facade) facade->onDidNotifyEvent("device", source, id);
        return;
    }
    if (facade) facade->onDidNotifyEvent(type, source, id);
}

// The event still carries a text: empty when the file is missing or not this user's own.
std::string readWholeFile(const std::string& path) {
    if (path.empty()) return {};
    std::string text, why;
    if (!tev::store::readOwnFile(path, kMaxProductFileBytes, &text, &why)) {
        // A failure that comes without a reason gives the empty text silently.
        if (!why.empty()) tevChannelLogError("product file not read: %s", why.c_str());
        return {};
    }
    return text;
}

}  // namespace

std::shared_ptr<TevMessageCenter> TevMessageCenter::sharedInstance() {
    // The shared_ptr itself is on the heap and is not deleted, so the center stays valid while
    // other statics are destroyed at exit. The static initialiser runs once even with several
    // threads, and so the delegate is registered once.
    static auto* instance = [] {
        auto* p = new std::shared_ptr<TevMessageCenter>(std::make_shared<TevMessageCenter>());
        TevTCP::setDelegate(std::static_pointer_cast<TevTCPDelegate>(*p));
        return p;
    }();
    return *instance;
}

void TevMessageCenter::setTevWifiSDKDelegate(std::weak_ptr<TevMessageCenterForTevWifiSDK> facade) {
    auto self = sharedInstance();
    std::lock_guard<std::mutex> lk(self->mu_);
    self->tevWifiSDKDelegate_ = std::move(facade);
}

// The lock covers only the step from weak to strong pointer. The facade is then called without it,
// so it may set a new delegate from a callback without a deadlock, and the strong pointer keeps it
// alive for that message.
std::shared_ptr<TevMessageCenterForTevWifiSDK> TevMessageCenter::facade() const {
    std::lock_guard<std::mutex> lk(mu_);
    return tevWifiSDKDelegate_.lock();
}

void TevMessageCenter::onTCPCallback(const tev::Value& message, long command, std::uint64_t sn,
                                     const tev::Value& customInfo) {
    // An answer without an errorCode gets -1 and is therefore handled as a failure.
    long errorCode = integer(message, "errorCode", -1);
    processTevWifiSDKEvents(facade(), command, message, errorCode, customInfo);
    processTevWifiDeviceEvents(command, message, errorCode, sn, customInfo);
}

void TevMessageCenter::onTCPEvent(const tev::Value& message, long command) {
    // Events count as successful: code 0 takes the success branches below, and there is no
    // customInfo.
    processTevWifiSDKEvents(facade(), command, message, 0, tev::Value());
    processTevWifiDeviceEvents(command, message, 0, 0, tev::Value());
}

// Handles the commands whose result goes to the application as a whole. Where a command touches
// both, the cache is updated before the facade is called, so a callback that reads the cache finds
// the new state.
void TevMessageCenter::processTevWifiSDKEvents(const std::shared_ptr<TevMessageCenterForTevWifiSDK>& f, long command,
                                               const tev::Value& m, long code, const tev::Value& customInfo) {
    auto* common = TevCommonData::sharedInstance();
    auto cache = tevDeviceCacheTarget();
    switch (command) {
    case 1002:
        if (code != 0) {
            if (f) f->onDidNotifyEvent("daemon", "", code);
            return;
        }
        // Success is told to the facade as event 8316, a failure as its own code.
        if (f) f->onDidNotifyEvent("daemon", "", 8316);
        {
            std::string path = text(m, "productFilePath");
            // Runs later on the main queue, when the message may be gone, so the path is captured
            // by value. A log level outside 1 to 3 is passed on as 0: 2 stays 2, 5 becomes 0.
            tev::dispatch::mainQueue()->async([common, path] {
                long level = common->logLevel();
                tevWifiSDKSetLogLevel(level >= 1 && level <= 3 ? level : 0);
                common->setProductFilePath(path);
            });
        }
        return;
    case 1006:
        // The daemon is told 0 only while the application is not in the background.
        if (!common->isAppBackground()) tevDaemonApi().updateBackground(0);
        return;
    case 1008:
        if (f) f->onDidDisableLan(code);
        return;
    // An answer and an event with the same outcome. Success gives the facade the device and no
    // SSID; failure gives the SSID, if the message has one, and a null device.
    case 1012:
    case 2010:
        if (code == 0) {
            auto device = cache->addDeviceWithoutCache(m);
            if (f) f->onDidSetDeviceOnboarding(code, std::nullopt, device, customInfo);
        } else if (f) {
            f->onDidSetDeviceOnboarding(code, optText(m, "ssid"), nullptr, customInfo);
        }
        return;
    case 1014: {
        TevWifiSSIDList list;
        if (code == 0) {
            for (auto& entry : array(m, "ssidlist")) {
                // Entries that don't make an SSID are skipped. On failure the facade still gets
                // its call, with an empty list.
                if (auto ssid = tevWifiSSIDWithDictionary(entry)) list.push_back(ssid);
            }
        }
        if (f) f->onDidGetSSIDList(code, list);
        return;
    }
    case 1016:
    case 2001: {
        // The message's devices go in first, and the list is then read back from the cache, so it
        // can hold devices this message didn't name. This happens whatever the code is.
        cache->addDevices(array(m, "devices"));
        auto list = availableDevices(*cache);
        tevChannelLogDebug("cmd %ld: %zu device(s) for the application", command, list.size());
        // What the application does with a list (its callback, the requests it sends from
        // there) is its own, whoever changed the table.
        tev::log::ChargeTo application(tevClientLogApplicationPayer());
        if (f) f->onDidDiscovered(code, optText(m, "errorMessage"), list);
        return;
    }
    case 1018: {
        std::string pk = text(m, "productKey"), ui = text(m, "productUI");
        cache->updateUI(pk, ui);
        if (f) f->onDidUpdateProduct(code, pk, ui);
        return;
    }
    case 1026:
    case 1028: {
        auto did = optText(m, "did");
        if (code == 0) {
            // 1026 marks the device bound, 1028 unbound. A missing did becomes an empty string for
            // the cache, while the facade can still see that it was missing.
            cache->pushEvents(tev::Value{{"did", did.value_or("")}}, tev::Value{{"isBind", command == 1026}});
        }
        if (!f) return;
        if (command == 1026) f->onDidBindDevice(code, optText(m, "errorMessage"), did);
        else f->onDidUnbindDevice(code, optText(m, "errorMessage"), did);
        return;
    }
    // This and the next command end in the same bind callback; 1046 passes no device id.
    case 1044:
        if (f) f->onDidBindDevice(code, optText(m, "errorMessage"), optText(m, "did"));
        return;
    case 1046:
        if (f) f->onDidBindDevice(code, optText(m, "errorMessage"), std::nullopt);
        return;
    case 1052:
        if (f) f->onDidUserLogin(code, optText(m, "errorMessage"), text(m, "uid"), text(m, "token"), customInfo);
        return;
    case 1054:
        if (f) f->onDidRegisteredUser(code, optText(m, "errorMessage"), text(m, "uid"), text(m, "token"), customInfo);
        return;
    case 1056:
    case 1058:
        if (f) f->onDidChangeUserPassword(code, optText(m, "errorMessage"));
        return;
    // The result lies in a nested object with its own error code, so the outer code isn't used. If
    // both parts are present, username wins. Without either, or without a nested code, the facade
    // gets 8100.
    case 1060: {
        if (!f) return;
        if (hasObject(m, "username")) {
            tev::Value u = object(m, "username");
            f->onDidChangeUserInfo(integer(u, "errorCode", 8100), optText(u, "errorMessage"), text(u, "userType"));
        } else if (hasObject(m, "additionalInfo")) {
            tev::Value a = object(m, "additionalInfo");
            f->onDidChangeUserInfo(integer(a, "errorCode", 8100), optText(a, "errorMessage"), "");
        } else {
            f->onDidChangeUserInfo(8100, std::nullopt, "");
        }
        return;
    }
    case 1062:
        if (f) f->onDidTransAnonymousUser(code, optText(m, "errorMessage"));
        return;
    case 1064:
        if (f) {
            f->onDidGetCaptchaCode(code, optText(m, "errorMessage"), text(m, "token"), text(m, "captchaId"),
                                   text(m, "captchaUrl"));
        }
        return;
    case 1066:
        if (f) {
            // The third value is the string that came with the request; customInfo of another type
            // gives an empty one. Command 1072 ends in the same callback but passes the answer's
            // token there.
            f->onDidRequestSendPhoneSMSCode(code, optText(m, "errorMessage"),
                                            customInfo.is_string() ? customInfo.get<std::string>() : std::string());
        }
        return;
    case 1068:
        if (f) f->onDidVerifyPhoneSMSCode(code, optText(m, "errorMessage"));
        return;
    case 1070:
        // The user's data is built only on success; otherwise the facade gets null.
        if (f) f->onDidGetUserInfo(code, optText(m, "errorMessage"), code == 0 ? tevUserInfoWithReply(m) : nullptr);
        return;
    case 1072:
        if (f) f->onDidRequestSendPhoneSMSCode(code, optText(m, "errorMessage"), text(m, "token"));
        return;
    case 1074:
        if (f) f->onDidChannelIDBind(code);
        return;
    case 1076:
        if (f) f->onDidChannelIDUnbind(code);
        return;
    case 1102:
    case 1104: {
        // Works on a copy without the channel's own fields, so the facade gets just the service
        // data. The message itself must stay whole, as the device switch reads it next.
        tev::Value info = m;
        info.erase("cmd");
        info.erase("sn");
        info.erase("errorCode");
        // A failed answer leaves the stored domain and port alone. On success a missing domain
        // gives the default and a missing port 80, and both are stored before the client log
        // restarts.
        if (code == 0) {
            common->setOpenAPIDomain(text(info, "openAPIDomain", TevCommonData::defaultOpenAPIDomain()));
            common->setOpenAPIPort(integer(info, "openAPIPort", 80));
            tevClientLogRestart();
        }
        if (f) f->onDidGetCurrentCloudService(code, info);
        return;
    }
    case 2008:
        if (code == 0) processEvent(f, m);
        return;
    default:
        return;
    }
}

// Handles the commands that concern devices. Most cases only build an event, which is pushed at
// the end under the message's mac, did and subdid; those that address something else, or need no
// sub-device entry, push for themselves and return.
void TevMessageCenter::processTevWifiDeviceEvents(long command, const tev::Value& m, long code, std::uint64_t sn,
                                                  const tev::Value&) {
    auto cache = tevDeviceCacheTarget();
    tev::Value key = deviceKey(m);
    tev::Value event;
    switch (command) {
    case 1020:
    case 1022:
    case 1024:
        // The flag tells which kind of answer this is and is true whatever the code, so a receiver
        // must look at errorCode for the outcome.
        event = {{"isCentralControl", true}, {"errorCode", code}};
        break;
    case 1030:
        event = {{"isSubscribed", true}, {"errorCode", code}};
        break;
    case 1032:
        // The daemon took the release (or it failed): its status changes count again.
        event = {{"isReleaseAnswered", true}, {"errorCode", code}};
        break;
    case 1034:
    case 1036:
    case 2006:
        // Built key by key: an initialiser list would copy the status object once more.
        event = tev::Value::object();
        event["attrStatus"] = object(m, "attrStatus");
        event["errorCode"] = code;
        // A report (2006) gets sn 0 and isStatusReport 1; an answer keeps its number, so one with
        // sn 7 gives 7 and 0. Receivers can thus match answers to their requests.
        event["sn"] = command == 2006 ? 0 : sn;
        event["isStatusReport"] = command == 2006 ? 1 : 0;
        // Added only when true, so receivers must allow for a missing key.
        if (command == 2006 && boolean(m, "answersRequest")) event["answersRequest"] = true;
        break;
    case 1038: {
        // On success each of the listed keys is present, with an empty text for what the message
        // lacks. On failure the object stays empty.
        tev::Value hw = tev::Value::object();
        if (code == 0) {
            for (const char* k : {"mcuHardVersion", "mcuSoftVersion", "productKey", "wifiFirmwareId", "wifiFirmwareVer",
                                  "wifiHardVersion", "wifiSoftVersion"}) {
                hw[k] = text(m, k);
            }
        }
        event = {{"hardwareInfo", hw}, {"errorCode", code}};
        break;
    }
    case 1040:
        event = {{"isExitProductionTesting", true}, {"errorCode", code}};
        break;
    case 1042:
        event = {{"cmd", 1042}, {"errorCode", code}, {"errorMessage", text(m, "errorMessage")}};
        break;
    case 2002: {
        tev::Value subs = array(m, "subdevices");
        tevChannelLogDebugMessage("sub-devices changed: ", subs);
        // Addressed to the central device named in the message, not to the message's own key,
        // hence the return before the common push.
        cache->pushEvents(object(m, "centralDevice"), tev::Value{{"subdevices", subs}});
        return;
    }
    case 2003:
        event = {{"cmd", 2003}, {"netStatus", text(m, "netStatus")}, {"netStatusDetail", integer(m, "netStatusDetail")}};
        // A change that replaced others while it waited carries what they did.
        if (m.contains("replacedNetStatus")) TevStatusChanges::readFrom(m).writeTo(event);
        break;
    case 2004: {
        std::string path = text(m, "productFilePath");
        // Goes out by product key instead of by device. The file is read here, so path and
        // contents travel in one event; an unreadable file gives an empty productUI.
        cache->pushProductEvents(text(m, "productKey"),
                                 tev::Value{{"productFilePath", path}, {"productUI", readWholeFile(path)}});
        return;
    }
    case 2005:
        // Exactly one of the two flags is sent. A message without subScribed counts as
        // unsubscribed.
        cache->pushEvents(key, boolean(m, "subScribed") ? tev::Value{{"isSubscribed", true}}
                                                         : tev::Value{{"isUnSubscribed", true}});
        return;
    default:
        return;
    }
    // The sub-device entry must be in the event before it is pushed. Without a subdid the event
    // goes out unchanged.
    addSubdevice(event, key);
    cache->pushEvents(key, event);
}
