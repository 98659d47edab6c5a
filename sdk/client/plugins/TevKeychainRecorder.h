#pragma once
// Values kept in the platform's secure credential store, one item per key (service and
// account both the key text), the value stored as its JSON text.
#include <optional>
#include <string>

#include "TevValue.h"

class TevKeychainRecorder {
public:
    static void save(const std::string& key, const tev::Value& data);
    // The stored value, or none (absent, or not readable: logged).
    static std::optional<tev::Value> load(const std::string& key);
    static void deleteItem(const std::string& key);
};

// The phone id: kept in the store under the current service name (a setting), migrated once
// from the older name, else made from the platform's per-vendor identifier or a new UUID.
std::string tevGetPhoneId();
// The phone id as it may appear in log and business lines (first 4 characters, then "****").
std::string tevMaskPhoneId(const std::string& phoneId);
// Service names (settings TEV_KEYCHAIN_SERVICE and TEV_KEYCHAIN_OLD_SERVICE).
std::string tevPhoneIdServiceName();
std::string tevPhoneIdOldServiceName();
