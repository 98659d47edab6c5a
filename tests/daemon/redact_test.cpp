// The one redaction helper: secrets are masked by key, recursively, whatever they hold.
#include <gtest/gtest.h>

#include "tool/TevLogRedact.h"

// Each row is compared as a whole string, so besides the masking it pins compact output with the
// members in their original order. A masked value of whatever type becomes the same six-star
// string: the number 12345678, the object under token and the array under password all end as
// "******". Near misses are in the table too: code is masked but errorCode and error_code are
// kept, and key is masked but productKey is kept.
TEST(RedactTest, JsonTable) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"username":"u","password":"p1"})", R"({"username":"u","password":"******"})"},
        {R"({"cmd":1051,"token":"t","errorCode":8006})", R"({"cmd":1051,"token":"******","errorCode":8006})"},
        {R"({"oldPassword":"a","newPassword":"b","old_pwd":"c","new_pwd":"d"})",
         R"({"oldPassword":"******","newPassword":"******","old_pwd":"******","new_pwd":"******"})"},
        {R"({"data":{"passcode":"1234","did":"x"}})", R"({"data":{"passcode":"******","did":"x"}})"},
        {R"({"list":[{"appSecret":"s"},{"productSecret":"q"}]})",
         R"({"list":[{"appSecret":"******"},{"productSecret":"******"}]})"},
        {R"({"verifyCode":"123456","captchaCode":"ab12","code":"9","error_code":9001})",
         R"({"verifyCode":"******","captchaCode":"******","code":"******","error_code":9001})"},
        {R"({"ssid":"home","key":"wifi-pass","password":12345678})",
         R"({"ssid":"home","key":"******","password":"******"})"},
        {R"({"qrContent":"did=1&passcode=2","X-Tevlora-User-token":"t"})",
         R"({"qrContent":"******","X-Tevlora-User-token":"******"})"},
        {R"({"token":{"nested":"v"},"password":["a","b"]})", R"({"token":"******","password":"******"})"},
        {R"({"productKey":"pk","mac":"m"})", R"({"productKey":"pk","mac":"m"})"},
    };
    // The input is streamed so that a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(tevLogRedactJson(c.in), c.out) << c.in;
}

// Covers text cut off in the middle. In the second case the value abc has no closing quote, and
// the result still gets one after the stars; in the first, the dangling "tok has no value and
// stays as it was.
TEST(RedactTest, TextThatIsNotJsonIsMaskedByPattern) {
    EXPECT_EQ(tevLogRedactJson(R"({"user":"u","password":"secret","tok)"), R"({"user":"u","password":"******","tok)");
    EXPECT_EQ(tevLogRedactJson(R"(cut {"token":"abc)"), R"(cut {"token":"******")");
    EXPECT_EQ(tevLogRedactJson("plain text"), "plain text");
}

// Pins the key test on its own: upper and lower case count the same, and both camel case and
// underscore spellings match.
TEST(RedactTest, SecretKeys) {
    for (const char* k : {"password", "Password", "TOKEN", "passcode", "appSecret", "productSecret", "verify_code",
                          "sms_code", "wifiKey", "psk"}) {
        EXPECT_TRUE(tevLogIsSecretKey(k)) << k;
    }
    for (const char* k : {"errorCode", "error_code", "username", "did", "productKey", "ssid", "cmd"}) {
        EXPECT_FALSE(tevLogIsSecretKey(k)) << k;
    }
}
