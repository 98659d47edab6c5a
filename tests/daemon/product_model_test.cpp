// The product model: built once per product file version and shared by encode and decode;
// the model forms give what the text forms give.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "coreData/productFile.h"
#include "process/dataPointCodec.h"
#include "process/productModelCache.h"

namespace {

// Compares the codec's text and model forms by turning each decode result into one string and each
// encode result into raw bytes. The ProductModelForms tests work purely in memory once purifier()
// has loaded its product text. The fixture instead gives its test a folder on disk and one table
// node, through which a product is saved, fetched as a model, changed and deleted; each of these
// steps starts from the file the last one left. The table and the models outlive a single call, so
// TearDown clears both.
const char* kSite = "site.tev.test";
const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";

// A file that cannot be opened gives an empty string rather than an error, so a wrong path shows
// up only in the checks that use the text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file is read at the first call only, and the reference stays valid for the rest of the run,
// so tests may pass its c_str() on without keeping a copy.
const std::string& purifier() {
    static const std::string text = readFile(TEV_SOURCE_DIR "/app/resources/data.json");
    return text;
}

// Joins type and JSON, as in "10 {...}", so that one comparison covers both. The decoder allocates
// the JSON; it is copied here and then freed with free().
std::string decodeText(const char* product, const std::vector<unsigned char>& p0) {
    int type = 0;
    char* json = nullptr;
    if (TevWifiSDKDecode(product, static_cast<int>(p0.size()), p0.data(), &type, &json) != 0) return "(failed)";
    std::string out = std::to_string(type) + " " + json;
    std::free(json);
    return out;
}

// Builds the same string as decodeText, so the two can be compared directly. A refused payload
// gives "(failed)" in both, which makes agreement on refusal count as a match.
std::string decodeModel(const productModel_t* model, const std::vector<unsigned char>& p0) {
    decodedP0_t d;
    if (TevWifiSDKDecodeWithModel(model, static_cast<int>(p0.size()), p0.data(), &d) != 0) return "(failed)";
    std::string out = std::to_string(d.type) + " " + d.json;
    // Added only when the flag is set, so a subdid reported for a payload whose text form has none
    // makes the comparison fail.
    if (d.hasSubdid) out += " subdid " + std::to_string(d.subdid);
    return out;
}

class ProductModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dirPath = tev::test::tempBase() + "/tev_productmodel_XXXXXX";
        // mkdtemp writes the final name over the six X characters, so it needs the string's own
        // writable buffer.
        char* dir = dirPath.data();
        ASSERT_NE(mkdtemp(dir), nullptr);
        cache_ = dir;
        TevWifiSDKSetProductFileSettings(cache_.c_str(), kSite);
        // Takes no path itself, so the settings above have to be in place first.
        ASSERT_EQ(TevWifiSDKCreateProductFileFolder(), 0);
        TevWifiSDKInsertProductFileNode(kPk);
    }
    void TearDown() override {
        // Without these two calls, nodes and models of a removed folder would still be there for
        // the next test in the same process.
        TevWifiSDKFreeAllProductFileNodes();
        TevWifiSDKForgetProductModels();
        std::string cmd = "rm -rf " + cache_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string cache_;
};

}  // namespace

TEST(ProductModelForms, ModelFormsGiveWhatTheTextFormsGive) {
    auto model = TevWifiSDKBuildProductModel(purifier().c_str());
    const std::vector<std::vector<unsigned char>> payloads = {
        {0x04, 0x49, 0x00, 0x3C, 0x05, 0xA0, 0x03, 0x50, 0x01, 0x01, 0x01, 0x2C, 0x01, 0x02},  // report
        {0x03, 0x41, 0x00, 0x00, 0x00, 0x00, 0x03, 0x50, 0x01, 0x05, 0x00, 0x00, 0x01, 0x02},  // answer
        {0x03, 0x41},                                                                          // short: binary
        {0x06, 0x01, 0x02},                                                                    // transparent
        {0x10, 0x00, 0x00, 0x00, 0x07, 0x01},                                                  // sub-device online
        {0x22, 0x01},                                                                          // unknown action
    };
    for (const auto& p0 : payloads) {
        // The message prints the payload's first byte in decimal, so a failure at 34 points to the
        // 0x22 entry.
        EXPECT_EQ(decodeModel(model.get(), p0), decodeText(purifier().c_str(), p0)) << static_cast<int>(p0[0]);
    }
    // A sub-device status gives its subdid apart; the text form carries it as its last member.
    const std::vector<unsigned char> sub = {0x0A, 0xFF, 0xFF, 0xFF, 0xFE, 0x49, 0x00, 0x3C, 0x05, 0xA0,
                                            0x03, 0x50, 0x01, 0x01, 0x01, 0x2C, 0x01, 0x02};
    decodedP0_t d;
    ASSERT_EQ(TevWifiSDKDecodeWithModel(model.get(), static_cast<int>(sub.size()), sub.data(), &d), 0);
    EXPECT_TRUE(d.hasSubdid);
    // The four bytes after 0x0A, FF FF FF FE, read as a signed big-endian number give -2.
    EXPECT_EQ(d.subdid, -2);
    // Rebuilds the text form from the model form: 10 is the first byte 0x0A, the closing brace is
    // cut off, and the subdid is appended as a quoted string before a new brace.
    EXPECT_EQ(decodeText(purifier().c_str(), sub), "10 " + d.json.substr(0, d.json.size() - 1) + ",\"subdid\":\"-2\"}");

    const char* data = R"({"Switch":true,"Wind_Velocity":1,"CountDown_Off_min":120})";
    int textLen = 0, textErr = 0, modelLen = 0, modelErr = 0;
    unsigned char *textOut = nullptr, *modelOut = nullptr;
    TevWifiSDKEncode(purifier().c_str(), data, nullptr, &textLen, &textOut, &textErr);
    cJSON* parsed = cJSON_Parse(data);
    TevWifiSDKEncodeWithModel(model.get(), parsed, nullptr, &modelLen, &modelOut, &modelErr);
    // The parsed tree still belongs to the test after encoding and is freed here; the two output
    // buffers are freed separately below.
    cJSON_Delete(parsed);
    EXPECT_EQ(textErr, 0);
    EXPECT_EQ(modelErr, 0);
    // Fatal, because the next comparison reads both buffers using these lengths.
    ASSERT_EQ(textLen, modelLen);
    // The explicit lengths keep zero bytes inside the packets from ending the comparison early.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(textOut), textLen), std::string(reinterpret_cast<char*>(modelOut), modelLen));
    std::free(textOut);
    std::free(modelOut);
}

TEST(ProductModelForms, NumbersAndTextsPrintAsTheJsonLibraryPrintsThem) {
    // Ratio 0.1 makes single-precision values such as 25.299999237060547; names need escapes.
    const char* product = R"({"name":"n","product_key":"k","packetVersion":"1","protocolType":"s","ui":{},
      "entities":[{"id":0,"name":"e","display_name":"e","attrs":[
        {"id":0,"name":"T\"q","display_name":"t\n","desc":"","type":"status_readonly","data_type":"uint16",
         "position":{"byte_offset":0,"bit_offset":0,"len":2,"unit":"byte"},
         "uint_spec":{"min":0,"max":65535,"ratio":0.1,"addition":-40}},
        {"id":1,"name":"F","display_name":"f\u0001","desc":"","type":"fault","data_type":"bool",
         "position":{"byte_offset":2,"bit_offset":0,"len":1,"unit":"bit"}}]}]})";
    const std::vector<unsigned char> p0 = {0x04, 0x02, 0x9D, 0x01};  // 669 -> 26.9 after -40
    int type = 0;
    char* json = nullptr;
    ASSERT_EQ(TevWifiSDKDecode(product, static_cast<int>(p0.size()), p0.data(), &type, &json), 0);
    // What the JSON library makes of the same values.
    cJSON* expected = cJSON_CreateObject();
    cJSON* dataGroup = cJSON_AddObjectToObject(expected, "data");
    // The value has to pass through float as well: 26.9 in single precision is 26.899999618530273
    // as a double, and the digits printed differ from those of a plain 26.9.
    cJSON_AddNumberToObject(dataGroup, "T\"q", static_cast<double>(static_cast<float>(669 * 0.1 - 40)));
    cJSON* faults = cJSON_AddObjectToObject(expected, "faults");
    cJSON* f = cJSON_AddObjectToObject(faults, "F");
    cJSON_AddTrueToObject(f, "value");
    cJSON_AddStringToObject(f, "displayName", "f\x01");
    char* printed = cJSON_PrintUnformatted(expected);
    // Compares text, not parsed values, so member order, spacing and escapes must match too: data
    // comes before faults, and value before displayName.
    EXPECT_STREQ(json, printed);
    cJSON_free(printed);
    cJSON_Delete(expected);
    std::free(json);
}

TEST_F(ProductModelTest, OneModelPerFileVersion) {
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, purifier().c_str(), "\"v1\"", kSite, 80), 0);
    auto first = TevWifiSDKGetProductModel(kPk);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->defined);
    EXPECT_EQ(TevWifiSDKGetProductModel(kPk), first) << "the same file gives the same model";

    // A save through the table builds a new model at the next use.
    std::string renamed = purifier();
    // Adds one space after the first "name" key. The JSON means the same but its text differs, so
    // a new model here comes from the changed file and not from a changed product.
    renamed.replace(renamed.find("\"name\""), 6, "\"name\" ");
    ASSERT_EQ(TevWifiSDKSaveProductFile(kPk, renamed.c_str(), "\"v2\"", kSite, 80), 0);
    auto second = TevWifiSDKGetProductModel(kPk);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->text, renamed);

    // So does a file changed on disk behind the table's back.
    const std::string path = TevWifiSDKGetProductFilePath(kPk);
    {
        // The inner block closes the stream, so the new content is on disk before the next lookup.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << R"({"name":"gone","entities":[]})";
    }
    auto third = TevWifiSDKGetProductModel(kPk);
    ASSERT_NE(third, nullptr);
    // A readable file without entities still gives a model, but one marked as not defined; a null
    // result is kept for the cases below.
    EXPECT_FALSE(third->defined);

    // And no file, no model.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The node is still in the table, so this shows that a model built earlier is not handed out
    // once its file is gone.
    EXPECT_EQ(TevWifiSDKGetProductModel(kPk), nullptr);
    // A key that was never inserted gives null as well, here one shaped like a relative path.
    EXPECT_EQ(TevWifiSDKGetProductModel("../etc"), nullptr);
}
