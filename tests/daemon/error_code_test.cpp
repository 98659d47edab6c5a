/*
 * Checks the table that turns error codes into names, from two sides: chosen codes through the
 * text function, with unlisted ones giving a fallback text that carries the number, and then the
 * whole list through its macro.
 */
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

#include <string>

#include <gtest/gtest.h>

TEST(ErrorCodeTest, NamesAndUnknownCodes) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "TEV_SDK_SUCCESS"},
        {8032, "TEV_SDK_DEVICE_NOT_BIND"},
        {9043, "TEV_OPENAPI_TIMESTAMP_INVALID"},
        {10011, "TEV_SITE_DATAPOINTS_NOT_MALFORME"},
        {8102, "TEV_SDK_THREAD_CREATE_FAILED"},
        {9999, "TEV_OPENAPI_RESERVED"},
        {8010, "Unknow errorCode 8010"},
        {8050, "Unknow errorCode 8050"},
        {8095, "Unknow errorCode 8095"},
        {-3, "Unknow errorCode -3"},
        {10000, "Unknow errorCode 10000"},
    };
    for (const auto& c : cases) {
        char text[64] = {};
        TevWifiSDKTransErrorCodeToErrorStr(c.code, text);
        EXPECT_STREQ(text, c.text) << c.code;
    }
    TevWifiSDKTransErrorCodeToErrorStr(0, nullptr);  // logged, no crash
}

TEST(ErrorCodeTest, EveryCodeOfTheListHasItsOwnName) {
    int count = 0;
// Expanded once for each list entry, so a new code is checked without a line here; the count of
// 100 below has to change with the list.
#define CHECK_ONE(name, value)                                  \
    EXPECT_STREQ(TevWifiSDKErrorCodeName(value), #name);        \
    EXPECT_EQ(static_cast<int>(name), value);                   \
    ++count;
    TEV_DAEMON_ERROR_CODES(CHECK_ONE)
#undef CHECK_ONE
    EXPECT_EQ(count, 100);
}
