// Start-up of the SDK: the facade's creation, startWithAppID, version and log level.
#include <csignal>
#include <filesystem>
#include <mutex>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "plugins/TevCrashReport.h"
#include "plugins/TevKeychainRecorder.h"
#include "plugins/TevGroupManager.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiError.h"
#include "tool/TevTlsTransport.h"
#include "tool/TevWifiErrorCode.h"
#include "plugins/TevStoreAccess.h"

namespace {

// Makes the first start compute the phone ID exactly once, even when two threads call
// startWithAppID together.
std::once_flag gPhoneIdOnce;
std::string gPhoneId;  // worked out by the first start, kept for the process

std::string textOrNull(const std::optional<std::string>& v) { return v ? *v : "(null)"; }

}  // namespace

// Connects a newly created facade to the process: it becomes the message centre's delegate, and
// logging and the group store are set up with it.
void tevWifiSDKCreated(const std::shared_ptr<TevWifiSDK>& sdk) {
    // A peer that closes its socket must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    env.setMessageCenterDelegate(sdk);
    tevClientLogInit(env.appId(), static_cast<int>(env.logLevel()));
    TevGroupManager::init();
}

// Empty until the first startWithAppID call has worked the ID out.
std::string tevWifiSDKPhoneId() { return gPhoneId; }

void TevWifiSDK::startWithAppID(const std::optional<std::string>& appID) {
    tev::net::initOpenSSL();
    TEV_CLIENT_LOG_TRACE("start => appID: %s", textOrNull(appID).c_str());
    TevCrashReport::initCrashReport();
    tevClientLogBIZ("startSDK", tevBizResultName(0),
                    {{"app_name", tevExecutableName()}, {"app_version", tevAppVersion()}});
    std::call_once(gPhoneIdOnce, [] { gPhoneId = tevGetPhoneId(); });
    const std::string id = appID.value_or("");
    TevWifiSDK& sdk = sharedInstance();
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();

    // A start in the background ends here with log lines only: the app ID is not stored and no
    // error is reported, though the phone ID has been worked out by now.
    if (env.isAppBackground()) {
        TEV_CLIENT_LOG_DEBUG("Warning: please call [TevWifiSDK startWithAppID:] in foreground.");
        TEV_CLIENT_LOG_TRACE("end");
        return;
    }
    env.setAppId(id);
    // With the daemon already running, a repeated start just hands over the new ID. The init
    // status and the channel are left as they are.
    if (env.isDaemonStarted()) {
        env.sendWithAppID(id);
        TEV_CLIENT_LOG_TRACE("end");
        return;
    }
    // Detection gets the facade only after the status is back at 0, so it does not work with the
    // outcome of an earlier start.
    env.restartStatusDetection(nullptr);
    sdk.setInitStatus(0);
    env.restartStatusDetection(&sdk);

    // Shared with the completion, which may run after the wait below has given up; a semaphore on
    // this stack would then be gone.
    auto done = std::make_shared<tev::dispatch::Semaphore>(0);
    env.initChannel(env.netStatus(), id, [done](bool ok) {
        TevWifiSDK::sharedInstance().setInitStatus(ok ? 1 : 2);
        done->signal();
    });
    // Blocks the caller for at most 500 ms. The status is read afterwards because a failed
    // completion also ends the wait, with 2 instead of 1.
    done->wait(std::chrono::milliseconds(500));
    if (sdk.initStatus() != 1) {
        TEV_CLIENT_LOG_DEBUG("Connect to daemon was timeout");
        // A completion that arrives between the test and the store keeps its outcome.
        sdk.markStartTimedOut();
    }
    // Reported only when the daemon is not running; a daemon that started but answered too late
    // causes no error here.
    if (!env.isDaemonStarted()) env.processErrorHandler(1002, 0, TEV_SDK_NOT_INITIALIZED);
    TEV_CLIENT_LOG_TRACE("end");
}

// Joins "2" with the first parts of both versions: client 5.3.1 and daemon 7.2 give "2.5.7", and
// without a known daemon version "2.5". A version without a dot is used whole.
std::string TevWifiSDK::getVersion() {
    TEV_CLIENT_LOG_TRACE("start");
    std::string client = kClientVersion;
    std::string result = "2." + client.substr(0, client.find('.'));
    std::optional<std::string> daemon = tevWifiSDKEnvironment().daemonVersion();
    if (daemon) result += "." + daemon->substr(0, daemon->find('.'));
    TEV_CLIENT_LOG_DEBUG("Current client version: %s", kClientVersion);
    TEV_CLIENT_LOG_TRACE("end");
    return result;
}

void TevWifiSDK::setLogLevel(std::int64_t level) {
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    // Levels outside 1 to 3 are stored as 0.
    long stored = (level >= 1 && level <= 3) ? static_cast<long>(level) : 0;
    env.setLogLevel(stored);
    TEV_CLIENT_LOG_TRACE("start => logPrintLevel: %i", static_cast<int>(level));
    tevClientLogInit(env.appId(), static_cast<int>(stored));
    // On a closed channel only the client's own level changes; nothing is kept here to be sent
    // later.
    if (env.isInited()) {
        std::filesystem::path folder = tevSDKDirectory();
        env.send(tev::Value{{"cmd", 1003}, {"sn", 0}, {"logPrintLevel", level}, {"logPath", folder.string()}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

void TevWifiSDK::getSSIDList() {
    TEV_CLIENT_LOG_TRACE("start");
    TevWifiSDKEnvironment& env = tevWifiSDKEnvironment();
    if (!env.isInited()) {
        // Refused before it is sent: the same entry point as the answer, so exactly one result.
        onDidGetSSIDList(TEV_SDK_CLIENT_NOT_AUTHEN, {});
    } else {
        env.send(tev::Value{{"cmd", 1013}, {"sn", 0}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}
