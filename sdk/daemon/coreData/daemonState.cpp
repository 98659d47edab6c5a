/*
 * Holds the two process-wide objects of the daemon: the state of the current run, which a reset
 * replaces, and the system information, which a reset leaves alone. Accessors hand out the objects
 * themselves, so callers change them in place and no lock is taken here. It also fills the cloud
 * settings given to a new client record, from daemon settings and environment variables.
 */
#include "coreData/daemonState.h"

#include <cstdlib>
#include <cstring>

#include "tool/TevDaemonSettings.h"

namespace {
TevDaemonState gState{};
// The values are positional, so they must follow the member order of systemInfo_t.
systemInfo_t gSystemInfo{1, 0, 0, 1, {}, {}, {}, {}, {}};

const char* settingOr(const char* name, const char* fallback) {
    // A variable that is set but empty counts as unset.
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : fallback;
}
}  // namespace

TevDaemonState& TevWifiSDKGetDaemonState() { return gState; }

void TevWifiSDKResetDaemonState() {
    std::time_t lastInfo = gState.lastSystemInfoTime;  // process-wide, survives a run
    // Assigning a fresh state does not free the client records its lists point to, so those must
    // be released beforehand.
    gState = TevDaemonState{};
    gState.lastSystemInfoTime = lastInfo;
}

systemInfo_t* TevWifiSDKGetSystemInfo() { return &gSystemInfo; }

void TevWifiSDKCopyText(char* dst, std::size_t size, const char* src) {
    if (dst == nullptr || size == 0) return;
    if (src == nullptr) src = "";
    // Room is kept for the NUL: with size 8, a text of ten characters is cut to seven. Nothing
    // past size - 1 is read from src.
    std::size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void TevWifiSDKSetPhoneInfo(const char* phoneOS, const char* phoneOSVersion, const char* phoneID,
                            const char* phoneModel, const char* fileCachePath) {
    if (phoneOS != nullptr) TEV_COPY_FIELD(gSystemInfo.phoneOS, phoneOS);
    if (phoneOSVersion != nullptr) TEV_COPY_FIELD(gSystemInfo.phoneOSVersion, phoneOSVersion);
    if (phoneID != nullptr) TEV_COPY_FIELD(gSystemInfo.phoneID, phoneID);
    if (phoneModel != nullptr) TEV_COPY_FIELD(gSystemInfo.phoneModel, phoneModel);
    if (fileCachePath != nullptr) {
        TEV_COPY_FIELD(gSystemInfo.fileCachePath, fileCachePath);
        std::size_t n = std::strlen(gSystemInfo.fileCachePath);
        // One trailing slash is removed, so "/data/cache/" becomes "/data/cache", while a lone "/"
        // is kept.
        if (n > 1 && gSystemInfo.fileCachePath[n - 1] == '/') gSystemInfo.fileCachePath[n - 1] = '\0';
    }
}

cloudServiceInfo_t TevWifiSDKDefaultCloudServiceInfo() {
    cloudServiceInfo_t info{};
    info.sitePort = static_cast<std::uint32_t>(TevDaemonSettingsGetSitePort());
    info.pushPort = 80;
    info.openAPIPort = 80;
    // The TLS port setting serves every OpenAPI call, as it serves the log uploads.
    info.openAPISSLPort = static_cast<std::uint32_t>(TevDaemonSettingsGetOpenAPITLSPort());
    TEV_COPY_FIELD(info.siteDomain, settingOr("TEV_SITE_DOMAIN", "site.tevlora.com"));
    TEV_COPY_FIELD(info.pushDomain, settingOr("TEV_PUSH_DOMAIN", "push.tevlora.com"));
    TEV_COPY_FIELD(info.openAPIDomain, settingOr("TEV_OPENAPI_DOMAIN", "api.tevlora.com"));
    return info;
}
