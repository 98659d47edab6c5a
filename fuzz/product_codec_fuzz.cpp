// Product description files and the data-point codec. The input is a product file, then a
// NUL, then the bytes of a device payload, then a NUL, then a command text: the product file
// is read the ways the daemon reads it, the payload decoded with it and the command encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coreData/productFile.h"
#include "process/dataPointCodec.h"

namespace {
// The next part up to a NUL (or the end).
std::string part(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (stop == nullptr) stop = end;
    std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = stop < end ? stop + 1 : end;
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    std::string product = part(p, end);
    std::string payload = part(p, end);
    std::string command = part(p, end);

    char name[129];
    TevWifiSDKGetProductNameFromJson(product.c_str(), name, sizeof(name));
    TevWifiSDKIsProductJsonDefined(product.c_str());
    TevWifiSDKIsNotSiteError10003(product.c_str());
    std::free(TevWifiSDKGetProductUI(product.c_str()));
    isInvalidDataPoint(product.c_str());
    TevWifiSDKFreeDatapoint(getDatapointByProductJsonStr(product.c_str()));
    TevWifiSDKFreeDatas(getDatasByCMDJsonStr(command.c_str()));

    int type = 0;
    char* json = nullptr;
    TevWifiSDKDecode(product.c_str(), static_cast<int>(payload.size()),
                     reinterpret_cast<const unsigned char*>(payload.data()), &type, &json);
    std::free(json);
    json = nullptr;
    if (TevWifiSDKParseSubDeviceList(reinterpret_cast<const unsigned char*>(payload.data()),
                                     static_cast<int>(payload.size()), &json) == 0) {
        std::free(json);
    }
    int outLen = 0;
    unsigned char* out = nullptr;
    int errorCode = 0;
    TevWifiSDKEncode(product.c_str(), command.c_str(), payload.size() > 0 ? "1" : nullptr, &outLen, &out, &errorCode);
    std::free(out);
    return 0;
}
