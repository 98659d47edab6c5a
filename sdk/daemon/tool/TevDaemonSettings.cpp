/*
 * Holds one process-wide set of daemon settings, read from environment variables on first use and
 * changeable at run time. The public functions take gMutex and reach the values through
 * settings(), which loads them if needed. A setter therefore loads first and then overrides, so a
 * later first load cannot wipe its value. A reload drops the overrides and reads the environment
 * again.
 */
#include "tool/TevDaemonSettings.h"

#include <cstdlib>
#include <mutex>

namespace {

// The initialisers are the defaults that stay when a variable is absent or unusable.
struct Settings {
    int tlsPort = 443;
    int pushTlsPort = 443;
    std::string caFile;
    std::string probeHost = "www.baidu.com";
    int localDeviceMax = 2048;
    int sitePort = 80;
    int m2mConnectMax = 16;
};

// Guards gSettings and gLoaded together.
std::mutex gMutex;
bool gLoaded = false;
// Never destroyed: the log uploaders read the CA file setting until the process ends.
Settings& gSettings = *new Settings;

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty variables look the same to callers.
    return v != nullptr ? std::string(v) : std::string();
}

// A port from the environment, or the default when absent or not a port number.
int envPort(const char* name, int fallback) {
    std::string port = envText(name);
    if (port.empty()) return fallback;
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // The whole text must be a number: 8443 is taken, while 8443x stops at the x and 70000 is out
    // of range, so both give the fallback. A number too big for long is clamped by strtol and
    // fails the range test too.
    return (end != nullptr && *end == '\0' && p > 0 && p < 65536) ? static_cast<int>(p) : fallback;
}

// A positive count from the environment, or the default.
int envCount(const char* name, int fallback) {
    std::string text = envText(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    return (end != nullptr && *end == '\0' && v > 0 && v <= 1000000) ? static_cast<int>(v) : fallback;
}

// Caller holds gMutex.
Settings& settings() {
    if (gLoaded) return gSettings;
    // Back to the defaults first, so that after a reload a removed variable falls back to its
    // default and not to the previous value.
    gSettings = Settings{};
    gSettings.tlsPort = envPort("TEV_OPENAPI_TLS_PORT", gSettings.tlsPort);
    gSettings.pushTlsPort = envPort("TEV_PUSH_TLS_PORT", gSettings.pushTlsPort);
    // No default here: without the variable the path is empty.
    gSettings.caFile = envText("TEV_CA_FILE");
    gSettings.localDeviceMax = envCount("TEV_LOCAL_DEVICE_MAX", gSettings.localDeviceMax);
    gSettings.sitePort = envPort("TEV_SITE_PORT", gSettings.sitePort);
    gSettings.m2mConnectMax = envCount("TEV_M2M_CONNECT_MAX", gSettings.m2mConnectMax);
    std::string probe = envText("TEV_PROBE_HOST");
    // An empty variable keeps the default host, whereas the setter stores an empty host as given.
    if (!probe.empty()) gSettings.probeHost = probe;
    gLoaded = true;
    return gSettings;
}

}  // namespace

int TevDaemonSettingsGetOpenAPITLSPort(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    return settings().tlsPort;
}

void TevDaemonSettingsSetOpenAPITLSPort(int port) {
    // An out-of-range port is dropped silently and the current value stays.
    if (port < 1 || port > 65535) return;
    std::lock_guard<std::mutex> lk(gMutex);
    settings().tlsPort = port;
}

int TevDaemonSettingsGetPushTLSPort(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    return settings().pushTlsPort;
}

void TevDaemonSettingsSetPushTLSPort(int port) {
    if (port < 1 || port > 65535) return;
    std::lock_guard<std::mutex> lk(gMutex);
    settings().pushTlsPort = port;
}

std::string TevDaemonSettingsGetCAFile(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    // Returned by value, so the caller's copy is unaffected by later changes.
    return settings().caFile;
}

void TevDaemonSettingsSetCAFile(const std::string& path) {
    std::lock_guard<std::mutex> lk(gMutex);
    settings().caFile = path;
}

std::string TevDaemonSettingsGetProbeHost(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    return settings().probeHost;
}

void TevDaemonSettingsSetProbeHost(const std::string& host) {
    std::lock_guard<std::mutex> lk(gMutex);
    settings().probeHost = host;
}

void TevDaemonSettingsReload(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    // Clearing the flag and loading happen under one lock, so no other thread sees a half-loaded
    // set.
    gLoaded = false;
    settings();
}

int TevDaemonSettingsGetLocalDeviceMax(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    return settings().localDeviceMax;
}

void TevDaemonSettingsSetLocalDeviceMax(int count) {
    // Counts below 1 are ignored and the current limit stays.
    if (count < 1) return;
    std::lock_guard<std::mutex> lk(gMutex);
    settings().localDeviceMax = count;
}

int TevDaemonSettingsGetSitePort(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    return settings().sitePort;
}

void TevDaemonSettingsSetSitePort(int port) {
    if (port < 1 || port > 65535) return;
    std::lock_guard<std::mutex> lk(gMutex);
    settings().sitePort = port;
}

int TevDaemonSettingsGetM2MConnectMax(void) {
    std::lock_guard<std::mutex> lk(gMutex);
    return settings().m2mConnectMax;
}

void TevDaemonSettingsSetM2MConnectMax(int count) {
    if (count < 1) return;
    std::lock_guard<std::mutex> lk(gMutex);
    settings().m2mConnectMax = count;
}
