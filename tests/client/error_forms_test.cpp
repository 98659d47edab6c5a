// The client's two code tables: every name (the daemon's, with the client's spelling of 8032
// and its own additions), the codes without a name, and the legacy numbers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "plugins/TevWifiError.h"

namespace {

// One row of expected data. The code is a long because the loops below pass it straight to the
// lookups and also keep it in a set of longs.
struct NamedCode {
    long code;
    const char* name;
};

// The single list of codes that are expected to have a name. Both tests below read it: the first
// requires each row to be found with exactly this spelling, the second requires each code in its
// scanned range that is not listed here to have none. Adding a name to the client table without a
// row here therefore fails the second test when the code lies between -100 and 11000, and a row
// here without a table entry fails the first.
const NamedCode kNames[] = {
    {0, "TEV_SDK_SUCCESS"},
    {5001, "TEV_PUSHAPI_BODY_JSON_INVALID"},
    {5300, "TEV_PUSHAPI_DATA_NOT_EXIST"},
    {5501, "TEV_PUSHAPI_NO_CLIENT_CONFIG"},
    {5502, "TEV_PUSHAPI_NO_SERVER_DATA"},
    {5601, "TEV_PUSHAPI_TEVLORA_APPID_EXIST"},
    {5700, "TEV_PUSHAPI_PARAM_ERROR"},
    {5701, "TEV_PUSHAPI_AUTH_KEY_INVALID"},
    {5702, "TEV_PUSHAPI_APPID_OR_TOKEN_ERROR"},
    {5703, "TEV_PUSHAPI_TYPE_PARAM_ERROR"},
    {5704, "TEV_PUSHAPI_ID_PARAM_ERROR"},
    {5705, "TEV_PUSHAPI_APPKEY_SECRETKEY_INVALID"},
    {5706, "TEV_PUSHAPI_CHANNELID_ERROR_INVALID"},
    {5900, "TEV_PUSHAPI_PUSH_ERROR"},
    {8001, "TEV_SDK_PARAM_FORM_INVALID"},
    {8002, "TEV_SDK_CLIENT_NOT_AUTHEN"},
    {8003, "TEV_SDK_CLIENT_VERSION_INVALID"},
    {8004, "TEV_SDK_UDP_PORT_BIND_FAILED"},
    {8005, "TEV_SDK_DAEMON_EXCEPTION"},
    {8006, "TEV_SDK_PARAM_INVALID"},
    {8007, "TEV_SDK_APPID_LENGTH_ERROR"},
    {8008, "TEV_SDK_LOG_PATH_INVALID"},
    {8009, "TEV_SDK_LOG_LEVEL_INVALID"},
    {8021, "TEV_SDK_DEVICE_CONFIG_SEND_FAILED"},
    {8022, "TEV_SDK_DEVICE_CONFIG_IS_RUNNING"},
    {8023, "TEV_SDK_DEVICE_CONFIG_TIMEOUT"},
    {8024, "TEV_SDK_DEVICE_DID_INVALID"},
    {8025, "TEV_SDK_DEVICE_MAC_INVALID"},
    {8026, "TEV_SDK_SUBDEVICE_DID_INVALID"},
    {8027, "TEV_SDK_DEVICE_PASSCODE_INVALID"},
    {8028, "TEV_SDK_DEVICE_NOT_CENTERCONTROL"},
    {8029, "TEV_SDK_DEVICE_NOT_SUBSCRIBED"},
    {8030, "TEV_SDK_DEVICE_NO_RESPONSE"},
    {8031, "TEV_SDK_DEVICE_NOT_READY"},
    {8032, "TEV_SDK_DEVICE_NOT_BINDED"},
    {8033, "TEV_SDK_DEVICE_CONTROL_WITH_INVALID_COMMAND"},
    {8034, "TEV_SDK_DEVICE_CONTROL_FAILED"},
    {8035, "TEV_SDK_DEVICE_GET_STATUS_FAILED"},
    {8036, "TEV_SDK_DEVICE_CONTROL_VALUE_TYPE_ERROR"},
    {8037, "TEV_SDK_DEVICE_CONTROL_VALUE_OUT_OF_RANGE"},
    {8038, "TEV_SDK_DEVICE_CONTROL_NOT_WRITABLE_COMMAND"},
    {8039, "TEV_SDK_BIND_DEVICE_FAILED"},
    {8040, "TEV_SDK_UNBIND_DEVICE_FAILED"},
    {8041, "TEV_SDK_DNS_FAILED"},
    {8042, "TEV_SDK_M2M_CONNECTION_SUCCESS"},
    {8043, "TEV_SDK_SET_SOCKET_NON_BLOCK_FAILED"},
    {8044, "TEV_SDK_CONNECTION_TIMEOUT"},
    {8045, "TEV_SDK_CONNECTION_REFUSED"},
    {8046, "TEV_SDK_CONNECTION_ERROR"},
    {8047, "TEV_SDK_CONNECTION_CLOSED"},
    {8048, "TEV_SDK_SSL_HANDSHAKE_FAILED"},
    {8049, "TEV_SDK_DEVICE_LOGIN_VERIFY_FAILED"},
    {8050, "TEV_SDK_INTERNET_NOT_REACHABLE"},
    {8096, "TEV_SDK_HTTP_ANSWER_FORMAT_ERROR"},
    {8097, "TEV_SDK_HTTP_ANSWER_PARAM_ERROR"},
    {8098, "TEV_SDK_HTTP_SERVER_NO_ANSWER"},
    {8099, "TEV_SDK_HTTP_REQUEST_FAILED"},
    {8100, "TEV_SDK_OTHERWISE"},
    {8101, "TEV_SDK_MEMORY_MALLOC_FAILED"},
    {8102, "TEV_SDK_THREAD_CREATE_FAILED"},
    {8150, "TEV_SDK_USER_ID_INVALID"},
    {8151, "TEV_SDK_TOKEN_INVALID"},
    {8152, "TEV_SDK_GROUP_ID_INVALID"},
    {8153, "TEV_SDK_GROUPNAME_INVALID"},
    {8154, "TEV_SDK_GROUP_PRODUCTKEY_INVALID"},
    {8155, "TEV_SDK_GROUP_FAILED_DELETE_DEVICE"},
    {8156, "TEV_SDK_GROUP_FAILED_ADD_DEVICE"},
    {8157, "TEV_SDK_GROUP_GET_DEVICE_FAILED"},
    {8201, "TEV_SDK_DATAPOINT_NOT_DOWNLOAD"},
    {8202, "TEV_SDK_DATAPOINT_SERVICE_UNAVAILABLE"},
    {8203, "TEV_SDK_DATAPOINT_PARSE_FAILED"},
    {8300, "TEV_SDK_NOT_INITIALIZED"},
    {8304, "TEV_SDK_EXEC_DAEMON_FAILED"},
    {8305, "TEV_SDK_EXEC_CATCH_EXCEPTION"},
    {8306, "TEV_SDK_APPID_IS_EMPTY"},
    {8307, "TEV_SDK_UNSUPPORTED_API"},
    {8308, "TEV_SDK_REQUEST_TIMEOUT"},
    {8309, "TEV_SDK_DAEMON_VERSION_INVALID"},
    {8310, "TEV_SDK_PHONE_NOT_CONNECT_TO_SOFTAP_SSID"},
    {8311, "TEV_SDK_DEVICE_CONFIG_SSID_NOT_MATCHED"},
    {8312, "TEV_SDK_NOT_IN_SOFTAPMODE"},
    {8313, "TEV_SDK_PHONE_WIFI_IS_UNAVAILABLE"},
    {8314, "TEV_SDK_RAW_DATA_TRANSMIT"},
    {8315, "TEV_SDK_PRODUCT_IS_DOWNLOADING"},
    {8316, "TEV_SDK_START_SUCCESS"},
    {9001, "TEV_OPENAPI_MAC_ALREADY_REGISTERED"},
    {9002, "TEV_OPENAPI_PRODUCT_KEY_INVALID"},
    {9003, "TEV_OPENAPI_APPID_INVALID"},
    {9004, "TEV_OPENAPI_TOKEN_INVALID"},
    {9005, "TEV_OPENAPI_USER_NOT_EXIST"},
    {9006, "TEV_OPENAPI_TOKEN_EXPIRED"},
    {9007, "TEV_OPENAPI_M2M_ID_INVALID"},
    {9008, "TEV_OPENAPI_SERVER_ERROR"},
    {9009, "TEV_OPENAPI_CODE_EXPIRED"},
    {9010, "TEV_OPENAPI_CODE_INVALID"},
    {9011, "TEV_OPENAPI_SANDBOX_SCALE_QUOTA_EXHAUSTED"},
    {9012, "TEV_OPENAPI_PRODUCTION_SCALE_QUOTA_EXHAUSTED"},
    {9013, "TEV_OPENAPI_PRODUCT_HAS_NO_REQUEST_SCALE"},
    {9014, "TEV_OPENAPI_DEVICE_NOT_FOUND"},
    {9015, "TEV_OPENAPI_FORM_INVALID"},
    {9016, "TEV_OPENAPI_DID_PASSCODE_INVALID"},
    {9017, "TEV_OPENAPI_DEVICE_NOT_BOUND"},
    {9018, "TEV_OPENAPI_PHONE_UNAVALIABLE"},
    {9019, "TEV_OPENAPI_USERNAME_UNAVALIABLE"},
    {9020, "TEV_OPENAPI_USERNAME_PASSWORD_ERROR"},
    {9021, "TEV_OPENAPI_SEND_COMMAND_FAILED"},
    {9022, "TEV_OPENAPI_EMAIL_UNAVALIABLE"},
    {9023, "TEV_OPENAPI_DEVICE_DISABLED"},
    {9024, "TEV_OPENAPI_FAILED_NOTIFY_M2M"},
    {9025, "TEV_OPENAPI_ATTR_INVALID"},
    {9026, "TEV_OPENAPI_USER_INVALID"},
    {9027, "TEV_OPENAPI_FIRMWARE_NOT_FOUND"},
    {9028, "TEV_OPENAPI_JD_PRODUCT_NOT_FOUND"},
    {9029, "TEV_OPENAPI_DATAPOINT_DATA_NOT_FOUND"},
    {9030, "TEV_OPENAPI_SCHEDULER_NOT_FOUND"},
    {9031, "TEV_OPENAPI_QQ_OAUTH_KEY_INVALID"},
    {9032, "TEV_OPENAPI_OTA_SERVICE_OK_BUT_IN_IDLE"},
    {9033, "TEV_OPENAPI_BT_FIRMWARE_UNVERIFIED"},
    {9034, "TEV_OPENAPI_BT_FIRMWARE_NOTHING_TO_UPGRADE"},
    {9035, "TEV_OPENAPI_SAVE_KAIROSDB_ERROR"},
    {9036, "TEV_OPENAPI_EVENT_NOT_DEFINED"},
    {9037, "TEV_OPENAPI_SEND_SMS_FAILED"},
    {9038, "TEV_OPENAPI_APPLICATION_AUTH_INVALID"},
    {9039, "TEV_OPENAPI_NOT_ALLOWED_CALL_API"},
    {9040, "TEV_OPENAPI_BAD_QRCODE_CONTENT"},
    {9041, "TEV_OPENAPI_REQUEST_THROTTLED"},
    {9042, "TEV_OPENAPI_DEVICE_OFFLINE"},
    {9043, "TEV_OPENAPI_TIMESTAMP_INVALID"},
    {9044, "TEV_OPENAPI_SIGNATURE_INVALID"},
    {9045, "TEV_OPENAPI_DEPRECATED_API"},
    {9999, "TEV_OPENAPI_RESERVED"},
    {10003, "TEV_SITE_PRODUCTKEY_INVALID"},
    {10010, "TEV_SITE_DATAPOINTS_NOT_DEFINED"},
    {10011, "TEV_SITE_DATAPOINTS_NOT_MALFORME"},
};

}  // namespace

TEST(ClientErrorNames, EveryNamedCodeHasItsName) {
    for (const auto& c : kNames) {
        // The lookup answers with a C string pointer, and a null pointer is its way to say that
        // the code has no name.
        const char* name = tevTransErrorCodeToErrorStr(c.code);
        // ASSERT ends the test at the first listed code without a name, while the EXPECT on the
        // next line lets the loop go on, so one run reports each misspelled name up to that point.
        ASSERT_NE(name, nullptr) << c.code;
        // STREQ compares the characters. EXPECT_EQ on two char pointers would compare addresses,
        // and equal text in two places could fail.
        EXPECT_STREQ(name, c.name) << c.code;
    }
}

// Proves the negative side by scanning a whole range instead of a few samples, so a stray or
// mistyped entry in the client table shows up even if nobody thought of its number.
TEST(ClientErrorNames, EveryOtherCodeHasNone) {
    std::set<long> named;
    // A set gives the scan below a quick membership check for each of its 11101 codes, and a
    // duplicate row in the list would do no harm here.
    for (const auto& c : kNames) named.insert(c.code);
    // The range starts below zero and ends past the highest listed code, 10011, so both edges of
    // the table and the gaps between its blocks are covered. A named code above 11000 would need a
    // higher end.
    for (long code = -100; code <= 11000; ++code) {
        if (named.count(code) != 0) continue;
        EXPECT_EQ(tevTransErrorCodeToErrorStr(code), nullptr) << code;
    }
    // Samples from inside gaps (8010, and 8301 to 8303 between 8300 and 8304), next to the ends of
    // blocks (9046, 9998, 10000) and below zero. The scan above has already covered them for the
    // null name; they are here for the second lookup.
    for (long code : {8301L, 8302L, 8303L, 8010L, 9046L, 9998L, 10000L, -1L}) {
        EXPECT_EQ(tevTransErrorCodeToErrorStr(code), nullptr) << code;
        // This lookup does not report a missing name. It falls back to the text that also belongs
        // to code 8100, so 8301 and 8100 cannot be told apart by its result.
        EXPECT_EQ(tevBizResultName(code), "TEV_SDK_OTHERWISE") << code;
    }
    // Zero is a named code, so the fallback must not swallow it.
    EXPECT_EQ(tevBizResultName(0), "TEV_SDK_SUCCESS");
}

// Pins the mapping from the newer codes to the older numbers. It loses detail: 8006, 8033 and 8036
// to 8038 all become -20, so an old number cannot be turned back into one code. Codes without an
// own old number become -1, among them 8300 and even 8316, whose name speaks of success; of the
// rows here just 0 gives 0. The inputs -49 and -40 are themselves old numbers and still give -1,
// so translating a result twice loses it.
TEST(ClientErrorNames, LegacyNumbers) {
    const struct {
        long code;
        int legacy;
    } cases[] = {
        {0, 0},       {8002, -49},  {8004, -30},  {8006, -20}, {8033, -20}, {8036, -20}, {8037, -20},
        {8038, -20},  {8021, -41},  {8022, -46},  {8315, -46}, {8023, -40}, {8308, -40}, {8029, -11},
        {8031, -9},   {8049, -9},   {8041, -27},  {8044, -21}, {8045, -45}, {8046, -19}, {8047, -7},
        {8099, -25},  {8101, -23},  {8102, -15},  {8307, -47}, {8310, -39}, {8311, -39}, {8312, -42},
        {8314, -48},  {8001, -1},   {8003, -1},   {8300, -1},  {8316, -1},  {8100, -1},  {9001, -1},
        {9015, -1},   {9043, -1},   {9999, -1},   {10003, -1}, {5001, -1},  {-1, -1},    {-49, -1},
        {-40, -1},    {123456, -1},
    };
    // The failing code is printed because the rows share many results and the value alone would
    // not identify the row.
    for (const auto& c : cases) EXPECT_EQ(tevTransErrorCodeToOldErrorCode(c.code), c.legacy) << c.code;
    // Every cloud code is -1.
    for (long code = 9001; code <= 9999; ++code) EXPECT_EQ(tevTransErrorCodeToOldErrorCode(code), -1) << code;
}

// Checks the message that each way of building an error leaves behind. By code, it is the table
// name, or nothing for an unnamed code such as 8301. By message, it is the given text, and an
// empty string counts as no message. By code or message, the code decides: 9015 and 9999 take the
// text, 8308 ignores it and uses its name.
TEST(ClientErrorObjects, ThreeConstructors) {
    const struct {
        const char* what;
        TevError error;
        // Optional, so that a row can expect no message at all, which differs from expecting an
        // empty one.
        std::optional<std::string> text;
    } cases[] = {
        {"name of a code", tevErrorWithCode(8006, "TevWifiSDK"), "TEV_SDK_PARAM_INVALID"},
        {"8032 client spelling", tevErrorWithCode(8032, "TevWifiDevice"), "TEV_SDK_DEVICE_NOT_BINDED"},
        {"no name, no text", tevErrorWithCode(8301, "TevWifiSDK"), std::nullopt},
        {"message", tevErrorWithMessage(8006, std::string("bad"), "TevWifiSDK"), "bad"},
        {"empty message", tevErrorWithMessage(8006, std::string(), "TevWifiSDK"), std::nullopt},
        {"cloud code takes the message", tevErrorWithCodeOrMessage(9015, std::string("form invalid!"), "TevWifiSDK"),
         "form invalid!"},
        {"cloud code 9999", tevErrorWithCodeOrMessage(9999, std::string("reserved"), "TevWifiSDK"), "reserved"},
        {"cloud code without message", tevErrorWithCodeOrMessage(9043, std::nullopt, "TevWifiSDK"), std::nullopt},
        {"SDK code ignores the message", tevErrorWithCodeOrMessage(8308, std::string("x"), "TevWifiSDK"),
         "TEV_SDK_REQUEST_TIMEOUT"},
        {"9043 by name", tevErrorWithCode(9043, "TevWifiSDK"), "TEV_OPENAPI_TIMESTAMP_INVALID"},
    };
    // Comparing optionals covers both presence and text: nullopt equals just nullopt. Note the
    // pair for 9043: built with a missing message it stays without text, although the plain
    // constructor finds a name for the same code.
    for (const auto& c : cases) EXPECT_EQ(c.error.message, c.text) << c.what;
    // Checks the remaining fields on one error: the domain and code are kept as given, and the
    // description of an error with a message is that message alone.
    TevError e = tevErrorWithCode(8316, "TevWifiSDK");
    EXPECT_EQ(e.domain, "TevWifiSDK");
    EXPECT_EQ(e.code, 8316);
    EXPECT_EQ(e.description(), "TEV_SDK_START_SUCCESS");
    // 8302 has no name, so there is no message to show and the description must be made from
    // domain and code. Searching for a part of it leaves the surrounding wording free to change.
    TevError bare = tevErrorWithCode(8302, "TevWifiSDK");
    EXPECT_NE(bare.description().find("TevWifiSDK error 8302"), std::string::npos) << bare.description();
}
