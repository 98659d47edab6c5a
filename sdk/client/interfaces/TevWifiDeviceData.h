#pragma once
// The shapes device data takes between the application and the client: the decoded status
// object, the data-point dictionary of the newer data callback, the legacy one of the older
// callback, and the two hardware-information dictionaries. Pure functions over values; raw
// bytes are JSON binary values.
#include "TevValue.h"

// Hardware-information keys of the older callback.
extern const char* const TevDeviceHardwareWifiHardVerKey;
extern const char* const TevDeviceHardwareWifiSoftVerKey;
extern const char* const TevDeviceHardwareMCUHardVerKey;
extern const char* const TevDeviceHardwareMCUSoftVerKey;
extern const char* const TevDeviceHardwareFirmwareIdKey;
extern const char* const TevDeviceHardwareFirmwareVerKey;
extern const char* const TevDeviceHardwareProductKey;

// "attrStatus" with "binary" and the "extData" texts turned into raw bytes (texts that do
// not decode are left out).
tev::Value tevDecodeAttrStatus(const tev::Value& attrStatus);
// {"data": {name: value, enum indexes added}, "alerts": {name: value}, "faults": {...}, ...}
tev::Value tevDeviceDataDictionary(tev::Value decoded);
// {"data": {"cmd": 3|4, "entity0": {name: text}}, "alerts": [{display name: value}], ...}
tev::Value tevLegacyDeviceDataDictionary(const tev::Value& decoded, bool isStatusReport);
// The older hardware dictionary under the published key constants.
tev::Value tevLegacyHardwareInfo(const tev::Value& hardwareInfo);
// Raw-bytes values of a data dictionary replaced by their Base64 text.
tev::Value tevEncodeBinaryValues(const tev::Value& data);
