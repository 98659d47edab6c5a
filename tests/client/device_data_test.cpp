// Data dictionaries of the device callbacks, from recorded "attrStatus" samples of the
// purifier, the Base64 rules of TevWifiBinary and the hardware dictionaries.
#include <gtest/gtest.h>

#include "interfaces/TevWifiBinary.h"
#include "interfaces/TevWifiDeviceData.h"

namespace {

// Feeds recorded status samples through tevDecodeAttrStatus and builds two dictionaries from the
// one decoded value: the newer form, with plain typed values, and the older form, with numbered
// commands and text values. Further tests check the Base64 codec behind the raw byte points, the
// key renaming of the hardware information and the encoding of outgoing writes. The tests share
// only the two value helpers and the recorded report, so they can run in any order. Tables of
// cases hold the input beside its expected result, and a trace names the case that failed.
tev::Value J(const char* text) { return tev::Value::parse(text); }
// JSON text has no notation for raw bytes, so J cannot build these expected values.
tev::Value bytes(std::vector<std::uint8_t> b) { return tev::Value::binary(std::move(b)); }

// A report of the purifier as the daemon's codec gives it (enum points with their texts,
// alert and fault points with their display names).
const char* kReport = R"({
  "data": {"Switch": true, "Switch_Plasma": false, "CountDown_On_min": 25, "Filter_Life": 80},
  "enumData": {"Wind_Velocity": {"value": 2, "displayName": "高"}, "Air_Quality": {"value": 0, "displayName": "优"}},
  "alerts": {"Alert_Filter_Life": {"value": true, "displayName": "滤网需要更换"}},
  "faults": {"Fault_Motor": {"value": false, "displayName": "电机故障"}, "Fault_Dust_Sensor": {"value": true}}
})";

}  // namespace

TEST(DeviceDataTest, RecordedSamplesGiveBothDictionaries) {
    struct Case {
        const char* name;
        const char* attrStatus;
        // Passed only to the older form, where it selects the command number: 4 for a report, 3
        // for an answer. The newer form does not carry the distinction.
        bool report;
        // Enum points lose their wrapper and join the plain points, so Wind_Velocity {"value": 2,
        // ...} becomes 2. Alerts and faults are objects keyed by point name and are present even
        // when empty.
        tev::Value data;    // newer form
        // Plain points become text under entity0 (true gives "1", 25 gives "25"), while enum
        // points stay numbers. Alerts and faults are lists keyed by display name, so
        // Fault_Dust_Sensor, which has none in the report, is left out. Without plain points there
        // is no entity0.
        tev::Value legacy;  // older form
    } cases[] = {
        {"empty answer to a write", "{}", false, J(R"({"data": {}, "alerts": {}, "faults": {}})"),
         J(R"({"data": {"cmd": 3}, "alerts": [], "faults": []})")},
        {"purifier report", kReport, true,
         J(R"({"data": {"Switch": true, "Switch_Plasma": false, "CountDown_On_min": 25, "Filter_Life": 80,
                        "Wind_Velocity": 2, "Air_Quality": 0},
               "alerts": {"Alert_Filter_Life": true}, "faults": {"Fault_Motor": false, "Fault_Dust_Sensor": true}})"),
         J(R"({"data": {"cmd": 4, "entity0": {"Switch": "1", "Switch_Plasma": "0", "CountDown_On_min": "25",
                                            "Filter_Life": "80", "Wind_Velocity": 2, "Air_Quality": 0}},
               "alerts": [{"滤网需要更换": true}], "faults": [{"电机故障": false}]})")},
        {"status answer", R"({"data": {"Air_Sensitivity": 3}})", false,
         J(R"({"data": {"Air_Sensitivity": 3}, "alerts": {}, "faults": {}})"),
         J(R"({"data": {"cmd": 3, "entity0": {"Air_Sensitivity": "3"}}, "alerts": [], "faults": []})")},
        {"non-integral number", R"({"data": {"t": 1.5}})", false, J(R"({"data": {"t": 1.5}, "alerts": {}, "faults": {}})"),
         J(R"({"data": {"cmd": 3, "entity0": {"t": "1.5"}}, "alerts": [], "faults": []})")},
        {"enum only keeps enumData in the older form", R"({"enumData": {"Wind_Velocity": {"value": 1}}})", true,
         J(R"({"data": {"Wind_Velocity": 1}, "alerts": {}, "faults": {}})"),
         J(R"({"enumData": {"Wind_Velocity": {"value": 1}}, "data": {"cmd": 4}, "alerts": [], "faults": []})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev::Value decoded = tevDecodeAttrStatus(J(c.attrStatus));
        tev::Value data = tevDeviceDataDictionary(decoded);
        tev::Value legacy = tevLegacyDeviceDataDictionary(decoded, c.report);
        // Key order is not part of the contract: compare as unordered JSON.
        EXPECT_EQ(nlohmann::json::parse(data.dump()), nlohmann::json::parse(c.data.dump())) << data.dump();
        // Going through text drops the key order but keeps the value types, so "25" in place of 25
        // still fails.
        EXPECT_EQ(nlohmann::json::parse(legacy.dump()), nlohmann::json::parse(c.legacy.dump())) << legacy.dump();
    }
}

TEST(DeviceDataTest, BinaryAndExtDataBecomeRawBytesAndBase64Again) {
    // One extData entry of each kind: valid Base64, a string with a character outside the
    // alphabet, and a value that is not a string.
    tev::Value attr = J(R"({"data": {"Switch": true}, "extData": {"Raw": "AQID", "Bad": "A*==", "Num": 5},
                            "binary": "/wA="})");
    tev::Value decoded = tevDecodeAttrStatus(attr);
    // The decoded entries move into "data" beside the ordinary points, and the container goes
    // away.
    EXPECT_FALSE(decoded.contains("extData"));
    EXPECT_EQ(decoded["binary"], bytes({0xFF, 0x00}));
    EXPECT_EQ(decoded["data"]["Raw"], bytes({1, 2, 3}));
    // An entry that cannot be decoded is dropped by itself; Raw from the same extData still
    // arrives.
    EXPECT_FALSE(decoded["data"].contains("Bad"));
    EXPECT_FALSE(decoded["data"].contains("Num"));

    tev::Value data = tevDeviceDataDictionary(decoded);
    EXPECT_EQ(data["data"]["Raw"], bytes({1, 2, 3}));
    EXPECT_EQ(data["binary"], bytes({0xFF, 0x00}));
    tev::Value legacy = tevLegacyDeviceDataDictionary(decoded, false);
    // Inside entity0 the bytes turn back into the Base64 text they came from, whereas the
    // top-level "binary" stays raw bytes in this form too.
    EXPECT_EQ(legacy["data"]["entity0"]["Raw"], "AQID");
    EXPECT_EQ(legacy["data"]["entity0"]["Switch"], "1");
    EXPECT_EQ(legacy["binary"], bytes({0xFF, 0x00}));

    // Transparent data that does not decode is missing from both forms; an empty extData stays.
    tev::Value bad = tevDecodeAttrStatus(J(R"({"binary": "abc", "extData": {}})"));
    // "abc" has three characters, not a full group of four, so the key is removed rather than left
    // as text.
    EXPECT_FALSE(bad.contains("binary"));
    EXPECT_EQ(bad["extData"], tev::Value::object());
    EXPECT_FALSE(tevDeviceDataDictionary(bad).contains("binary"));
    EXPECT_FALSE(tevLegacyDeviceDataDictionary(bad, false).contains("binary"));
}

TEST(DeviceDataTest, Base64DecodesOnlyTheAlphabet) {
    struct Case {
        const char* text;
        // No value means that decode must refuse the text. Empty text is refused as well, not
        // turned into an empty vector.
        std::optional<std::vector<std::uint8_t>> bytes;
    } cases[] = {
        {"AQID", std::vector<std::uint8_t>{1, 2, 3}},
        {"AQ==", std::vector<std::uint8_t>{1}},
        {"AQI=", std::vector<std::uint8_t>{1, 2}},
        {"+/+/", std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}},
        {"", std::nullopt},
        {"AQI", std::nullopt},      // length not a multiple of 4
        {"AQ*D", std::nullopt},     // a character outside the alphabet
        {"AQ-D", std::nullopt},     // URL-safe alphabet is not ours
        {"AQ I", std::nullopt},
        {"AQ==AQID", std::nullopt},  // padding before the end
        {"AQ=D", std::nullopt},
        {"====", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = TevWifiBinary::decode(c.text);
        // Catches a text wrongly accepted or refused; the comparison below runs only when both
        // sides hold bytes.
        EXPECT_EQ(got.has_value(), c.bytes.has_value());
        if (got && c.bytes) {
            EXPECT_EQ(*got, *c.bytes);
        }
    }
    // Three bytes fill the group "AQID"; the fourth, 4, is left over and gives "BA" with two
    // padding signs.
    EXPECT_EQ(TevWifiBinary::encode({1, 2, 3, 4}).value_or(""), "AQIDBA==");
    EXPECT_EQ(TevWifiBinary::encode({0xFF}).value_or(""), "/w==");
    EXPECT_FALSE(TevWifiBinary::encode({}).has_value());
    // Covers each byte value once. 256 is 85 groups of three plus one byte, so the round trip also
    // passes through padding.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(TevWifiBinary::decode(*TevWifiBinary::encode(all)), all);
}

TEST(DeviceDataTest, HardwareDictionariesUseThePublishedKeys) {
    tev::Value hw = J(R"({"wifiHardVersion": "H1", "wifiSoftVersion": "S1", "mcuHardVersion": "MH",
                          "mcuSoftVersion": "MS", "wifiFirmwareId": "FID", "wifiFirmwareVer": "FV", "productKey": "pk"})");
    // Version keys are shortened to "Ver", the firmware keys also lose their "wifi" prefix, and
    // productKey keeps its name.
    EXPECT_EQ(tevLegacyHardwareInfo(hw), J(R"({"wifiHardVer": "H1", "wifiSoftVer": "S1", "mcuHardVer": "MH",
                                              "mcuSoftVer": "MS", "firmwareId": "FID", "firmwareVer": "FV",
                                              "productKey": "pk"})"));
    // A field absent from the answer stays absent, with no empty placeholder.
    EXPECT_EQ(tevLegacyHardwareInfo(J(R"({"mcuSoftVersion": "MS"})")), J(R"({"mcuSoftVer": "MS"})"));
    EXPECT_EQ(tevLegacyHardwareInfo(tev::Value::object()), tev::Value::object());
    // The key constants must spell the same keys as the dictionary above, since callers look
    // values up by them.
    EXPECT_STREQ(TevDeviceHardwareFirmwareIdKey, "firmwareId");
    EXPECT_STREQ(TevDeviceHardwareProductKey, "productKey");
}

TEST(DeviceDataTest, WriteDataSendsRawBytesAsBase64) {
    tev::Value data = {{"Switch", 1}, {"Raw", bytes({1, 2, 3})}};
    // Only the binary value is converted; Switch stays the number 1.
    EXPECT_EQ(tevEncodeBinaryValues(data), J(R"({"Switch": 1, "Raw": "AQID"})"));
    // A null value becomes an empty object, so a write without data still has an object to send.
    EXPECT_EQ(tevEncodeBinaryValues(tev::Value()), tev::Value::object());
}
