/*
 * Holds the single port through which the application reaches the device SDK: a real one is made
 * on first use unless install has put another in its place. The real port passes account and
 * onboarding calls to the SDK object, and device calls to the device it is given. Those calls
 * return nothing; sign-in and logout answers, for example, come back through the delegate set on
 * the port. startWithAppID prepares the SDK and reports whether it came up, and terminate stops
 * its daemon with a bounded wait.
 */
#include "model/IoTWifiSDKPort.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "TevSkyjoin.h"
#include "communication/TevTCP.h"

namespace {
// Guards the slot below. It is held only while the pointer is made, copied or replaced, so SDK
// calls made through the port run outside the lock.
std::mutex gMu;
std::shared_ptr<IoTWifiSDKPort>& installed() {
    // Allocated once and never deleted, so a background task that still asks for the port during
    // process exit does not meet a destroyed object.
    static auto* p = new std::shared_ptr<IoTWifiSDKPort>();
    return *p;
}
}  // namespace

std::shared_ptr<IoTWifiSDKPort> IoTWifiSDKPort::sharedPort() {
    std::lock_guard<std::mutex> lk(gMu);
    auto& p = installed();
    // Also the way back to the real port: after install(nullptr), the next call creates a new one.
    if (!p) p = std::make_shared<IoTRealWifiSDKPort>();
    // The caller gets its own owning copy, so the port it holds lives on even if install replaces
    // it meanwhile; the delayed check in IoTProcessModel::initWifiSDK relies on this.
    return p;
}

// Main thread only: the port stays alive while the installed one refers to it.
IoTWifiSDKPort& IoTWifiSDKPort::shared() { return *sharedPort(); }

// Affects later calls to sharedPort only; whoever already holds the earlier port goes on using it.
void IoTWifiSDKPort::install(std::shared_ptr<IoTWifiSDKPort> port) {
    std::lock_guard<std::mutex> lk(gMu);
    installed() = std::move(port);
}

bool IoTRealWifiSDKPort::startWithAppID(const std::string& appID) {
    // The one-step dispatcher hooks itself into the SDK's onboarding when first made.
    TevSkyjoin::sharedInstance();
    TevWifiSDK::startWithAppID(appID);
    // Only status 1 counts as started. Any other value returns false, which IoTProcessModel keeps
    // and shows through sdkStarted.
    return TevWifiSDK::sharedInstance().initStatus() == 1;
}

void IoTRealWifiSDKPort::terminate() {
    // This only asks the daemon to stop, so the loop below has to watch for the actual end.
    TevTCP::willTerminate();
    // The daemon ends after its current pass; a pass is short, the bound is for a daemon
    // stuck in a system call, which the process's exit then ends with it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looks again every 10 ms, about 1000 times at most. The steady clock keeps the ten-second
    // limit unaffected by changes to the system time.
    while (TevTCP::isDaemonStarted() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends when the daemon has stopped, so the flag is read again to tell that from
    // a timeout.
    if (TevTCP::isDaemonStarted()) std::fprintf(stderr, "tev-app: the device service did not stop in time\n");
}

void IoTRealWifiSDKPort::userLogin(const std::string& username, const std::string& password) {
    sdk().userLogin(username, password);
}

void IoTRealWifiSDKPort::userLoginWithUserName(const std::string& username, const std::string& password) {
    sdk().userLoginWithUserName(username, password);
}

void IoTRealWifiSDKPort::userLogout(const std::string& uid) { sdk().userLogout(uid); }

void IoTRealWifiSDKPort::changeUserPassword(const std::string& token, const std::string& oldPassword,
                                            const std::string& newPassword) {
    sdk().changeUserPassword(token, oldPassword, newPassword);
}

void IoTRealWifiSDKPort::requestSendPhoneSMSCode(const std::string& appSecret, const std::string& phone) {
    sdk().requestSendPhoneSMSCode(appSecret, phone);
}

void IoTRealWifiSDKPort::registerUserByPhoneAndCode(const std::string& phone, const std::string& password,
                                                    const std::string& code) {
    sdk().registerUserByPhoneAndCode(phone, password, code);
}

void IoTRealWifiSDKPort::registerUserByEmail(const std::string& email, const std::string& password) {
    sdk().registerUserByEmail(email, password);
}

void IoTRealWifiSDKPort::changeUserPasswordByCode(const std::string& phone, const std::string& code,
                                                  const std::string& newPassword) {
    sdk().changeUserPasswordByCode(phone, code, newPassword);
}

void IoTRealWifiSDKPort::changeUserPasswordByEmail(const std::string& email) { sdk().changeUserPasswordByEmail(email); }

void IoTRealWifiSDKPort::unbindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                                             const std::string& passCode) {
    sdk().unbindDeviceWithUid(uid, token, did, passCode);
}

void IoTRealWifiSDKPort::getBoundDevices(const std::optional<std::string>& uid,
                                         const std::optional<std::string>& token,
                                         const std::vector<std::string>& specialProductKeys) {
    // An absent uid or token is passed on as absent, not turned into empty text.
    sdk().getBoundDevices(uid, token, specialProductKeys);
}

void IoTRealWifiSDKPort::bindRemoteDevice(const std::string& uid, const std::string& token, const std::string& mac,
                                          const std::string& productKey, const std::string& productSecret) {
    sdk().bindRemoteDevice(uid, token, mac, productKey, productSecret);
}

void IoTRealWifiSDKPort::bindDeviceWithUid(const std::string& uid, const std::string& token, const std::string& did,
                                           const std::optional<std::string>& passCode,
                                           const std::optional<std::string>& remark) {
    sdk().bindDeviceWithUid(uid, token, did, passCode, remark);
}

void IoTRealWifiSDKPort::setDeviceOnboarding(const std::string& ssid, const std::string& key, std::int64_t configMode,
                                             const std::optional<std::string>& softAPSSIDPrefix, int timeout,
                                             const std::vector<int>& wifiNuvantType) {
    // The SDK takes the types as a JSON value, so {1, 2} becomes [1, 2]. Starting from an array
    // means an empty list still arrives as an empty array.
    tev::Value types = tev::Value::array();
    for (int t : wifiNuvantType) types.push_back(t);
    sdk().setDeviceOnboarding(ssid, key, configMode, softAPSSIDPrefix, timeout, types);
}

void IoTRealWifiSDKPort::login(const TevWifiDeviceRef& device, const std::string& uid, const std::string& token) {
    // A null device is skipped here and in the device calls below, with no log line and no result,
    // so a caller waiting for an answer must check the device itself.
    if (device) device->login(uid, token);
}

void IoTRealWifiSDKPort::disconnect(const TevWifiDeviceRef& device) {
    if (device) device->disconnect();
}

void IoTRealWifiSDKPort::setCustomInfo(const TevWifiDeviceRef& device, const std::optional<std::string>& remark,
                                       const std::optional<std::string>& alias) {
    if (device) device->setCustomInfo(remark, alias);
}

void IoTRealWifiSDKPort::getHardwareInfo(const TevWifiDeviceRef& device) {
    if (device) device->getHardwareInfo();
}

void IoTRealWifiSDKPort::write(const TevWifiDeviceRef& device, const tev::Value& legacyData) {
    // The data is passed on as it is, so the caller must already have it in the form the device's
    // write expects.
    if (device) device->write(legacyData);
}
