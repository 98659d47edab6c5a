// Device, binding, onboarding, group, cloud-service, push-channel, LAN and product requests
// of the facade. As for the account requests, every refusal enters the result entry point
// of the answer it stands for.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "interfaces/TevWifiDevice.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKRequest.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevDictionary.h"
#include "plugins/TevGroupManager.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiError.h"
#include "plugins/TevWifiUtility.h"
#include "tool/TevWifiErrorCode.h"

using namespace tev::sdkreq;

namespace {

// Stands in for an absent or empty prefix argument. It has to match at the start of the current
// SSID: "ZRN-Nuvant-12" passes, "my ZRN-Nuvant-12" does not.
constexpr const char* kDefaultSoftAPPrefix = "ZRN-Nuvant-";

// Guards gOnboardingStart, which one thread may replace while a queued onboarding job reads it on
// another.
std::mutex gStartMutex;
// Shared by the whole process, not kept per facade object. While it is empty, every onboarding
// that is not SoftAP and passes the checks ends with TEV_SDK_UNSUPPORTED_API.
TevWifiSDK::OnboardingStartHandler gOnboardingStart;

// Keeps an absent list apart from an empty one in the trace: no list gives "(null)", an empty list
// "[]", and the keys a and b give "[a, b]".
std::string joinKeys(const std::optional<std::vector<std::string>>& keys) {
    if (!keys) return "(null)";
    std::string out = "[";
    for (std::size_t i = 0; i < keys->size(); ++i) out += (i ? ", " : "") + (*keys)[i];
    return out + "]";
}

// The leading digits of a port text (0 when it does not begin with one), as the daemon's
// integer reading of it.
long leadingNumber(const std::string& text) {
    // Leading white space is skipped and whatever follows the digits is ignored, so " 8080abc"
    // reads as 8080.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // One sign at most is consumed: "-80" gives -80, but "+-80" gives 0 because the digit loop
    // stops at the second sign.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long value = 0;
    // A long run of digits is cut off, not clamped: "99999999" stops at 9999999. That is not the
    // number written, but validPort still refuses it.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000000) break;  // far outside any port; no overflow
    }
    return negative ? -value : value;
}

// Refusing 0 also catches texts without leading digits, because leadingNumber turns those into 0.
bool validPort(long port) { return port >= 1 && port <= 65535; }

// The text goes into the request's pushType field, so it is part of the protocol and not a display
// name. An unknown type gives no text, which channelIDBind reports as an invalid parameter.
std::optional<std::string> pushTypeText(std::int64_t type) {
    if (type == TevPushBaidu) return "baidu";
    if (type == TevPushJiguang) return "jiguang";
    return std::nullopt;
}

}  // namespace

// ---- list helpers ---------------------------------------------------------------------

std::string tevNuvantTypeName(std::int64_t type) {
    // Indexed by the type number, so the order is fixed and the range test below must grow with
    // the table. For example 9 gives TevNuvantBL, while -1 and 10 fall back to TevNuvantESP.
    static const char* const kNames[] = {"TevNuvantMXCHIP", "TevNuvantHF",  "TevNuvantRTK",     "TevNuvantWM",
                                         "TevNuvantESP",    "TevNuvantQCA", "TevNuvantTI",      "TevNuvantFSK",
                                         "TevNuvantMXCHIP3", "TevNuvantBL"};
    if (type < 0 || type > 9) return "TevNuvantESP";
    return kNames[type];
}

// Non-numbers are skipped and fractions are cut towards zero before the comparison, so [3, 1.9,
// "x", 3, 1] gives [1, 3]. Anything but an array gives an empty array.
tev::Value tevSortedUniqueNumbers(const tev::Value& array) {
    std::vector<std::int64_t> numbers;
    if (array.is_array()) {
        for (const auto& v : array) {
            if (!v.is_number()) continue;
            auto n = v.is_number_float() ? static_cast<std::int64_t>(v.get<double>()) : v.get<std::int64_t>();
            if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    tev::Value out = tev::Value::array();
    for (auto n : numbers) out.push_back(n);
    return out;
}

// Keeps the first of equal objects and the original order. Objects are compared by their whole
// content, so two that differ in a single field both stay. Other values are not filtered:
// [{"a":1}, 1, {"a":1}, 1] gives [{"a":1}, 1, 1].
tev::Value tevUniqueDictionaries(const tev::Value& array) {
    tev::Value out = tev::Value::array();
    if (!array.is_array()) return out;
    for (const auto& v : array) {
        bool seen = v.is_object() && std::find(out.begin(), out.end(), v) != out.end();
        if (!seen) out.push_back(v);
    }
    return out;
}

// Gives one answer for the whole list; addGroup relies on it to decide whether the list is stored
// at all.
bool tevSubDevicesMatchProductKey(const tev::Value& devices, const std::string& productKey) {
    return TevGroupManager::sharedInstance()->devicesMatch(devices, productKey);
}

// ---- onboarding -----------------------------------------------------------------------

void TevWifiSDK::setOnboardingStartHandler(OnboardingStartHandler handler) {
    // An empty function removes the handler. A job that has already copied the previous one still
    // runs it.
    std::lock_guard<std::mutex> lk(gStartMutex);
    gOnboardingStart = std::move(handler);
}

// The checks run in a fixed order: channel, timeout and SSID, WiFi state, then mode. The first
// that fails reports once through onDidSetDeviceOnboarding and ends the call. SoftAP is handed to
// the daemon as command 1011; any other configMode runs the installed handler on a background
// queue, so an error from that path can arrive after this method has returned.
void TevWifiSDK::setDeviceOnboarding(const TevText& ssid, const TevText& key, std::int64_t configMode,
                                     const TevText& softAPSSIDPrefix, int timeout, const tev::Value& wifiNuvantType) {
    TEV_CLIENT_LOG_TRACE("start => ssid: %s, key: %s, configMode: %lld, softAPSSIDPrefix: %s, timeout: %d, "
                         "wifiNuvantType: %s",
                         show(ssid), masked(key), static_cast<long long>(configMode), show(softAPSSIDPrefix), timeout,
                         tevLogDump(wifiNuvantType).c_str());
    tev::Value types = wifiNuvantType;
    // An absent or empty list means the ESP type alone.
    if (!types.is_array() || types.empty()) types = tev::Value::array({TevNuvantESP});
    // Makes the order independent of the caller: [4, 1, 4] becomes [1, 4], which gives the names
    // TevNuvantHF and TevNuvantESP.
    types = tevSortedUniqueNumbers(types);
    tev::Value names = tev::Value::array();
    for (const auto& t : types) names.push_back(tevNuvantTypeName(t.get<std::int64_t>()));
    // Reached when a non-empty array held no number, such as ["x"], because the sorting step drops
    // every such entry.
    if (names.empty()) names.push_back("TevNuvantESP");
    // Travels with the request and with every result reported from here, refusals included, so the
    // result side can still name the types that were asked for.
    const tev::Value customInfo = {{"nuvant_type", names}};

    // Lets every exit, early or not, write the closing trace line.
    auto finish = [] { TEV_CLIENT_LOG_TRACE("end"); };
    if (!channelReady()) {
        onDidSetDeviceOnboarding(TEV_SDK_CLIENT_NOT_AUTHEN, ssid, nullptr, customInfo);
        return finish();
    }
    // Set before the parameter checks, so an attempt refused for its SSID or for missing WiFi
    // still replaces the earlier start date and logs onboarding_start. A refusal for a closed
    // channel does neither.
    setStartDate(tev::clock::monoNow());
    tevClientLogBIZ("onboarding_start", tevBizResultName(0),
                    {{"nuvant_type", names},
                     {"config_mode", configMode == TevWifiSoftAP ? "TevWifiSoftAP" : "TevWifiSkyjoin"},
                     {"config_ssid", ssid.value_or("")}});
    // Only a negative timeout is an error; 0 to 29 are accepted and raised to 30 below, while 45
    // stays 45.
    if (timeout < 0 || empty(ssid)) {
        onDidSetDeviceOnboarding(TEV_SDK_PARAM_INVALID, std::nullopt, nullptr, customInfo);
        return finish();
    }
    const int seconds = std::max(timeout, 30);
    // A missing key is not refused but becomes an empty password, so a network without a password
    // passes.
    const std::string password = key.value_or("");
    // Tested ahead of the mode because both need it: in SoftAP mode the phone must already have
    // joined the device's own network.
    if (tevWifiSDKEnvironment().netStatus() != TevNetworkReachabilityStatusReachableViaWiFi) {
        onDidSetDeviceOnboarding(TEV_SDK_PHONE_WIFI_IS_UNAVAILABLE, std::nullopt, nullptr, customInfo);
        return finish();
    }
    std::string current = tevGetCurrentSSID().value_or("");
    TEV_CLIENT_LOG_DEBUG("Configure ssid: %s", current.c_str());

    if (configMode == TevWifiSoftAP) {
        std::string prefix = empty(softAPSSIDPrefix) ? kDefaultSoftAPPrefix : *softAPSSIDPrefix;
        // rfind with position 0 is a starts-with test. An unknown current SSID counts as a
        // mismatch, since nothing then shows that the phone is on the device's network.
        if (!current.empty() && current.rfind(prefix, 0) == 0) {
            // The same number of seconds goes to the daemon inside the request and to the sender
            // as its own timeout; change them together.
            send(tev::Value{{"cmd", 1011},
                            {"sn", 0},
                            {"ssid", *ssid},
                            {"password", password},
                            {"configMode", "softap"},
                            {"timeout", seconds}},
                 static_cast<double>(seconds), customInfo);
        } else {
            onDidSetDeviceOnboarding(TEV_SDK_NOT_IN_SOFTAPMODE, ssid, nullptr, customInfo);
        }
        return finish();
    }

    // The job outlives this call, so it works on copies and not on the caller's references. The
    // facade itself is captured as a plain pointer and must still exist when the job runs.
    std::string target = *ssid;
    tev::dispatch::globalQueue(tev::dispatch::Priority::Default)
        ->async([this, types, target, password, seconds, customInfo] {
            // Copied under the lock and called after its release: a long start does not hold up
            // setOnboardingStartHandler, and a handler that calls that method does not deadlock on
            // the mutex.
            OnboardingStartHandler start;
            {
                std::lock_guard<std::mutex> lk(gStartMutex);
                start = gOnboardingStart;
            }
            // Without the provisioning library linked in, one-step onboarding cannot run.
            long result = start ? start(types, target, password, seconds, customInfo)
                                : static_cast<long>(TEV_SDK_UNSUPPORTED_API);
            // Only a start that failed is reported here. With 0 this job stays silent and the
            // outcome is left to what the handler has started.
            if (result != 0) onDidSetDeviceOnboarding(result, target, nullptr, customInfo);
        });
    finish();
}

// Translates the older mode number, where 1 is SoftAP and every other value Skyjoin; all checks
// and defaults are those of setDeviceOnboarding.
void TevWifiSDK::setDeviceWifi(const TevText& ssid, const TevText& key, std::int64_t mode,
                               const TevText& softAPSSIDPrefix, int timeout, const tev::Value& wifiNuvantType) {
    setDeviceOnboarding(ssid, key, mode == 1 ? TevWifiSoftAP : TevWifiSkyjoin, softAPSSIDPrefix, timeout,
                        wifiNuvantType);
}

// ---- binding and device lists ---------------------------------------------------------

void TevWifiSDK::bindDevice(const TevText& uid, const TevText& token, const TevText& did, const TevText& passCode,
                            const TevText& remark) {
    // The channel is tested before the arguments, here as in the other requests, so a call that
    // fails both tests gets TEV_SDK_CLIENT_NOT_AUTHEN.
    if (!channelReady()) return onDidBindDevice(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, std::nullopt);
    if (empty(uid) || empty(token) || empty(did)) {
        return onDidBindDevice(TEV_SDK_PARAM_INVALID, std::nullopt, std::nullopt);
    }
    // sn is 0 in every request built here, so it cannot be used to tell two of them apart.
    tev::Value req = {{"cmd", 1025}, {"sn", 0}, {"uid", *uid}, {"token", *token}, {"did", *did}};
    // An optional text that is absent or empty leaves its key out of the request instead of
    // sending an empty value.
    if (!empty(passCode)) req["passcode"] = *passCode;
    if (!empty(remark)) req["remark"] = *remark;
    send(req);
}

// Adds the trace lines around bindDevice, which writes none of its own; the checks and the result
// are the same.
void TevWifiSDK::bindDeviceWithUid(const TevText& uid, const TevText& token, const TevText& did,
                                   const TevText& passCode, const TevText& remark) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, did: %s, passCode: %s, remark: %s", show(uid), masked(token),
                         show(did), masked(passCode), show(remark));
    bindDevice(uid, token, did, passCode, remark);
    TEV_CLIENT_LOG_TRACE("end");
}

// Local listing needs both uid and token to be absent. Two empty strings, or only one of them
// missing, are a parameter error and not a request for the local list.
void TevWifiSDK::getBoundDevices(const TevText& uid, const TevText& token,
                                 const std::optional<std::vector<std::string>>& specialProductKeys) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, specialProductKeys: %s", show(uid), masked(token),
                         joinKeys(specialProductKeys).c_str());
    // Stored before any check, so even a refused call replaces the filter that
    // updateDeviceFromServer reads later.
    setSpecialProductKeys(specialProductKeys);
    if (!channelReady()) {
        onDidDiscovered(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, {});
    } else if (!uid && !token) {
        // No account: the devices seen on the local network, without asking the cloud.
        onDidDiscoveredLocal();
    } else if (empty(uid) || empty(token)) {
        onDidDiscovered(TEV_SDK_PARAM_INVALID, std::nullopt, {});
    } else {
        send(tev::Value{{"cmd", 1015}, {"sn", 0}, {"uid", *uid}, {"token", *token}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Names the device by mac, product key and product secret, where bindDevice uses a did. One absent
// or empty text among the five refuses the whole request before anything is sent.
void TevWifiSDK::bindRemoteDevice(const TevText& uid, const TevText& token, const TevText& mac,
                                  const TevText& productKey, const TevText& productSecret) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, mac: %s, productKey: %s, productSecret: %s", show(uid),
                         masked(token), show(mac), show(productKey), masked(productSecret));
    if (!channelReady()) {
        onDidBindDevice(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, std::nullopt);
    } else if (empty(uid) || empty(token) || empty(mac) || empty(productKey) || empty(productSecret)) {
        onDidBindDevice(TEV_SDK_PARAM_INVALID, std::nullopt, std::nullopt);
    } else {
        send(tev::Value{{"cmd", 1043},       {"sn", 0},
                        {"uid", *uid},       {"token", *token},
                        {"mac", *mac},       {"productKey", *productKey},
                        {"productSecret", *productSecret}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// The QR text is passed on as it is, without being parsed here, and refusals use the same entry
// point as the other ways of binding.
void TevWifiSDK::bindDeviceByQRCode(const TevText& uid, const TevText& token, const TevText& QRContent) {
    if (!channelReady()) return onDidBindDevice(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, std::nullopt);
    if (empty(uid) || empty(token) || empty(QRContent)) {
        return onDidBindDevice(TEV_SDK_PARAM_INVALID, std::nullopt, std::nullopt);
    }
    send(tev::Value{{"cmd", 1045}, {"sn", 0}, {"uid", *uid}, {"token", *token}, {"qrContent", *QRContent}});
}

// A refusal carries no did, so a caller with several unbind requests under way cannot tell from
// the result which one was refused.
void TevWifiSDK::unbindDevice(const TevText& uid, const TevText& token, const TevText& did) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, did: %s", show(uid), masked(token), show(did));
    if (!channelReady()) {
        onDidUnbindDevice(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, std::nullopt);
    } else if (empty(uid) || empty(token) || empty(did)) {
        onDidUnbindDevice(TEV_SDK_PARAM_INVALID, std::nullopt, std::nullopt);
    } else {
        send(tev::Value{{"cmd", 1027}, {"sn", 0}, {"uid", *uid}, {"token", *token}, {"did", *did}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

void TevWifiSDK::unbindDeviceWithUid(const TevText& uid, const TevText& token, const TevText& did,
                                     const TevText& passCode) {
    (void)passCode;  // the cloud unbinds by account and did alone
    unbindDevice(uid, token, did);
}

// ---- groups ---------------------------------------------------------------------------
// Kept on this phone only (TevGroupManager): nothing is sent on the channel.

namespace {

// Returns the first failing code, or 0. The lengths must be exactly 32, so a uid of 31 characters
// is refused. After a 0 both texts are known to be present, which is what allows the callers to
// write *uid. An open channel is required although groups are not sent over it.
long groupAccountCheck(const TevText& uid, const TevText& token) {
    if (!channelReady()) return TEV_SDK_CLIENT_NOT_AUTHEN;
    if (!uid || uid->size() != 32) return TEV_SDK_USER_ID_INVALID;
    if (!token || token->size() != 32) return TEV_SDK_TOKEN_INVALID;
    return 0;
}

// Used by editGroup as well, so an edit without a name passes "Default" instead of leaving the
// name out.
std::string groupNameOrDefault(const TevText& groupName) { return empty(groupName) ? "Default" : *groupName; }

}  // namespace

// A change that succeeded reports the user's groups under the stored filter; a failure the empty list.
void TevWifiSDK::reportGroupChange(long code, const std::string& uid) {
    // The filter is the one kept by the last getGroups call that passed its checks, not one given
    // with the change. Callers turn an absent uid into an empty string, but only together with a
    // nonzero code, so the store is not asked for that empty uid.
    onDidGetGroups(code, code == 0 ? TevGroupManager::getGroups(uid, groupSpecialProductKeys()) : TevWifiGroupList{});
}

void TevWifiSDK::getGroups(const TevText& uid, const TevText& token,
                           const std::optional<std::vector<std::string>>& specialProductKeys) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, specialProductKeys: %s", show(uid), masked(token),
                         joinKeys(specialProductKeys).c_str());
    long code = groupAccountCheck(uid, token);
    if (code != 0) {
        onDidGetGroups(code, {});
    } else {
        // Stored only after the checks, unlike the filter of getBoundDevices, so a refused call
        // leaves the previous filter in force for reportGroupChange.
        setGroupSpecialProductKeys(specialProductKeys);
        onDidGetGroups(0, TevGroupManager::getGroups(*uid, specialProductKeys));
    }
    TEV_CLIENT_LOG_TRACE("end");
}

void TevWifiSDK::addGroup(const TevText& uid, const TevText& token, const TevText& productKey,
                          const TevText& groupName, const tev::Value& specialDevices) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, productKey: %s, groupName: %s, specialDevices: %s", show(uid),
                         masked(token), show(productKey), show(groupName), tevLogDump(specialDevices).c_str());
    long code = groupAccountCheck(uid, token);
    // Testing code first keeps the earliest error, and it guarantees that *productKey below is
    // read only when the key is present with 32 characters.
    if (code == 0 && (!productKey || productKey->size() != 32)) code = TEV_SDK_GROUP_PRODUCTKEY_INVALID;
    if (code == 0) {
        // The device list is taken whole or not at all. When it does not match, the group is still
        // created, just without a "devices" entry.
        tev::Value parameters = {{"groupName", groupNameOrDefault(groupName)}};
        // Devices of another product are left out without an error.
        if (specialDevices.is_array() && tevSubDevicesMatchProductKey(specialDevices, *productKey))
            parameters["devices"] = specialDevices;
        code = TevGroupManager::addGroup(*uid, *productKey, parameters);
    }
    reportGroupChange(code, uid.value_or(""));
    TEV_CLIENT_LOG_TRACE("end");
}

void TevWifiSDK::removeGroup(const TevText& uid, const TevText& token, const TevText& gid) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, gid: %s", show(uid), masked(token), show(gid));
    long code = groupAccountCheck(uid, token);
    // An empty gid is refused before the group store is touched, and an earlier account error is
    // kept.
    if (code == 0) code = empty(gid) ? static_cast<long>(TEV_SDK_GROUP_ID_INVALID) : TevGroupManager::removeGroup(*uid, *gid);
    reportGroupChange(code, uid.value_or(""));
    TEV_CLIENT_LOG_TRACE("end");
}

void TevWifiSDK::editGroup(const TevText& uid, const TevText& token, const TevText& gid, const TevText& groupName,
                           const tev::Value& specialDevices) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s, token: %s, gid: %s, groupName: %s, specialDevices: %s", show(uid),
                         masked(token), show(gid), show(groupName), tevLogDump(specialDevices).c_str());
    long code = groupAccountCheck(uid, token);
    if (code == 0 && empty(gid)) code = TEV_SDK_GROUP_ID_INVALID;
    if (code == 0) {
        tev::Value parameters = {{"groupName", groupNameOrDefault(groupName)}};
        // Null means that no device list was given, so the key is left out; an empty array is a
        // given list and is passed on.
        if (!specialDevices.is_null()) parameters["devices"] = specialDevices;
        // gid is known to be present here, because an absent one has already set a nonzero code.
        code = TevGroupManager::setGroupParameters(*uid, *gid, parameters);
    }
    reportGroupChange(code, uid.value_or(""));
    TEV_CLIENT_LOG_TRACE("end");
}

// ---- cloud service, push channels, LAN, product files ---------------------------------

void TevWifiSDK::setCloudService(const tev::Value& info) {
    TEV_CLIENT_LOG_TRACE("start => cloudServiceInfo: %s", tevLogDump(info).c_str());
    TevWifiSDK& sdk = sharedInstance();
    // A missing key and a value of another type both count as absent. A port must therefore be
    // given as text: "443" is found, the number 443 is not.
    auto textOf = [&](const char* key) -> std::optional<std::string> {
        if (!info.is_object()) return std::nullopt;
        auto it = info.find(key);
        if (it == info.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto api = textOf("openAPIDomain"), site = textOf("siteDomain"), push = textOf("pushDomain");
    // Ports are judged by their leading number: "443/" reads as 443 and passes, while "0", "-1",
    // "70000" and "https" are refused.
    auto apiPort = textOf("openAPIPort"), sitePort = textOf("sitePort"), pushPort = textOf("pushPort");
    if (!channelReady()) {
        sdk.onDidGetCurrentCloudService(TEV_SDK_CLIENT_NOT_AUTHEN, tev::Value());
    } else if (!api || !site || !push || !apiPort || !sitePort || !pushPort) {
        sdk.onDidGetCurrentCloudService(TEV_SDK_PARAM_INVALID, tev::Value());
    } else if (!validPort(leadingNumber(*apiPort)) || !validPort(leadingNumber(*sitePort)) ||
               !validPort(leadingNumber(*pushPort))) {
        sdk.onDidGetCurrentCloudService(TEV_SDK_PARAM_INVALID, tev::Value());
    } else {
        // Ports leave as numbers although they came in as text. They pass through the same
        // conversion as in the check, so what is sent is what was validated.
        send(tev::Value{{"cmd", 1101},
                        {"sn", 0},
                        {"openAPIDomain", *api},
                        {"openAPIPort", leadingNumber(*apiPort)},
                        {"siteDomain", *site},
                        {"sitePort", leadingNumber(*sitePort)},
                        {"pushDomain", *push},
                        {"pushPort", leadingNumber(*pushPort)}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Sends the same command as the form above but without the push fields. The ports are already
// numbers and need only the range test.
void TevWifiSDK::setCloudService(const TevText& openAPIDomain, int openAPIPort, const TevText& siteDomain,
                                 int sitePort) {
    TEV_CLIENT_LOG_TRACE("start => openAPIDomain: %s, openAPIPort: %d, siteDomain: %s, sitePort: %d",
                         show(openAPIDomain), openAPIPort, show(siteDomain), sitePort);
    TevWifiSDK& sdk = sharedInstance();
    if (!channelReady()) {
        sdk.onDidGetCurrentCloudService(TEV_SDK_CLIENT_NOT_AUTHEN, tev::Value());
    } else if (!openAPIDomain || !siteDomain || !validPort(openAPIPort) || !validPort(sitePort)) {
        sdk.onDidGetCurrentCloudService(TEV_SDK_PARAM_INVALID, tev::Value());
    } else {
        send(tev::Value{{"cmd", 1101},
                        {"sn", 0},
                        {"openAPIDomain", *openAPIDomain},
                        {"openAPIPort", openAPIPort},
                        {"siteDomain", *siteDomain},
                        {"sitePort", sitePort}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Results of this query and of both setCloudService forms enter the same entry point, so a
// receiver cannot tell from the callback alone which of them was asked.
void TevWifiSDK::getCurrentCloudService() {
    TEV_CLIENT_LOG_TRACE("start");
    if (!channelReady()) {
        sharedInstance().onDidGetCurrentCloudService(TEV_SDK_CLIENT_NOT_AUTHEN, tev::Value());
    } else {
        send(tev::Value{{"cmd", 1103}, {"sn", 0}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

void TevWifiSDK::channelIDBind(const TevText& token, const TevText& channelID, const TevText& alias,
                               std::int64_t pushType) {
    // Worked out first but judged after the channel test, so an unknown push type on a closed
    // channel still gives TEV_SDK_CLIENT_NOT_AUTHEN.
    std::optional<std::string> type = pushTypeText(pushType);
    if (!channelReady()) return onDidChannelIDBind(TEV_SDK_CLIENT_NOT_AUTHEN);
    if (empty(token) || empty(channelID) || !type) return onDidChannelIDBind(TEV_SDK_PARAM_INVALID);
    tev::Value req = {{"cmd", 1073}, {"sn", 0}, {"token", *token}, {"channelID", *channelID}, {"pushType", *type}};
    // Only presence is tested: an empty alias is sent as an empty text, and an absent one leaves
    // the key out.
    if (alias) req["alias"] = *alias;
    send(req);
}

// Token and channel ID are enough to undo a binding; no push type is asked for or sent.
void TevWifiSDK::channelIDUnBind(const TevText& token, const TevText& channelID) {
    if (!channelReady()) return onDidChannelIDUnbind(TEV_SDK_CLIENT_NOT_AUTHEN);
    if (empty(token) || empty(channelID)) return onDidChannelIDUnbind(TEV_SDK_PARAM_INVALID);
    send(tev::Value{{"cmd", 1075}, {"sn", 0}, {"token", *token}, {"channelID", *channelID}});
}

// Both values of the flag are valid, so a closed channel is the only reason for a refusal here.
void TevWifiSDK::disableLAN(bool disableLan) {
    if (!channelReady()) return sharedInstance().onDidDisableLan(TEV_SDK_CLIENT_NOT_AUTHEN);
    send(tev::Value{{"cmd", 1007}, {"sn", 0}, {"disableLan", disableLan}});
}

// Asks the local product cache first and turns to the daemon only when the cache says so. Cache
// result 0 delivers the stored productUI at once, 1 reports a download in progress, 2 sends
// command 1017, and anything else is reported as an invalid parameter.
void TevWifiSDK::updateDeviceFromServer(const TevText& productKey) {
    TEV_CLIENT_LOG_TRACE("start => productKey: %s", show(productKey));
    TevWifiSDK& sdk = sharedInstance();
    const std::string pk = productKey.value_or("");
    if (!channelReady()) {
        sdk.onDidUpdateProduct(TEV_SDK_CLIENT_NOT_AUTHEN, pk, "");
    } else if (pk.empty()) {
        sdk.onDidUpdateProduct(TEV_SDK_PARAM_INVALID, pk, "");
    } else {
        // Stays unset when no filter was stored, which the cache receives as something different
        // from an empty list.
        std::optional<tev::Value> filter;
        if (auto keys = sdk.specialProductKeys()) filter = tev::Value(*keys);
        std::optional<tev::Value> answer = TevDeviceCache::getProductInfo(pk, filter);
        // A cache that gives no answer, or an answer without a "result", ends as -1 and so in the
        // last branch.
        long result = answer ? tevGetIntegerFromDict(*answer, "result", -1) : -1;
        if (result == 0) {
            sdk.onDidUpdateProduct(0, pk, tevGetStringFromDict(*answer, "productUI", ""));
        } else if (result == 1) {
            // The key is passed empty here and in the last branch, while the refusals above pass
            // the caller's key, so a receiver must not count on it to match a result to its
            // request.
            sdk.onDidUpdateProduct(TEV_SDK_PRODUCT_IS_DOWNLOADING, "", "");
        } else if (result == 2) {
            send(tev::Value{{"cmd", 1017}, {"sn", 0}, {"productKey", pk}});
        } else {
            sdk.onDidUpdateProduct(TEV_SDK_PARAM_INVALID, "", "");
        }
    }
    TEV_CLIENT_LOG_TRACE("end");
}
