// Data-point codec: encode and decode against hand-written bytes, every error code, and
// hostile payloads and product files that must fail cleanly.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "coreData/productFile.h"
#include "process/dataPointCodec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The invented product of the worked example: A, B bools, C a 2-bit enum, D uint16, E uint8.
const char* kExampleProduct = R"({
  "name": "example", "product_key": "examplekey", "packetVersion": "0x00000004", "protocolType": "standard",
  "ui": {"a": [1, 2]},
  "entities": [{"id": 0, "name": "entity0", "display_name": "e", "attrs": [
    {"id": 0, "name": "A", "display_name": "a", "desc": "", "type": "status_writable", "data_type": "bool",
     "position": {"byte_offset": 0, "bit_offset": 0, "len": 1, "unit": "bit"}},
    {"id": 1, "name": "B", "display_name": "b", "desc": "", "type": "status_writable", "data_type": "bool",
     "position": {"byte_offset": 0, "bit_offset": 1, "len": 1, "unit": "bit"}},
    {"id": 2, "name": "C", "display_name": "c", "desc": "", "type": "status_writable", "data_type": "enum",
     "enum": ["c0", "c1", "c2", "c3"], "position": {"byte_offset": 0, "bit_offset": 2, "len": 2, "unit": "bit"}},
    {"id": 3, "name": "D", "display_name": "d", "desc": "", "type": "status_writable", "data_type": "uint16",
     "position": {"byte_offset": 1, "bit_offset": 0, "len": 2, "unit": "byte"},
     "uint_spec": {"min": 0, "max": 1440, "ratio": 1, "addition": 0}},
    {"id": 4, "name": "E", "display_name": "e", "desc": "", "type": "status_readonly", "data_type": "uint8",
     "position": {"byte_offset": 3, "bit_offset": 0, "len": 1, "unit": "byte"},
     "uint_spec": {"min": 0, "max": 255, "ratio": 1, "addition": 0}}
  ]}]})";

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, not
// an error, so the purifier test first checks that the text isn't empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& purifier() {
    // The file is read on the first call and shared by reference afterwards. TEV_SOURCE_DIR has to
    // be a string literal from the build, because it is joined to the path by literal
    // concatenation.
    static const std::string text = readFile(TEV_SOURCE_DIR "/app/resources/data.json");
    return text;
}

// Writes two upper-case digits per byte with single spaces between, the exact form of the expected
// strings in the tables. Zero bytes give an empty string.
std::string hex(const unsigned char* p, int n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reads hex bytes separated by white space. Empty text gives an empty vector, which is how the
// tables express a payload of length 0; text that isn't hex makes std::stoul throw.
Bytes unhex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string b;
    while (in >> b) out.push_back(static_cast<unsigned char>(std::stoul(b, nullptr, 16)));
    return out;
}

struct EncodeResult {
    int code;
    std::string bytes;
};

// Runs the encoder and checks the rules that hold for every case: the return value equals the
// error output, and a failed call hands back no buffer. The tests then compare just code and
// bytes.
EncodeResult encode(const std::string& product, const char* data, const char* subdid = nullptr) {
    // Starting at -1 makes an output that the encoder leaves unset visible, since -1 is none of
    // the expected codes.
    int len = -1, err = -1;
    unsigned char* out = nullptr;
    int rc = TevWifiSDKEncode(product.c_str(), data, subdid, &len, &out, &err);
    EXPECT_EQ(rc, err);
    EncodeResult r{err, out ? hex(out, len) : std::string("<none>")};
    if (err != 0) {
        EXPECT_EQ(out, nullptr);
    }
    // The buffer belongs to the caller and is released with free, which accepts the null pointer
    // of a failed call.
    std::free(out);
    return r;
}

struct DecodeResult {
    int rc;
    int type;
    // Empty when the decoder returned no text. Successful cases expect a JSON text here, so the
    // two can't be confused.
    std::string json;
};

// Counterpart of encode: copies the decoder's text into a string, checks that a failed call left
// the pointer null, and frees the text.
DecodeResult decode(const std::string& product, const Bytes& payload) {
    int type = -1;
    char* json = nullptr;
    int rc = TevWifiSDKDecode(product.c_str(), static_cast<int>(payload.size()), payload.data(), &type, &json);
    DecodeResult r{rc, type, json ? json : ""};
    if (rc != 0) {
        EXPECT_EQ(json, nullptr);
    }
    std::free(json);
    return r;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern isn't
    // replaced again. The pattern must not be empty, and a pattern that isn't found leaves the
    // text unchanged, which a caller may have to check.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

class CodecTest : public ::testing::Test {
protected:
    // Decoding a sub-device list adds product file nodes to a list shared by the whole process, so
    // it is emptied after each test.
    void TearDown() override { TevWifiSDKFreeAllProductFileNodes(); }
};

TEST_F(CodecTest, WorkedExampleBothWays) {
    // A has id 0 and D has id 3, so the flag byte is 1 + 8 = 09. The bit byte is 01 for A, and D
    // follows as 00 5A, high byte first. E is read-only and takes no room in a command.
    EncodeResult e = encode(kExampleProduct, R"({"A": true, "D": 90})");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.bytes, "01 09 01 00 5A");

    // A report has no flag byte: the data starts right after the action. 05 is binary 0101, so A
    // is 1, B is 0 and C, in bits 2 and 3, is 1. 5A is 90 and 23 is 35.
    DecodeResult d = decode(kExampleProduct, unhex("04 05 00 5A 23"));
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.type, 4);
    EXPECT_EQ(d.json,
              R"({"data":{"A":true,"B":false,"D":90,"E":35},"enumData":{"C":{"value":1,"displayName":"c1"}}})");
}

TEST_F(CodecTest, PurifierFilePassesTheProductChecks) {
    // Stops here if the resource file was not found; otherwise each later check would fail for a
    // reason that has nothing to do with the codec.
    ASSERT_FALSE(purifier().empty());
    EXPECT_FALSE(isInvalidDataPoint(purifier().c_str()));
    EXPECT_TRUE(TevWifiSDKIsProductJsonDefined(purifier().c_str()));
    // The parsed data point is owned by the test and has to go back through
    // TevWifiSDKFreeDatapoint at the end.
    datapoint_t* dp = getDatapointByProductJsonStr(purifier().c_str());
    ASSERT_NE(dp, nullptr);
    datapointIndexInfo_t info;
    ASSERT_EQ(parseIndexInfo(dp, &info), 0);
    // These counts fix the frame sizes. Ten writable attributes need two flag bytes. Seven
    // writable bits round up to one byte, followed by 6 value bytes, so a command is 1 + 2 + 1 + 6
    // = 10 bytes long. A report has no flags but adds 1 byte for read-only bits, 3 read-only
    // bytes, 1 alert byte and 1 fault byte: 1 + 1 + 6 + 1 + 3 + 1 + 1 = 14.
    EXPECT_EQ(info.writableCount, 10);
    EXPECT_EQ(info.writableBits, 7);
    EXPECT_EQ(info.writableBytes, 6);
    EXPECT_EQ(info.readonlyBits, 2);
    EXPECT_EQ(info.readonlyBytes, 3);
    EXPECT_EQ(info.alertBits, 1);
    EXPECT_EQ(info.faultBits, 3);
    const char* required[] = {"Switch", "Switch_Plasma", "Child_Security_Lock", "LED_Air_Quality", "Week_Repeat",
                              "CountDown_On_min", "CountDown_Off_min", "Wind_Velocity", "Air_Sensitivity",
                              "Filter_Life", "Air_Quality", "Timing_Off", "Dust_Air_Quality",
                              "Peculiar_Air_Quality"};
    for (const char* name : required) {
        bool found = false;
        for (const auto& a : dp->entities[0].attrs) {
            if (a.name != name) continue;
            found = true;
            // Chinese display names: at least one byte outside ASCII.
            bool nonAscii = false;
            // The loop variable must be unsigned: where plain char is signed, bytes outside ASCII
            // are negative and the comparison with 0x80 would fail for all of them.
            for (unsigned char c : a.display_name) nonAscii |= c >= 0x80;
            EXPECT_TRUE(nonAscii) << name;
        }
        EXPECT_TRUE(found) << name;
    }
    int alerts = 0, faults = 0;
    for (const auto& a : dp->entities[0].attrs) {
        alerts += a.type == "alert";
        faults += a.type == "fault";
    }
    EXPECT_GE(alerts, 1);
    EXPECT_GE(faults, 1);
    TevWifiSDKFreeDatapoint(dp);
}

// The two flag bytes form one big-endian number with a bit per attribute id. In the last case ids
// 0, 5, 7 and 9 give 0x0001 + 0x0020 + 0x0080 + 0x0200 = 02 A1. Switch in bit 0 and wind 1 in bits
// 5 and 6 give 21, and 120 becomes 00 78. Filter_Life 0 leaves its value byte at 00, so just its
// flag tells that it was set.
TEST_F(CodecTest, PurifierEncodesEveryDataType) {
    // action, 2 flag bytes, writable bits, On(2) Off(2) Sensitivity(1) Filter(1)
    const struct {
        // The values cover the accepted spellings. A bool takes numbers and texts: 0.5, "0" and
        // "false" count as false, "yes" as true. An enum takes an index, a display text or digits.
        // Fractions are cut before the range check, so 100.9 passes as 100.
        const char* data;
        const char* bytes;
    } cases[] = {
        {R"({"Switch": true})", "01 00 01 01 00 00 00 00 00 00"},
        {R"({"Switch": 1})", "01 00 01 01 00 00 00 00 00 00"},
        {R"({"Switch": false})", "01 00 01 00 00 00 00 00 00 00"},
        {R"({"Switch_Plasma": true, "Child_Security_Lock": true})", "01 00 06 06 00 00 00 00 00 00"},
        {R"({"LED_Air_Quality": "yes"})", "01 00 08 08 00 00 00 00 00 00"},
        {R"({"Week_Repeat": "false"})", "01 00 10 00 00 00 00 00 00 00"},
        {R"({"Week_Repeat": "0"})", "01 00 10 00 00 00 00 00 00 00"},
        {R"({"Week_Repeat": 0.5})", "01 00 10 00 00 00 00 00 00 00"},
        {R"({"Wind_Velocity": 3})", "01 00 20 60 00 00 00 00 00 00"},
        {R"({"Wind_Velocity": "睡眠"})", "01 00 20 40 00 00 00 00 00 00"},
        {R"({"Wind_Velocity": "1"})", "01 00 20 20 00 00 00 00 00 00"},
        {R"({"CountDown_On_min": 1440})", "01 00 40 00 05 A0 00 00 00 00"},
        {R"({"CountDown_Off_min": "90"})", "01 00 80 00 00 00 00 5A 00 00"},
        {R"({"Air_Sensitivity": 4})", "01 01 00 00 00 00 00 00 04 00"},
        {R"({"Filter_Life": 100.9})", "01 02 00 00 00 00 00 00 00 64"},
        {R"({"Switch": true, "Wind_Velocity": 1, "CountDown_Off_min": 120, "Filter_Life": 0})",
         "01 02 A1 21 00 00 00 78 00 00"},
    };
    for (const auto& c : cases) {
        EncodeResult r = encode(purifier(), c.data);
        EXPECT_EQ(r.code, 0) << c.data;
        EXPECT_EQ(r.bytes, c.bytes) << c.data;
    }
}

TEST_F(CodecTest, PurifierDecodesAStatusReport) {
    // writable: Switch, LED, Wind 2 (sleep) | On 60 | Off 1440 | Sens 3 | Filter 80 |
    // Air_Quality 1 | Timing_Off 1 | dust 1, 44 | alert on | faults: dust sensor
    Bytes report = unhex("03 49 00 3C 05 A0 03 50 01 01 01 2C 01 02");
    // The first data byte 49 is binary 0100 1001: bit 0 is Switch, bit 3 is the LED, and bits 5
    // and 6 hold 2 for the wind. The two-byte counters are big-endian, so 05 A0 is 1440. The fault
    // byte 02 has bit 1 set, which is the dust sensor and not the motor in bit 0.
    DecodeResult d = decode(purifier(), report);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.type, 3);
    // The text is parsed so that single values can be checked. Nodes returned by
    // cJSON_GetObjectItem belong to this tree, so one cJSON_Delete at the end releases them all.
    cJSON* obj = cJSON_Parse(d.json.c_str());
    ASSERT_NE(obj, nullptr) << d.json;
    cJSON* data = cJSON_GetObjectItem(obj, "data");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(data, "Switch")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(data, "Switch_Plasma")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(data, "LED_Air_Quality")));
    EXPECT_EQ(cJSON_GetObjectItem(data, "CountDown_On_min")->valuedouble, 60);
    EXPECT_EQ(cJSON_GetObjectItem(data, "CountDown_Off_min")->valuedouble, 1440);
    EXPECT_EQ(cJSON_GetObjectItem(data, "Air_Sensitivity")->valuedouble, 3);
    EXPECT_EQ(cJSON_GetObjectItem(data, "Filter_Life")->valuedouble, 80);
    EXPECT_EQ(cJSON_GetObjectItem(data, "Timing_Off")->valuedouble, 1);
    EXPECT_EQ(cJSON_GetObjectItem(data, "Dust_Air_Quality")->valuedouble, 1);
    EXPECT_EQ(cJSON_GetObjectItem(data, "Peculiar_Air_Quality")->valuedouble, 44);
    cJSON* wind = cJSON_GetObjectItem(cJSON_GetObjectItem(obj, "enumData"), "Wind_Velocity");
    EXPECT_EQ(cJSON_GetObjectItem(wind, "value")->valuedouble, 2);
    EXPECT_STREQ(cJSON_GetObjectItem(wind, "displayName")->valuestring, "睡眠");
    cJSON* aq = cJSON_GetObjectItem(cJSON_GetObjectItem(obj, "enumData"), "Air_Quality");
    EXPECT_STREQ(cJSON_GetObjectItem(aq, "displayName")->valuestring, "良");
    cJSON* alert = cJSON_GetObjectItem(cJSON_GetObjectItem(obj, "alerts"), "Alert_Filter_Life");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(alert, "value")));
    EXPECT_STREQ(cJSON_GetObjectItem(alert, "displayName")->valuestring, "滤网需要更换");
    cJSON* faults = cJSON_GetObjectItem(obj, "faults");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetObjectItem(faults, "Fault_Motor"), "value")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(faults, "Fault_Dust_Sensor"), "value")));
    // Groups appear in the order of their first attributes.
    std::vector<std::string> order;
    // Lookup by name can't show the order of the groups. cJSON keeps children in a linked list in
    // the order of the text, so walking it does.
    for (cJSON* g = obj->child; g; g = g->next) order.push_back(g->string);
    EXPECT_EQ(order, (std::vector<std::string>{"data", "enumData", "alerts", "faults"}));
    cJSON_Delete(obj);
}

// Each code stands for one kind of failure: 8033 unknown name, 8038 attribute that can't be
// written, 8037 value out of range or not in the enum, 8036 bad binary value, 8006 data that isn't
// a non-empty object, 10010 no entities, 8203 unusable layout, 8101 product text that isn't JSON.
// One bad value fails the whole command, as with Filter_Life 101 next to a valid Switch.
TEST_F(CodecTest, EncodeErrors) {
    const std::string noEntities =
        R"({"name":"n","product_key":"k","packetVersion":"1","protocolType":"p","ui":{},"entities":[]})";
    // The entities array isn't empty here, but its element is a number, so the failure moves from
    // 10010 to 8203.
    const std::string noLayout =
        R"({"name":"n","product_key":"k","packetVersion":"1","protocolType":"p","ui":{},"entities":[1]})";
    // A zero ratio would be a divisor when a value is encoded. The layout is refused as a whole,
    // so even Switch, a bool that uses no ratio, gets 8203.
    const std::string ratioZero = replaceAll(purifier(), R"("ratio": 1)", R"("ratio": 0)");
    // 1e999 is too large for a double and is read as infinity, so this covers ratios that aren't
    // finite.
    const std::string ratioInf = replaceAll(purifier(), R"("ratio": 1)", R"("ratio": 1e999)");
    // Renaming the key removes the specification from the layout while the text stays valid JSON.
    const std::string noUintSpec = replaceAll(purifier(), R"("uint_spec")", R"("no_spec")");
    const struct {
        const std::string* product;
        const char* data;
        int code;
    } cases[] = {
        {&purifier(), R"({"Turbo": true})", 8033},
        {&purifier(), R"({"switch": true})", 8033},  // names are case-sensitive
        {&purifier(), R"({"Air_Quality": 1})", 8038},
        {&purifier(), R"({"Timing_Off": 1})", 8038},
        {&purifier(), R"({"CountDown_On_min": 1441})", 8037},
        {&purifier(), R"({"CountDown_On_min": -1})", 8037},
        {&purifier(), R"({"CountDown_On_min": 1e300})", 8037},
        {&purifier(), R"({"Air_Sensitivity": 5})", 8037},
        {&purifier(), R"({"Wind_Velocity": 4})", 8037},
        {&purifier(), R"({"Wind_Velocity": -1})", 8037},
        {&purifier(), R"({"Wind_Velocity": "turbo"})", 8037},
        {&purifier(), R"({"Switch": true, "Filter_Life": 101})", 8037},
        {&purifier(), R"({"binary": "abc"})", 8036},
        {&purifier(), R"({"binary": 5})", 8036},
        {&purifier(), R"([1, 2])", 8006},
        {&purifier(), R"({})", 8006},
        {&purifier(), "not json", 8006},
        {&purifier(), nullptr, 8006},
        {&noEntities, R"({"Switch": true})", 10010},
        {&noLayout, R"({"Switch": true})", 8203},
        {&ratioZero, R"({"Switch": true})", 8203},
        {&ratioZero, R"({"CountDown_On_min": 10})", 8203},
        {&ratioInf, R"({"CountDown_On_min": 10})", 8203},
        {&noUintSpec, R"({"CountDown_On_min": 10})", 8203},
    };
    for (const auto& c : cases) {
        // The case with null data needs a substitute text, because a null char pointer must not be
        // streamed.
        EXPECT_EQ(encode(*c.product, c.data).code, c.code) << (c.data ? c.data : "(null)");
    }
    EXPECT_EQ(encode("this is no product file", R"({"Switch": true})").code, 8101);
}

// Offsets count from the first data byte: Small uses bits of byte 0, the raw value bytes 1 to 3,
// Level byte 4 and Temp bytes 5 and 6. Ids follow a different order, so a mix-up of the two shows:
// the id picks the flag bit, the offset picks the place. Small has 3 bits, room for 0 to 7, but
// names just three values.
const char* kBinaryAttrProduct = R"({
  "name": "bin", "product_key": "binkey", "packetVersion": "1", "protocolType": "standard", "ui": {},
  "entities": [{"id": 0, "name": "entity0", "display_name": "e", "attrs": [
    {"id": 0, "name": "binary", "display_name": "raw", "desc": "", "type": "status_writable", "data_type": "binary",
     "position": {"byte_offset": 1, "bit_offset": 0, "len": 3, "unit": "byte"}},
    {"id": 1, "name": "Level", "display_name": "level", "desc": "", "type": "status_writable", "data_type": "uint8",
     "position": {"byte_offset": 4, "bit_offset": 0, "len": 1, "unit": "byte"},
     "uint_spec": {"min": 0, "max": 100, "ratio": 0.5, "addition": 0}},
    {"id": 2, "name": "Small", "display_name": "s", "desc": "", "type": "status_writable", "data_type": "enum",
     "enum": ["x", "y", "z"], "position": {"byte_offset": 0, "bit_offset": 0, "len": 3, "unit": "bit"}},
    {"id": 3, "name": "Temp", "display_name": "t", "desc": "", "type": "status_readonly", "data_type": "uint16",
     "position": {"byte_offset": 5, "bit_offset": 0, "len": 2, "unit": "byte"},
     "uint_spec": {"min": 0, "max": 1000, "ratio": 0.1, "addition": 0}}
  ]}]})";

// When raw bytes go out as action 05, other values in the same object are dropped: A leaves no
// trace in the first case. When "binary" is an attribute, the command keeps its normal layout, and
// of the four bytes in AQIDBA== the fourth is cut off because len is 3.
TEST_F(CodecTest, EncodeEdgeCases) {
    const struct {
        const char* product;
        const char* data;
        // Null and an empty string both mean the gateway itself and give action 01. An id goes
        // between action and flags, high byte first: 258 is 0x102, so 00 00 01 02.
        const char* subdid;
        int code;
        // In the last case B and C have ids 1 and 2, so the flags are 2 + 4 = 06. B adds 1 << 1
        // and C adds 3 << 2, which gives 2 + 12 = 0E. D isn't flagged and stays 00 00.
        const char* bytes;
    } cases[] = {
        // Raw bytes for a product without a "binary" data point: action 05 and the bytes.
        {kExampleProduct, R"({"A": true, "binary": "AQID"})", nullptr, 0, "05 01 02 03"},
        {kExampleProduct, R"({"binary": "AQ=="})", nullptr, 0, "05 01"},
        // Undefined products still carry raw bytes.
        {R"({"name":"n"})", R"({"binary": "AQID"})", nullptr, 0, "05 01 02 03"},
        // A product with a "binary" data point writes it like any other (at most len bytes).
        {kBinaryAttrProduct, R"({"binary": "AQIDBA=="})", nullptr, 0, "01 01 00 01 02 03 00"},
        {kBinaryAttrProduct, R"({"binary": 1})", nullptr, 8036, "<none>"},
        {kBinaryAttrProduct, R"({"binary": "%%%"})", nullptr, 8036, "<none>"},
        // ratio 0.5: 10 is written as 20; 50.5 gives raw 101, over the max.
        {kBinaryAttrProduct, R"({"Level": 10})", nullptr, 0, "01 02 00 00 00 00 14"},
        {kBinaryAttrProduct, R"({"Level": 50.5})", nullptr, 8037, "<none>"},
        // An enum text of digits is written unchecked (its lowest len bits); the number is checked.
        {kBinaryAttrProduct, R"({"Small": "7"})", nullptr, 0, "01 04 07 00 00 00 00"},
        {kBinaryAttrProduct, R"({"Small": 7})", nullptr, 8037, "<none>"},
        // Sub-device control: action 07 and the id as u32.
        {kExampleProduct, R"({"A": true})", "258", 0, "07 00 00 01 02 01 01 00 00"},
        {kExampleProduct, R"({"A": true})", "", 0, "01 01 01 00 00"},
        {kExampleProduct, R"({"C": "c3", "B": 1})", nullptr, 0, "01 06 0E 00 00"},
    };
    for (const auto& c : cases) {
        EncodeResult r = encode(c.product, c.data, c.subdid);
        EXPECT_EQ(r.code, c.code) << c.data;
        EXPECT_EQ(r.bytes, c.bytes) << c.data;
    }
}

// A payload that can't be split into attributes isn't an error: it is reported as type 6 with all
// its bytes, action included, in base64, so 04 05 00 5A becomes BAUAWg==. A real action 06 leaves
// the action byte out, so 06 01 02 03 becomes AQID, and with nothing after the action it fails.
TEST_F(CodecTest, DecodeActionsAndFallbacks) {
    // Removing one required key from a full product file makes decoding fail with -1. The much
    // smaller file below falls back to binary instead, so the two cases must be kept apart.
    const std::string noProtocol = replaceAll(kExampleProduct, R"("protocolType": "standard",)", "");
    const std::string undefined = R"({"name": "n", "entities": []})";
    const struct {
        const std::string product;
        const char* payload;
        int rc;
        // For a sub-device action the next four bytes are the id, printed as a signed number: 00
        // 00 01 02 is "258" and FF FF FF FF is "-1". The other bytes follow the normal report
        // layout. Action 10 hex, type 16, carries one status byte after the id.
        int type;
        const char* json;
    } cases[] = {
        {kExampleProduct, "03 05 00 5A 23", 0, 3,
         R"({"data":{"A":true,"B":false,"D":90,"E":35},"enumData":{"C":{"value":1,"displayName":"c1"}}})"},
        {kExampleProduct, "06 01 02 03", 0, 6, R"({"binary":"AQID"})"},
        {kExampleProduct, "06", -1, 0, ""},
        {undefined, "04 05 00 5A 23", 0, 6, R"({"binary":"BAUAWiM="})"},
        // One byte short of the last byte attribute: the payload goes out as binary.
        {kExampleProduct, "04 05 00 5A", 0, 6, R"({"binary":"BAUAWg=="})"},
        {kExampleProduct, "04", 0, 6, R"({"binary":"BA=="})"},
        {kExampleProduct, "42 01 02", 0, 6, R"({"binary":"QgEC"})"},
        {kExampleProduct, "0A 00 00 01 02 05 00 5A 23", 0, 10,
         R"({"data":{"A":true,"B":false,"D":90,"E":35},"enumData":{"C":{"value":1,"displayName":"c1"}},"subdid":"258"})"},
        {kExampleProduct, "09 FF FF FF FF 05 00 5A 23", 0, 9,
         R"({"data":{"A":true,"B":false,"D":90,"E":35},"enumData":{"C":{"value":1,"displayName":"c1"}},"subdid":"-1"})"},
        {kExampleProduct, "09 00 00 01", 0, 6, R"({"binary":"CQAAAQ=="})"},
        {kExampleProduct, "10 00 00 00 07 01", 0, 16, R"({"subdid":"7","netStatus":"online"})"},
        {kExampleProduct, "10 00 00 00 07 00", 0, 16, R"({"subdid":"7","netStatus":"offline"})"},
        {kExampleProduct, "10 00 00 00 07", 0, 6, R"({"binary":"EAAAAAc="})"},
        // An enum index outside the list is left out.
        {kBinaryAttrProduct, "04 05 00 00 00 00 00 00", 0, 4, R"({"extData":{"binary":"AAAA"},"data":{"Level":0,"Temp":0}})"},
        {noProtocol, "04 05 00 5A 23", -1, 0, ""},
        {kExampleProduct, "", -1, 0, ""},
    };
    for (const auto& c : cases) {
        DecodeResult d = decode(c.product, unhex(c.payload));
        EXPECT_EQ(d.rc, c.rc) << c.payload;
        // The type is compared for successful calls alone; for a failed one the table value has no
        // meaning.
        if (c.rc == 0) {
            EXPECT_EQ(d.type, c.type) << c.payload;
        }
        EXPECT_EQ(d.json, c.json) << c.payload;
    }
}

TEST_F(CodecTest, DecodedNumbersGoThroughSinglePrecision) {
    // Temp raw 253 with ratio 0.1 -> 25.3 as a float.
    DecodeResult d = decode(kBinaryAttrProduct, unhex("04 00 00 00 00 00 00 FD"));
    ASSERT_EQ(d.rc, 0) << d.json;
    cJSON* obj = cJSON_Parse(d.json.c_str());
    double v = cJSON_GetObjectItem(cJSON_GetObjectItem(obj, "data"), "Temp")->valuedouble;
    // Exact comparison works because a float widens to double without loss. It also needs the JSON
    // text to carry enough digits to read back the same double.
    EXPECT_EQ(v, static_cast<double>(25.3f));
    char text[32];
    std::snprintf(text, sizeof(text), "%.6f", v);
    EXPECT_STREQ(text, "25.299999");
    cJSON_Delete(obj);
}

// Each edit leaves valid JSON and breaks one rule of the product file: a zero, infinite or
// non-numeric ratio, an infinite addition, or a missing key. Both the check and the decoder must
// refuse the file.
TEST_F(CodecTest, RatioZeroOrMissingSpecMakesTheFileInvalid) {
    const struct {
        std::string product;
        bool invalid;
    } cases[] = {
        {purifier(), false},
        {replaceAll(purifier(), R"("ratio": 1)", R"("ratio": 0)"), true},
        {replaceAll(purifier(), R"("ratio": 1)", R"("ratio": -1e999)"), true},
        {replaceAll(purifier(), R"("ratio": 1)", R"("ratio": "1")"), true},
        {replaceAll(purifier(), R"("addition": 0)", R"("addition": 1e999)"), true},
        {replaceAll(purifier(), R"("uint_spec")", R"("no_spec")"), true},
        {replaceAll(purifier(), R"("protocolType")", R"("protocol")"), true},
        {replaceAll(purifier(), R"("desc")", R"("description")"), true},
        {replaceAll(purifier(), R"("enum")", R"("enums")"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInvalidDataPoint(c.product.c_str()), c.invalid);
        if (c.invalid) {
            // These are 14 bytes, the full report length of the purifier. With a shorter payload
            // the binary fallback could hide the reason for the result.
            DecodeResult d = decode(c.product, unhex("04 00 00 00 00 00 00 00 00 00 00 00 00 00"));
            EXPECT_EQ(d.rc, -1) << d.json;
        }
    }
}

TEST_F(CodecTest, SubDeviceListDecodesAndIsBoundsChecked) {
    std::string dirPath = tev::test::tempBase() + "/tev_codec_XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // buffer. dir points into dirPath and is valid as long as that string lives unchanged.
    char* dir = dirPath.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Decoding a list registers product keys, so the product file settings point to a temporary
    // directory first.
    TevWifiSDKSetProductFileSettings(dir, "site.tev.test");
    // Two groups: "subpk1" with ids 1 (online) and 2 (offline); "subpk2" with none.
    Bytes list = {0x0E, 0x00, 0x02};
    // A product key takes a fixed 32 bytes, filled up with zeros. The key text must not be longer
    // than that, or the copy would run past the vector.
    auto addKey = [&](const char* pk) {
        Bytes k(32, 0);
        std::memcpy(k.data(), pk, std::strlen(pk));
        list.insert(list.end(), k.begin(), k.end());
    };
    addKey("subpk1");
    // After the key come a two-byte count and then five bytes per sub-device: a four-byte id, high
    // byte first, and a status byte with 1 for online. This group has two of them.
    list.insert(list.end(), {0x00, 0x02, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0});
    addKey("subpk2");
    list.insert(list.end(), {0x00, 0x00});
    DecodeResult d = decode(kExampleProduct, list);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.type, 14);
    EXPECT_EQ(d.json,
              R"([{"subdid":"1","subProductKey":"subpk1","subProductName":"","netStatus":"online"},)"
              R"({"subdid":"2","subProductKey":"subpk1","subProductName":"","netStatus":"offline"}])");
    EXPECT_NE(TevWifiSDKGetProductFileNode("subpk1"), nullptr);
    // The second group has no sub-devices and adds nothing to the JSON, but its product key is
    // registered all the same.
    EXPECT_NE(TevWifiSDKGetProductFileNode("subpk2"), nullptr);
    // The list has to be empty before the truncated inputs run, or the null check after them would
    // prove nothing.
    TevWifiSDKFreeAllProductFileNodes();

    // Every truncation of the list, and counts larger than the bytes, decode as binary
    // and register nothing.
    for (size_t n = 1; n < list.size(); ++n) {
        Bytes cut(list.begin(), list.begin() + static_cast<long>(n));
        cut[0] = 0x0F;
        DecodeResult t = decode(kExampleProduct, cut);
        EXPECT_EQ(t.rc, 0);
        EXPECT_EQ(t.type, 6) << n;
        // rfind with start position 0 can match at the beginning alone, so this is a test for a
        // prefix.
        EXPECT_EQ(t.json.rfind(R"({"binary":)", 0), 0u) << t.json;
    }
    // Announces 65535 groups and contains none, so a loop that trusted the count would read far
    // past the end.
    Bytes huge = {0x0F, 0xFF, 0xFF};
    EXPECT_EQ(decode(kExampleProduct, huge).type, 6);
    EXPECT_EQ(TevWifiSDKGetProductFileList(), nullptr);
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(CodecTest, HostilePayloadsDecodeSafely) {
    // The standard fixes the sequence of mt19937, so a constant seed gives the same payloads in
    // each run and a failure can be repeated.
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 39 and so include the empty payload and ones longer than either
        // product's report.
        Bytes p(rng() % 40);
        for (auto& b : p) b = static_cast<unsigned char>(rng());
        // Every second payload gets an action from 00 to 11 hex, the range of the known actions.
        // With a fully random first byte most payloads would end in the fallback for unknown
        // actions.
        if (!p.empty() && i % 2 == 0) p[0] = static_cast<unsigned char>(rng() % 0x12);
        // The two branches differ in value category, so the result is a temporary string, and
        // binding it to a const reference keeps it alive for the loop body.
        const std::string& product = (i % 3 == 0) ? std::string(kExampleProduct) : purifier();
        int type = 0;
        char* json = nullptr;
        int rc = TevWifiSDKDecode(product.c_str(), static_cast<int>(p.size()), p.data(), &type, &json);
        // Success promises JSON that parses, whatever the payload was. A failed call is accepted
        // too, because the test is about memory use and well-formed output, not about certain
        // values.
        if (rc == 0) {
            ASSERT_NE(json, nullptr);
            cJSON* parsed = cJSON_Parse(json);
            EXPECT_NE(parsed, nullptr) << json;
            cJSON_Delete(parsed);
        }
        std::free(json);
    }
    int type = 0;
    char* json = nullptr;
    // A null payload with a length of 5 is refused before any byte is read.
    EXPECT_EQ(TevWifiSDKDecode(purifier().c_str(), 5, nullptr, &type, &json), -1);
    EXPECT_EQ(TevWifiSDKDecode(nullptr, 2, unhex("04 00").data(), &type, &json), 0);  // no file: binary
    std::free(json);
    TevWifiSDKFreeAllProductFileNodes();
}

// Attributes whose offsets, lengths or ids point outside the payload must neither be
// read nor written outside the buffers.
TEST_F(CodecTest, HostileProductPositionsStayInsideTheBuffers) {
    // Each edit moves one field out of range: far past the end, negative, zero or too long. Offset
    // 2147483647 with length 1 also overflows if the sum is taken in a 32-bit int. An id of 64
    // would put the flag bit outside the single flag byte of this product.
    const struct {
        const char* from;
        const char* to;
    } edits[] = {
        {R"("byte_offset": 1,)", R"("byte_offset": 100000,)"},
        {R"("byte_offset": 1,)", R"("byte_offset": -5,)"},
        {R"("byte_offset": 3,)", R"("byte_offset": 2147483647,)"},
        {R"("bit_offset": 2,)", R"("bit_offset": 9999,)"},
        {R"("bit_offset": 1,)", R"("bit_offset": -3,)"},
        {R"("len": 2, "unit": "bit")", R"("len": 2147483647, "unit": "bit")"},
        {R"("len": 2, "unit": "bit")", R"("len": 40, "unit": "bit")"},
        {R"("len": 1, "unit": "byte")", R"("len": -8, "unit": "byte")"},
        {R"("len": 2, "unit": "byte")", R"("len": 0, "unit": "byte")"},
        {R"("id": 3,)", R"("id": 4000000000,)"},
        {R"("id": 2,)", R"("id": 64,)"},
    };
    const char* writes[] = {R"({"A": true})", R"({"B": 1})", R"({"C": 3})", R"({"D": 90})"};
    for (const auto& e : edits) {
        std::string product = replaceAll(kExampleProduct, e.from, e.to);
        // An edit whose search text no longer occurs in the product would test nothing, so an
        // unchanged product stops the test.
        ASSERT_NE(product, kExampleProduct) << e.from;
        for (const char* w : writes) {
            // Either result is allowed, since many writes touch an attribute that the edit left
            // alone. encode still checks that code and buffer agree.
            EncodeResult r = encode(product, w);
            if (r.code == 0) {
                EXPECT_NE(r.bytes, "<none>");
            }
        }
        // A full report, one longer than the layout and one with no data at all. The result isn't
        // compared: what counts is that no access leaves the buffers, which a memory checker shows
        // best.
        for (const char* p : {"04 05 00 5A 23", "04 FF FF FF FF FF FF FF FF", "03"}) {
            DecodeResult d = decode(product, unhex(p));
            (void)d;
        }
    }
}

TEST_F(CodecTest, AddSubdidToJson) {
    char* text = strdup(R"({"data":{"A":true}})");
    // The function gets the address of the pointer because the longer text needs a new buffer. The
    // string must come from malloc, as strdup provides, and the caller frees whatever the pointer
    // holds afterwards. The id is printed as signed, so 4294967295 becomes "-1".
    ASSERT_EQ(TevWifiSDKAddSubdidToJson(4294967295u, &text), 0);
    EXPECT_STREQ(text, R"({"data":{"A":true},"subdid":"-1"})");
    std::free(text);
    char* bad = strdup("[1]");
    // An array has no place for a named member, so the call fails, and the text is still the
    // caller's to free.
    EXPECT_EQ(TevWifiSDKAddSubdidToJson(1, &bad), -1);
    std::free(bad);
}

}  // namespace
