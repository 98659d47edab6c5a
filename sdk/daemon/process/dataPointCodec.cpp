// Data-point codec. The text entry points rebuild the product model from the text they are
// given; the daemon's paths pass a model built once per product file version
// (productModelCache), so a request costs the layout walk alone (bench/daemon/codec_bench).
#include "process/dataPointCodec.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coreData/productFile.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKHelpers.h"
#include "tool/TevWifiErrorCode.h"

namespace {

// P0 action bytes.
constexpr uint8_t kActionControl = 0x01;
constexpr uint8_t kActionStatusResp = 0x03;
constexpr uint8_t kActionStatusReport = 0x04;
constexpr uint8_t kActionTransBinary = 0x05;
constexpr uint8_t kActionTransBinaryReport = 0x06;
// This action, the two sub-device status ones and the online-status one put a 32-bit big-endian
// sub-device id in the four bytes after the action byte. The list actions put a 16-bit group count
// there instead.
constexpr uint8_t kActionControlSubDevice = 0x07;
constexpr uint8_t kActionSubDeviceStatusResp = 0x09;
constexpr uint8_t kActionSubDeviceStatusReport = 0x0A;
constexpr uint8_t kActionSubDeviceListResp = 0x0E;
constexpr uint8_t kActionSubDeviceListReport = 0x0F;
constexpr uint8_t kActionSubDeviceOnlineStatus = 0x10;

// A layout larger than this cannot come from a real product; refusing it keeps every
// offset computation far from integer overflow.
constexpr long long kMaxAreaBytes = 65535;

// The index of a character is its six-bit value; b64Value is the inverse mapping, so the two must
// stay in step.
const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four six-bit indexes. The single byte 0x41
// gives "QQ==". Null data or a length below 1 gives an empty string, which callers that need bytes
// have to rule out first.
std::string base64Encode(const unsigned char* data, int len) {
    std::string out;
    if (data == nullptr || len < 1) return out;
    // This is the exact final size: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve(static_cast<size_t>(len + 2) / 3 * 4);
    int i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kB64Alphabet[(v >> 18) & 63];
        out += kB64Alphabet[(v >> 12) & 63];
        out += kB64Alphabet[(v >> 6) & 63];
        out += kB64Alphabet[v & 63];
    }
    // One or two bytes are left over. The missing low bits stay zero, and '=' stands in for each
    // missing byte, so the output length remains a multiple of 4.
    if (i < len) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < len) v |= uint32_t(data[i + 1]) << 8;
        out += kB64Alphabet[(v >> 18) & 63];
        out += kB64Alphabet[(v >> 12) & 63];
        out += (i + 1 < len) ? kB64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    return 63;  // '/' and, as the wire peers expect, any character outside the alphabet
}

// Same rules as the daemon's Base64 decoder: the length must be a positive multiple of
// 4, and decoding ends with the first group that carries padding.
std::vector<unsigned char> base64Decode(const char* text) {
    std::vector<unsigned char> out;
    if (text == nullptr) return out;
    size_t n = std::strlen(text);
    // An empty vector is the only failure signal, and the callers test for it; a positive multiple
    // of 4 yields at least one byte.
    if (n == 0 || n % 4 != 0) return out;
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = (uint32_t(b64Value(text[i])) << 18) | (uint32_t(b64Value(text[i + 1])) << 12);
        // A third '=' means the group holds one byte. The fourth character is not looked at, and
        // the low four bits of the second one are dropped.
        if (text[i + 2] == '=') {
            out.push_back(static_cast<unsigned char>(v >> 16));
            break;
        }
        v |= uint32_t(b64Value(text[i + 2])) << 6;
        // Three characters carry 18 bits, of which the top 16 are the two bytes; the last two bits
        // are padding.
        if (text[i + 3] == '=') {
            out.push_back(static_cast<unsigned char>(v >> 16));
            out.push_back(static_cast<unsigned char>(v >> 8));
            break;
        }
        v |= uint32_t(b64Value(text[i + 3]));
        out.push_back(static_cast<unsigned char>(v >> 16));
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

// Numbers become integers by truncation toward zero, saturating at the int32 range.
int32_t truncSat(double v) {
    // NaN has to go first: it compares false with both limits below and would reach the cast,
    // whose result is undefined for it.
    if (std::isnan(v)) return 0;
    // The limits are tested on the double, before the cast, because converting an out-of-range
    // double to an integer is undefined. Within range the cast drops the fraction: -2.9 becomes
    // -2.
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A missing item arrives as null, for which cJSON_IsNumber is false, so an absent member and one
// of another type both read as 0.
int jsonInt(const cJSON* item) {
    if (!cJSON_IsNumber(item)) return 0;
    return truncSat(item->valuedouble);
}

double jsonNumber(const cJSON* item) { return cJSON_IsNumber(item) ? item->valuedouble : 0; }

// An absent member, a non-string one and an empty one all give an empty string. Code that must
// tell them apart, like invalidDataPoint, has to look at the JSON tree itself.
std::string jsonText(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return (cJSON_IsString(item) && item->valuestring != nullptr) ? item->valuestring : std::string();
}

// Copies the text and its terminator into malloc memory that passes to the caller, who releases it
// with free. Null means the allocation failed.
char* dupText(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes failed", static_cast<int>(s.size() + 1));
        return nullptr;
    }
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// cJSON allocates through its own hooks, so its buffer goes back through cJSON_free and the caller
// gets a copy made with malloc. That way the result can be released with plain free whatever
// allocator cJSON uses.
char* printJson(const cJSON* json) {
    char* printed = cJSON_PrintUnformatted(json);
    if (printed == nullptr) return nullptr;
    char* out = dupText(printed);
    cJSON_free(printed);
    return out;
}

// Counts array elements without looking at them. buildModel skips elements that are not objects,
// so a root that passes here can still give a model with no entities, and users of the first
// entity check for that separately.
bool isDefined(const cJSON* root) {
    const cJSON* entities = cJSON_GetObjectItemCaseSensitive(root, "entities");
    return cJSON_IsArray(entities) && cJSON_GetArraySize(entities) > 0;
}

bool isNumericType(const std::string& dataType) {
    return dataType == "uint8" || dataType == "uint16" || dataType == "uint32";
}

// The number of bytes a numeric value takes on the wire; 0 marks a type that is not numeric. It
// has to cover the same names as isNumericType, since the callers test that first and then rely on
// a positive width.
int numericWidth(const std::string& dataType) {
    if (dataType == "uint8") return 1;
    if (dataType == "uint16") return 2;
    if (dataType == "uint32") return 4;
    return 0;
}

// A "uint_spec" we can divide by and multiply with.
bool usableUintSpec(const datapointAttr_t& a) {
    // The encoder divides by the ratio, so 0 is refused here along with infinite and NaN values.
    // The flag alone is not enough, because it only says that a "uint_spec" object was present.
    return a.hasUintSpec && std::isfinite(a.uint_spec.ratio) && a.uint_spec.ratio != 0 &&
           std::isfinite(a.uint_spec.addition);
}

// Copies the JSON tree into a model the caller owns. It is lenient: missing members become
// defaults and broken parts are logged, while judging the file is left to invalidDataPoint. Null
// is returned only when the root is not an object or memory runs out; a file without entities
// still gives a model with its header fields.
datapoint_t* buildModel(const cJSON* root) {
    if (!cJSON_IsObject(root)) return nullptr;
    auto* dp = new (std::nothrow) datapoint_t;
    if (dp == nullptr) return nullptr;
    dp->name = jsonText(root, "name");
    dp->protocolType = jsonText(root, "protocolType");
    dp->product_key = jsonText(root, "product_key");
    dp->packetVersion = jsonText(root, "packetVersion");
    if (const cJSON* ui = cJSON_GetObjectItemCaseSensitive(root, "ui")) {
        // The "ui" member can be any JSON value, so it is kept as its compact printed text rather
        // than being interpreted.
        if (char* text = cJSON_PrintUnformatted(ui)) {
            dp->ui = text;
            cJSON_free(text);
        }
    }
    const cJSON* entities = cJSON_GetObjectItemCaseSensitive(root, "entities");
    int entityCount = cJSON_IsArray(entities) ? cJSON_GetArraySize(entities) : 0;
    if (entityCount < 1) {
        TEV_LOG_ERROR("error entities buffer size %d in product file", entityCount);
        return dp;
    }
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, entities) {
        if (!cJSON_IsObject(e)) continue;
        datapointEntity_t entity;
        entity.id = jsonInt(cJSON_GetObjectItemCaseSensitive(e, "id"));
        entity.name = jsonText(e, "name");
        entity.display_name = jsonText(e, "display_name");
        const cJSON* attrs = cJSON_GetObjectItemCaseSensitive(e, "attrs");
        if (attrs == nullptr) {
            TEV_LOG_ERROR("no attrs in product file");
        } else if (!cJSON_IsArray(attrs) || cJSON_GetArraySize(attrs) < 1) {
            TEV_LOG_ERROR("error attrs buffer size %d in product file",
                          cJSON_IsArray(attrs) ? cJSON_GetArraySize(attrs) : 0);
        } else {
            const cJSON* a = nullptr;
            cJSON_ArrayForEach(a, attrs) {
                if (!cJSON_IsObject(a)) continue;
                datapointAttr_t attr;
                // The id passes through int, so -1 in the file becomes 4294967295 here. Such an id
                // fails the flag-range test in transDatasToP0Data and is skipped in
                // TevWifiSDKWriteEffect.
                attr.id = static_cast<uint32_t>(jsonInt(cJSON_GetObjectItemCaseSensitive(a, "id")));
                attr.name = jsonText(a, "name");
                attr.display_name = jsonText(a, "display_name");
                attr.desc = jsonText(a, "desc");
                attr.type = jsonText(a, "type");
                attr.data_type = jsonText(a, "data_type");
                if (const cJSON* pos = cJSON_GetObjectItemCaseSensitive(a, "position"); cJSON_IsObject(pos)) {
                    attr.position.byte_offset = jsonInt(cJSON_GetObjectItemCaseSensitive(pos, "byte_offset"));
                    attr.position.bit_offset = jsonInt(cJSON_GetObjectItemCaseSensitive(pos, "bit_offset"));
                    attr.position.len = jsonInt(cJSON_GetObjectItemCaseSensitive(pos, "len"));
                    attr.position.unit = jsonText(pos, "unit");
                }
                if (const cJSON* spec = cJSON_GetObjectItemCaseSensitive(a, "uint_spec"); cJSON_IsObject(spec)) {
                    // Records that the object exists, whatever its contents. The decoder scales a
                    // number when this is set; whether one can also divide by the ratio is a
                    // question for usableUintSpec.
                    attr.hasUintSpec = true;
                    // The limits are integers because they are compared with the raw wire value,
                    // after ratio and addition are undone, not with the value the user sees.
                    attr.uint_spec.min = jsonInt(cJSON_GetObjectItemCaseSensitive(spec, "min"));
                    attr.uint_spec.max = jsonInt(cJSON_GetObjectItemCaseSensitive(spec, "max"));
                    attr.uint_spec.ratio = jsonNumber(cJSON_GetObjectItemCaseSensitive(spec, "ratio"));
                    attr.uint_spec.addition = jsonNumber(cJSON_GetObjectItemCaseSensitive(spec, "addition"));
                }
                if (const cJSON* en = cJSON_GetObjectItemCaseSensitive(a, "enum"); en != nullptr) {
                    int n = cJSON_IsArray(en) ? cJSON_GetArraySize(en) : 0;
                    if (n < 1) {
                        TEV_LOG_ERROR("error enum %s buffer size %d in product file", attr.name.c_str(), n);
                    } else {
                        const cJSON* t = nullptr;
                        cJSON_ArrayForEach(t, en) {
                            // An element that is not a string is kept as empty text instead of
                            // being skipped. The position in this list is the value on the wire,
                            // so dropping one would shift the meaning of those after it.
                            attr.enums.push_back(cJSON_IsString(t) && t->valuestring ? t->valuestring : "");
                        }
                    }
                }
                entity.attrs.push_back(std::move(attr));
            }
        }
        // An entity whose attributes are missing or unusable is still added, with an empty
        // attribute list, so the first entity of the file keeps its place as the one the codec
        // works with.
        dp->entities.push_back(std::move(entity));
    }
    return dp;
}

bool hasKey(const cJSON* obj, const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key) != nullptr; }

// Returns true for a file the decoder must refuse. It reads the JSON tree and not the model, since
// jsonText hides absent members, and it walks all entities although encoding and decoding use only
// the first.
bool invalidDataPoint(const cJSON* root) {
    if (!cJSON_IsObject(root)) return true;
    for (const char* key : {"ui", "name", "packetVersion", "product_key", "protocolType"}) {
        if (!hasKey(root, key)) return true;
    }
    const cJSON* entities = cJSON_GetObjectItemCaseSensitive(root, "entities");
    const cJSON* e = nullptr;
    // The loop does nothing when "entities" is absent or empty, so a file without entities is not
    // invalid by this test; isDefined covers that case.
    cJSON_ArrayForEach(e, entities) {
        if (!hasKey(e, "display_name") || !hasKey(e, "name") || !hasKey(e, "attrs")) return true;
        const cJSON* a = nullptr;
        cJSON_ArrayForEach(a, cJSON_GetObjectItemCaseSensitive(e, "attrs")) {
            for (const char* key : {"data_type", "desc", "display_name", "name", "position", "type"}) {
                if (!hasKey(a, key)) return true;
            }
            // This also catches a "position" that is not an object, because looking up a member in
            // it finds nothing.
            if (!hasKey(cJSON_GetObjectItemCaseSensitive(a, "position"), "unit")) return true;
            std::string dataType = jsonText(a, "data_type");
            // Any type outside these three must bring a "uint_spec", even a name the codec does
            // not know. The ratio and addition inside it are judged only for the three numeric
            // types.
            if (dataType != "bool" && dataType != "enum" && dataType != "binary") {
                const cJSON* spec = cJSON_GetObjectItemCaseSensitive(a, "uint_spec");
                if (spec == nullptr) return true;
                // A ratio of 0 or an infinite one would turn every value into garbage.
                const cJSON* ratio = cJSON_GetObjectItemCaseSensitive(spec, "ratio");
                const cJSON* addition = cJSON_GetObjectItemCaseSensitive(spec, "addition");
                if (isNumericType(dataType)) {
                    if (!cJSON_IsNumber(ratio) || !std::isfinite(ratio->valuedouble) || ratio->valuedouble == 0) {
                        return true;
                    }
                    // A missing addition is accepted, because buildModel reads it as 0.
                    if (addition != nullptr && cJSON_IsNumber(addition) && !std::isfinite(addition->valuedouble)) {
                        return true;
                    }
                }
            }
            if (dataType == "enum" && !hasKey(a, "enum")) return true;
        }
    }
    return false;
}

// Rounds up: 0 bits take 0 bytes, 8 take 1 and 9 take 2. A negative count is not expected;
// parseIndexInfo refuses negative lengths.
int ceilBytes(int bits) { return (bits + 7) / 8; }

// Start and size of each area of the status record.
struct areaMap_t {
    int writableBitsBytes, writableBytes, readonlyBitsBytes, readonlyBytes;
    int alertBitsBytes, alertBytes, faultBitsBytes, faultBytes;
    int recordLen() const {
        return writableBitsBytes + writableBytes + readonlyBitsBytes + readonlyBytes + alertBitsBytes + alertBytes +
               faultBitsBytes + faultBytes;
    }
    // Only the bit areas are looked up here, because a "byte" attribute brings its own size. An
    // unknown type gives 0, which bitFieldInside then refuses.
    int bitAreaBytes(const std::string& type) const {
        if (type == "status_writable") return writableBitsBytes;
        if (type == "status_readonly") return readonlyBitsBytes;
        if (type == "alert") return alertBitsBytes;
        if (type == "fault") return faultBitsBytes;
        return 0;
    }
};

// The bits of one type share an area rounded up to whole bytes, so 3 writable bits give a 1-byte
// area and 9 give 2 bytes.
areaMap_t areasOf(const datapointIndexInfo_t& info) {
    return areaMap_t{ceilBytes(info.writableBits), info.writableBytes, ceilBytes(info.readonlyBits),
                     info.readonlyBytes,           ceilBytes(info.alertBits),  info.alertBytes,
                     ceilBytes(info.faultBits),    info.faultBytes};
}

// Byte index of bit k of a big-endian bit field of `areaBytes` bytes starting at `start`.
long long bitByteIndex(long long start, int areaBytes, long long k) { return start + areaBytes - 1 - k / 8; }

// The bytes a bit field touches all lie inside [0, bufLen).
bool bitFieldInside(const datapointAttr_t& a, int areaBytes, int bufLen) {
    const auto& p = a.position;
    // An area size below 1 covers attribute types that have no bit area. Testing it here lets
    // callers pass on what fieldAreaBytes returned without a test of their own.
    if (p.byte_offset < 0 || p.bit_offset < 0 || p.len < 1 || areaBytes < 1) return false;
    // The sum is done in 64 bits since both numbers come straight from the product file. Higher
    // bits sit in lower bytes, so the last bit gives the lowest index and the first bit the
    // highest. With an offset of 0 and a 2-byte area, bit 0 is in byte 1 and bit 8 in byte 0.
    long long lastBit = static_cast<long long>(p.bit_offset) + p.len - 1;
    long long lo = bitByteIndex(p.byte_offset, areaBytes, lastBit);
    long long hi = bitByteIndex(p.byte_offset, areaBytes, p.bit_offset);
    return lo >= 0 && hi < bufLen;
}

// Bool and enum values are bit fields: of the type's bit area for "bit" attributes, of
// their own "len" bytes for "byte" attributes.
int fieldAreaBytes(const datapointAttr_t& a, const areaMap_t& areas) {
    // For a "byte" attribute the field is its own area, which makes its last byte the one holding
    // bits 0 to 7.
    if (a.position.unit == "byte") return a.position.len;
    return areas.bitAreaBytes(a.type);
}

// Does no range check of its own: the caller must have passed the field through bitFieldInside
// with the same area size, or have bounded k by that size.
bool getBit(const unsigned char* buf, long long start, int areaBytes, long long k) {
    return (buf[bitByteIndex(start, areaBytes, k)] >> (k % 8)) & 1;
}

// Changes one bit and keeps its neighbours, as several attributes share a byte. The same range
// rule as for getBit applies.
void setBit(unsigned char* buf, long long start, int areaBytes, long long k, bool on) {
    unsigned char& b = buf[bitByteIndex(start, areaBytes, k)];
    unsigned char mask = static_cast<unsigned char>(1u << (k % 8));
    b = on ? static_cast<unsigned char>(b | mask) : static_cast<unsigned char>(b & ~mask);
}

// ------------------------------------------------------------------ encode

int transDatasToP0Data(const datapoint_t* dp, const dataItem_t& item, const areaMap_t& areas, unsigned char* flags,
                       int flagBytes, unsigned char* area, int areaLen) {
    // Puts one command item into two buffers: a flag bit that says the point is written, and its
    // value in the writable area. Names are looked up in the first entity only, and the first
    // match wins. A non-zero result can leave the flag set without a value, so the caller has to
    // drop both buffers.
    const datapointAttr_t* attr = nullptr;
    for (const auto& a : dp->entities[0].attrs) {
        if (a.name == item.name) {
            attr = &a;
            break;
        }
    }
    if (attr == nullptr) {
        TEV_LOG_ERROR("data<%s> not exist in the device datapoint", item.name.c_str());
        return TEV_SDK_DEVICE_CONTROL_WITH_INVALID_COMMAND;
    }
    if (attr->type != "status_writable") {
        TEV_LOG_ERROR("data<%s> should be writable, but it is %s", item.name.c_str(), attr->type.c_str());
        return TEV_SDK_DEVICE_CONTROL_NOT_WRITABLE_COMMAND;
    }
    // The flag bytes are sized from the number of writable attributes, not from the largest id: 9
    // writable points give 2 flag bytes, which hold ids 0 to 15. An id beyond them would make
    // setBit write outside the buffer.
    if (attr->id >= static_cast<uint32_t>(flagBytes) * 8) {
        TEV_LOG_ERROR("data<%s> id %u outside the %d flag bytes", item.name.c_str(), attr->id, flagBytes);
        return TEV_SDK_DATAPOINT_PARSE_FAILED;
    }
    // The flags form one big-endian bit field. With 2 flag bytes, id 0 is the lowest bit of the
    // second byte and id 8 the lowest bit of the first.
    setBit(flags, 0, flagBytes, attr->id, true);

    const auto& p = attr->position;
    const std::string& dt = attr->data_type;
    if (dt == "bool" || dt == "enum") {
        int areaBytes = fieldAreaBytes(*attr, areas);
        // An enum is put together in a uint32_t, and shifting that by 32 or more is undefined,
        // hence the limit on its length. A bool uses a single bit and needs no such limit.
        if (!bitFieldInside(*attr, areaBytes, areaLen) || (dt == "enum" && p.len > 32)) {
            TEV_LOG_ERROR("data<%s> position outside the writable area in product file", item.name.c_str());
            return TEV_SDK_DATAPOINT_PARSE_FAILED;
        }
        if (dt == "bool") {
            // Of text values only "false" and "0" mean off; other text, the empty one included,
            // means on. Numbers are truncated first, so 0.5 is off.
            int32_t v = item.isText ? !(item.textValue == "false" || item.textValue == "0") : truncSat(item.numberValue);
            setBit(area, p.byte_offset, areaBytes, p.bit_offset, v != 0);
            return 0;
        }
        uint32_t value = 0;
        if (item.isText) {
            bool found = false;
            // The list is searched before the text is tried as a number, so a list entry that
            // reads "2" at index 0 is sent as 0 and not as 2.
            for (size_t i = 0; i < attr->enums.size(); ++i) {
                if (attr->enums[i] == item.textValue) {
                    value = static_cast<uint32_t>(i);
                    found = true;
                    break;
                }
            }
            if (!found) {
                const std::string& t = item.textValue;
                // Only plain digits pass as a numeric index. A sign, a decimal point or an empty
                // text is refused, which also keeps the value from being negative.
                bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
                if (!digits) {
                    TEV_LOG_ERROR("the vlaue of data<%s> should be enum, but it is string %s, not exist in the enum lists",
                                  item.name.c_str(), t.c_str());
                    return TEV_SDK_DEVICE_CONTROL_VALUE_OUT_OF_RANGE;
                }
                // Taken unchecked, as devices with longer lists than their file rely on it.
                value = static_cast<uint32_t>(truncSat(std::strtod(t.c_str(), nullptr)));
            }
        } else {
            int32_t v = truncSat(item.numberValue);
            // The sign is tested before the cast to size_t, which would turn a negative number
            // into a huge one. An empty list refuses each number.
            if (v < 0 || static_cast<size_t>(v) >= attr->enums.size()) {
                TEV_LOG_ERROR("the vlaue of data<%s> should be enum, but it is int %d, not exist in the enum lists",
                              item.name.c_str(), v);
                return TEV_SDK_DEVICE_CONTROL_VALUE_OUT_OF_RANGE;
            }
            value = static_cast<uint32_t>(v);
        }
        // Bit i of the value goes to bit "bit_offset" + i. Value 2 in a field of 2 bits at bit
        // offset 1 clears bit 1 and sets bit 2. Zero bits are written too, so a repeated item
        // replaces the earlier value.
        for (int i = 0; i < p.len; ++i) {
            setBit(area, p.byte_offset, areaBytes, static_cast<long long>(p.bit_offset) + i, (value >> i) & 1);
        }
        return 0;
    }
    if (isNumericType(dt)) {
        int width = numericWidth(dt);
        if (!usableUintSpec(*attr)) {
            TEV_LOG_ERROR("data<%s> has no usable uint_spec in product file", item.name.c_str());
            return TEV_SDK_DATAPOINT_PARSE_FAILED;
        }
        // The space needed follows from the data type and not from "len", because the loop below
        // writes the type's full width whatever the file says.
        if (p.byte_offset < 0 || static_cast<long long>(p.byte_offset) + width > areaLen) {
            TEV_LOG_ERROR("data<%s> position outside the writable area in product file", item.name.c_str());
            return TEV_SDK_DATAPOINT_PARSE_FAILED;
        }
        double value = item.isText ? std::strtod(item.textValue.c_str(), nullptr) : item.numberValue;
        // Undoes the decoder's raw * ratio + addition. With ratio 0.5 and addition -10, a value of
        // 15 becomes (15 + 10) / 0.5 = 50, and 50 decodes to 15 again. A result between two steps
        // is truncated: 15.2 gives 50.4 and is sent as 50.
        int32_t raw = truncSat((value - attr->uint_spec.addition) / attr->uint_spec.ratio);
        if (raw < attr->uint_spec.min || raw > attr->uint_spec.max) {
            TEV_LOG_ERROR("the vlaue of data<%s> should be %s, but it is float %f, not in the correct range",
                          item.name.c_str(), dt.c_str(), value);
            return TEV_SDK_DEVICE_CONTROL_VALUE_OUT_OF_RANGE;
        }
        uint32_t u = static_cast<uint32_t>(raw);
        for (int i = 0; i < width; ++i) {
            // The most significant byte goes first, matching the decoder: raw 258 in a uint16 is
            // written as 1, 2.
            area[p.byte_offset + i] = static_cast<unsigned char>(u >> (8 * (width - 1 - i)));
        }
        return 0;
    }
    if (dt == "binary") {
        if (!item.isText) {
            TEV_LOG_ERROR("the vlaue of data<%s> should be binary, but it is float %f", item.name.c_str(),
                          item.numberValue);
            return TEV_SDK_DEVICE_CONTROL_VALUE_TYPE_ERROR;
        }
        std::vector<unsigned char> bytes = base64Decode(item.textValue.c_str());
        if (bytes.empty()) {
            TEV_LOG_ERROR("the vlaue of data<%s> should be binary, but it is string %s, not correct base64 code",
                          item.name.c_str(), item.textValue.c_str());
            return TEV_SDK_DEVICE_CONTROL_VALUE_TYPE_ERROR;
        }
        if (p.byte_offset < 0 || p.len < 0 || static_cast<long long>(p.byte_offset) + p.len > areaLen) {
            TEV_LOG_ERROR("data<%s> position outside the writable area in product file", item.name.c_str());
            return TEV_SDK_DATAPOINT_PARSE_FAILED;
        }
        // A value longer than the field is cut to "len". A shorter one leaves the rest of the
        // field alone, and those bytes are zero in the caller's fresh buffer.
        size_t n = std::min(bytes.size(), static_cast<size_t>(p.len));
        std::memcpy(area + p.byte_offset, bytes.data(), n);
        return 0;
    }
    return 0;  // a data type we do not know carries no value
}

// ------------------------------------------------------------------ decode
//
// The decoded status is written straight as JSON text, the way cJSON prints it (compact,
// its string escapes and number forms), so the daemon's push carries it without a parse
// and a print in between.


// cJSON's number text: an integral value within int as "%d", else the shortest of %1.15g
// and %1.17g that reads back.
void jsonNumberText(std::string& out, double d) {
    // JSON has no text for NaN or infinity, and a bare "nan" would break the whole document for
    // the reader.
    if (std::isnan(d) || std::isinf(d)) {
        out += "null";
        return;
    }
    // The double is clamped before the cast, since casting an out-of-range double to int is
    // undefined. A clamped value differs from d in the comparison below and falls through to the
    // %g forms.
    int asInt = d >= 2147483647.0 ? INT32_MAX : (d <= -2147483648.0 ? INT32_MIN : static_cast<int>(d));
    char buf[32];
    if (d == static_cast<double>(asInt)) {
        auto r = std::to_chars(buf, buf + sizeof(buf), asInt);
        out.append(buf, r.ptr);
        return;
    }
    int n = std::snprintf(buf, sizeof(buf), "%1.15g", d);
    double back = std::strtod(buf, nullptr);
    // Fifteen digits are kept when they read back within one relative epsilon. The float 0.1
    // widened to double fails that test with 0.100000001490116 and is printed with 17 digits as
    // 0.10000000149011612. Writing the test negated sends an unordered comparison to the longer
    // form as well.
    if (!(std::fabs(back - d) <= std::max(std::fabs(back), std::fabs(d)) * DBL_EPSILON)) {
        n = std::snprintf(buf, sizeof(buf), "%1.17g", d);
    }
    // snprintf returns a negative number on failure, which as a size_t would be an enormous
    // length.
    out.append(buf, static_cast<size_t>(std::max(n, 0)));
}

}  // namespace

// What the decoder needs of each attribute of the first entity, worked out once per model:
// its kind, its place, and the JSON texts around its value.
struct productModelPlan_t {
    // kSkip is for data types the codec does not know. They produce no output, but their position
    // still has to fit the record.
    enum Kind : uint8_t { kSkip, kBool, kEnum, kNumber, kBinary };
    struct attr_t {
        // Points into the model's own entity list, so a plan is valid only while that model lives
        // and its entities are neither moved nor changed.
        const datapointAttr_t* a = nullptr;
        Kind kind = kSkip;
        int group = -1;        // index into kGroups
        bool isByte = false;   // "unit" is "byte"
        int areaBytes = 0;     // the bit field's area (bool, enum)
        int width = 0;         // bytes of a number
        bool wrap = false;     // an alert or fault bool/uint8: {"value", "displayName"}
        std::string key;       // "\"name\":"
        std::string display;   // ",\"displayName\":\"...\"}" of a wrapped value
        // Indexed by the wire value, in the same order as the model's enum list. Enum values take
        // their closing text from here in each group, whether or not "wrap" is set.
        std::vector<std::string> enumDisplay;  // the same per enum text
    };
    std::vector<attr_t> attrs;
    areaMap_t areas{};
};

namespace {

// The order is fixed by the group numbers in makePlan, and the decoder treats index 3 and up as
// alerts and faults. A new group also needs room in the two five-element arrays of
// parseDataPointInP0.
constexpr const char* kGroups[] = {"data", "enumData", "extData", "alerts", "faults"};

// Does the string comparisons and JSON escaping once, so that decoding a report works with enums
// and ready text. The model must have at least one entity, and it must already be in its final
// place, because the plan keeps pointers to its attributes.
std::shared_ptr<const productModelPlan_t> makePlan(const datapoint_t& dp, const datapointIndexInfo_t& info) {
    auto plan = std::make_shared<productModelPlan_t>();
    plan->areas = areasOf(info);
    // Builds the tail of a value object, closing brace included: the name Low gives
    // ,"displayName":"Low"}. The matching opening part is written by parseDataPointInP0.
    auto displayText = [](const std::string& name) {
        std::string t = ",\"displayName\":";
        TevWifiSDKAppendJsonString(t, name);
        return t + "}";
    };
    for (const auto& a : dp.entities[0].attrs) {
        productModelPlan_t::attr_t p;
        p.a = &a;
        p.isByte = a.position.unit == "byte";
        const std::string& dt = a.data_type;
        if (dt == "bool") {
            p.kind = productModelPlan_t::kBool;
        } else if (dt == "enum") {
            p.kind = productModelPlan_t::kEnum;
        } else if (isNumericType(dt)) {
            p.kind = productModelPlan_t::kNumber;
            p.width = numericWidth(dt);
        } else if (dt == "binary") {
            p.kind = productModelPlan_t::kBinary;
        }
        // The attribute type is tested before the kind, so an enum alert goes under "alerts" and
        // not under "enumData".
        if (a.type == "alert") {
            p.group = 3;
        } else if (a.type == "fault") {
            p.group = 4;
        } else if (p.kind == productModelPlan_t::kBool || p.kind == productModelPlan_t::kNumber) {
            p.group = 0;
        } else if (p.kind == productModelPlan_t::kEnum) {
            p.group = 1;
        } else if (p.kind == productModelPlan_t::kBinary) {
            p.group = 2;
        }
        // An alert or fault of unknown data type was given group 3 or 4 above. It is reset here
        // because the decoder goes by a negative group to leave an attribute out.
        if (p.kind == productModelPlan_t::kSkip) p.group = -1;
        p.areaBytes = fieldAreaBytes(a, plan->areas);
        // Wider numbers and binary values in the alert and fault groups stay plain. The decoder
        // names a point as raised only if it has a display text, so those are not reported as
        // raised either.
        p.wrap = (p.group == 3 || p.group == 4) && (dt == "bool" || dt == "uint8");
        TevWifiSDKAppendJsonString(p.key, a.name);
        p.key += ':';
        if (p.wrap) p.display = displayText(a.display_name);
        for (const auto& e : a.enums) p.enumDisplay.push_back(displayText(e));
        plan->attrs.push_back(std::move(p));
    }
    return plan;
}

// Decodes one status record into its JSON text; false when an attribute does not fit the record.
// `raised` (when given) gets the names of the alert and fault points the record raises.
bool parseDataPointInP0(const productModelPlan_t& plan, const unsigned char* rec, int L, std::string* json,
                        std::vector<std::string>* raised = nullptr) {
    // The groups' bodies keep their room between calls: a report costs no allocation but its text.
    thread_local std::string bodies[5];
    // Lists the groups by first appearance, so they come out in the order in which the product
    // file first uses them; empty groups are left out.
    int order[5];
    int groups = 0;
    // The buffers are static per thread, and a call that returns false leaves them part filled, so
    // they are emptied at the start and not at the end.
    for (auto& b : bodies) b.clear();
    // Declared outside the loop body's switch because "value" points into it until the text is
    // appended.
    char num[32];
    for (const auto& pa : plan.attrs) {
        const datapointAttr_t& a = *pa.a;
        const auto& p = a.position;
        if (pa.isByte) {
            long long need = static_cast<long long>(p.byte_offset) + p.len;
            if (need > L) {
                TEV_LOG_ERROR("dataPoint %s request the P0 dataValueLen >= %lld, but actually it is %d", a.name.c_str(),
                              need, L);
                return false;
            }
        } else {
            // A bit attribute is measured by the bytes its length spans: 1 to 8 bits need the byte
            // at "byte_offset", 9 bits the next one as well. The exact bytes are checked later,
            // once the area size comes into play.
            long long need = static_cast<long long>(p.byte_offset) + (static_cast<long long>(p.len) - 1) / 8;
            if (need >= L) {
                TEV_LOG_ERROR("dataPoint %s request the P0 dataValueLen > %lld, but actually it is %d", a.name.c_str(),
                              need, L);
                return false;
            }
        }
        // This comes after the length tests on purpose of order: an attribute of unknown data type
        // still makes a record that is too short fail.
        if (pa.group < 0) continue;

        // Beyond the bounds above, every byte actually read must lie in the record: a
        // hostile file may pair a short "len" with a wide type or an odd bit layout.
        const char* value = nullptr;
        std::size_t valueLen = 0;
        const std::string* suffix = pa.wrap ? &pa.display : nullptr;
        std::string text;
        switch (pa.kind) {
        case productModelPlan_t::kBool:
        case productModelPlan_t::kEnum: {
            if (!bitFieldInside(a, pa.areaBytes, L) || (pa.kind == productModelPlan_t::kEnum && p.len > 32)) {
                TEV_LOG_ERROR("dataPoint %s lies outside the P0 record of %d bytes", a.name.c_str(), L);
                return false;
            }
            if (pa.kind == productModelPlan_t::kBool) {
                const bool on = getBit(rec, p.byte_offset, pa.areaBytes, p.bit_offset);
                value = on ? "true" : "false";
                valueLen = on ? 4 : 5;
                break;
            }
            uint32_t v = 0;
            for (int i = 0; i < p.len; ++i) {
                v |= static_cast<uint32_t>(getBit(rec, p.byte_offset, pa.areaBytes, static_cast<long long>(p.bit_offset) + i))
                     << i;
            }
            // An index the file has no text for is left out of the output, and the rest of the
            // record is still decoded. The "continue" goes on with the next attribute, not with
            // the switch.
            if (v >= a.enums.size()) continue;
            auto r = std::to_chars(num, num + sizeof(num), v);
            value = num;
            valueLen = static_cast<std::size_t>(r.ptr - num);
            suffix = &pa.enumDisplay[v];
            break;
        }
        case productModelPlan_t::kNumber: {
            if (p.byte_offset < 0 || static_cast<long long>(p.byte_offset) + pa.width > L) {
                TEV_LOG_ERROR("dataPoint %s lies outside the P0 record of %d bytes", a.name.c_str(), L);
                return false;
            }
            uint32_t raw = 0;
            // The bounds test used the type's width, which is what this loop reads. The bytes 1, 2
            // give 1 * 256 + 2 = 258.
            for (int i = 0; i < pa.width; ++i) raw = (raw << 8) | rec[p.byte_offset + i];
            double v = raw;
            if (a.hasUintSpec) v = raw * a.uint_spec.ratio + a.uint_spec.addition;
            // The result is narrowed to float before printing, which decides the digits: raw 1
            // with ratio 0.1 prints as 0.10000000149011612. A float holds 24 significant bits, so
            // an unscaled 16777217 prints as 16777216.
            jsonNumberText(text, static_cast<double>(static_cast<float>(v)));
            value = text.data();
            valueLen = text.size();
            break;
        }
        case productModelPlan_t::kBinary:
            if (p.byte_offset < 0 || p.len < 0 || static_cast<long long>(p.byte_offset) + p.len > L) {
                TEV_LOG_ERROR("dataPoint %s lies outside the P0 record of %d bytes", a.name.c_str(), L);
                return false;
            }
            TevWifiSDKAppendJsonString(text, base64Encode(rec + p.byte_offset, p.len));
            value = text.data();
            valueLen = text.size();
            break;
        case productModelPlan_t::kSkip:
            continue;
        }

        // A point counts as raised when it has a display text and its printed value is neither 0
        // nor false. The lengths are compared first because "value" is not terminated. Names
        // gathered before a later attribute fails stay in the list, so the caller must discard it
        // on false.
        if (raised != nullptr && pa.group >= 3 && suffix != nullptr && !(valueLen == 1 && value[0] == '0') &&
            !(valueLen == 5 && std::memcmp(value, "false", 5) == 0)) {
            raised->push_back(a.name);
        }
        std::string& body = bodies[pa.group];
        // An empty body means that this is the group's first member: the group is then added to
        // the output order, and no comma is needed.
        if (body.empty()) {
            order[groups++] = pa.group;
        } else {
            body += ',';
        }
        body += pa.key;
        // Opens the object that the suffix closes, as in {"value":true,"displayName":"Low"}. The
        // two appends must stay under the same condition, or the braces no longer match.
        if (suffix != nullptr) body += "{\"value\":";
        body.append(value, valueLen);
        if (suffix != nullptr) body += *suffix;
    }
    std::string& out = *json;
    // The caller's text is touched only from here on, when each attribute has fitted the record.
    out.clear();
    // Two for the outer braces, and 16 a group to cover its quotes, colon, braces, comma and a
    // name of at most 8 characters. This only saves reallocations; a wrong sum would not harm the
    // text.
    std::size_t total = 2;
    for (int g = 0; g < groups; ++g) total += bodies[order[g]].size() + 16;
    out.reserve(total);
    out += '{';
    for (int g = 0; g < groups; ++g) {
        if (g > 0) out += ',';
        out += '"';
        out += kGroups[order[g]];
        out += "\":{";
        out += bodies[order[g]];
        out += '}';
    }
    out += '}';
    return true;
}

// {"binary": Base64 of the bytes}; false (and the error line) without bytes.
bool binaryResult(const unsigned char* data, int len, std::string* json) {
    if (data == nullptr || len < 1) {
        TEV_LOG_ERROR("TevWifiSDKBase64Encode failed, dataLen %d, pData %p", len, static_cast<const void*>(data));
        return false;
    }
    json->assign("{\"binary\":");
    TevWifiSDKAppendJsonString(*json, base64Encode(data, len));
    *json += '}';
    return true;
}

// processTransBussiness: the whole payload wrapped as {"binary": ...}.
int processTransBussiness(const unsigned char* data, int len, decodedP0_t* out) {
    // The action byte is part of the payload here, unlike in a kActionTransBinaryReport, where
    // TevWifiSDKDecodeWithModel strips it before encoding.
    if (!binaryResult(data, len, &out->json)) return -1;
    out->type = TevDecodeBinary;
    return 0;
}

// The caller must make sure that four bytes are there. Each byte is widened before its shift,
// because a top byte of 0x80 or more shifted as an int would run into the sign bit.
uint32_t readU32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A member of the request's "data" object: text, true as 1, a number as given, else 0.
dataItem_t dataItemOf(const cJSON* m) {
    dataItem_t item;
    // cJSON leaves the key null for a node that is not an object member, and building a string
    // from null is undefined.
    item.name = m->string ? m->string : "";
    if (cJSON_IsString(m)) {
        item.isText = true;
        item.textValue = m->valuestring ? m->valuestring : "";
    } else if (cJSON_IsTrue(m)) {
        item.numberValue = 1;
    } else if (cJSON_IsNumber(m)) {
        item.numberValue = m->valuedouble;
    }
    return item;
}

// Gives an empty string for null input or when printing fails, so the result can go straight into
// a log line.
std::string printedText(const cJSON* json) {
    char* printed = json ? cJSON_PrintUnformatted(json) : nullptr;
    std::string out = printed ? printed : "";
    cJSON_free(printed);
    return out;
}

}  // namespace

// ------------------------------------------------------------------ public

datapoint_t* getDatapointByProductJsonStr(const char* productJsonStr) {
    if (productJsonStr == nullptr) return nullptr;
    cJSON* root = cJSON_Parse(productJsonStr);
    datapoint_t* dp = buildModel(root);
    // The tree can go at once, since buildModel copies each text it keeps. Text that does not
    // parse gives a null root, which both calls accept, and the function then returns null.
    cJSON_Delete(root);
    return dp;
}

void TevWifiSDKFreeDatapoint(datapoint_t* dp) { delete dp; }

// Turns the members of a JSON object into items in their original order. An empty object counts as
// a failure and gives null, just as bad JSON does. The result is released with
// TevWifiSDKFreeDatas.
datas_t* getDatasByCMDJsonStr(const char* cmdJsonStr) {
    if (cmdJsonStr == nullptr) return nullptr;
    cJSON* root = cJSON_Parse(cmdJsonStr);
    if (!cJSON_IsObject(root) || root->child == nullptr) {
        cJSON_Delete(root);
        return nullptr;
    }
    auto* datas = new (std::nothrow) datas_t;
    if (datas != nullptr) {
        const cJSON* m = nullptr;
        cJSON_ArrayForEach(m, root) {
            datas->items.push_back(dataItemOf(m));
        }
    }
    cJSON_Delete(root);
    return datas;
}

void TevWifiSDKFreeDatas(datas_t* datas) { delete datas; }

// Adds up the lengths of the first entity's attributes by type and unit. Three writable 1-bit
// points and one 2-byte number give a count of 4, 3 writable bits and 2 writable bytes. Returns -1
// for a missing entity, a negative length or an area that is too large, and then leaves info as it
// was.
int parseIndexInfo(const datapoint_t* dp, datapointIndexInfo_t* info) {
    if (dp == nullptr || info == nullptr || dp->entities.empty()) return -1;
    // Even slots hold bits and odd ones bytes, in the order writable, read-only, alert, fault.
    // That is why a "byte" unit adds 1 to the slot below.
    long long sums[8] = {};
    int writable = 0;
    for (const auto& a : dp->entities[0].attrs) {
        int slot;
        if (a.type == "status_writable") {
            slot = 0;
        } else if (a.type == "status_readonly") {
            slot = 2;
        } else if (a.type == "alert") {
            slot = 4;
        } else if (a.type == "fault") {
            slot = 6;
        } else {
            continue;
        }
        if (a.position.unit == "byte") {
            slot += 1;
        } else if (a.position.unit != "bit") {
            // Attributes with another unit or type take no room and are not counted, so they do
            // not affect the number of flag bytes either.
            continue;
        }
        if (a.position.len < 0) return -1;
        // Slots 0 and 1 are the writable ones in either unit; this count sets the number of flag
        // bytes in a control frame.
        if (slot < 2) ++writable;
        sums[slot] += a.position.len;
        // Tested after each addition, so a sum is at most the limit plus one int and cannot
        // overflow. It also makes the casts to int below lossless.
        if (sums[slot] > kMaxAreaBytes) return -1;
    }
    info->writableCount = writable;
    info->writableBits = static_cast<int>(sums[0]);
    info->writableBytes = static_cast<int>(sums[1]);
    info->readonlyBits = static_cast<int>(sums[2]);
    info->readonlyBytes = static_cast<int>(sums[3]);
    info->alertBits = static_cast<int>(sums[4]);
    info->alertBytes = static_cast<int>(sums[5]);
    info->faultBits = static_cast<int>(sums[6]);
    info->faultBytes = static_cast<int>(sums[7]);
    return 0;
}

// Text that is null or does not parse reaches invalidDataPoint as a null root and counts as
// invalid.
bool isInvalidDataPoint(const char* productJsonStr) {
    cJSON* root = productJsonStr ? cJSON_Parse(productJsonStr) : nullptr;
    bool invalid = invalidDataPoint(root);
    cJSON_Delete(root);
    return invalid;
}

void TevWifiSDKJsonQuote(std::string& out, std::string_view s) { TevWifiSDKAppendJsonString(out, s); }

// Parses the product text once and stores everything encoding and decoding need later. The result
// is never null: for missing or broken text it is a model with isObject left unset, which the
// encoder refuses and for which the decoder falls back to plain binary.
std::shared_ptr<const productModel_t> TevWifiSDKBuildProductModel(const char* productJsonStr) {
    auto m = std::make_shared<productModel_t>();
    if (productJsonStr == nullptr) return m;
    // Kept even when parsing fails. The encoder quotes it in its error lines.
    m->text = productJsonStr;
    cJSON* root = cJSON_Parse(productJsonStr);
    m->isObject = cJSON_IsObject(root);
    if (m->isObject) {
        m->defined = isDefined(root);
        m->invalid = invalidDataPoint(root);
        if (datapoint_t* dp = buildModel(root)) {
            // The model has to be in its final place before the plan and badSpec are set, since
            // both point into its entity list. Moving it later would leave them tied to another
            // object's storage.
            m->dp = std::move(*dp);
            delete dp;
        }
        m->layoutOk = parseIndexInfo(&m->dp, &m->info) == 0;
        if (m->layoutOk && !m->dp.entities.empty()) m->plan = makePlan(m->dp, m->info);
        if (!m->dp.entities.empty()) {
            for (const auto& a : m->dp.entities[0].attrs) {
                // With an attribute of this name, a "binary" member in a command is an ordinary
                // data point. The encoder uses this to decide against the pass-through path.
                m->hasBinaryAttr |= a.name == "binary";
                // Only the first bad attribute is remembered, which is enough to refuse encoding
                // and to name it in the log.
                if (m->badSpec == nullptr && isNumericType(a.data_type) && !usableUintSpec(a)) m->badSpec = &a;
            }
        }
    }
    cJSON_Delete(root);
    return m;
}

// Builds a control frame from a model and a parsed command. The returned code is also stored in
// errorCode, 0 meaning success. On success outData owns a malloc buffer that the caller frees; on
// failure it is null and the length is 0.
int TevWifiSDKEncodeWithModel(const productModel_t* m, const cJSON* data, const char* subdid, int* outLen,
                              unsigned char** outData, int* errorCode) {
    int dummyCode = 0;
    // Redirecting a null pointer to a local lets the code below store its result without testing
    // each time.
    if (errorCode == nullptr) errorCode = &dummyCode;
    if (outLen) *outLen = 0;
    if (outData) *outData = nullptr;
    auto fail = [&](int code) {
        *errorCode = code;
        return code;
    };
    if (outLen == nullptr || outData == nullptr) return fail(TEV_SDK_PARAM_INVALID);
    if (m == nullptr || !m->isObject) {
        TEV_LOG_ERROR("getDatapointByProductJsonStr failed");
        return fail(TEV_SDK_MEMORY_MALLOC_FAILED);
    }
    if (!cJSON_IsObject(data) || data->child == nullptr) {
        TEV_LOG_ERROR("getDatasByCMDJsonStr failed, productJsonStr %s", m->text.c_str());
        return fail(TEV_SDK_PARAM_INVALID);
    }
    const datapoint_t* dp = &m->dp;

    const cJSON* binaryItem = nullptr;
    for (const cJSON* it = data->child; it != nullptr; it = it->next) {
        // The loop does not stop at a match, so with several "binary" members the last one counts.
        if (it->string != nullptr && std::strcmp(it->string, "binary") == 0) binaryItem = it;
    }
    // This path comes before the tests for a defined and usable layout, so a product without data
    // points can still be sent raw bytes. The other members of the command are ignored when it is
    // taken.
    if (binaryItem != nullptr) {
        if (m->hasBinaryAttr) {
            TEV_LOG_DEBUG("trans P0 refused, as the datapoint contains binary field");
        } else {
            std::vector<unsigned char> bytes =
                cJSON_IsString(binaryItem) ? base64Decode(binaryItem->valuestring) : std::vector<unsigned char>();
            if (bytes.empty()) {
                TEV_LOG_ERROR("TevWifiSDKBase64Decode failed");
                return fail(TEV_SDK_DEVICE_CONTROL_VALUE_TYPE_ERROR);
            }
            auto* out = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
            if (out == nullptr) return fail(TEV_SDK_MEMORY_MALLOC_FAILED);
            // The frame is the action byte followed by the decoded bytes, with no flags or layout.
            out[0] = kActionTransBinary;
            std::memcpy(out + 1, bytes.data(), bytes.size());
            *outData = out;
            *outLen = static_cast<int>(bytes.size() + 1);
            return fail(0);
        }
    }

    if (!m->defined) {
        TEV_LOG_ERROR("the device not define datapoint and not include 'binary' field to transport P0 data");
        return fail(TEV_SITE_DATAPOINTS_NOT_DEFINED);
    }
    if (!m->layoutOk) {
        TEV_LOG_ERROR("parseIndexInfo failed, productJsonStr:%s", m->text.c_str());
        return fail(TEV_SDK_DATAPOINT_PARSE_FAILED);
    }
    // Every numeric attribute needs a "uint_spec" we can divide by; a file without one is
    // broken, and writing 0 for the value while answering success would lie to the user.
    if (m->badSpec != nullptr) {
        TEV_LOG_ERROR("data<%s> has no usable uint_spec in product file", m->badSpec->name.c_str());
        return fail(TEV_SDK_DATAPOINT_PARSE_FAILED);
    }

    // The frame is the action byte, four id bytes for a sub-device, the flag bytes, then the
    // writable bits and the writable bytes. With 4 writable points taking 3 bits and 2 bytes, the
    // flags take 1 and the area 1 + 2, so the total is 5 bytes, or 9 for a sub-device.
    areaMap_t areas = areasOf(m->info);
    int flagBytes = ceilBytes(m->info.writableCount);
    int areaLen = areas.writableBitsBytes + areas.writableBytes;
    bool sub = subdid != nullptr && subdid[0] != '\0';
    int head = sub ? 5 : 1;
    int total = head + flagBytes + areaLen;
    // Zeroed memory matters here: a point the command does not mention must have a clear flag bit
    // and a value of 0.
    auto* out = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(total), 1));
    if (out == nullptr) return fail(TEV_SDK_MEMORY_MALLOC_FAILED);
    if (sub) {
        // Parsed as 64 bits and then cut to 32, so "-1" and "4294967295" give the same id. The
        // decoder prints ids as signed numbers, and its output can be passed back in here.
        uint32_t id = static_cast<uint32_t>(std::strtoll(subdid, nullptr, 10));
        out[0] = kActionControlSubDevice;
        out[1] = static_cast<unsigned char>(id >> 24);
        out[2] = static_cast<unsigned char>(id >> 16);
        out[3] = static_cast<unsigned char>(id >> 8);
        out[4] = static_cast<unsigned char>(id);
    } else {
        out[0] = kActionControl;
    }
    for (const cJSON* it = data->child; it != nullptr; it = it->next) {
        // The two buffers are parts of the one frame, the area right behind the flags. One refused
        // item rejects the whole command, so no frame goes out with only some of the values.
        int code = transDatasToP0Data(dp, dataItemOf(it), areas, out + head, flagBytes, out + head + flagBytes, areaLen);
        if (code != 0) {
            TEV_LOG_ERROR("transDatasToP0Data failed, not correct cmdJsonStr %s, errorCode %d",
                          printedText(data).c_str(), code);
            // outData has not been set yet, so freeing here leaves the caller with null and not
            // with a dangling pointer.
            std::free(out);
            return fail(code);
        }
    }
    *outData = out;
    *outLen = total;
    return fail(0);
}

// Carries alerts and faults from an older report into a newer one before the older is dropped: a
// point raised in the first and clear in the second gets its old value back. Both buffers must
// hold len bytes and start with the same status action byte. True means that the two could be
// compared, not that anything changed.
bool TevWifiSDKKeepRaisedPoints(const productModel_t* m, const unsigned char* older, unsigned char* newer, int len) {
    if (m == nullptr || older == nullptr || newer == nullptr || m->plan == nullptr || !m->layoutOk || m->invalid ||
        !m->defined || len < 1 || older[0] != newer[0] || (older[0] != kActionStatusReport && older[0] != kActionStatusResp)) {
        return false;
    }
    const productModelPlan_t& plan = *m->plan;
    // Attribute positions count from the start of the record, so the action byte is stepped over
    // in both buffers, as the decoder does.
    const unsigned char* was = older + 1;
    unsigned char* now = newer + 1;
    const int L = len - 1;
    for (const auto& pa : plan.attrs) {
        // Only what the decoder gives as a raised point: wrapped alert and fault values.
        if (pa.group < 3 || !(pa.wrap || pa.kind == productModelPlan_t::kEnum)) continue;
        const datapointAttr_t& a = *pa.a;
        const auto& p = a.position;
        if (pa.kind == productModelPlan_t::kBool || pa.kind == productModelPlan_t::kEnum) {
            // A point that does not fit the record is left as it is. The decoder will refuse such
            // a record by itself.
            if (!bitFieldInside(a, pa.areaBytes, L) || p.len > 32) continue;
            bool raisedBefore = false, raisedNow = false;
            for (int i = 0; i < p.len; ++i) {
                const long long k = static_cast<long long>(p.bit_offset) + i;
                raisedBefore |= getBit(was, p.byte_offset, pa.areaBytes, k);
                raisedNow |= getBit(now, p.byte_offset, pa.areaBytes, k);
            }
            // A newer value other than zero always stands. An enum going from 2 to 1 stays 1,
            // while one going from 2 to 0 is put back to 2.
            if (!raisedBefore || raisedNow) continue;
            for (int i = 0; i < p.len; ++i) {
                const long long k = static_cast<long long>(p.bit_offset) + i;
                setBit(now, p.byte_offset, pa.areaBytes, k, getBit(was, p.byte_offset, pa.areaBytes, k));
            }
        } else if (pa.kind == productModelPlan_t::kNumber) {
            if (p.byte_offset < 0 || static_cast<long long>(p.byte_offset) + pa.width > L) continue;
            // The bytes are compared raw, before ratio and addition. Only uint8 values are
            // wrapped, so the width here is 1.
            bool raisedBefore = false, raisedNow = false;
            for (int i = 0; i < pa.width; ++i) {
                raisedBefore |= was[p.byte_offset + i] != 0;
                raisedNow |= now[p.byte_offset + i] != 0;
            }
            if (raisedBefore && !raisedNow) std::memcpy(now + p.byte_offset, was + p.byte_offset, static_cast<size_t>(pa.width));
        }
    }
    return true;
}

// Works out what a control frame changes in the writable area: mask has a 1 for each bit the
// command sets or clears, and value has the new bits. Switching off a bool at bit 1 gives mask
// 0x02 and value 0x00, which tells it apart from a bool that was not mentioned.
bool TevWifiSDKWriteEffect(const productModel_t* m, const unsigned char* p0, int len, std::vector<unsigned char>* mask,
                           std::vector<unsigned char>* value) {
    if (m == nullptr || p0 == nullptr || mask == nullptr || value == nullptr || !m->defined || m->invalid ||
        !m->layoutOk || m->dp.entities.empty()) {
        return false;
    }
    const areaMap_t areas = areasOf(m->info);
    const int flagBytes = ceilBytes(m->info.writableCount);
    const int areaLen = areas.writableBitsBytes + areas.writableBytes;
    // The exact length and the action byte together rule out sub-device and pass-through frames,
    // whose bytes do not follow this layout.
    if (len != 1 + flagBytes + areaLen || p0[0] != kActionControl || areaLen < 1) return false;
    const unsigned char* flags = p0 + 1;
    const unsigned char* area = flags + flagBytes;
    // From here a false result can leave a part-filled mask while value keeps its old contents, so
    // neither may be used unless the function returns true.
    mask->assign(static_cast<size_t>(areaLen), 0);
    for (const auto& a : m->dp.entities[0].attrs) {
        if (a.type != "status_writable" || a.id >= static_cast<uint32_t>(flagBytes) * 8) continue;
        // Same flag numbering as in transDatasToP0Data; a clear flag means the zeros in that field
        // are filler and not a command.
        if (!getBit(flags, 0, flagBytes, a.id)) continue;
        const auto& p = a.position;
        if (a.data_type == "bool" || a.data_type == "enum") {
            const int areaBytes = fieldAreaBytes(a, areas);
            if (!bitFieldInside(a, areaBytes, areaLen)) return false;
            for (int i = 0; i < p.len; ++i) setBit(mask->data(), p.byte_offset, areaBytes, static_cast<long long>(p.bit_offset) + i, true);
            continue;
        }
        // A number covers its type's width and a binary value its whole "len", even if the encoder
        // was given fewer bytes, because the field is sent in full.
        const int width = isNumericType(a.data_type) ? numericWidth(a.data_type) : p.len;
        if (p.byte_offset < 0 || width < 0 || static_cast<long long>(p.byte_offset) + width > areaLen) return false;
        for (int i = 0; i < width; ++i) (*mask)[static_cast<size_t>(p.byte_offset + i)] = 0xFF;
    }
    value->assign(area, area + areaLen);
    // Clears the bits the command does not own, so two frames with the same effect give equal
    // value arrays.
    for (size_t i = 0; i < value->size(); ++i) (*value)[i] &= (*mask)[i];
    return true;
}

int TevWifiSDKEncode(const char* productJsonStr, const char* cmdJsonStr, const char* subdid, int* outLen,
                     unsigned char** outData, int* errorCode) {
    int dummyCode = 0;
    if (errorCode == nullptr) errorCode = &dummyCode;
    if (outLen) *outLen = 0;
    if (outData) *outData = nullptr;
    // The outputs are checked before the model is built, so a call that cannot return anything
    // skips the parsing.
    if (outLen == nullptr || outData == nullptr) return *errorCode = TEV_SDK_PARAM_INVALID;
    std::shared_ptr<const productModel_t> model = TevWifiSDKBuildProductModel(productJsonStr);
    // A missing or malformed command becomes null data, which TevWifiSDKEncodeWithModel refuses.
    // The tree stays ours and is deleted after the call.
    cJSON* data = cmdJsonStr ? cJSON_Parse(cmdJsonStr) : nullptr;
    int code = TevWifiSDKEncodeWithModel(model.get(), data, subdid, outLen, outData, errorCode);
    cJSON_Delete(data);
    return code;
}

// Turns a payload into JSON text. Status, list and online-status payloads are decoded by their
// action byte, and one that cannot be decoded falls back to {"binary": ...}. A result of -1 is
// kept for a missing payload or one without content, and for a product file that is invalid or has
// no usable layout.
int TevWifiSDKDecodeWithModel(const productModel_t* m, int dataLen, const unsigned char* data, decodedP0_t* out) {
    if (out == nullptr) return -1;
    *out = decodedP0_t{};
    if (data == nullptr || dataLen < 1) {
        TEV_LOG_ERROR("TevWifiSDKBase64Encode failed, dataLen %d, pData %p", dataLen, static_cast<const void*>(data));
        return -1;
    }
    uint8_t action = data[0];
    // Handled before the model is looked at, so these reports also decode with a null model. The
    // action byte is left out, and a report with nothing after it fails.
    if (action == kActionTransBinaryReport) {
        if (!binaryResult(data + 1, dataLen - 1, &out->json)) return -1;
        out->type = TevDecodeBinary;
        return 0;
    }
    if (m == nullptr || !m->defined) return processTransBussiness(data, dataLen, out);
    // Reached only for a product that does define data points. A broken file is an error here,
    // while a product without any falls back to binary just above.
    if (m->invalid) {
        TEV_LOG_ERROR("Appear Invalid Datapoint");
        return -1;
    }
    if (!m->layoutOk || m->plan == nullptr) {
        TEV_LOG_ERROR("parseIndexInfo failed");
        return -1;
    }
    const productModelPlan_t& plan = *m->plan;

    // Stays false when a payload is too short or does not fit the layout, which leads to the
    // binary fallback after the switch.
    bool done = false;
    switch (action) {
    case kActionStatusResp:
    case kActionStatusReport:
        done = parseDataPointInP0(plan, data + 1, dataLen - 1, &out->json, &out->raised);
        break;
    case kActionSubDeviceStatusResp:
    case kActionSubDeviceStatusReport:
        // One action byte and four id bytes come before the record, which therefore starts at
        // index 5.
        if (dataLen < 5) break;
        done = parseDataPointInP0(plan, data + 5, dataLen - 5, &out->json, &out->raised);
        out->hasSubdid = done;
        out->subdid = static_cast<int32_t>(readU32(data + 1));
        break;
    case kActionSubDeviceListResp:
    case kActionSubDeviceListReport: {
        char* text = nullptr;
        if (TevWifiSDKParseSubDeviceList(data + 1, dataLen - 1, &text) == 0 && text != nullptr) {
            out->json = text;
            done = true;
        }
        // The list parser allocates the text with malloc, and it was copied above. It stays null
        // on failure, which free accepts.
        std::free(text);
        break;
    }
    case kActionSubDeviceOnlineStatus: {
        // The action byte, four id bytes and the status byte make 6. The id is printed signed, so
        // four 0xFF bytes give "-1".
        if (dataLen < 6) break;
        out->json = "{\"subdid\":";
        TevWifiSDKAppendJsonString(out->json, std::to_string(static_cast<int32_t>(readU32(data + 1))));
        out->json += data[5] != 0 ? ",\"netStatus\":\"online\"}" : ",\"netStatus\":\"offline\"}";
        out->type = TevDecodeSubDeviceOnlineStatus;
        // Returns here because the type was set to its own constant; the common exit below would
        // replace it with the action byte.
        return 0;
    }
    default:
        break;
    }
    if (!done) {
        *out = decodedP0_t{};
        // The result was reset just before, because a failed status decode can leave raised names
        // and a sub-device id behind that must not go along with the binary text.
        return processTransBussiness(data, dataLen, out);
    }
    out->type = action;
    return 0;
}

// Text form of TevWifiSDKDecodeWithModel, building the model anew for each call. On success the
// caller frees the text; type is written only then.
int TevWifiSDKDecode(const char* productJsonStr, int dataLen, const unsigned char* data, int* type, char** jsonStr) {
    if (jsonStr == nullptr || type == nullptr) return -1;
    *jsonStr = nullptr;
    // Stays empty for a transparent report. The decoder then gets a null model, which it accepts
    // for that action.
    std::shared_ptr<const productModel_t> model;
    // A transparent report needs no model, and a payload that is not there none either.
    if (data != nullptr && dataLen >= 1 && data[0] != kActionTransBinaryReport) {
        model = TevWifiSDKBuildProductModel(productJsonStr);
    }
    decodedP0_t out;
    if (TevWifiSDKDecodeWithModel(model.get(), dataLen, data, &out) != 0) return -1;
    if (out.hasSubdid) {
        // The text form carries "subdid" as its last member, as the push used to add it.
        std::string member = "\"subdid\":";
        TevWifiSDKAppendJsonString(member, std::to_string(out.subdid));
        // Inserts the member before the closing brace. An empty object is just {}, 2 characters
        // long, and takes no comma: {} becomes {"subdid":"7"}, while a longer text gets the comma
        // first.
        out.json.insert(out.json.size() - 1, out.json.size() > 2 ? "," + member : member);
    }
    *jsonStr = dupText(out.json);
    if (*jsonStr == nullptr) return -1;
    *type = out.type;
    return 0;
}
// Reads a 16-bit group count, then for each group a 32-byte product key, a 16-bit device count and
// 5 bytes per device. One group with two devices takes 2 + 34 + 10 = 46 bytes. The output is a
// JSON array the caller frees, [] for zero groups; bytes after the last group are ignored.
int TevWifiSDKParseSubDeviceList(const unsigned char* data, int dataLen, char** jsonStr) {
    if (jsonStr == nullptr) return -1;
    *jsonStr = nullptr;
    if (data == nullptr || dataLen < 2) {
        TEV_LOG_ERROR("sub-device list of %d bytes is too short", dataLen);
        return -1;
    }
    struct entry_t {
        uint32_t subdid;
        bool online;
        std::string productKey;
    };
    std::vector<entry_t> entries;
    std::vector<std::string> productKeys;
    int pos = 0;
    int groups = (data[0] << 8) | data[1];
    pos = 2;
    // Parse the whole list before touching the product-file table, so a truncated list
    // registers nothing.
    for (int g = 0; g < groups; ++g) {
        // 32 bytes of key and 2 of count must be there before either is read.
        if (dataLen - pos < 34) {
            TEV_LOG_ERROR("sub-device list group %d needs 34 bytes, only %d left", g, dataLen - pos);
            return -1;
        }
        const char* pk = reinterpret_cast<const char*>(data + pos);
        // A key of the full 32 bytes has no terminator, so the length is capped instead of relying
        // on one.
        std::string productKey(pk, strnlen(pk, 32));
        pos += 32;
        int count = (data[pos] << 8) | data[pos + 1];
        pos += 2;
        // Testing the whole group at once lets the loop below read without further checks. At the
        // largest count, 65535, the group would need 327675 bytes.
        if (static_cast<long long>(count) * 5 > dataLen - pos) {
            TEV_LOG_ERROR("sub-device list group %d announces %d sub-devices, only %d bytes left", g, count,
                          dataLen - pos);
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            entries.push_back(entry_t{readU32(data + pos), data[pos + 4] != 0, productKey});
            pos += 5;
        }
        // Collected per group and not per device, so a group that announces no sub-devices still
        // registers its key.
        productKeys.push_back(productKey);
    }
    for (const auto& pk : productKeys) TevWifiSDKInsertProductFileNode(pk.c_str());
    cJSON* array = cJSON_CreateArray();
    for (const auto& e : entries) {
        // Zeroed on each round, so one device's product name cannot show up under the next.
        char name[128 + 1] = {};
        TevWifiSDKGetProductName(e.productKey.c_str(), name);
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "subdid", std::to_string(static_cast<int32_t>(e.subdid)).c_str());
        cJSON_AddStringToObject(o, "subProductKey", e.productKey.c_str());
        cJSON_AddStringToObject(o, "subProductName", name);
        cJSON_AddStringToObject(o, "netStatus", e.online ? "online" : "offline");
        // The array takes ownership of the object, and deleting the array later releases them all.
        cJSON_AddItemToArray(array, o);
    }
    *jsonStr = printJson(array);
    cJSON_Delete(array);
    return *jsonStr ? 0 : -1;
}

// Replaces the caller's text with one that carries "subdid". The text must come from malloc, as it
// is freed here. On -1 the pointer and the old text are unchanged and still belong to the caller.
int TevWifiSDKAddSubdidToJson(uint32_t subdid, char** jsonStr) {
    if (jsonStr == nullptr || *jsonStr == nullptr) return -1;
    cJSON* obj = cJSON_Parse(*jsonStr);
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return -1;
    }
    // cJSON would add a second member with the same name, so an existing one is removed first; the
    // new one ends up last.
    cJSON_DeleteItemFromObjectCaseSensitive(obj, "subdid");
    cJSON_AddStringToObject(obj, "subdid", std::to_string(static_cast<int32_t>(subdid)).c_str());
    char* text = printJson(obj);
    cJSON_Delete(obj);
    if (text == nullptr) return -1;
    // The old text is released only once the new one exists, so running out of memory does not
    // lose it.
    std::free(*jsonStr);
    *jsonStr = text;
    return 0;
}
