// Typed dictionary lookups, the user record and the Wi-Fi network record.
#include <gtest/gtest.h>

#include "TevValue.h"
#include "interfaces/TevUserInfo.h"
#include "interfaces/TevWifiSDKDelegate.h"
#include "interfaces/TevWifiSSID.h"
#include "plugins/TevDictionary.h"

TEST(TypedLookup, DefaultsForEveryMismatch) {
    tev::Value d = tev::Value::parse(
        R"({"s":"text","i":42,"f":2.75,"b":true,"a":[1,2],"o":{"k":1},"n":null,"neg":-7})");
    EXPECT_EQ(tevGetStringFromDict(d, "s", "x"), "text");
    // Text lookups do not convert: the number 42 gives the default, and a null member counts as a
    // missing one.
    EXPECT_EQ(tevGetStringFromDict(d, "i", "x"), "x");
    EXPECT_EQ(tevGetStringFromDict(d, "missing", "x"), "x");
    EXPECT_EQ(tevGetStringFromDict(d, "n", "x"), "x");
    EXPECT_EQ(tevGetIntegerFromDict(d, "i", -1), 42);
    EXPECT_EQ(tevGetIntegerFromDict(d, "neg", 0), -7);
    // The fraction is dropped, 2.75 to 2, and true counts as 1. The default of -1 tells these
    // converted values from a fallback.
    EXPECT_EQ(tevGetIntegerFromDict(d, "f", -1), 2);
    EXPECT_EQ(tevGetIntegerFromDict(d, "b", -1), 1);
    EXPECT_EQ(tevGetIntegerFromDict(d, "s", -1), -1);
    EXPECT_EQ(tevGetIntegerFromDict(d, "a", -1), -1);
    EXPECT_TRUE(tevGetBoolFromDict(d, "b", false));
    EXPECT_TRUE(tevGetBoolFromDict(d, "i", false));
    EXPECT_FALSE(tevGetBoolFromDict(d, "s", false));
    EXPECT_DOUBLE_EQ(tevGetDoubleFromDict(d, "f", 0), 2.75);
    EXPECT_DOUBLE_EQ(tevGetDoubleFromDict(d, "s", 1.5), 1.5);
    EXPECT_EQ(tevGetArrayFromDict(d, "a"), tev::Value::parse("[1,2]"));
    // These two lookups take no default: a member of the wrong kind gives an empty array or an
    // empty dictionary, not null.
    EXPECT_EQ(tevGetArrayFromDict(d, "o"), tev::Value::array());
    EXPECT_EQ(tevGetDictionaryFromDict(d, "o"), tev::Value::parse(R"({"k":1})"));
    EXPECT_EQ(tevGetDictionaryFromDict(d, "a"), tev::Value::object());
    // Absent or non-dictionary containers.
    EXPECT_EQ(tevGetStringFromDict(static_cast<const tev::Value*>(nullptr), "s", "d"), "d");
    tev::Value notDict = tev::Value::array({1, 2});
    EXPECT_EQ(tevGetIntegerFromDict(notDict, "s", 9), 9);
    EXPECT_EQ(tevGetObjectFromDict(&d, TevValueClass::String, "s", tev::Value()), tev::Value("text"));
    // Huge numbers do not overflow.
    tev::Value big = tev::Value::parse(R"({"x":1e300,"y":18446744073709551615})");
    // Both values are clamped to the largest long long. y is 2 to the 64th minus 1, which a plain
    // cast would turn into -1.
    EXPECT_EQ(tevGetIntegerFromDict(big, "x", 0), std::numeric_limits<long long>::max());
    EXPECT_EQ(tevGetIntegerFromDict(big, "y", 0), std::numeric_limits<long long>::max());
}

TEST(WifiSSID, EntriesOfTheAccessPointList) {
    // An rssi of -1 is refused like a missing one, while 0 is accepted and so is an empty ssid.
    // The text "-60" is not converted. In refused rows the last column is not read.
    const struct {
        const char* json;
        bool made;
        long long rssi;
    } cases[] = {
        {R"({"ssid":"home","rssi":-60})", true, -60},
        {R"({"ssid":"home","rssi":-1})", false, 0},
        {R"({"ssid":"home","rssi":"-60"})", false, 0},
        {R"({"ssid":"home"})", false, 0},
        {R"({"ssid":5,"rssi":-60})", false, 0},
        {R"({"rssi":-60})", false, 0},
        {R"({"ssid":"","rssi":0})", true, 0},
        {R"([1])", false, 0},
    };
    for (const auto& c : cases) {
        auto s = TevWifiSSID::initWithDictionary(tev::Value::parse(c.json));
        EXPECT_EQ(s != nullptr, c.made) << c.json;
        if (s) {
            EXPECT_EQ(s->rssi(), c.rssi);
            EXPECT_EQ(s->name(), s->ssid());
        }
    }
    auto s = TevWifiSSID::initWithDictionary(tev::Value::parse(R"({"ssid":"home","rssi":-60})"));
    std::string d = s->description();
    // rfind from position 0 can match only at the start, so this is a prefix check. The digits
    // after 0x are left out, and the tail is looked up on its own.
    EXPECT_EQ(d.rfind("TevWifiSSID: <0x", 0), 0u) << d;
    EXPECT_NE(d.find(", ssid = \"home\"\nrssi = \"-60\">"), std::string::npos) << d;
}

TEST(UserInfo, InitialisersAndGender) {
    // A default-made record has a name that is present but empty and a birthday that is set; the
    // longer constructor below leaves both unset.
    TevUserInfo plain;
    EXPECT_EQ(plain.uid(), "");
    EXPECT_EQ(plain.name(), std::string());
    EXPECT_EQ(plain.lang(), std::string("en"));
    EXPECT_EQ(plain.userGender(), TevUserGenderUnknown);
    EXPECT_FALSE(plain.isAnonymous());
    EXPECT_TRUE(plain.birthday().has_value());

    // Gender starts as male here, not unknown, and the second argument does not come back through
    // name().
    TevUserInfo full("u1", "name1", "a@b", "123", true, "zh-cn");
    EXPECT_EQ(full.userGender(), TevUserGenderMale);
    EXPECT_FALSE(full.name().has_value());
    EXPECT_FALSE(full.address().has_value());
    EXPECT_FALSE(full.remark().has_value());
    EXPECT_FALSE(full.birthday().has_value());
    EXPECT_EQ(full.lang(), std::string("zh-cn"));

    full.setGender(static_cast<TevUserGenderType>(7));
    EXPECT_EQ(full.userGender(), TevUserGenderUnknown);
    // setGender stores an out-of-range 7 as unknown, while setUserGender keeps the raw 7. gender()
    // then still reports unknown but userGender() gives 7, so code that switches on userGender()
    // must expect values outside the enum.
    full.setUserGender(static_cast<TevUserGenderType>(7));
    EXPECT_EQ(full.userGender(), 7);
    EXPECT_EQ(full.gender(), TevUserGenderUnknown);
    EXPECT_STREQ(tevGenderText(full.userGender()), "N");
    full.setGender(TevUserGenderFemale);
    EXPECT_STREQ(tevGenderText(full.userGender()), "F");
}

TEST(UserInfo, FromReply) {
    auto info = TevUserInfo::fromReply(tev::Value::parse(
        R"({"uid":"u","username":"n","email":"e","phone":"p","is_anonymous":true,"lang":"en",
            "gender":"F","birthday":"1990/01/02","address":"addr"})"));
    EXPECT_EQ(info->userGender(), TevUserGenderFemale);
    // The slashes make this birthday unreadable, which leaves it unset without failing the whole
    // record. The remark, absent from the reply, becomes an empty text instead.
    EXPECT_FALSE(info->birthday().has_value());
    EXPECT_TRUE(info->isAnonymous());
    EXPECT_EQ(info->remark(), std::string());
    EXPECT_EQ(info->address(), std::string("addr"));

    auto info2 = TevUserInfo::fromReply(tev::Value::parse(R"({"birthday":"1990-01-02"})"));
    EXPECT_EQ(info2->userGender(), TevUserGenderUnknown);
    EXPECT_EQ(tevFormatBirthday(info2->birthday()), "1990-01-02");
    EXPECT_EQ(info2->uid(), "");
    // 1990-02-30 has the right shape and a day below 32 but names no real date, so the length of
    // the month counts too.
    for (const char* bad : {"1990-13-02", "1990-02-30", "90-01-02", "abcd-ef-gh", ""}) {
        EXPECT_FALSE(tevParseBirthday(bad).has_value()) << bad;
    }
    EXPECT_EQ(tevFormatBirthday(std::nullopt), "");
    std::string d = info->description();
    EXPECT_NE(d.find("uid = \"u\"\nusername = \"n\"\nemail = \"e\"\nphone = \"p\"\nisAnonymous = \"1\"\n"),
              std::string::npos)
        << d;
    // Gender is printed as its number and an unset birthday as (null), while an empty remark
    // leaves nothing between the quotes.
    EXPECT_NE(d.find("gender = \"1\"\nbirthday = \"(null)\"\naddress = \"addr\"\nlang = \"en\"\nremark = \"\">"),
              std::string::npos)
        << d;
}

TEST(EventType, TextsToNumbers) {
    const struct {
        const char* text;
        TevEventType type;
    } cases[] = {{"daemon", TevEventDaemon},        {"device", TevEventDevice}, {"m2m", TevEventM2M},
                 {"openapi", TevEventOpenAPI},      {"configServer", TevEventConfigServer},
                 {"token", TevEventToken},          {"other", TevEventDaemon}, {"", TevEventDaemon},
                 {"Device", TevEventDaemon}};
    // Matching is exact and case-sensitive, so "Device" falls back to the daemon type just as
    // unknown and empty texts do.
    for (const auto& c : cases) EXPECT_EQ(tevEventTypeFromText(c.text), c.type) << c.text;
}
