/*
 * Validates fields of JSON requests before handlers use them. The field checks return 0 or an
 * error code, keeping a missing or out-of-range value apart from one of the wrong JSON type. An
 * absent optional field also returns 0, so callers must look at the output or the present flag to
 * tell the cases apart. The port check builds on the number check, and the request head on the
 * integer check.
 */
#include "process/requestCheck.h"

#include <cmath>
#include <cstring>

#include <climits>

#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"

// The result points into the JSON tree, so it must not be used after the root is deleted.
int TevWifiSDKCheckString(const cJSON* root, const char* key, TevKeyPresence presence, std::size_t maxLen,
                          const char** out, bool allowEmpty, bool refuseEmpty) {
    *out = nullptr;
    const cJSON* item = root ? cJSON_GetObjectItemCaseSensitive(root, key) : nullptr;
    if (item == nullptr) return presence == TevKeyRequired ? TEV_SDK_PARAM_INVALID : 0;
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return TEV_SDK_PARAM_FORM_INVALID;
    const char* s = item->valuestring;
    if (s[0] == '\0') {
        // Required strings refuse empty text unless allowEmpty is set; optional ones accept it
        // unless refuseEmpty is set.
        bool refuse = presence == TevKeyRequired ? !allowEmpty : refuseEmpty;
        if (refuse) return TEV_SDK_PARAM_INVALID;
    }
    // The limit counts bytes without the terminator, and 0 means no limit.
    if (maxLen > 0 && std::strlen(s) > maxLen) return TEV_SDK_PARAM_INVALID;
    *out = s;
    return 0;
}

int TevWifiSDKCheckNumber(const cJSON* root, const char* key, TevKeyPresence presence, double* out, bool* present) {
    if (present) *present = false;
    const cJSON* item = root ? cJSON_GetObjectItemCaseSensitive(root, key) : nullptr;
    if (item == nullptr) return presence == TevKeyRequired ? TEV_SDK_PARAM_INVALID : 0;
    if (!cJSON_IsNumber(item)) return TEV_SDK_PARAM_FORM_INVALID;
    if (present) *present = true;
    *out = item->valuedouble;
    return 0;
}

int TevWifiSDKCheckBool(const cJSON* root, const char* key, TevKeyPresence presence, bool* out, bool* present) {
    if (present) *present = false;
    const cJSON* item = root ? cJSON_GetObjectItemCaseSensitive(root, key) : nullptr;
    if (item == nullptr) return presence == TevKeyRequired ? TEV_SDK_PARAM_INVALID : 0;
    if (!cJSON_IsBool(item)) return TEV_SDK_PARAM_FORM_INVALID;
    if (present) *present = true;
    *out = cJSON_IsTrue(item);
    return 0;
}

int TevWifiSDKCheckPort(const cJSON* root, const char* key, TevKeyPresence presence, int* out) {
    double v = 0;
    bool present = false;
    if (int r = TevWifiSDKCheckNumber(root, key, presence, &v, &present)) return r;
    // An absent optional port leaves the output untouched, so a default set by the caller
    // survives.
    if (!present) return 0;
    // Refuses 0, 65536 and 80.5; 80.0 passes as 80.
    if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > 65535) return TEV_SDK_PARAM_INVALID;
    *out = static_cast<int>(v);
    return 0;
}

bool TevWifiSDKIsPlainName(const char* text, std::size_t maxLen) {
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, ".") == 0) return false;
    std::size_t n = std::strlen(text);
    if (n > maxLen) return false;
    // Two dots are refused anywhere, so "a..b" fails while "a.b" and ".a" pass.
    if (std::strstr(text, "..") != nullptr) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool TevWifiSDKRequestInt(const cJSON* item, int min, int max, int* out) {
    if (!cJSON_IsNumber(item)) return false;
    double v = item->valuedouble;
    // Checked before the cast, because converting a double outside int's range is undefined.
    if (!std::isfinite(v) || v != std::floor(v) || v < min || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

void TevWifiSDKParseRequestHead(const cJSON* root, int* cmd, int* sn) {
    *cmd = 0;
    *sn = 0;
    // A bad cmd or sn is logged and left at 0, and parsing goes on.
    if (!TevWifiSDKRequestInt(cJSON_GetObjectItem(root, "cmd"), 1, 99999, cmd)) TEV_LOG_ERROR("get cmd failed");
    if (!TevWifiSDKRequestInt(cJSON_GetObjectItem(root, "sn"), INT_MIN, INT_MAX, sn)) TEV_LOG_ERROR("get clientSN failed");
}
