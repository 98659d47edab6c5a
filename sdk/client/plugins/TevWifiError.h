#pragma once
// The two forms in which a result code reaches the application: the error object of the
// newer callbacks and the legacy negative number of the older ones, plus the client's own
// name table (the daemon's names with the codes only the client produces).
#include <optional>
#include <string>
#include <string_view>

// Codes only the client produces (the daemon's codes are in tool/TevWifiErrorCode.h).
#define TEV_CLIENT_ERROR_CODES(X) \
    X(TEV_PUSHAPI_BODY_JSON_INVALID, 5001) \
    X(TEV_PUSHAPI_DATA_NOT_EXIST, 5300) \
    X(TEV_PUSHAPI_NO_CLIENT_CONFIG, 5501) \
    X(TEV_PUSHAPI_NO_SERVER_DATA, 5502) \
    X(TEV_PUSHAPI_TEVLORA_APPID_EXIST, 5601) \
    X(TEV_PUSHAPI_PARAM_ERROR, 5700) \
    X(TEV_PUSHAPI_AUTH_KEY_INVALID, 5701) \
    X(TEV_PUSHAPI_APPID_OR_TOKEN_ERROR, 5702) \
    X(TEV_PUSHAPI_TYPE_PARAM_ERROR, 5703) \
    X(TEV_PUSHAPI_ID_PARAM_ERROR, 5704) \
    X(TEV_PUSHAPI_APPKEY_SECRETKEY_INVALID, 5705) \
    X(TEV_PUSHAPI_CHANNELID_ERROR_INVALID, 5706) \
    X(TEV_PUSHAPI_PUSH_ERROR, 5900) \
    X(TEV_SDK_INTERNET_NOT_REACHABLE, 8050) \
    X(TEV_SDK_GROUP_ID_INVALID, 8152) \
    X(TEV_SDK_GROUPNAME_INVALID, 8153) \
    X(TEV_SDK_GROUP_PRODUCTKEY_INVALID, 8154) \
    X(TEV_SDK_GROUP_FAILED_DELETE_DEVICE, 8155) \
    X(TEV_SDK_GROUP_FAILED_ADD_DEVICE, 8156) \
    X(TEV_SDK_GROUP_GET_DEVICE_FAILED, 8157) \
    X(TEV_SDK_NOT_INITIALIZED, 8300) \
    X(TEV_SDK_EXEC_DAEMON_FAILED, 8304) \
    X(TEV_SDK_EXEC_CATCH_EXCEPTION, 8305) \
    X(TEV_SDK_APPID_IS_EMPTY, 8306) \
    X(TEV_SDK_UNSUPPORTED_API, 8307) \
    X(TEV_SDK_REQUEST_TIMEOUT, 8308) \
    X(TEV_SDK_DAEMON_VERSION_INVALID, 8309) \
    X(TEV_SDK_PHONE_NOT_CONNECT_TO_SOFTAP_SSID, 8310) \
    X(TEV_SDK_DEVICE_CONFIG_SSID_NOT_MATCHED, 8311) \
    X(TEV_SDK_NOT_IN_SOFTAPMODE, 8312) \
    X(TEV_SDK_PHONE_WIFI_IS_UNAVAILABLE, 8313) \
    X(TEV_SDK_RAW_DATA_TRANSMIT, 8314) \
    X(TEV_SDK_PRODUCT_IS_DOWNLOADING, 8315) \
    X(TEV_SDK_START_SUCCESS, 8316)

enum TevWifiClientErrorCode {
#define TEV_CLIENT_ERROR_ENUM_ENTRY(name, code) name = code,
    TEV_CLIENT_ERROR_CODES(TEV_CLIENT_ERROR_ENUM_ENTRY)
#undef TEV_CLIENT_ERROR_ENUM_ENTRY
    TEV_SDK_DEVICE_NOT_BINDED = 8032,
};

// The result code as the newer callbacks receive it: the sending class's name, the code and
// an optional text (absent when the code has no name or the cloud gave no message).
struct TevError {
    std::string domain;
    long code = 0;
    std::optional<std::string> message;

    // The text, or the generic one an error without text describes itself with.
    std::string description() const;
    bool operator==(const TevError&) const = default;
};

// The client's name of a code, or nullptr for a code without one (8301-8303, unknown numbers).
const char* tevTransErrorCodeToErrorStr(long code);
// The name of a code in a business record: the client's name, or "TEV_SDK_OTHERWISE".
std::string tevBizResultName(long code);

TevError tevErrorWithCode(long code, std::string_view className);
TevError tevErrorWithMessage(long code, const std::optional<std::string>& message, std::string_view className);
// The cloud's own message for its codes 9001-9999, the code's name otherwise.
TevError tevErrorWithCodeOrMessage(long code, const std::optional<std::string>& message,
                                   std::string_view className);

// The legacy negative number of the older callback forms.
int tevTransErrorCodeToOldErrorCode(long code);
