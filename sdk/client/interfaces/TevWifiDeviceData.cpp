/*
 * Reshapes device data between a decoded form, where raw bytes are binary values, and the
 * dictionaries callbacks receive. tevDecodeAttrStatus produces the decoded form, which either
 * tevDeviceDataDictionary or tevLegacyDeviceDataDictionary can then take; the first keeps values
 * as they are, the second turns bytes, numbers and booleans into texts under "entity0". The
 * helpers treat a section that is not an object as absent, so odd input shrinks the result instead
 * of throwing. Nothing is kept between calls.
 */
#include "interfaces/TevWifiDeviceData.h"

#include <cmath>
#include <cstdio>

#include "interfaces/TevWifiBinary.h"

// The extern declarations in the header give these constants external linkage. Without that
// include, a const pointer at namespace scope would be local to this file and its users elsewhere
// would not link.
const char* const TevDeviceHardwareWifiHardVerKey = "wifiHardVer";
const char* const TevDeviceHardwareWifiSoftVerKey = "wifiSoftVer";
const char* const TevDeviceHardwareMCUHardVerKey = "mcuHardVer";
const char* const TevDeviceHardwareMCUSoftVerKey = "mcuSoftVer";
const char* const TevDeviceHardwareFirmwareIdKey = "firmwareId";
const char* const TevDeviceHardwareFirmwareVerKey = "firmwareVer";
const char* const TevDeviceHardwareProductKey = "productKey";

namespace {

// The pointer leads into v itself, so it holds only until v is changed or destroyed. A key holding
// JSON null still gives a non-null pointer.
const tev::Value* member(const tev::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const tev::Value* objectMember(const tev::Value& v, const char* key) {
    const tev::Value* m = member(v, key);
    return m && m->is_object() ? m : nullptr;
}

// Gives nothing both for a value that is not text and for text that does not decode, so callers
// need a single check to drop either.
std::optional<tev::Value> bytesOf(const tev::Value& text) {
    if (!text.is_string()) return std::nullopt;
    auto bytes = TevWifiBinary::decode(text.get<std::string>());
    if (!bytes) return std::nullopt;
    return tev::Value::binary(std::move(*bytes));
}

// Name to "value" of each entry that has one.
tev::Value valuesOf(const tev::Value* entries) {
    tev::Value out = tev::Value::object();
    if (!entries) return out;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        if (const tev::Value* v = member(it.value(), "value")) out[it.key()] = *v;
    }
    return out;
}

// [{display name: value}] of each entry with a text display name and a value.
tev::Value displayList(const tev::Value* entries) {
    tev::Value out = tev::Value::array();
    if (!entries) return out;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        const tev::Value* name = member(it.value(), "displayName");
        const tev::Value* v = member(it.value(), "value");
        // Entries that share a display name all stay, because each becomes its own one-member
        // object: {"e1": {"displayName": "Low", "value": 1}} gives [{"Low": 1}].
        if (name && name->is_string() && v) out.push_back(tev::Value{{name->get<std::string>(), *v}});
    }
    return out;
}

std::string numberText(const tev::Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_integer()) return v.dump();
    double d = v.get<double>();
    // Whole doubles print without a fraction or exponent, so 21.0 gives "21" while 21.5 falls
    // through and gives "21.5". The finite and 1e15 checks come before the cast because converting
    // a double outside the range of long long is undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
        return std::to_string(static_cast<long long>(d));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

void addEnumIndexes(tev::Value& data, const tev::Value* enumData) {
    if (!enumData) return;
    for (auto it = enumData->begin(); it != enumData->end(); ++it) {
        // The index replaces whatever the data holds under the same name: {"mode": {"value": 2}}
        // sets data["mode"] to 2. Entries without "value" leave the data alone.
        if (const tev::Value* v = member(it.value(), "value")) data[it.key()] = *v;
    }
}

}  // namespace

tev::Value tevDecodeAttrStatus(const tev::Value& attrStatus) {
    tev::Value out = attrStatus.is_object() ? attrStatus : tev::Value::object();
    if (auto it = out.find("binary"); it != out.end() && it->is_string()) {
        if (auto bytes = bytesOf(*it)) *it = std::move(*bytes);
        else out.erase("binary");
    }
    const tev::Value* ext = objectMember(out, "extData");
    if (ext && !ext->empty()) {
        const tev::Value* data = objectMember(out, "data");
        tev::Value merged = data ? *data : tev::Value::object();
        for (auto it = ext->begin(); it != ext->end(); ++it) {
            // A decoded value wins over a "data" value of the same name; a text that does not
            // decode leaves the earlier value in place.
            if (auto bytes = bytesOf(it.value())) merged[it.key()] = std::move(*bytes);
        }
        // This may add a member and move the others, so ext and data must not be used after it. An
        // empty "extData" never gets here and stays in the result.
        out["data"] = std::move(merged);
        out.erase("extData");
    }
    return out;
}

tev::Value tevDeviceDataDictionary(tev::Value decoded) {
    tev::Value out = decoded.is_object() ? std::move(decoded) : tev::Value::object();
    tev::Value& data = out["data"];
    if (!data.is_object()) data = tev::Value::object();
    addEnumIndexes(data, objectMember(out, "enumData"));
    // Both maps are built before either is stored, since storing can add members to out and
    // invalidate pointers and references into it, including data above.
    tev::Value alerts = valuesOf(objectMember(out, "alerts"));
    tev::Value faults = valuesOf(objectMember(out, "faults"));
    out["alerts"] = std::move(alerts);
    out["faults"] = std::move(faults);
    out.erase("enumData");
    return out;
}

tev::Value tevLegacyDeviceDataDictionary(const tev::Value& decoded, bool isStatusReport) {
    const tev::Value* data = objectMember(decoded, "data");
    // Members that are rebuilt below are not copied first.
    tev::Value out = tev::Value::object();
    if (decoded.is_object()) {
        for (auto it = decoded.begin(); it != decoded.end(); ++it) {
            const std::string& key = it.key();
            // Without "data" there is no "entity0" to merge the indexes into, so "enumData" is
            // then passed through unchanged.
            if (key == "data" || key == "alerts" || key == "faults" || (data && key == "enumData")) continue;
            out[key] = it.value();
        }
    }
    tev::Value head = {{"cmd", isStatusReport ? 4 : 3}};
    if (data) {
        tev::Value entity = tev::Value::object();
        // The keys of `data` are unique already: appended, not looked up one by one.
        auto& fields = entity.get_ref<tev::Value::object_t&>();
        fields.reserve(data->size());
        for (auto it = data->begin(); it != data->end(); ++it) {
            const tev::Value& v = it.value();
            // Bytes that fail to encode become an empty text, so the name still appears in the
            // entity. Texts, nulls and nested values take the last branch unchanged.
            if (v.is_binary()) fields.emplace_back(it.key(), TevWifiBinary::encode(v.get_binary()).value_or(""));
            else if (v.is_number() || v.is_boolean()) fields.emplace_back(it.key(), numberText(v));
            else fields.emplace_back(it.key(), v);
        }
        // Runs after the loop, so an index replaces the text made for that name and keeps its own
        // type instead of passing through numberText.
        addEnumIndexes(entity, objectMember(decoded, "enumData"));
        head["entity0"] = std::move(entity);
    }
    out["data"] = std::move(head);
    out["alerts"] = displayList(objectMember(decoded, "alerts"));
    out["faults"] = displayList(objectMember(decoded, "faults"));
    return out;
}

tev::Value tevLegacyHardwareInfo(const tev::Value& hw) {
    static const std::pair<const char* const*, const char*> kMap[] = {
        {&TevDeviceHardwareWifiHardVerKey, "wifiHardVersion"}, {&TevDeviceHardwareWifiSoftVerKey, "wifiSoftVersion"},
        {&TevDeviceHardwareMCUHardVerKey, "mcuHardVersion"},   {&TevDeviceHardwareMCUSoftVerKey, "mcuSoftVersion"},
        {&TevDeviceHardwareFirmwareIdKey, "wifiFirmwareId"},   {&TevDeviceHardwareFirmwareVerKey, "wifiFirmwareVer"},
        {&TevDeviceHardwareProductKey, "productKey"},
    };
    tev::Value out = tev::Value::object();
    for (const auto& [key, source] : kMap) {
        // Missing and null sources are both left out, so a key that is present has a value. For
        // example, "wifiHardVersion" is read and stored as "wifiHardVer"; input that is not an
        // object gives an empty result.
        if (const tev::Value* v = member(hw, source); v && !v->is_null()) out[*key] = *v;
    }
    return out;
}

tev::Value tevEncodeBinaryValues(const tev::Value& data) {
    if (!data.is_object()) return tev::Value::object();
    tev::Value out = data;
    for (auto it = out.begin(); it != out.end(); ++it) {
        // Only top-level values are converted; bytes inside a nested object or array stay binary.
        // Assigning through the iterator changes values but adds no members, so the loop stays
        // valid.
        if (it.value().is_binary()) it.value() = TevWifiBinary::encode(it.value().get_binary()).value_or("");
    }
    return out;
}
