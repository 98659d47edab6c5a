#pragma once
// What the device classes take from the rest of the client: error objects and legacy
// numbers, typed dictionary reads, the client log and business records, the code names.
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TevValue.h"
#include "tool/TevWifiErrorCode.h"

#include "plugins/TevDictionary.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiError.h"

// A present key whose value is of the given kind.
inline bool tevDictHas(const tev::Value& d, const char* key, bool (tev::Value::*is)() const noexcept) {
    if (!d.is_object()) return false;
    auto it = d.find(key);
    return it != d.end() && ((*it).*is)();
}
