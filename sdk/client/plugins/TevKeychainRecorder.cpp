/*
 * Stores values as JSON text in the secure store and settles the id this machine reports.
 * tevGetPhoneId asks the current service name, then the older one, then derives an id from the
 * machine id, then draws a random one. Whatever it finds past the first step is saved under the
 * current name, so later calls can stop there. Both service names come from the environment at
 * each call.
 */
#include "plugins/TevKeychainRecorder.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plugins/TevSDKClientLog.h"
#include "plugins/TevStoreAccess.h"

void TevKeychainRecorder::save(const std::string& key, const tev::Value& data) {
    // Once the removal has gone through, a failed set leaves no item under the key, not the
    // earlier value.
    tevSecureRemove(key, key);  // failures are ignored, as the phone's keychain calls are
    tevSecureSet(key, key, data.dump());
}

std::optional<tev::Value> TevKeychainRecorder::load(const std::string& key) {
    std::optional<std::string> text = tevSecureGet(key, key);
    if (!text) return std::nullopt;
    // With these arguments parse gives a discarded value instead of throwing, so damaged text
    // reads as absent.
    tev::Value value = tev::Value::parse(*text, nullptr, false);
    if (value.is_discarded()) {
        TEV_CLIENT_LOG_DEBUG("Unarchive of %s failed: %s", key.c_str(), "not a stored value");
        return std::nullopt;
    }
    return value;
}

void TevKeychainRecorder::deleteItem(const std::string& key) { tevSecureRemove(key, key); }

std::string tevPhoneIdServiceName() {
    const char* v = std::getenv("TEV_KEYCHAIN_SERVICE");
    return v != nullptr && *v != '\0' ? v : "com.tevlora.TevWifiSDK.phoneId";
}

std::string tevPhoneIdOldServiceName() {
    const char* v = std::getenv("TEV_KEYCHAIN_OLD_SERVICE");
    return v != nullptr && *v != '\0' ? v : "com.tevlora.ZRNWifiSDK.phoneId";
}

namespace {

std::string uuidText(const unsigned char b[16]) {
    // 32 hex digits, 4 hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// The per-vendor identifier of a desktop: a name-based UUID of the machine id and the SDK's
// name, so it is stable on this machine and says nothing about the machine id itself.
std::optional<std::string> vendorIdentifier() {
    std::ifstream in("/etc/machine-id");
    std::string machineId;
    if (!in || !std::getline(in, machineId) || machineId.empty()) return std::nullopt;
    std::string seed = "TevWifiSDK:" + machineId;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16) return std::nullopt;
    // The high half of byte 6 carries the UUID version, 5 for a SHA-1 name: 0xA7 becomes 0x57.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    return uuidText(digest);
}

std::string randomUUID() {
    unsigned char b[16] = {};
    RAND_bytes(b, sizeof(b));
    // Version 4 marks a random UUID; the next line sets the variant bits, so 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return uuidText(b);
}

std::optional<std::string> loadText(const std::string& key) {
    std::optional<tev::Value> v = TevKeychainRecorder::load(key);
    // An item of another type or an empty text counts as missing, so the caller moves on to its
    // next source.
    if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

std::string tevGetPhoneId() {
    const std::string current = tevPhoneIdServiceName();
    if (auto id = loadText(current)) return *id;
    if (auto old = loadText(tevPhoneIdOldServiceName())) {
        TevKeychainRecorder::save(current, *old);  // the older item stays
        return *old;
    }
    std::optional<std::string> id = vendorIdentifier();
    if (!id) {
        TEV_CLIENT_LOG_DEBUG("phoneId could not get from identifierForVendor?");
        id = randomUUID();
    }
    // Without this a random id would be a new one at each call.
    TevKeychainRecorder::save(current, *id);
    return *id;
}

std::string tevMaskPhoneId(const std::string& phoneId) {
    return phoneId.substr(0, phoneId.size() < 4 ? phoneId.size() : 4) + "****";
}
