// The daemon's entry: options, process-wide settings and the calls client threads make.
#include "entry/mainEntry.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "entry/daemonLoop.h"
#include "process/pendingHandlers.h"
#include "process/productFileLinks.h"
#include "process/processClientSettings.h"
#include "tool/TevSDKLog.h"
#include "tool/TevTlsTransport.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/TevWorkerStop.h"

namespace {

// Turns the argument words into process-wide settings, claims the single running slot, prepares
// state, links and log, then gives the calling thread to TevWifiSDKDaemonLoop until that returns.
// Other threads reach the run through shared values: the stop flag and the foreground mark are
// atomics that are consumed by the Take and Clear calls, while the channel key, the listener state
// and the pass hook each have their own mutex. The log is initialised after the options because it
// needs the cache folder and the phone facts they supply.
constexpr const char* kPathError = "Please make sure you specify the file cache path of APP use -fileCachePath";

std::atomic<bool> gStop{false};
// One pending value, not a queue: a newer update overwrites a mark that has not been consumed yet.
std::atomic<int> gForegroundMark{-1};
std::atomic<bool> gRunning{false};

std::mutex gKeyMutex;
std::string gChannelKey;

std::mutex gReadyMutex;
std::condition_variable gReadyCv;
// A plain bool is enough because it is read and written only with gReadyMutex held.
bool gListenerReady = false;

std::mutex gHookMutex;
std::function<void()> gPassHook;

std::string generateKey() {
    unsigned char raw[16];
    // RAND_bytes reports success only with 1. On failure the key stays empty, which
    // TevWifiSDKCheckChannelKey refuses and the next TevWifiSDKGetChannelKey tries to replace.
    if (RAND_bytes(raw, sizeof(raw)) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char b : raw) {
        // High half first: byte 0xA7 gives 'a' (10) and then '7', so 16 bytes make 32 digits.
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// Creates every directory on the path, prefix by prefix.
void makeDirs(const std::string& path) {
    // Starting at 1 skips the leading slash, whose prefix would be empty. For "/data/app/cache"
    // the loop makes "/data" and "/data/app", and the call after it makes the full path. Results
    // are ignored since existing directories fail too; acceptCachePath checks the outcome.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0775);
    }
    mkdir(path.c_str(), 0775);
}

// The cache folder, or false. An over-long path is refused whole rather than cut, which
// would put the daemon's files into some other directory.
bool acceptCachePath(const char* value) {
    std::string path = value;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A length equal to the field size is refused as well, because the terminating NUL needs the
    // last byte.
    if (path.empty() || path.size() >= sizeof(systemInfo_t{}.fileCachePath)) {
        TEV_LOG_ERROR("Error fileCachePath: %s", value);
        return false;
    }
    makeDirs(path);
    struct stat sb{};
    if (stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || access(path.c_str(), R_OK | W_OK) != 0) {
        TEV_LOG_ERROR("Error fileCachePath: %s", value);
        return false;
    }
    TevWifiSDKSetPhoneInfo(nullptr, nullptr, nullptr, nullptr, path.c_str());
    return true;
}

// Only the exact word "true" gives 1; "TRUE", "1" and "yes" all give 0.
int flagValue(const char* v) { return std::strcmp(v, "true") == 0 ? 1 : 0; }

enum class Opt { None, PhoneOS, PhoneOSVersion, PhoneID, PhoneModel, CachePath, NetDisable, NetFree, Reachable, Key };

Opt optionOf(const char* word) {
    static const struct {
        const char* name;
        Opt opt;
    } table[] = {
        {"-phoneOS", Opt::PhoneOS},         {"-phoneOSVersion", Opt::PhoneOSVersion},
        {"-phoneID", Opt::PhoneID},         {"-phoneModel", Opt::PhoneModel},
        {"-fileCachePath", Opt::CachePath}, {"-netDisable", Opt::NetDisable},
        {"-netFree", Opt::NetFree},         {"-internetReachable", Opt::Reachable},
        {"-channelKey", Opt::Key},
    };
    for (const auto& e : table) {
        if (std::strcmp(word, e.name) == 0) return e.opt;
    }
    return Opt::None;
}

// Walks the words; -1 when an option lacks its value or no usable cache path was given.
int parseOptions(int argc, char* argv[]) {
    bool havePath = false;
    // Starts at word 0, so the options may come without a program name; a program name matches no
    // option and is skipped.
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i] ? argv[i] : "";
        Opt opt = optionOf(word);
        if (opt == Opt::None) continue;
        if (i + 1 >= argc || argv[i + 1] == nullptr) {
            TEV_LOG_ERROR("Input Arguments Error: option %s has no value", word);
            TEV_LOG_ERROR("%s", kPathError);
            return -1;
        }
        // The next word is taken as the value whatever it looks like: "-phoneID -netFree true"
        // passes "-netFree" as the phone ID and then skips "true" as an unknown word.
        const char* value = argv[++i];
        switch (opt) {
            case Opt::PhoneOS: TevWifiSDKSetPhoneInfo(value, nullptr, nullptr, nullptr, nullptr); break;
            case Opt::PhoneOSVersion: TevWifiSDKSetPhoneInfo(nullptr, value, nullptr, nullptr, nullptr); break;
            case Opt::PhoneID: TevWifiSDKSetPhoneInfo(nullptr, nullptr, value, nullptr, nullptr); break;
            case Opt::PhoneModel: TevWifiSDKSetPhoneInfo(nullptr, nullptr, nullptr, value, nullptr); break;
            // The last -fileCachePath decides: a usable folder followed by a refused one still
            // ends in -1.
            case Opt::CachePath: havePath = acceptCachePath(value); break;
            case Opt::NetDisable: TevWifiSDKSetNetworkState(-1, -1, flagValue(value), -1); break;
            case Opt::NetFree: TevWifiSDKSetNetworkState(flagValue(value), -1, -1, -1); break;
            case Opt::Reachable: TevWifiSDKSetNetworkState(-1, -1, -1, flagValue(value)); break;
            case Opt::Key:
                if (value[0] != '\0') TevWifiSDKSetChannelKey(value);
                break;
            case Opt::None: break;
        }
    }
    if (!havePath) {
        TEV_LOG_ERROR("%s", kPathError);
        return -1;
    }
    return 0;
}

void logArguments(int argc, char* argv[]) {
    TEV_LOG_DEBUG("argc %d", argc);
    for (int i = 0; i < argc; ++i) {
        // The word before decides, so the key is masked wherever the option stands.
        bool secret = i > 0 && argv[i - 1] != nullptr && std::strcmp(argv[i - 1], "-channelKey") == 0;
        TEV_LOG_DEBUG("argv[%d] %s", i, secret ? "******" : (argv[i] ? argv[i] : "(null)"));
    }
}

}  // namespace

int mainEntry(int argc, char* argv[]) {
    tev::net::initOpenSSL();
    // Without this, writing to a socket whose peer has closed would end the whole process; now the
    // write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    TEV_LOG_DEBUG("TevWifiSDKDaemon version: %s", TEV_DAEMON_VERSION);
    // The running flag comes before anything else: the options write the process-wide
    // records (network flags, phone facts, cache folder, key), and a refused second start
    // must leave the live daemon's untouched.
    bool expected = false;
    // Test and set happen in one step, so of two simultaneous starts only one goes on. This
    // refusal must not clear the flag, which belongs to the live daemon; the later failure returns
    // must.
    if (!gRunning.compare_exchange_strong(expected, true)) {
        TEV_LOG_ERROR("the daemon is already running");
        return -1;
    }
    // Defaults go in before parseOptions so that -netFree (first), -netDisable (third) and
    // -internetReachable (fourth) can override them.
    TevWifiSDKSetNetworkState(1, 0, 0, 1);
    logArguments(argc, argv);
    if (argc < 1 || argv == nullptr) {
        TEV_LOG_ERROR("%s", kPathError);
        gRunning = false;
        return -1;
    }
    if (parseOptions(argc, argv) != 0) {
        gRunning = false;
        return -1;
    }
    TevWifiSDKResetDaemonState();
    tev::worker::beginRun();
    // Each run gets this daemon's own links: the local-device table's (routing included) and
    // the product files' (the last stop cleared them).
    TevWifiSDKResetLocalDeviceLinks();
    TevWifiSDKInstallProductFileHooks();
    int logResult = TevWifiSDKInitLog(TevWifiSDKGetSystemInfo()->fileCachePath, 3);
    // A log that fails to start is reported but does not stop the daemon.
    if (logResult != 0) TEV_LOG_ERROR("TevWifiSDKInitLog failed, result %d", logResult);
    TEV_LOG_DEBUG("TevWifiSDKDaemon version: %s", TEV_DAEMON_VERSION);
    TevWifiSDKStartAutoParserDomainThread();
    TevWifiSDKGetChannelKey();  // the key exists before anyone can connect

    std::function<void()> hook;
    {
        // The hook is copied under the lock and run without it, so a hook set during a run takes
        // effect only at the next start.
        std::lock_guard<std::mutex> lk(gHookMutex);
        hook = gPassHook;
    }
    int r = TevWifiSDKDaemonLoop(hook);
    gRunning = false;
    return r;
}

int daemonMain(int argc, char* argv[]) { return mainEntry(argc, argv); }

// Returns at once without waiting for the loop; join the daemon's thread to know that it has
// ended.
void daemonStop(void) { gStop = true; }

// Reading and clearing are one step, so a stop arriving at the same moment is either taken now or
// kept for the next call.
bool TevWifiSDKTakeStopFlag(void) { return gStop.exchange(false); }

void TevWifiSDKUpdateBackgroundToDaemon(int isBackground) { gForegroundMark = isBackground ? 1 : 0; }

int TevWifiSDKPeekForegroundMark(void) { return gForegroundMark.load(); }

// Clears only the value that was peeked. If 0 was peeked and a client then stores 1, the exchange
// fails, false is returned and the 1 stays pending.
bool TevWifiSDKClearForegroundMark(int expected) { return gForegroundMark.compare_exchange_strong(expected, -1); }

const char* TevWifiSDKGetDaemonVersion(void) { return TEV_DAEMON_VERSION; }

void TevWifiSDKSetLogPrintLevel(int level) {
    if (level >= 0 && level < 4) TevSDKLogSetPrintLevel(level);
}

int TevWifiSDKInitLog(const char* fileCachePath, int printLevel) {
    const systemInfo_t* info = TevWifiSDKGetSystemInfo();
    const clientNode_t* c = TevWifiSDKGetClientList();
    // Lives to the end of the function because host may point into it.
    cloudServiceInfo_t defaults = TevWifiSDKDefaultCloudServiceInfo();
    const char* host = c ? c->cloudServiceInfo.openAPIDomain : defaults.openAPIDomain;
    int port = c ? static_cast<int>(c->cloudServiceInfo.openAPIPort) : 80;
    const char* appID = c ? c->appID : "";
    char sdkVersion[64];
    // At most two characters of each version are used: client "0512" with a daemon version
    // beginning "07" gives "2.05.07". Without a client, or with an empty client version, the
    // middle part is "00".
    std::snprintf(sdkVersion, sizeof(sdkVersion), "2.%.2s.%.2s", (c && c->clientVersion[0]) ? c->clientVersion : "00",
                  TEV_DAEMON_VERSION);
    return TevSDKLogInit(host, port, appID, info->phoneID, info->phoneModel, info->phoneOS, info->phoneOSVersion,
                         sdkVersion, fileCachePath, printLevel);
}

int* TevWifiSDKGetDiscoverFd(void) { return &TevWifiSDKGetDaemonState().discoverFd; }

void TevWifiSDKSetChannelKey(const std::string& key) {
    std::lock_guard<std::mutex> lk(gKeyMutex);
    gChannelKey = key;
}

std::string TevWifiSDKGetChannelKey(void) {
    std::lock_guard<std::mutex> lk(gKeyMutex);
    // Generated and read under one lock, so two first callers cannot get different keys.
    if (gChannelKey.empty()) gChannelKey = generateKey();
    return gChannelKey;
}

bool TevWifiSDKCheckChannelKey(std::string_view key) {
    if (key.empty()) return false;
    std::lock_guard<std::mutex> lk(gKeyMutex);
    if (gChannelKey.empty()) return false;
    // The whole value, embedded NULs included, against the whole key.
    if (key.size() != gChannelKey.size()) return false;
    return CRYPTO_memcmp(key.data(), gChannelKey.data(), key.size()) == 0;
}

void TevWifiSDKSetListenerReady(bool ready) {
    {
        // Changing the flag under the mutex keeps a waiter from missing the notification between
        // its test and its sleep.
        std::lock_guard<std::mutex> lk(gReadyMutex);
        gListenerReady = ready;
    }
    gReadyCv.notify_all();
}

bool TevWifiSDKWaitListenerReady(int timeoutMs) {
    std::unique_lock<std::mutex> lk(gReadyMutex);
    // The flag is tested before sleeping and after every wake-up, so a zero or negative timeout
    // simply polls it.
    return gReadyCv.wait_for(lk, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                             [] { return gListenerReady; });
}

bool TevWifiSDKIsDaemonRunning(void) { return gRunning.load(); }

void TevWifiSDKSetLoopPassHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(gHookMutex);
    gPassHook = std::move(hook);
}
