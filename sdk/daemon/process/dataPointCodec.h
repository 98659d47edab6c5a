#pragma once
// The data-point codec: named data points <-> binary P0 payloads, driven by a product
// description file. Pure functions over texts and buffers; the only state they touch is
// the product-file table (sub-device lists register their product keys there).
//
// The text entry points (TevWifiSDKEncode, TevWifiSDKDecode) build the product model from
// the text on every call. The daemon's own paths build it once per product file version
// (productModelCache) and use the *WithModel forms, which take the request's "data" as a
// parsed object and give the decoded status as JSON text, with no parse or print between.
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct datapointPosition_t {
    int byte_offset = 0;
    int bit_offset = 0;
    std::string unit;
    int len = 0;
};

struct datapointUintSpec_t {
    int min = 0;
    int max = 0;
    double ratio = 0;
    double addition = 0;
};

struct datapointAttr_t {
    uint32_t id = 0;
    std::string name;
    std::string display_name;
    std::string desc;
    std::string type;
    std::string data_type;
    datapointPosition_t position;
    bool hasUintSpec = false;
    datapointUintSpec_t uint_spec;
    std::vector<std::string> enums;
};

struct datapointEntity_t {
    int id = 0;
    std::string name;
    std::string display_name;
    std::vector<datapointAttr_t> attrs;
};

// The product model, rebuilt from the file text for every call.
struct datapoint_t {
    std::string name;
    std::string protocolType;
    std::string product_key;
    std::string packetVersion;
    std::string ui;
    std::vector<datapointEntity_t> entities;
};

struct dataItem_t {
    std::string name;
    bool isText = false;
    std::string textValue;
    double numberValue = 0;
};

// The members of a control request's "data" object, in order.
struct datas_t {
    std::vector<dataItem_t> items;
};

// Sizes of the payload areas computed from the first entity.
struct datapointIndexInfo_t {
    int writableCount = 0;  // W: number of writable attributes
    int writableBits = 0, writableBytes = 0;
    int readonlyBits = 0, readonlyBytes = 0;
    int alertBits = 0, alertBytes = 0;
    int faultBits = 0, faultBytes = 0;
};

// Result types of TevWifiSDKDecode (the action the result stands for).
enum {
    TevDecodeStatusResp = 3,
    TevDecodeStatusReport = 4,
    TevDecodeBinary = 6,
    TevDecodeSubDeviceStatusResp = 9,
    TevDecodeSubDeviceStatusReport = 10,
    TevDecodeSubDeviceListResp = 14,
    TevDecodeSubDeviceListReport = 15,
    TevDecodeSubDeviceOnlineStatus = 16,
};

struct productModelPlan_t;  // the decoder's per-attribute plan (dataPointCodec.cpp)

// The product model with what the codec derives from it: built once per file version and
// shared by encode, decode and routing. Immutable once built.
struct productModel_t {
    std::string text;         // the file text it was built from (error lines quote it)
    bool isObject = false;    // the text is a JSON object
    bool defined = false;     // "entities" is a non-empty array
    bool invalid = true;      // isInvalidDataPoint
    datapoint_t dp;
    bool layoutOk = false;    // parseIndexInfo succeeded
    datapointIndexInfo_t info;
    bool hasBinaryAttr = false;           // the first entity has an attribute named "binary"
    const datapointAttr_t* badSpec = nullptr;  // first numeric attribute without a usable uint_spec
    std::shared_ptr<const productModelPlan_t> plan;  // set when the layout is usable
};

std::shared_ptr<const productModel_t> TevWifiSDKBuildProductModel(const char* productJsonStr);

// A decoded payload: its type and its JSON object text. For sub-device status (9, 10) the
// "subdid" is given apart (the push carries it beside "attrStatus").
struct decodedP0_t {
    int type = 0;
    std::string json;
    bool hasSubdid = false;
    int32_t subdid = 0;
    std::vector<std::string> raised;  // status: names of the alert and fault points it raises
};

// Encode with a built model; `data` is the request's "data" object (nullptr or not an object
// with a member: 8006). Same results and error lines as TevWifiSDKEncode.
int TevWifiSDKEncodeWithModel(const productModel_t* model, const cJSON* data, const char* subdid, int* outLen,
                              unsigned char** outData, int* errorCode);
// Decode with a built model: 0 and *out filled, or -1. Same results and lines as TevWifiSDKDecode.
int TevWifiSDKDecodeWithModel(const productModel_t* model, int dataLen, const unsigned char* data, decodedP0_t* out);

// A newer status payload (0x03 or 0x04, the same action and length as the older one) takes
// the alert and fault points the older one raised and it does not, so one report can stand
// for both. False (nothing changed) when the payloads or the model do not allow it.
bool TevWifiSDKKeepRaisedPoints(const productModel_t* model, const unsigned char* older, unsigned char* newer, int len);

// What a status record shows once the control payload `p0` (action 0x01, of this model's
// layout) took effect: the mask of the writable bytes and bits it sets, and their values
// there, over the record's first (writable) bytes. False for any other payload.
bool TevWifiSDKWriteEffect(const productModel_t* model, const unsigned char* p0, int len,
                           std::vector<unsigned char>* mask, std::vector<unsigned char>* value);

// Appends `s` as a JSON string the way cJSON prints one.
void TevWifiSDKJsonQuote(std::string& out, std::string_view s);

// Encodes the "data" object text into a newly allocated (malloc) P0 payload that the
// caller frees. Returns the error code (also stored in *errorCode): 0 on success.
int TevWifiSDKEncode(const char* productJsonStr, const char* cmdJsonStr, const char* subdid, int* outLen,
                     unsigned char** outData, int* errorCode);

// Decodes a P0 payload. On success returns 0, sets *type and a newly allocated (malloc)
// JSON text in *jsonStr; otherwise returns -1 and leaves *jsonStr null.
int TevWifiSDKDecode(const char* productJsonStr, int dataLen, const unsigned char* data, int* type,
                     char** jsonStr);

// Sub-device list bytes (u16 groups, per group 32-byte productKey, u16 count, count x
// (u32 id, u8 online)) into a JSON array text. -1 when the bytes do not hold a whole list.
int TevWifiSDKParseSubDeviceList(const unsigned char* data, int dataLen, char** jsonStr);
// Adds "subdid" (signed decimal text) to the JSON object text, replacing *jsonStr.
int TevWifiSDKAddSubdidToJson(uint32_t subdid, char** jsonStr);

// Model building and release (exposed for tests and benchmarks).
datapoint_t* getDatapointByProductJsonStr(const char* productJsonStr);
void TevWifiSDKFreeDatapoint(datapoint_t* dp);
datas_t* getDatasByCMDJsonStr(const char* cmdJsonStr);
void TevWifiSDKFreeDatas(datas_t* datas);
int parseIndexInfo(const datapoint_t* dp, datapointIndexInfo_t* info);
// True when the product file lacks a piece the decoder relies on, or a numeric attribute
// has no usable "uint_spec" (missing, ratio 0 or not finite).
bool isInvalidDataPoint(const char* productJsonStr);
