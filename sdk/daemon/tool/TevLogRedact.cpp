#include "tool/TevLogRedact.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

void redactItem(cJSON* item) {
    for (cJSON* child = item ? item->child : nullptr; child; child = child->next) {
        // Whatever a secret key holds (text, number, list, object) is masked as a whole.
        if (child->string && tevLogIsSecretKey(child->string)) {
            cJSON* masked = cJSON_CreateString("******");
            if (masked == nullptr) continue;
            // The key moves to the replacement; replacing alone would leave it nameless.
            masked->string = child->string;
            masked->type |= child->type & cJSON_StringIsConst;
            child->string = nullptr;
            cJSON_ReplaceItemViaPointer(item, child, masked);
            child = masked;
            continue;
        }
        redactItem(child);
    }
}

}  // namespace

bool tevLogIsSecretKey(std::string_view key) {
    // "qrcontent": a device QR text carries the device's passcode.
    static const std::array<const char*, 20> kExact = {
        "password", "oldpassword", "newpassword", "old_pwd", "new_pwd", "pwd", "passwd", "token", "passcode",
        "appsecret", "productsecret", "code", "sms_code", "key", "wifikey", "wifi_key", "psk", "secret",
        "authorization", "qrcontent"};
    const std::string k = lower(key);
    for (const char* e : kExact) {
        if (k == e) return true;
    }
    // token-like and code-like names: user_token, X-Tevlora-User-token, verifyCode, passcode...
    return k.find("token") != std::string::npos || k.find("password") != std::string::npos ||
           k.find("passcode") != std::string::npos || k.find("secret") != std::string::npos ||
           (k.size() > 4 && k.compare(k.size() - 4, 4, "code") == 0 && k != "errorcode" && k != "error_code" &&
            k != "statuscode" && k != "productcode");
}

std::string tevLogRedactJson(std::string_view json) {
    std::string text(json);
    cJSON* root = cJSON_ParseWithLength(text.c_str(), text.size());
    if (root != nullptr) {
        redactItem(root);
        char* printed = cJSON_PrintUnformatted(root);
        std::string out = printed ? printed : "";
        cJSON_free(printed);
        cJSON_Delete(root);
        return out;
    }
    // Not JSON (a cut or broken text): mask "key":"value" and "key":number pairs by pattern.
    static const std::regex kPair("\"([^\"\\\\]{1,64})\"\\s*:\\s*(\"(?:[^\"\\\\]|\\\\.)*\"?|-?[0-9]+)");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), kPair);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (!tevLogIsSecretKey(m[1].str())) continue;
        out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
        out += "\"" + m[1].str() + "\":\"******\"";
        last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    out.append(text, last, std::string::npos);
    return out;
}
