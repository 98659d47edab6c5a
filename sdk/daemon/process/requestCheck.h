#pragma once
// The key checks every channel request shares. Each returns 0 or the refusal code:
// 8006 (TEV_SDK_PARAM_INVALID) for a missing required key, an empty required text or a value
// out of its range, 8001 (TEV_SDK_PARAM_FORM_INVALID) for a key of the wrong JSON type.
// A text longer than the field it is copied into is refused, never cut.
#include <cjson/cJSON.h>

#include <cstddef>

enum TevKeyPresence { TevKeyRequired = 0, TevKeyOptional = 1 };

// Text. maxLen 0: no limit. A missing optional key leaves *out nullptr. allowEmpty applies
// to required keys (an empty optional text is accepted unless refuseEmpty is set).
int TevWifiSDKCheckString(const cJSON* root, const char* key, TevKeyPresence presence, std::size_t maxLen,
                          const char** out, bool allowEmpty = false, bool refuseEmpty = false);
// Number; *out keeps its value when an optional key is missing. *present tells whether it was given.
int TevWifiSDKCheckNumber(const cJSON* root, const char* key, TevKeyPresence presence, double* out,
                          bool* present = nullptr);
// Boolean (true or false).
int TevWifiSDKCheckBool(const cJSON* root, const char* key, TevKeyPresence presence, bool* out,
                        bool* present = nullptr);
// A port: a whole number 1..65535.
int TevWifiSDKCheckPort(const cJSON* root, const char* key, TevKeyPresence presence, int* out);

// A whole number within [min, max]; false (and *out untouched) for anything else, so no
// request value reaches arithmetic out of its range.
bool TevWifiSDKRequestInt(const cJSON* item, int min, int max, int* out);
// The head every request carries: "cmd" (1..99999, so cmd + 1 names the reply) and "sn"
// (any int). A missing or out-of-range value leaves 0 and logs the ERROR line
// "get cmd failed" or "get clientSN failed".
void TevWifiSDKParseRequestHead(const cJSON* root, int* cmd, int* sn);

// True for a value that may name a file or folder: letters, digits, '-', '_' and '.', not
// empty, no "..", at most maxLen bytes.
bool TevWifiSDKIsPlainName(const char* text, std::size_t maxLen);

// A handler's result when it has sent its reply itself (or none is due now).
constexpr int TEV_REQUEST_ANSWERED = -1;
