#pragma once
// The data-point codec: named data points <-> binary P0 payloads, driven by a product
// description file. Pure functions over texts and buffers; the only state they touch is
// the product-file table (sub-device lists register their product keys there).
#include <cstdint>
#include <string>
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
